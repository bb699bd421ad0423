// The containerless update end to end against nginx serving builds made by the publisher (tools/cdn).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cavo/cdninfo.h"
#include "cavo/containerlessupdate.h"
#include "cavo/framefanout.h"
#include "cavo/installationinfo.h"
#include "cavo_test_support.h"
#include "platform/confined_folder.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "vtl/diag.h"
#include "vtl/md5.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;

const std::string kKey = "00112233445566778899aabbccddeeff";

std::string Must(const std::vector<std::string>& argv) { return testkit::MustRun(argv); }

// The one line a python3 script prints, without its line end.
std::string PythonLine(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {VORN_PYTHON, "-c", script});
    std::string line = Must(args);
    line.erase(line.find_last_not_of('\n') + 1);
    return line;
}

Key KeyFromHex(const std::string& hex) {
    Key key;
    key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    return key;
}

// Text-like bytes (they compress) or random ones (they do not).
std::string Content(size_t size, uint32_t seed, bool random = false) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        if (random) {
            out.push_back(static_cast<char>(rng()));
        } else {
            out += "word" + std::to_string(rng() % 97) + ' ';
        }
    }
    out.resize(size);
    return out;
}

using testkit::WriteTree;

// Every file name below root, '/'-separated from root.
void ListTree(const std::string& root, const std::string& prefix, std::vector<std::string>* out) {
    DIR* dir = opendir((root + prefix).c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix + "/" + name;
        struct stat status {};
        lstat((root + relative).c_str(), &status);
        if (S_ISDIR(status.st_mode)) ListTree(root, relative, out);
        out->push_back(relative.substr(1));
    }
    closedir(dir);
}

bool SameTree(const std::string& a, const std::string& b, std::string* why) {
    const testkit::CommandResult result = testkit::Run({"diff", "-r", a, b});
    *why = result.output;
    return result.status == 0;
}

// Build A and its successor B: B changes two files a little (patched), drops one, adds one, and has a
// volatile file that is rebuilt from A's volatile file of another name.
std::map<std::string, std::string> BuildA() {
    return {{"bin/game.bin", Content(300000, 1)},
            {"data/levels.dat", Content(120000, 2)},
            {"data/obsolete.dat", Content(5000, 3)},
            {"data/same.dat", Content(40000, 4)},
            {"cache/user.cfg", Content(30000, 5)},
            {"readme.txt", "read me\n"},
            {"empty.txt", ""}};
}

std::map<std::string, std::string> BuildB() {
    std::map<std::string, std::string> files = BuildA();
    files.erase("data/obsolete.dat");
    files.erase("cache/user.cfg");
    files["bin/game.bin"].replace(1000, 20, "patched in build B.");
    files["data/levels.dat"] += "level 99\n";
    files["data/new.dat"] = Content(20000, 6);
    files["cache/user2.cfg"] = BuildA()["cache/user.cfg"] + "one more line\n";
    return files;
}

// CAVO_TEST_LOG=1 shows the library's diagnostics lines of level 3 and up on standard error.
void ShowDiagnostics(void*, int level, const char*, const char* text) {
    if (level >= 3) std::fprintf(stderr, "%s\n", text);
}
[[maybe_unused]] const bool g_showDiagnostics = [] {
    if (std::getenv("CAVO_TEST_LOG") != nullptr) vtl::diag::AddListener(nullptr, nullptr, &ShowDiagnostics);
    return true;
}();

using testkit::Cdn;

// Records every call; called from the update thread and the network thread at once.
class Recorder : public ContainerlessReporter {
public:
    void OnError(clupdater::ErrorCode code, const char* message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.emplace_back(code, message);
    }
    bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                    uint64_t contentBytes, int count) override {
        (void)contentBytes, (void)count;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (code == clupdater::PROGRESS_FILES && text != nullptr) {
                m_fileTexts.push_back(text);
                m_fetched = downloadBytes;
            }
            // The file phase's first report carries the bytes it expects to download.
            if (code == clupdater::PROGRESS_FILES && text == nullptr) m_estimate = downloadBytes;
            if (code == clupdater::PROGRESS_FILE_DOWNLOAD && done > 0 && total >= m_hookMinSize)
                hook = m_onDownloadBytes;
            if (code == clupdater::PROGRESS_FILE_DOWNLOAD && text != nullptr) m_downloads.insert(text);
        }
        if (hook) hook();
        return true;
    }
    std::vector<std::pair<clupdater::ErrorCode, std::string>> Errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<std::string> FileTexts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fileTexts;
    }
    // The paths of the file and patch downloads that reported.
    std::set<std::string> Downloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downloads;
    }
    void OnCleanupWarning(const char* path) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cleanupWarnings.push_back(path);
    }
    std::vector<std::string> CleanupWarnings() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cleanupWarnings;
    }
    uint64_t Fetched() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fetched;
    }
    uint64_t Estimate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_estimate;
    }

    std::mutex m_mutex;
    // Set before the run: called when a download of at least m_hookMinSize bytes has received some.
    std::function<void()> m_onDownloadBytes;
    uint64_t m_hookMinSize = 0;

private:
    std::vector<std::pair<clupdater::ErrorCode, std::string>> m_errors;
    std::vector<std::string> m_fileTexts;
    std::set<std::string> m_downloads;
    std::vector<std::string> m_cleanupWarnings;
    uint64_t m_fetched = 0;
    uint64_t m_estimate = 0;
};

// The paths of the retried requests, in order, as the log shows them: "Retry request: '<path>' ...".
std::vector<std::string> RetriedPaths(const vtltest::DiagCapture& diag) {
    std::vector<std::string> paths;
    const std::string all = diag.All();
    const std::string mark = "Retry request: '";
    for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at)) {
        at += mark.size();
        paths.push_back(all.substr(at, all.find('\'', at) - at));
    }
    return paths;
}

struct Installation {
    InstallationInfo info;
    ContainerLessUpdateParams params;

    Installation(const Cdn& cdn, const std::map<std::string, std::string>& build, const std::string& folder,
                 Recorder* reporter, const std::string& tags = "") {
        InstallInfoEntry entry;
        entry.branch = "main";
        entry.active = true;
        entry.buildKey = KeyFromHex(build.at("build_config"));
        entry.cdnKey = KeyFromHex(build.at("cdn_config"));
        entry.cdnPath = build.at("cdn_path");
        entry.cdnServers = cdn.Urls();
        entry.tags = tags.empty() ? build.at("tags") : tags;
        if (build.count("scutelle") != 0) entry.scutelle = build.at("scutelle");
        info.AddOrReplaceEntry(entry);
        if (build.count("scutelle_dir") != 0) params.scutelleKeyPath = build.at("scutelle_dir");
        params.sourcePath = folder;
        params.installPath = folder;
        params.installationInfo = &info;
        params.rollbackOnFailure = true;
        params.reporter = reporter;
    }
};

// Runs an update to its end; true when it succeeded.
bool RunToEnd(IContainerLessClientUpdate& update) {
    update.Start();
    bool succeeded = false;
    while (update.IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return succeeded;
}

bool Install(const Cdn& cdn, const std::map<std::string, std::string>& build, const std::string& folder,
             Recorder* reporter, const std::function<void(ContainerLessUpdateParams&)>& adjust = {}) {
    Installation installation(cdn, build, folder, reporter);
    if (adjust) adjust(installation.params);
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    if (!update) return false;
    return RunToEnd(*update);
}

// No temporary names and no marker left in folder.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> names, left;
    ListTree(folder, "", &names);
    for (const std::string& name : names) {
        if (name.find(".temp") != std::string::npos || name.find("cleanup.marker") != std::string::npos ||
            name.find(".incomp") != std::string::npos)
            left.push_back(name);
    }
    return left;
}

// The request path of entry name's loose object; flip damages the object on the server (one byte, its
// middle).
std::string LooseObject(const Cdn& cdn, const std::map<std::string, std::string>& build,
                        const std::string& name, bool flip) {
    const std::string script =
        "import json,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "e=r['entries'][sys.argv[2]]\n"
        "k=e['ekey']\n"
        "p=sys.argv[3]+'/'+r['cdn_path']+'/data/'+k[0:2]+'/'+k[2:4]+'/'+k\n"
        "if sys.argv[4]=='1':\n"
        "  b=bytearray(open(p,'rb').read())\n"
        "  b[len(b)//2]^=1\n"
        "  open(p,'wb').write(b)\n"
        "print(p[len(sys.argv[3]):])\n";
    return PythonLine(script, {build.at("record"), name, cdn.Root(), flip ? "1" : "0"});
}

// A container of plain frames of at most frameSize bytes each, with its frame table.
std::string PlainContainer(const std::string& data, size_t frameSize = ~size_t{0}) {
    std::vector<std::string> bodies;
    for (size_t at = 0; at == 0 || at < data.size(); at += frameSize)
        bodies.push_back("N" + data.substr(at, std::min(frameSize, data.size() - at)));
    std::string out = "VFRM";
    const auto be32 = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    be32(static_cast<uint32_t>(12 + 24 * bodies.size()));
    const uint32_t count = static_cast<uint32_t>(bodies.size());
    out += '\x0f';
    for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<char>(count >> shift));
    for (const std::string& body : bodies) {
        be32(static_cast<uint32_t>(body.size()));
        be32(static_cast<uint32_t>(body.size() - 1));
        uint8_t digest[16];
        vtl::MD5::Compute(digest, body.data(), body.size());
        out.append(reinterpret_cast<const char*>(digest), 16);
    }
    for (const std::string& body : bodies) out += body;
    return out;
}

// Decoding into memory is bounded by the expected size and checked against the content key, for a block
// of one frame and for one of several MiB, which is decoded whole, its frames side by side.
TEST(ContainerlessFetch, DecodedOutputIsBoundedAndChecked) {
    for (const size_t length : {size_t{10000}, size_t{3} << 19}) {
        SCOPED_TRACE(length);
        const std::string data = Content(length, 9);
        uint8_t digest[16];
        vtl::MD5::Compute(digest, data.data(), data.size());
        const Key right(digest, 16);
        digest[0] ^= 1;
        const Key wrong(digest, 16);
        struct Case {
            const char* name;
            uint64_t expected;
            Key check;
            ResultCode result;
        };
        const std::vector<Case> cases = {
            {"exact size", data.size(), right, E_SUCCESS},
            {"larger than expected", data.size() - 1, Key(), E_DATA_ERROR},
            {"wrong content", data.size(), wrong, E_DATA_ERROR},
        };
        const std::string encoded = PlainContainer(data, 256 * 1024);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ContainerLessUpdateParams params;
            ContainerLessClientUpdateImpl update(params);
            auto sink = qmr::make_intrusive<cavo_ContainerlessUpdate::DownloadDataSink>(nullptr, Key());
            uint8_t* received = static_cast<uint8_t*>(std::malloc(encoded.size()));
            std::memcpy(received, encoded.data(), encoded.size());
            sink->m_buffer = &received;
            sink->m_written = encoded.size();
            uint8_t* output = nullptr;
            uint64_t size = c.expected;
            EXPECT_EQ(update.ProcessDownload(sink.get(), &size, true, c.check, true, nullptr, &output),
                      c.result);
            if (c.result == E_SUCCESS) {
                ASSERT_NE(output, nullptr);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(output), size), data);
            }
            std::free(output);
            std::free(received);
        }
    }
}

// Files whose spans follow each other in one range, fed through the range's stream as its download feeds
// them, their frames fanned out over a pool. No E-key: the header's claims are what the stream has to hold
// against.
class RangeStream {
public:
    explicit RangeStream(FramePool& pool) : m_pool(pool) {}

    // A file of plain bytes in frames of frameSize; cut: the span ends that many bytes before the container.
    void Add(size_t size, size_t frameSize, size_t cut = 0) {
        File& file = m_files.emplace_back();
        file.plain = Content(size, static_cast<uint32_t>(m_files.size()), true);
        file.span = PlainContainer(file.plain, frameSize);
        file.span.resize(file.span.size() - cut);
        uint8_t digest[16];
        vtl::MD5::Compute(digest, file.plain.data(), file.plain.size());
        file.entry.ckey = Key(digest, 16);
        file.entry.csize = size;
        file.from.inArchive = true;
        file.from.span = Span{m_bytes.size(), file.span.size()};
        m_bytes += file.span;
        file.target =
            std::make_unique<FileBufferHandler>(m_dir / std::to_string(m_files.size()), false, false);
    }

    // The stream, once the files are added.
    void Start() {
        m_runs.clear();
        for (File& file : m_files) m_runs.push_back({&file.entry, &file.from, file.target.get(), E_SUCCESS});
        m_stream = MakeRunStream(m_sink.get(), &m_ring, m_runs.data(), m_runs.size(), nullptr, &m_pool);
    }
    // Feeds the range up to byte end in pieces (the range's last byte ends the download).
    void Feed(size_t end) {
        for (; m_fed < end; m_fed = std::min(end, m_fed + 65536)) {
            const size_t n = std::min(end, m_fed + 65536) - m_fed;
            m_stream->Feed(reinterpret_cast<const uint8_t*>(m_bytes.data()) + m_fed, n,
                           m_fed + n == m_bytes.size());
        }
    }
    size_t Size() const { return m_bytes.size(); }
    // After the download: each file's result.
    std::vector<ResultCode> Finish(bool received) {
        m_stream->Finish(received);
        std::vector<ResultCode> results;
        for (const RunFile& run : m_runs) results.push_back(run.result);
        return results;
    }
    std::string Written(size_t i) const { return testkit::ReadFile(m_dir / std::to_string(i + 1)); }
    const std::string& Plain(size_t i) const { return m_files[i].plain; }

private:
    struct File {
        std::string plain, span;
        InstallEntry entry;
        FileSource from;
        std::unique_ptr<FileBufferHandler> target;
    };
    FramePool& m_pool;
    testkit::TempDir m_dir;
    KeyRing m_ring;
    qmr::intrusive_ptr<cavo_ContainerlessUpdate::DownloadDataSink> m_sink =
        qmr::make_intrusive<cavo_ContainerlessUpdate::DownloadDataSink>(nullptr, Key());
    std::deque<File> m_files;
    std::vector<RunFile> m_runs;
    std::string m_bytes;
    size_t m_fed = 0;
    std::unique_ptr<RunStream> m_stream;
};

// Runs work on a thread of its own; false when it has not ended within 10 s (then cancel, which must end
// it, runs first).
bool EndsInTime(const std::function<void()>& work, const std::function<void()>& cancel) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread([&] {
        work();
        done.set_value();
    });
    const bool inTime = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!inTime) cancel();
    thread.join();
    return inTime;
}

// Two files in one range, the first with a header that claims more than its span (its last frame of
// 800 KB cut after 1000 bytes): the first fails as damaged data, and the second, fed next on the same
// thread, decodes although the cut frame and its own first frame do not fit the budget together.
TEST(ContainerlessRunStreamConcurrency, FileCutInsideAFrameGivesItsBudgetBackForTheNext) {
    FramePool pool(2, 1 << 20);
    RangeStream range(pool);
    range.Add(800000, 400000, 400000 - 1000);
    range.Add(400000, 200000);
    range.Start();
    EXPECT_TRUE(EndsInTime([&] { range.Feed(range.Size()); }, [&] { pool.Cancel(); }));
    EXPECT_EQ(range.Finish(true), (std::vector<ResultCode>{E_DATA_ERROR, E_SUCCESS}));
    EXPECT_TRUE(range.Written(1) == range.Plain(1));
}

// While another range holds budget of 1 MiB for a frame it is gathering (its host slow): a frame larger than
// the whole budget is decoded in order at once; one that fits only once the other's is gone waits, and the
// pool's cancel ends that wait with E_CANCEL.
TEST(ContainerlessRunStreamConcurrency, BudgetWaitsEndOrAreNeverTaken) {
    struct Case {
        const char* name;
        size_t frame;
        bool cancel;
        ResultCode result;
    } cases[] = {{"frame larger than the budget", 600000, false, E_SUCCESS},
                 {"frame waiting for the budget", 300000, true, E_CANCEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePool pool(2, 1 << 20);
        RangeStream slow(pool);
        slow.Add(300000, 300000);
        slow.Start();
        slow.Feed(1000);
        RangeStream next(pool);
        next.Add(c.frame, c.frame);
        next.Start();
        const auto cancel = [&] { pool.Cancel(); };
        std::thread canceler([&] {
            if (!c.cancel) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel();
        });
        EXPECT_TRUE(EndsInTime([&] { next.Feed(next.Size()); }, cancel));
        canceler.join();
        EXPECT_EQ(next.Finish(true), std::vector<ResultCode>{c.result});
        if (c.result == E_SUCCESS) {
            EXPECT_TRUE(next.Written(0) == next.Plain(0));
        }
        EXPECT_EQ(slow.Finish(false), std::vector<ResultCode>{E_NOT_AVAILABLE});
    }
}

// The update's cancel ends the file phase's budget waits, whether it comes while a frame waits for budget or
// before the pool is made known to the update.
TEST(ContainerlessRunStreamConcurrency, UpdateCancelEndsTheFramePoolsWaits) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "cancel before the pool" : "cancel during the wait");
        ContainerLessUpdateParams params;
        ContainerLessClientUpdateImpl update(params);
        FramePool pool(1, 100);
        ASSERT_TRUE(pool.Acquire(100));
        if (early) update.Cancel();
        update.SetFramePool(&pool);
        std::thread canceler([&] {
            if (early) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            update.Cancel();
        });
        EXPECT_TRUE(EndsInTime([&] { EXPECT_FALSE(pool.Acquire(1)); }, [&] { pool.Cancel(); }));
        canceler.join();
        update.SetFramePool(nullptr);
    }
}

// Publishes a copy of the build's configuration whose encoding table content key names other bytes; returns
// the copy's key.
std::string WithOtherTableKey(const Cdn& cdn, const std::map<std::string, std::string>& build) {
    const std::string script =
        "import hashlib,json,os,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "base=sys.argv[2]+'/'+r['cdn_path']+'/config/'\n"
        "k=r['build_config']\n"
        "t=open(base+k[0:2]+'/'+k[2:4]+'/'+k).read()\n"
        "t=t.replace('encoding = '+r['encoding'][0],'encoding = '+'ab'*16)\n"
        "n=hashlib.md5(t.encode()).hexdigest()\n"
        "os.makedirs(base+n[0:2]+'/'+n[2:4],exist_ok=True)\n"
        "open(base+n[0:2]+'/'+n[2:4]+'/'+n,'w').write(t)\n"
        "print(n)\n";
    return PythonLine(script, {build.at("record"), cdn.Root()});
}

class ContainerlessConcurrency : public ::testing::TestWithParam<bool> {};

// A fresh install into an empty folder gives A's files; over TLS with the test CA as well. The reporter is
// called from the update and the network thread (the suite runs under ThreadSanitizer too).
TEST_P(ContainerlessConcurrency, FreshInstallGivesTheBuild) {
    const bool tls = GetParam();
    Cdn cdn(tls);
    auto a = cdn.Publish("A", BuildA(), {"--loose-every", "3"});
    testkit::TempDir target;
    Recorder reporter;
    const bool ok = Install(cdn, a, target.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
        if (tls) p.trustAnchors.caFile = cdn.CaFile();
    });
    ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), target.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(target.Path()).empty());
    EXPECT_TRUE(reporter.Errors().empty());
}
INSTANTIATE_TEST_SUITE_P(Schemes, ContainerlessConcurrency, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// A fresh install of files into an empty folder leaves the build there and nothing else.
void ExpectFreshInstall(const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& options = {}) {
    Cdn cdn(false);
    auto build = cdn.Publish("M", files, options);
    testkit::TempDir target;
    Recorder reporter;
    const bool ok = Install(cdn, build, target.Path(), &reporter);
    ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::string why;
    EXPECT_TRUE(SameTree(build.at("files"), target.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(target.Path()).empty());
}

// Twelve hundred small files in twelve folders, every seventh loose: the workers take long runs around the
// loose objects and the commit renames folder by folder on several threads.
TEST(ContainerlessManyFilesConcurrency, FreshInstallGivesTheBuild) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 1200; ++i)
        files["d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin"] =
            Content(200 + i % 50, i, i % 2);
    ExpectFreshInstall(files, {"--loose-every", "7"});
}

// Seven thousand files under long names make an install manifest of more than a MiB, which the update
// decodes once it has come whole, its frames side by side: the build installs as a small one does.
TEST(ContainerlessManyFilesConcurrency, LargeManifestDecodesWhole) {
    std::map<std::string, std::string> files;
    const std::string part(40, 'n');
    const std::string folder = "data/" + part + "/" + part + "/" + part + "/";
    for (int i = 0; i < 7000; ++i)
        files[folder + std::string(30, 'f') + std::to_string(i) + ".bin"] = Content(20 + i % 7, i, i % 2);
    ExpectFreshInstall(files);
}

// A fresh install into a folder not yet made (as the Agent installs a new game) makes it, and the files
// fetched ahead can wait there from the first one on.
TEST(ContainerlessUpdate, FreshInstallMakesItsFolder) {
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA());
    testkit::TempDir parent;
    const std::string target = parent.Path() + "/Games/A";
    Recorder reporter;
    ASSERT_TRUE(Install(cdn, a, target, &reporter))
        << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), target, &why)) << why;
    EXPECT_TRUE(Leftovers(target).empty());
}

// The test CA reaches the downloader only through the setting: without it the server is not trusted.
TEST(ContainerlessUpdate, HttpsWithoutTheTrustAnchorsFails) {
    Cdn cdn(true);
    auto a = cdn.Publish("A", BuildA());
    testkit::TempDir target;
    Recorder reporter;
    EXPECT_FALSE(Install(cdn, a, target.Path(), &reporter));
    EXPECT_FALSE(reporter.Errors().empty());
}

// A, and B with patches from A (user2.cfg from A's volatile user.cfg, every second patch loose).
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> PublishPatchedPair(
    Cdn& cdn) {
    auto a = cdn.Publish("A", BuildA(), {"--frames", "4"});
    auto b = cdn.Publish(
        "B", BuildB(),
        {"--previous", a.at("record"), "--patch-from", "cache/user2.cfg=cache/user.cfg", "--loose-patches"});
    return {a, b};
}

// A → B in place: patches instead of whole files, obsolete files removed, the volatile file a patch source.
// The folder may be named untidily ("x/./y", "x//y"): the update finds its own set-aside copies all the
// same, and leaves none.
TEST(ContainerlessUpdate, InPlaceUpdateUsesPatches) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const auto& a = published.first;
    const auto& b = published.second;
    for (const char* spelling : {"/game", "/./game", "//game"}) {
        SCOPED_TRACE(spelling);
        testkit::TempDir parent;
        const std::string folder = parent.Path() + spelling;
        Recorder first;
        ASSERT_TRUE(Install(cdn, a, folder, &first));
        const uint64_t before = cdn.BytesSent("/data/");

        Recorder reporter;
        ASSERT_TRUE(Install(cdn, b, folder, &reporter, [&](ContainerLessUpdateParams& p) {
            p.oldBuildConfig = KeyFromHex(a.at("build_config"));
        })) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
        std::string why;
        // user.cfg stays: a volatile file of the installed build is kept as it is.
        testkit::WriteFile(b.at("files") + "/cache/user.cfg", BuildA()["cache/user.cfg"]);
        EXPECT_TRUE(SameTree(b.at("files"), folder, &why)) << why;
        EXPECT_TRUE(Leftovers(folder).empty()) << testing::PrintToString(Leftovers(folder));

        const std::vector<std::string> texts = reporter.FileTexts();
        for (const char* patched : {"bin/game.bin *", "data/levels.dat *", "cache/user2.cfg *"}) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), patched), texts.end()) << patched;
        }
        // Fewer bytes than B's files take whole: the patched files cost their patches only.
        uint64_t whole = 0;
        for (const auto& [name, data] : BuildB()) whole += data.size();
        const uint64_t fetched = cdn.BytesSent("/patch/") + cdn.BytesSent("/data/") - before;
        EXPECT_LT(fetched, whole / 4);
        EXPECT_LT(reporter.Fetched(), whole / 4);
    }
}

// A in one folder → B in an empty other one: B is built from A's files and patches, A's folder keeps every
// file, and A's volatile file is neither carried over nor a patch source.
TEST(ContainerlessUpdate, UpdateIntoAnotherFolderLeavesTheSource) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const auto& a = published.first;
    const auto& b = published.second;
    testkit::TempDir source, target;
    Recorder first;
    ASSERT_TRUE(Install(cdn, a, source.Path(), &first));

    Recorder reporter;
    ASSERT_TRUE(Install(cdn, b, target.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
        p.sourcePath = source.Path();
        p.oldBuildConfig = KeyFromHex(a.at("build_config"));
    })) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::string why;
    EXPECT_TRUE(SameTree(b.at("files"), target.Path(), &why)) << why;
    EXPECT_TRUE(SameTree(a.at("files"), source.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(target.Path()).empty());
    EXPECT_TRUE(Leftovers(source.Path()).empty());

    const std::vector<std::string> texts = reporter.FileTexts();
    for (const char* patched : {"bin/game.bin *", "data/levels.dat *"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), patched), texts.end()) << patched;
    }
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "cache/user2.cfg *"), texts.end());
}

// Paths that change kind: x is a file in A and a folder in B, y the other way round, in place and as a fresh
// install over a stray file x, with both strategies. The folder ends equal to B with nothing left under a
// temporary name; B lists patches but no patch archive, so the estimate is what the files cost whole.
TEST(ContainerlessUpdate, PathsThatChangeKind) {
    const std::map<std::string, std::string> filesA = {
        {"x", Content(3000, 11)}, {"y/z.txt", Content(2000, 12)}, {"keep.txt", Content(50000, 13)}};
    const std::map<std::string, std::string> filesB = {{"x/inner.txt", Content(4000, 14)},
                                                       {"y", Content(2500, 15)},
                                                       {"keep.txt", filesA.at("keep.txt") + "changed\n"}};
    Cdn cdn;
    auto a = cdn.Publish("A", filesA);
    auto b = cdn.Publish("B", filesB, {"--previous", a.at("record"), "--no-patch-archives"});
    for (const bool useTempForNew : {true, false}) {
        for (const bool inPlace : {true, false}) {
            SCOPED_TRACE(std::string(useTempForNew ? "new under temporary names" : "old set aside") +
                         (inPlace ? ", in place" : ", fresh over a stray file"));
            testkit::TempDir folder;
            Recorder first;
            if (inPlace) {
                ASSERT_TRUE(Install(cdn, a, folder.Path(), &first));
            } else {
                testkit::WriteFile(folder / "x", "stray");
            }
            Recorder reporter;
            vtltest::DiagCapture capture;
            const bool ok = Install(cdn, b, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
                p.useTempForNew = useTempForNew;
                if (inPlace) p.oldBuildConfig = KeyFromHex(a.at("build_config"));
            });
            ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
            std::string why;
            EXPECT_TRUE(SameTree(b.at("files"), folder.Path(), &why)) << why;
            EXPECT_TRUE(Leftovers(folder.Path()).empty());
            EXPECT_TRUE(reporter.Errors().empty());
            EXPECT_GT(reporter.Fetched(), 0u);
            EXPECT_EQ(reporter.Estimate(), reporter.Fetched());
            // Its downloads are released on the network thread.
            EXPECT_FALSE(capture.Contains("unclean shutdown")) << capture.All();
        }
    }
}

// A folder with content where the build has a file, with each strategy, fresh and in place: the run
// succeeds and the folder is exactly the build; the folder in the way goes with what it held, as any entry
// the build replaces, and nothing is left under a temporary name for the next run to find.
TEST(ContainerlessUpdate, NonEmptyFolderWhereTheBuildHasAFile) {
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA());
    auto b = cdn.Publish("B", BuildB(), {"--previous", a.at("record"), "--no-patch-archives"});
    for (const bool useTempForNew : {true, false}) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(useTempForNew ? "new under temporary names" : "old set aside") +
                         (inPlace ? ", in place" : ", fresh"));
            testkit::TempDir folder;
            Recorder first;
            if (inPlace) {
                ASSERT_TRUE(Install(cdn, a, folder.Path(), &first));
            }
            // Files of the build; in place one that B keeps, one it adds and one it changes.
            const std::vector<std::string> names = {"readme.txt", inPlace ? "data/new.dat" : "bin/game.bin",
                                                    "data/levels.dat"};
            for (const std::string& name : names) {
                std::filesystem::remove_all(folder / name);
                testkit::WriteTree(folder / name, {{"stray.txt", "the user's"}, {"deep/er/x.bin", "more"}});
            }
            Recorder reporter;
            const auto& build = inPlace ? b : a;
            ASSERT_TRUE(Install(cdn, build, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
                p.useTempForNew = useTempForNew;
                if (inPlace) p.oldBuildConfig = KeyFromHex(a.at("build_config"));
            })) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
            std::string why;
            if (inPlace) testkit::WriteFile(b.at("files") + "/cache/user.cfg", BuildA()["cache/user.cfg"]);
            EXPECT_TRUE(SameTree(build.at("files"), folder.Path(), &why)) << why;
            if (inPlace) std::filesystem::remove(b.at("files") + "/cache/user.cfg");
            EXPECT_TRUE(Leftovers(folder.Path()).empty()) << Leftovers(folder.Path()).front();
            EXPECT_TRUE(reporter.CleanupWarnings().empty()) << reporter.CleanupWarnings().front();
        }
    }
}

// Failures reach OnError with their code: a damaged object after six attempts, a missing frame key after
// one, and a query that selects nothing known before any file is touched.
TEST(ContainerlessUpdate, FailuresReportTheirCode) {
    struct Case {
        const char* name;
        std::vector<std::string> publish;
        bool corrupt;
        std::string tags;
        clupdater::ErrorCode code;
        const char* messagePart;
        int attempts;
    };
    const std::vector<Case> cases = {
        {"damaged object",
         {"--loose-every", "2"},
         true,
         "",
         clupdater::CLU_INSTALL_FAILED,
         "E_DATA_ERROR",
         6},
        {"missing key",
         {"--loose-every", "2", "--key", kKey},
         false,
         "",
         clupdater::CLU_INSTALL_MISSING_CRYPTKEY,
         "E_MISSING_CRYPTKEY",
         1},
        {"unknown tag", {}, false, "Linux Bogus", clupdater::CLU_INSTALL_FAILED, "Linux Bogus", 0},
        {"table unlike its key",
         {},
         false,
         "",
         clupdater::CLU_ENCODING_TABLE,
         "Failed to fetch Encoding table",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Six servers: the downloader sends a retry of data that came broken to a server not yet tried.
        Cdn cdn(false, "", 6);
        auto a = cdn.Publish("A", BuildA(), c.publish);
        const std::string object = LooseObject(cdn, a, "cache/user.cfg", c.corrupt);
        if (c.code == clupdater::CLU_ENCODING_TABLE) a["build_config"] = WithOtherTableKey(cdn, a);
        testkit::TempDir folder;
        Recorder reporter;
        vtltest::DiagCapture diag;
        Installation installation(cdn, a, folder.Path(), &reporter, c.tags);
        // The damaged object's run commits what it did: the failure stays its result all the same.
        installation.params.rollbackOnFailure = !c.corrupt;
        std::unique_ptr<IContainerLessClientUpdate> update(
            CreateContainerLessClientUpdate(installation.params));
        ASSERT_TRUE(update);
        EXPECT_FALSE(RunToEnd(*update));
        const auto errors = reporter.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, c.code);
        EXPECT_NE(errors[0].second.find(c.messagePart), std::string::npos) << errors[0].second;
        // The failing object's attempts: the first and the retries that the log shows; nothing is asked
        // again after the failure.
        const std::vector<std::string> retried = RetriedPaths(diag);
        if (c.corrupt) {
            EXPECT_EQ(std::count(retried.begin(), retried.end(), object), c.attempts - 1) << diag.All();
            ASSERT_FALSE(retried.empty());
            EXPECT_EQ(retried.back(), object);
        } else if (c.attempts != 0) {
            EXPECT_TRUE(retried.empty()) << diag.All();
        }
        std::vector<std::string> left;
        ListTree(folder.Path(), "", &left);
        if (c.corrupt) {
            EXPECT_TRUE(Leftovers(folder.Path()).empty());
            EXPECT_EQ(testkit::ReadFile(folder / "bin/game.bin"), BuildA()["bin/game.bin"]);
        } else {
            EXPECT_TRUE(left.empty()) << left.front();
        }
    }
}

// The decoder runs as the bytes arrive: every frame kind, one frame or many per file, archived or loose,
// gives the build's files, with nothing left beside them.
TEST(ContainerlessUpdate, StreamedDecodeGivesTheBuildForEveryFrameKind) {
    struct Case {
        const char* name;
        std::vector<std::string> publish;
        bool keyRing;
    };
    const std::vector<Case> cases = {
        {"plain", {"--frames", "N"}, false},
        {"zlib", {"--frames", "Z"}, false},
        {"lz4", {"--frames", "4"}, false},
        {"enciphered", {"--frames", "Z", "--key", kKey}, true},
        {"small frames of every kind, loose and archived",
         {"--frames", "N,Z,4", "--frame-size", "5000", "--loose-every", "2"},
         false},
    };
    std::map<std::string, std::string> files = BuildA();
    files["data/big.dat"] = Content(700000, 8, true) + Content(300000, 9);
    Cdn cdn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = cdn.Publish(std::string("S") + std::to_string(&c - cases.data()), files, c.publish);
        testkit::TempDir target;
        Recorder reporter;
        const bool ok = Install(cdn, build, target.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
            if (c.keyRing) {
                const std::string record = build.at("record");
                p.keyRing = testkit::ReadFile(record.substr(0, record.rfind('/')) + "/keyring");
            }
        });
        ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
        std::string why;
        EXPECT_TRUE(SameTree(build.at("files"), target.Path(), &why)) << why;
        EXPECT_TRUE(Leftovers(target.Path()).empty());
    }
}

// A frame damaged in the middle of a many-framed file is refused after the frames before it were written:
// the file is fetched six times in all, the run fails with E_DATA_ERROR, and neither the file's final
// name nor a temporary one is left (the run commits what it placed before).
TEST(ContainerlessUpdate, DamagedFrameMidStreamIsRetriedAndLeavesNoPartialFile) {
    Cdn cdn(false, "", 6);
    auto a = cdn.Publish("A", BuildA(), {"--frames", "Z", "--frame-size", "16384", "--loose-every", "1"});
    const std::string object = LooseObject(cdn, a, "bin/game.bin", true);
    testkit::TempDir folder;
    Recorder reporter;
    vtltest::DiagCapture diag;
    Installation installation(cdn, a, folder.Path(), &reporter);
    installation.params.rollbackOnFailure = false;
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    ASSERT_TRUE(update);
    EXPECT_FALSE(RunToEnd(*update));
    const auto errors = reporter.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_FAILED);
    EXPECT_NE(errors[0].second.find("E_DATA_ERROR"), std::string::npos) << errors[0].second;
    const std::vector<std::string> retried = RetriedPaths(diag);
    EXPECT_EQ(std::count(retried.begin(), retried.end(), object), 5) << diag.All();
    struct stat status {};
    EXPECT_NE(stat((folder / "bin/game.bin").c_str(), &status), 0);
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

// The frames of a large file decoded side by side fail it as the decoding in order does: a frame damaged in
// the middle of a file of many frames, archived or loose, gives the same error report and six attempts,
// with the decoder's message once for each, as with one file in flight (the frames decoded one after the
// other on the fetching thread); no part of the file is left.
TEST(ContainerlessUpdate, DamagedFrameOfAFileDecodedSideBySideFailsAsInOrder) {
    for (const bool loose : {true, false}) {
        SCOPED_TRACE(loose ? "loose" : "archived");
        std::map<std::string, std::string> files = BuildA();
        files["data/large.dat"] = Content(1000000, 21, true);
        Cdn cdn(false, "", 6);
        auto a = cdn.Publish("A", files,
                             {"--frames", "N", "--frame-size", "16384", "--loose-every", loose ? "1" : "0"});
        const std::string script =
            "import json,sys\n"
            "r=json.load(open(sys.argv[1]))\n"
            "e=r['entries'][sys.argv[2]]\n"
            "k=e.get('archive',e['ekey'])\n"
            "p=sys.argv[3]+'/'+r['cdn_path']+'/data/'+k[0:2]+'/'+k[2:4]+'/'+k\n"
            "b=bytearray(open(p,'rb').read())\n"
            "b[e.get('offset',0)+e['esize']//2]^=1\n"
            "open(p,'wb').write(b)\n";
        Must({VORN_PYTHON, "-c", script, a.at("record"), "data/large.dat", cdn.Root()});
        std::vector<std::string> messages[2];
        std::vector<std::pair<clupdater::ErrorCode, std::string>> errors[2];
        for (const uint32_t inFlight : {1u, 4u}) {
            const size_t run = inFlight == 1 ? 0 : 1;
            vtltest::DiagCapture diag;
            testkit::TempDir folder;
            Recorder reporter;
            EXPECT_FALSE(Install(cdn, a, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
                p.filesInFlight = inFlight;
                p.rollbackOnFailure = false;
            }));
            errors[run] = reporter.Errors();
            std::istringstream lines(diag.All());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("hash verification failed") != std::string::npos ||
                    line.find("LZ4") != std::string::npos)
                    messages[run].push_back(line.substr(line.find("): ")));
            }
            if (loose) {
                // The first attempt and five retries.
                const std::vector<std::string> retried = RetriedPaths(diag);
                ASSERT_FALSE(retried.empty());
                EXPECT_EQ(std::count(retried.begin(), retried.end(), retried.back()), 5) << diag.All();
            }
            struct stat status {};
            EXPECT_NE(stat((folder / "data/large.dat").c_str(), &status), 0);
            EXPECT_TRUE(Leftovers(folder.Path()).empty());
        }
        ASSERT_EQ(errors[0].size(), 1u);
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_EQ(messages[0].size(), 6u);
        EXPECT_EQ(messages[0], messages[1]);
    }
}

// Files whose spans follow each other in one archive share one range request: fewer requests than files,
// the same folder; loose objects queued between them do not split the request. A span damaged within such a
// request is fetched again on its own, five times, which makes its six attempts; the run fails with
// E_DATA_ERROR and leaves no part of the file. One worker on a slow server keeps the files queued behind the
// one it fetches.
TEST(ContainerlessUpdate, AdjacentSpansShareOneRangeRequest) {
    // The damaged file is ten times the size of the others: a request of its span alone stands out by the
    // bytes sent (its size and the headers).
    const std::string victim = "data/f16.dat";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 16; ++i)
        files["data/f" + std::to_string(10 + i) + ".dat"] = Content(3000 + 10 * i, 60 + i, true);
    files[victim] = Content(30000, 59, true);
    for (const int variant : {0, 1, 2}) {
        const bool damaged = variant == 2, loose = variant == 1;
        SCOPED_TRACE(damaged ? "damaged span" : loose ? "whole spans, loose objects between" : "whole spans");
        // Six servers: the downloader sends a retry of data that came broken to a server not yet tried.
        // One server otherwise, that no request is raced on another.
        Cdn cdn(false, "100k", damaged ? 6 : 1);
        // Every fourth file loose: f13, f17, f21 and f25.
        auto build = loose ? cdn.Publish("R", files, {"--loose-every", "4"}) : cdn.Publish("R", files);
        const std::string script =
            "import json,sys\n"
            "r=json.load(open(sys.argv[1]))\n"
            "e=r['entries'][sys.argv[2]]\n"
            "k=e['archive']\n"
            "p=sys.argv[3]+'/'+r['cdn_path']+'/data/'+k[0:2]+'/'+k[2:4]+'/'+k\n"
            "if sys.argv[4]=='1':\n"
            "  b=bytearray(open(p,'rb').read())\n"
            "  b[e['offset']+e['esize']//2]^=1\n"
            "  open(p,'wb').write(b)\n"
            "print(e['esize'])\n";
        const uint64_t victimSize = std::stoull(
            Must({VORN_PYTHON, "-c", script, build.at("record"), victim, cdn.Root(), damaged ? "1" : "0"}));
        testkit::TempDir target;
        Recorder reporter;
        const bool ok = Install(cdn, build, target.Path(), &reporter, [](ContainerLessUpdateParams& p) {
            p.filesInFlight = 1;
            p.rollbackOnFailure = false;
        });
        size_t ranged = 0, victimAlone = 0;
        for (const std::string& line : cdn.AccessLog()) {
            std::istringstream fields(line);
            std::string status, uri;
            uint64_t bytes = 0;
            fields >> status >> bytes >> uri;
            if (status != "206") continue;
            ++ranged;
            if (bytes >= victimSize && bytes < victimSize + 1000) ++victimAlone;
        }
        if (!damaged) {
            EXPECT_TRUE(ok);
            EXPECT_LT(ranged, files.size() * 3 / 4);
            // The first file alone, until the build has shown that it decodes; then the other eleven
            // archived files in one request (five requests when a loose object ended a run). On a loaded
            // machine the update thread may fall behind the worker's 200 us wait once and split the run.
            if (loose) {
                EXPECT_GE(ranged, 2u);
                EXPECT_LE(ranged, 3u);
            }
            std::string why;
            EXPECT_TRUE(SameTree(build.at("files"), target.Path(), &why)) << why;
        } else {
            EXPECT_FALSE(ok);
            const auto errors = reporter.Errors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].second.find("E_DATA_ERROR"), std::string::npos) << errors[0].second;
            EXPECT_EQ(victimAlone, 5u);
            struct stat status {};
            EXPECT_NE(stat((target / victim).c_str(), &status), 0);
        }
        EXPECT_TRUE(Leftovers(target.Path()).empty());
    }
}

// Creation fails, and reports only what the codes name: no installation entry, a key ring that does not
// parse, a reporter that stops at the first progress report.
// Files in flight follow the processors the process may run on: all of them on an unbound thread, one on a
// thread held to one.
TEST(ContainerlessParams, FilesInFlightFollowTheUsableProcessors) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(cavo::ContainerLessUpdateParams().filesInFlight,
              std::min<uint32_t>(CPU_COUNT(&all), cavo::ContainerLessUpdateParams::kMaxFilesInFlight));
    uint32_t held = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0)
            held = cavo::ContainerLessUpdateParams().filesInFlight;
    }).join();
    EXPECT_EQ(held, 1u);
}

TEST(ContainerlessUpdate, CreationFailures) {
    class Stopping : public Recorder {
    public:
        bool OnProgress(int, const char*, uint64_t, uint64_t, uint64_t, uint64_t, int) override {
            return false;
        }
    };
    struct Case {
        const char* name;
        std::function<void(ContainerLessUpdateParams&)> adjust;
        bool stops;
        int errors;
    };
    const std::vector<Case> cases = {
        {"no such branch", [](ContainerLessUpdateParams& p) { p.branch = "other"; }, false, 0},
        {"bad key ring", [](ContainerLessUpdateParams& p) { p.keyRing = "not a key ring"; }, false, 1},
        {"reporter stops", {}, true, 0},
    };
    // Nothing is fetched before these failures: the server is never asked.
    const std::map<std::string, std::string> build = {{"build_config", std::string(32, 'a')},
                                                      {"cdn_config", std::string(32, 'b')},
                                                      {"cdn_path", "tpr/game"},
                                                      {"tags", "Linux"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdn cdn;
        Stopping stopping;
        Recorder recorder;
        Recorder* reporter = c.stops ? &stopping : &recorder;
        Installation installation(cdn, build, testkit::TempDir().Path(), reporter);
        if (c.adjust) c.adjust(installation.params);
        std::unique_ptr<IContainerLessClientUpdate> update(
            CreateContainerLessClientUpdate(installation.params));
        EXPECT_FALSE(update);
        const auto errors = reporter->Errors();
        ASSERT_EQ(errors.size(), static_cast<size_t>(c.errors));
        if (c.errors != 0) {
            EXPECT_EQ(errors[0].first, clupdater::CLU_KEY_RING);
        }
    }
}

// A build whose objects are all enciphered by a Scutelle key installs with that key; without its key file,
// or with one whose check bytes do not match, creation fails and names the key.
TEST(ContainerlessUpdate, ScutelleKeyedBuild) {
    struct Case {
        const char* name;
        const char* size;
        std::function<void(const std::string& keyFile)> damage;
    };
    const std::vector<Case> cases = {
        {"16-byte key", "16", {}},
        {"32-byte key", "32", {}},
        {"missing key file", "16", [](const std::string& f) { ASSERT_EQ(std::remove(f.c_str()), 0); }},
        {"broken key file", "16",
         [](const std::string& f) {
             std::string bytes = testkit::ReadFile(f);
             bytes[0] = static_cast<char>(bytes[0] ^ 1);
             testkit::WriteFile(f, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdn cdn;
        auto a = cdn.Publish("A", BuildA(),
                             {"--loose-every", "3", "--scutelle", "sk1", "--scutelle-size", c.size});
        if (c.damage) c.damage(a.at("scutelle_dir") + "/sk1.sk");
        testkit::TempDir target;
        Recorder reporter;
        const bool ok = Install(cdn, a, target.Path(), &reporter);
        if (!c.damage) {
            ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
            std::string why;
            EXPECT_TRUE(SameTree(a.at("files"), target.Path(), &why)) << why;
            continue;
        }
        EXPECT_FALSE(ok);
        const auto errors = reporter.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, clupdater::CLU_INIT_FAILED);
        EXPECT_EQ(errors[0].second, "Failed to initialize with the scutelle key - sk1");
    }
}

// The patch service's texts name the build, its servers (with the scheme the tree is served with) and its
// product configuration, which is stored by its key below the CDN row's ConfigPath and as "blob/game" with
// its digest in the "all" row of "blobs".
TEST(PublishedPatchService, TablesNameTheBuildAndItsProductConfiguration) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        Cdn cdn(tls);
        auto a = cdn.Publish(
            "agent", BuildA(),
            {"--region", "kr", "--build-id", "2950", "--config-tag", "Windows", "--config-tag", "enUS"});
        const std::string service = cdn.Root() + "/builds/agent/";

        VersionInfo versions;
        std::istringstream versionsText(testkit::ReadFile(service + "versions"));
        ASSERT_TRUE(versions.Read(versionsText));
        const VersionInfoEntry* row = versions.FindEntry("kr");
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->buildConfig == KeyFromHex(a.at("build_config")));
        EXPECT_TRUE(row->cdnConfig == KeyFromHex(a.at("cdn_config")));
        EXPECT_TRUE(row->productConfig == KeyFromHex(a.at("product_config")));
        EXPECT_EQ(row->buildId, 2950u);

        CDNInfo cdns;
        std::istringstream cdnsText(testkit::ReadFile(service + "cdns"));
        ASSERT_TRUE(cdns.Read(cdnsText));
        const CDNInfoEntry* cdnRow = cdns.FindEntry("kr");
        ASSERT_NE(cdnRow, nullptr);
        EXPECT_EQ(cdnRow->path, a.at("cdn_path"));
        EXPECT_EQ(cdnRow->configPath, a.at("config_path"));
        EXPECT_EQ(cdnRow->GetCdnUrls(), cdn.Urls());

        char path[64];
        row->productConfig.ToCdnPath(path, sizeof path);
        const std::string config = testkit::ReadFile(cdn.Root() + "/" + cdnRow->configPath + "/" + path);
        EXPECT_EQ(testkit::Md5Hex(config), a.at("product_config"));
        EXPECT_NE(config.find("\"update_method\": \"containerless_hqvm\""), std::string::npos) << config;
        EXPECT_NE(config.find("\"Windows\",\n     \"enUS\""), std::string::npos) << config;
        EXPECT_EQ(testkit::ReadFile(service + "blob/game"), config);
        EXPECT_NE(testkit::ReadFile(service + "blobs").find("\nall||" + a.at("product_config") + "\n"),
                  std::string::npos);
    }
}

// Without the key the enciphered objects fail their checks: the keystream really covers them.
TEST(ContainerlessUpdate, ScutelleKeyedBuildNeedsItsKey) {
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA(), {"--scutelle", "sk1"});
    a.erase("scutelle");
    testkit::TempDir target;
    Recorder reporter;
    EXPECT_FALSE(Install(cdn, a, target.Path(), &reporter));
}

// Cancel during a slow download ends the run quickly and rolls the folder back to what it was.
TEST(ContainerlessUpdate, CancelDuringSlowDownloadRollsBack) {
    Cdn fast;
    auto a = fast.Publish("A", BuildA());
    std::map<std::string, std::string> files = BuildB();
    files["data/big.dat"] = Content(3 << 20, 7, true);
    auto b = fast.Publish("B", files, {"--previous", a.at("record")});
    testkit::TempDir folder;
    Recorder first;
    ASSERT_TRUE(Install(fast, a, folder.Path(), &first));

    Cdn slow(false, "200k");
    Must({"cp", "-a", fast.Root() + "/.", slow.Root()});
    Recorder reporter;
    Installation installation(slow, b, folder.Path(), &reporter);
    installation.params.oldBuildConfig = KeyFromHex(a.at("build_config"));
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    ASSERT_TRUE(update);
    std::atomic<bool> receiving{false};
    // The big file's 3 MiB take many seconds at this rate.
    reporter.m_hookMinSize = 1 << 20;
    reporter.m_onDownloadBytes = [&] { receiving = true; };
    update->Start();
    while (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    update->Cancel();
    bool succeeded = true;
    while (update->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(reporter.Errors().empty());
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

// The file phase's progress as the program's update driver reads it (a files report sets the done bytes of
// the total and the base of the downloads' reports that follow, which add their done to it), every report
// recorded: with any count of files in flight, one to as many as the processors, a build of many files,
// loose and archived, most small and some of many pieces, gives a fraction that never falls and ends whole.
TEST(ContainerlessFilesInFlightConcurrency, ProgressNeverFallsOnAnyWorkerCount) {
    struct Report {
        int code;
        uint64_t done, total;
    };
    class Reports : public Recorder {
    public:
        bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                        uint64_t contentBytes, int count) override {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_reports.push_back({code, done, total});
            }
            return Recorder::OnProgress(code, text, done, total, downloadBytes, contentBytes, count);
        }
        std::vector<Report> m_reports;
    };
    std::map<std::string, std::string> files;
    for (uint32_t i = 0; i < 120; ++i)
        files["data/f" + std::to_string(i) + ".dat"] =
            Content(i % 10 == 0 ? 300000 : 1000 + 170 * i, i, true);
    Cdn cdn;
    auto a = cdn.Publish("A", files, {"--loose-every", "3"});
    for (uint32_t inFlight = 1; inFlight <= DefaultFilesInFlight(); ++inFlight) {
        SCOPED_TRACE(std::to_string(inFlight) + " in flight");
        testkit::TempDir folder;
        Reports reporter;
        ASSERT_TRUE(Install(cdn, a, folder.Path(), &reporter,
                            [inFlight](ContainerLessUpdateParams& p) { p.filesInFlight = inFlight; }));
        uint64_t current = 0, total = 0, base = 0;
        double last = 0.0;
        size_t moved = 0;  // downloads' reports that moved the fraction between two files placed
        for (const Report& r : reporter.m_reports) {
            if (r.code == clupdater::PROGRESS_FILES) {
                current = base = r.done;
                total = r.total;
            } else if (r.code == clupdater::PROGRESS_FILE_DOWNLOAD) {
                current = base + r.done;
            } else {
                continue;
            }
            if (total == 0) continue;
            const double fraction = static_cast<double>(current) / static_cast<double>(total);
            ASSERT_GE(fraction, last) << current << " of " << total << " after " << last;
            if (r.code == clupdater::PROGRESS_FILE_DOWNLOAD && fraction > last) ++moved;
            last = fraction;
        }
        EXPECT_EQ(last, 1.0);
        EXPECT_GT(moved, 0u);
    }
}

// Four files in flight over a slow CDN: cancelling while all four are downloading ends the run at once,
// reports nothing, and the rollback leaves the folder byte for byte as the installed build had it.
TEST(ContainerlessFilesInFlightConcurrency, CancelWithFourFilesInFlightLeavesTheFolderAsItWas) {
    Cdn fast;
    auto a = fast.Publish("A", BuildA());
    std::map<std::string, std::string> files = BuildB();
    for (int i = 0; i < 6; ++i)
        files["data/big" + std::to_string(i) + ".dat"] = Content(1 << 20, 20 + i, true);
    auto b = fast.Publish("B", files, {"--previous", a.at("record"), "--loose-every", "1"});
    testkit::TempDir folder;
    Recorder first;
    ASSERT_TRUE(Install(fast, a, folder.Path(), &first));

    // Enough servers that four downloads racing over several hosts each still find connections.
    Cdn slow(false, "100k", 8);
    Must({"cp", "-a", fast.Root() + "/.", slow.Root()});
    Recorder reporter;
    Installation installation(slow, b, folder.Path(), &reporter);
    installation.params.oldBuildConfig = KeyFromHex(a.at("build_config"));
    installation.params.filesInFlight = 4;
    std::set<std::string> bigObjects;
    for (int i = 0; i < 6; ++i)
        bigObjects.insert(LooseObject(slow, b, "data/big" + std::to_string(i) + ".dat", false));
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    ASSERT_TRUE(update);
    update->Start();
    // Until four big files are downloading (each takes about ten seconds at this rate).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::set<std::string> downloading;
    while (downloading.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (const std::string& path : reporter.Downloads())
            if (bigObjects.count(path) != 0) downloading.insert(path);
    }
    EXPECT_EQ(downloading.size(), 4u);
    update->Cancel();
    bool succeeded = true;
    while (update->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(reporter.Errors().empty());
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

// Two updates of one folder, started together and half a second apart: one installs the build, the other
// fails at once with E_BUSY, leaving the first's temporaries alone; the folder ends equal to the build.
TEST(ContainerlessFolderLockConcurrency, SecondUpdateOfAFolderFailsAtOnce) {
    // The first run lasts seconds: its big file trickles in.
    Cdn cdn(false, "150k");
    std::map<std::string, std::string> files = BuildA();
    files["data/big.dat"] = Content(512 << 10, 31, true);
    auto a = cdn.Publish("A", files);
    for (const int apartMs : {0, 500}) {
        SCOPED_TRACE(std::to_string(apartMs) + " ms apart");
        testkit::TempDir folder;
        Recorder reporters[2];
        std::unique_ptr<Installation> installations[2];
        std::unique_ptr<IContainerLessClientUpdate> updates[2];
        for (int i = 0; i < 2; ++i) {
            installations[i] = std::make_unique<Installation>(cdn, a, folder.Path(), &reporters[i]);
            updates[i].reset(CreateContainerLessClientUpdate(installations[i]->params));
            ASSERT_TRUE(updates[i]);
        }
        using Clock = std::chrono::steady_clock;
        Clock::time_point started[2], ended[2];
        bool running[2] = {true, true};
        bool succeeded[2] = {false, false};
        started[0] = Clock::now();
        updates[0]->Start();
        if (apartMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(apartMs));
        started[1] = Clock::now();
        updates[1]->Start();
        while (running[0] || running[1]) {
            for (int i = 0; i < 2; ++i) {
                if (running[i] && !updates[i]->IsRunning(&succeeded[i])) {
                    running[i] = false;
                    ended[i] = Clock::now();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(succeeded[0], succeeded[1]);
        const int loser = succeeded[0] ? 1 : 0;
        if (apartMs != 0) {
            EXPECT_EQ(loser, 1);
        }
        EXPECT_LT(ended[loser] - started[loser], std::chrono::milliseconds(500));
        EXPECT_LT(ended[loser], ended[1 - loser]);
        const auto errors = reporters[loser].Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_BUSY);
        EXPECT_NE(errors[0].second.find("E_BUSY"), std::string::npos) << errors[0].second;
        EXPECT_NE(errors[0].second.find(folder.Path()), std::string::npos) << errors[0].second;
        EXPECT_TRUE(reporters[1 - loser].Errors().empty());
        std::string why;
        EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
        EXPECT_TRUE(Leftovers(folder.Path()).empty());
    }
}

// A reporter that runs hook once, at the start of a stage (its first report without text): the file phase
// (PROGRESS_FILES) or the commit (PROGRESS_FINISH).
class StageHook : public Recorder {
public:
    StageHook(int stage, std::function<void()> hook) : m_stage(stage), m_hook(std::move(hook)) {}
    bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                    uint64_t contentBytes, int count) override {
        if (code == m_stage && text == nullptr && m_hook) std::exchange(m_hook, nullptr)();
        return Recorder::OnProgress(code, text, done, total, downloadBytes, contentBytes, count);
    }

private:
    const int m_stage;
    std::function<void()> m_hook;
};

// Stands in for the flush of a file system while it lives: flush n (from 1) of the one holding fd first runs
// onFlush(n, fd), then fails with EIO when n is failAt and goes to the system otherwise.
class FlushWatch {
public:
    explicit FlushWatch(std::function<void(int, int)> onFlush, int failAt = 0)
        : m_onFlush(std::move(onFlush)), m_failAt(failAt) {
        s_current = this;
        platform::detail::Syncfs() = [](int fd) {
            const int n = ++s_current->m_count;
            if (s_current->m_onFlush) s_current->m_onFlush(n, fd);
            if (n == s_current->m_failAt) return errno = EIO, -1;
            return platform::detail::SystemSyncfs()(fd);
        };
    }
    ~FlushWatch() {
        platform::detail::Syncfs() = platform::detail::SystemSyncfs();
        s_current = nullptr;
    }
    FlushWatch(const FlushWatch&) = delete;
    FlushWatch& operator=(const FlushWatch&) = delete;
    int Count() const { return m_count; }

private:
    static inline FlushWatch* s_current = nullptr;
    std::function<void(int, int)> m_onFlush;
    const int m_failAt;
    std::atomic<int> m_count{0};
};

bool NamesBusy(Recorder& reporter) {
    const auto errors = reporter.Errors();
    return errors.size() == 1 && errors[0].second.find("E_BUSY") != std::string::npos;
}

// The install folder, or a folder above it, renamed away mid-download by whoever may write the folder above,
// and a link put in its place that leads to another install folder: the run goes on in the folder it
// holds, writes nothing through the link and fails with E_BUSY, since its folder has left its path. Empty
// when all of that held, else what did not. The swapped folder is put back at the end.
std::string SwapMidUpdate(const Cdn& cdn, const std::map<std::string, std::string>& build,
                          const std::string& base, bool above) {
    const std::string up = base + "/up", install = up + "/install", outside = base + "/outside";
    Recorder reporter;
    std::atomic<bool> swapped{false};
    const std::string from = above ? up : install, to = above ? base + "/up-moved" : up + "/moved";
    reporter.m_hookMinSize = 100000;
    reporter.m_onDownloadBytes = [&] {
        if (swapped.exchange(true)) return;
        if (::rename(from.c_str(), to.c_str()) != 0 ||
            ::symlink((above ? outside : outside + "/install").c_str(), from.c_str()) != 0)
            swapped = false;
    };
    const bool ok = Install(cdn, build, install, &reporter);
    std::string why;
    if (!swapped) why += "the folder was not swapped; ";
    if (ok) why += "the run reported success; ";
    if (!NamesBusy(reporter)) why += "the run's error is not E_BUSY; ";
    std::vector<std::string> names;
    ListTree(outside, "", &names);
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{"install", "install/keep"} ||
        testkit::ReadFile(outside + "/install/keep") != "keep")
        why += "the folder behind the link changed; ";
    ::unlink(from.c_str());
    ::rename(to.c_str(), from.c_str());
    return why;
}

// The swap of SwapMidUpdate as root (into a folder only root may write) and as a user, with openat2 and
// with its fallback forced: nothing outside the held folder changes.
TEST(ContainerlessUpdate, InstallFolderSwappedForALinkMidUpdate) {
    Cdn cdn;
    std::map<std::string, std::string> files = BuildA();
    files["data/big.dat"] = Content(200000, 31, true);
    auto a = cdn.Publish("A", files);
    const bool root = ::geteuid() == 0;
    for (const bool asUser : {false, true}) {
        if (asUser && !root) continue;
        for (const bool fallback : {false, true}) {
            for (const bool above : {false, true}) {
                SCOPED_TRACE(std::string(asUser ? "as a user" : "as the test's user") +
                             (fallback ? ", step by step" : ", openat2") +
                             (above ? ", a folder above" : ", the folder itself"));
                testkit::TempDir base;
                ASSERT_EQ(::chmod(base.Path().c_str(), 0755), 0);
                for (const char* folder : {"up", "up/install", "outside", "outside/install"})
                    ASSERT_EQ(::mkdir((base / folder).c_str(), 0700), 0);
                testkit::WriteFile(base / "outside/install/keep", "keep");
                if (asUser) {
                    for (const char* name :
                         {"", "up", "up/install", "outside", "outside/install", "outside/install/keep"})
                        ASSERT_EQ(::chown((base / name).c_str(), testkit::kNobody, testkit::kNobody), 0);
                }
                const auto run = [&] {
                    if (fallback) {
                        platform::detail::Openat2() = [](int, const char*, int, mode_t, uint64_t) {
                            return errno = ENOSYS, -1;
                        };
                    }
                    std::string why = SwapMidUpdate(cdn, a, base.Path(), above);
                    platform::detail::Openat2() = platform::detail::SystemOpenat2();
                    return why;
                };
                if (asUser) {
                    EXPECT_EQ(testkit::RunAsNobody([&] {
                                  const std::string why = run();
                                  if (!why.empty()) std::fprintf(stderr, "as a user: %s\n", why.c_str());
                                  return why.empty() ? 0 : 1;
                              }),
                              0);
                } else {
                    EXPECT_EQ(run(), "");
                }
            }
        }
    }
}

// The install folder renamed away as the commit starts, while it flushes the new files' data, and once its
// renames are done (as they are flushed): the run fails with E_BUSY, nothing appears under the old name, and
// the folder moved holds the installed build again, under its own names, with nothing set aside.
TEST(ContainerlessUpdate, InstallFolderRenamedDuringTheCommitFails) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const struct {
        const char* name;
        int flush;  // the flush during which it moves; 0: as the commit starts
    } moments[] = {{"as the commit starts", 0}, {"at the first flush", 1}, {"at the second flush", 2}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        testkit::TempDir parent;
        const std::string folder = parent / "install", moved = parent / "moved";
        Recorder first;
        ASSERT_TRUE(Install(cdn, published.first, folder, &first));
        const auto move = [&] { ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0); };
        StageHook reporter(clupdater::PROGRESS_FINISH,
                           moment.flush == 0 ? std::function<void()>(move) : nullptr);
        FlushWatch flushes([&](int n, int) {
            if (n == moment.flush) move();
        });
        EXPECT_FALSE(Install(cdn, published.second, folder, &reporter, [&](ContainerLessUpdateParams& p) {
            p.oldBuildConfig = KeyFromHex(published.first.at("build_config"));
        }));
        EXPECT_TRUE(NamesBusy(reporter)) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
        EXPECT_EQ(testkit::ModeOf(folder), -1);
        std::string why;
        EXPECT_TRUE(SameTree(published.first.at("files"), moved, &why)) << why;
        EXPECT_TRUE(Leftovers(moved).empty()) << Leftovers(moved).front();
    }
}

// A build of four files and its successor: a/one.bin changed, gone.txt dropped, new/three.bin added.
struct SmallPair {
    std::map<std::string, std::string> filesA = {{"a/one.bin", Content(30000, 21)},
                                                 {"a/two.bin", Content(20000, 22)},
                                                 {"keep.txt", "keep\n"},
                                                 {"gone.txt", Content(5000, 23)}};
    std::map<std::string, std::string> filesB;
    std::map<std::string, std::string> a, b;
    explicit SmallPair(Cdn& cdn) : filesB(filesA) {
        filesB.erase("gone.txt");
        filesB["a/one.bin"] += "changed\n";
        filesB["new/three.bin"] = Content(10000, 24);
        a = cdn.Publish("A", filesA);
        b = cdn.Publish("B", filesB, {"--no-patch-archives"});
    }
};

// The files below folder with their content; those named as this process's temporaries are only counted,
// in *temporaries, and the commit's marker is left out.
std::map<std::string, std::string> FilesOf(const std::string& folder, int* temporaries) {
    std::vector<std::string> names;
    ListTree(folder, "", &names);
    const std::string own = "." + std::to_string(::getpid()) + ".temp";
    std::map<std::string, std::string> files;
    *temporaries = 0;
    for (const std::string& name : names) {
        if (std::filesystem::is_directory(folder + "/" + name) || name == "cleanup.marker") continue;
        if (name.size() > own.size() && name.compare(name.size() - own.size(), own.size(), own) == 0) {
            ++*temporaries;
        } else {
            files[name] = testkit::ReadFile(folder + "/" + name);
        }
    }
    return files;
}

// An update in place, with each strategy: the commit flushes the install folder's file system twice, first
// once every new file's data is written and before any is renamed into place (the installed build still
// under its names; with old files set aside, the new build already), then once every rename is done and
// before any old copy is removed (the new build under its names, the two old copies it replaces or drops
// still set aside).
TEST(ContainerlessUpdate, CommitFlushesBeforeItsFirstRenameAndItsFirstRemoval) {
    Cdn cdn;
    const SmallPair pair(cdn);
    for (const bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew ? "new under temporary names" : "old set aside");
        testkit::TempDir parent;
        const std::string folder = parent / "install";
        Recorder first;
        ASSERT_TRUE(Install(cdn, pair.a, folder, &first));
        std::vector<std::map<std::string, std::string>> seen;
        std::vector<int> setAside;
        Recorder reporter;
        {
            FlushWatch flushes([&](int, int) {
                int temporaries = 0;
                seen.push_back(FilesOf(folder, &temporaries));
                setAside.push_back(temporaries);
            });
            ASSERT_TRUE(Install(cdn, pair.b, folder, &reporter, [&](ContainerLessUpdateParams& p) {
                p.useTempForNew = useTempForNew;
                p.oldBuildConfig = KeyFromHex(pair.a.at("build_config"));
            })) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], useTempForNew ? pair.filesA : pair.filesB);
        EXPECT_EQ(seen[1], pair.filesB);
        EXPECT_EQ(setAside[1], 2);
        int left = 0;
        EXPECT_EQ(FilesOf(folder, &left), pair.filesB);
        EXPECT_EQ(left, 0);
        EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
    }
}

// A flush of the commit that fails (the disk reports a write-back lost), before the renames or after them,
// with each strategy: the update fails, and the folder is the installed build with nothing left over.
TEST(ContainerlessUpdate, FailedFlushLeavesTheInstalledBuild) {
    Cdn cdn;
    const SmallPair pair(cdn);
    for (const int failAt : {1, 2}) {
        for (const bool useTempForNew : {true, false}) {
            SCOPED_TRACE("flush " + std::to_string(failAt) +
                         (useTempForNew ? ", new under temporary names" : ", old set aside"));
            testkit::TempDir folder;
            Recorder first;
            ASSERT_TRUE(Install(cdn, pair.a, folder.Path(), &first));
            Recorder reporter;
            {
                FlushWatch flushes(nullptr, failAt);
                EXPECT_FALSE(
                    Install(cdn, pair.b, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
                        p.useTempForNew = useTempForNew;
                        p.oldBuildConfig = KeyFromHex(pair.a.at("build_config"));
                    }));
            }
            const auto errors = reporter.Errors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].first, clupdater::CLU_CLEANUP_ROLLBACK) << errors[0].second;
            std::string why;
            EXPECT_TRUE(SameTree(pair.a.at("files"), folder.Path(), &why)) << why;
            EXPECT_TRUE(Leftovers(folder.Path()).empty()) << Leftovers(folder.Path()).front();
        }
    }
}

// The folder above the install folder renamed away as the file phase starts, and a file put in its place:
// nothing above the install folder changes (no folder is made there, the file is not set aside), and the
// update, whose folder has left its path, fails with E_BUSY with the installed build in the folder moved.
TEST(ContainerlessUpdate, FolderAboveReplacedByAFileMidUpdate) {
    Cdn cdn;
    const SmallPair pair(cdn);
    testkit::TempDir base;
    const std::string up = base / "up", install = up + "/install";
    Recorder first;
    ASSERT_TRUE(Install(cdn, pair.a, install, &first));
    StageHook reporter(clupdater::PROGRESS_FILES, [&] {
        ASSERT_EQ(::rename(up.c_str(), (base / "up-moved").c_str()), 0);
        testkit::WriteFile(up, "the user's");
    });
    EXPECT_FALSE(Install(cdn, pair.b, install, &reporter, [&](ContainerLessUpdateParams& p) {
        p.oldBuildConfig = KeyFromHex(pair.a.at("build_config"));
    }));
    EXPECT_TRUE(NamesBusy(reporter)) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::vector<std::string> above;
    for (const auto& entry : std::filesystem::directory_iterator(base.Path()))
        above.push_back(entry.path().filename().string());
    for (const auto& entry : std::filesystem::directory_iterator(base / "up-moved"))
        above.push_back("up-moved/" + entry.path().filename().string());
    std::sort(above.begin(), above.end());
    EXPECT_EQ(above, (std::vector<std::string>{"up", "up-moved", "up-moved/install"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(up)));
    EXPECT_EQ(testkit::ReadFile(up), "the user's");
    std::string why;
    EXPECT_TRUE(SameTree(pair.a.at("files"), base / "up-moved/install", &why)) << why;
    EXPECT_TRUE(Leftovers(base / "up-moved/install").empty());
}

// Whether the installed build checks out against build (its build configuration the installed one).
bool Prepared(const Cdn& cdn, const std::map<std::string, std::string>& build, const std::string& folder) {
    Recorder reporter;
    Installation installation(cdn, build, folder, &reporter);
    installation.params.oldBuildConfig = KeyFromHex(build.at("build_config"));
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    return update && update->Prepare();
}

// A build whose files are named like the leftovers of a run (".NAME.N.N.temp" at the top and below, in a
// folder named so, ".incomp"): installed, checked, updated in place and checked again, the folder is the
// build each time; neither the update's sweep nor the check's takes a file of the build for a leftover.
TEST(ContainerlessUpdate, FilesNamedLikeTemporariesAreTheBuilds) {
    std::map<std::string, std::string> filesA = {{".x.1.2.temp", Content(3000, 31)},
                                                 {"sub/.y.3.4.temp", Content(2000, 32)},
                                                 {".d.5.6.temp/inner.bin", Content(2500, 33)},
                                                 {".incomp/part.bin", Content(1500, 34)},
                                                 {"plain.bin", Content(1000, 35)}};
    std::map<std::string, std::string> filesB = filesA;
    filesB[".x.1.2.temp"] += "changed\n";
    filesB["sub/.z.7.8.temp"] = Content(1200, 36);
    Cdn cdn;
    auto a = cdn.Publish("A", filesA);
    auto b = cdn.Publish("B", filesB, {"--no-patch-archives"});
    testkit::TempDir folder;
    std::string why;
    Recorder first;
    ASSERT_TRUE(Install(cdn, a, folder.Path(), &first));
    EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
    EXPECT_TRUE(Prepared(cdn, a, folder.Path()));
    EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
    Recorder reporter;
    ASSERT_TRUE(Install(cdn, b, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
        p.oldBuildConfig = KeyFromHex(a.at("build_config"));
    })) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    EXPECT_TRUE(SameTree(b.at("files"), folder.Path(), &why)) << why;
    EXPECT_TRUE(Prepared(cdn, b, folder.Path()));
    EXPECT_TRUE(SameTree(b.at("files"), folder.Path(), &why)) << why;
}

// The folder of a running update renamed away, and a second update of its path started in another process:
// the second makes and installs a folder of its own there; the first writes nothing into it and fails with
// E_BUSY before its commit.
TEST(ContainerlessFolderLockConcurrency, RenamedFolderThenASecondUpdate) {
    Cdn cdn(false, "150k");
    std::map<std::string, std::string> files = BuildA();
    files["data/big.dat"] = Content(512 << 10, 31, true);
    auto a = cdn.Publish("A", files);
    testkit::TempDir parent;
    const std::string folder = parent / "install";
    Recorder reporter;
    std::atomic<bool> renamed{false};
    reporter.m_hookMinSize = 400000;
    reporter.m_onDownloadBytes = [&] {
        if (!renamed.exchange(true)) ::rename(folder.c_str(), (parent / "moved").c_str());
    };
    Installation installation(cdn, a, folder, &reporter);
    std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(installation.params));
    ASSERT_TRUE(update);
    update->Start();
    while (!renamed && update->IsRunning(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(renamed);
    const testkit::CommandResult second =
        testkit::Run({VORN_CDN_INSTALL, "--build", cdn.Root() + "/builds/A", "--install", folder});
    EXPECT_EQ(second.status, 0) << second.output;
    bool succeeded = true;
    while (update->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(NamesBusy(reporter)) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), folder, &why)) << why;
    EXPECT_TRUE(Leftovers(folder).empty());
}

// Six updates started at once in other processes into an install folder not yet made, and a seventh half a
// second later: exactly one installs the build, every other fails at once with E_BUSY, and the folder is
// the build. A few rounds, since who makes the folder and who locks it first differ from round to round.
TEST(ContainerlessFolderLockConcurrency, ManyStartersIntoAMissingFolder) {
    Cdn cdn(false, "150k");
    std::map<std::string, std::string> files = BuildA();
    files["data/big.dat"] = Content(256 << 10, 31, true);
    auto a = cdn.Publish("A", files);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testkit::TempDir parent;
        const std::string folder = parent / "Games/A";
        std::vector<testkit::CommandResult> results(7);
        std::vector<std::thread> starters;
        for (size_t i = 0; i < results.size(); ++i) {
            starters.emplace_back([&, i] {
                if (i + 1 == results.size()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                results[i] = testkit::Run(
                    {VORN_CDN_INSTALL, "--build", cdn.Root() + "/builds/A", "--install", folder});
            });
        }
        for (std::thread& starter : starters) starter.join();
        int succeeded = 0;
        for (const testkit::CommandResult& result : results) {
            if (result.status == 0) {
                ++succeeded;
            } else {
                EXPECT_NE(result.output.find("E_BUSY"), std::string::npos) << result.output;
            }
        }
        EXPECT_EQ(succeeded, 1);
        std::string why;
        EXPECT_TRUE(SameTree(a.at("files"), folder, &why)) << why;
        EXPECT_TRUE(Leftovers(folder).empty());
    }
}

// Under a sandbox that refuses openat2 (a seccomp profile's default answer EPERM, or EINVAL and E2BIG where
// the kernel knows other flags or a smaller call), as on a kernel without it (ENOSYS), the held folders walk
// step by step: a fresh install and an update in place succeed and give the build.
TEST(ContainerlessUpdate, InstallsWhereASandboxRefusesOpenat2) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const auto& a = published.first;
    const auto& b = published.second;
    // A volatile file of the installed build is kept as it is.
    testkit::WriteFile(b.at("files") + "/cache/user.cfg", BuildA()["cache/user.cfg"]);
    for (const int error : {ENOSYS, EPERM, EINVAL, E2BIG}) {
        SCOPED_TRACE(std::strerror(error));
        testkit::TempDir parent;
        const std::string folder = parent / "Games/A";
        const int status = testkit::RunWithSystemCallRefused(SYS_openat2, error, [&] {
            // Whether openat2 serves is asked once a process: this one, forked from a process that may have
            // found that it does, asks again inside the sandbox.
            platform::detail::Openat2() = [](int beneath, const char* path, int flags, mode_t mode,
                                             uint64_t resolve) {
                return platform::detail::SystemOpenat2()(beneath, path, flags, mode, resolve);
            };
            std::string why;
            Recorder first, second;
            if (!Install(cdn, a, folder, &first))
                why +=
                    "the install failed: " + (first.Errors().empty() ? "" : first.Errors()[0].second) + "; ";
            if (!SameTree(a.at("files"), folder, &why)) why += "; ";
            if (!Install(cdn, b, folder, &second, [&](ContainerLessUpdateParams& params) {
                    params.oldBuildConfig = KeyFromHex(a.at("build_config"));
                }))
                why +=
                    "the update failed: " + (second.Errors().empty() ? "" : second.Errors()[0].second) + "; ";
            if (!SameTree(b.at("files"), folder, &why)) why += "; ";
            if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
            return why.empty() ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    }
}

// A relative install path is resolved from the working folder, and run as root the rule holds for every
// folder above it: one that others may write, above the working folder or between it and the install
// folder, refuses the install, which then writes nothing; in a folder only root may write it installs.
TEST(ContainerlessUpdate, RelativeInstallPathBelowAFolderOthersMayWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
    Cdn cdn;
    const auto a = cdn.Publish("A", BuildA());
    const struct {
        const char* name;
        const char* open;  // made 0777, relative to the temporary folder; "" for none
        const char* work;  // the working folder
        bool refused;
    } cases[] = {
        {"above the working folder", "open", "open/work", true},
        {"the working folder", "work", "work", true},
        {"none", "", "work", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir parent;
        ASSERT_EQ(::chmod(parent.Path().c_str(), 0755), 0);
        std::filesystem::create_directories(parent / c.work);
        if (*c.open != '\0') {
            ASSERT_EQ(::chmod((parent / c.open).c_str(), 0777), 0);
        }
        const testkit::CommandResult run =
            testkit::Run({"env", "-C", parent / c.work, VORN_CDN_INSTALL, "--build", cdn.Root() + "/builds/A",
                          "--install", "Games/A"});
        if (c.refused) {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find("E_ACCESS_DENIED"), std::string::npos) << run.output;
            EXPECT_FALSE(std::filesystem::exists(parent / (std::string(c.work) + "/Games"))) << run.output;
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            std::string why;
            EXPECT_TRUE(SameTree(a.at("files"), parent / (std::string(c.work) + "/Games/A"), &why)) << why;
        }
    }
}

// A FIFO where the installed build has a file that the update changes: it is never opened to block the
// update, the update fetches the file whole and puts it in the FIFO's place.
TEST(ContainerlessUpdate, FifoInTheInstallFolderIsSetAside) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    testkit::TempDir folder;
    Recorder first;
    ASSERT_TRUE(Install(cdn, published.first, folder.Path(), &first));
    const std::string fifo = folder / "data/levels.dat";
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::optional<testkit::FifoWatchdog> watchdog(std::in_place, fifo, std::chrono::seconds(10));
    const auto started = std::chrono::steady_clock::now();
    Recorder reporter;
    const bool ok =
        Install(cdn, published.second, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
            p.oldBuildConfig = KeyFromHex(published.first.at("build_config"));
        });
    const auto took = std::chrono::steady_clock::now() - started;
    watchdog.reset();
    ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(testkit::ReadFile(fifo), BuildB()["data/levels.dat"]);
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

// An archive index whose block is damaged on the first of two hosts: the block fails its check, the host
// that served it is penalised and the index comes from the other host, which a retry asks; the damaged
// host is asked for it once. The good host answers slowly, so that the damaged one serves first when
// both are asked; runs go on until one has been served the damaged block.
TEST(ContainerlessUpdate, DamagedIndexBlockIsFetchedFromTheOtherHost) {
    Cdn good(false, "20k");
    auto a = good.Publish("A", BuildA());
    Cdn damaged;
    Must({"cp", "-a", good.Root() + "/.", damaged.Root()});
    const std::string script =
        "import json,sys\n"
        "r=json.load(open(sys.argv[1]))\n"
        "k=next(e['archive'] for e in r['entries'].values() if 'archive' in e)\n"
        "p='/'+r['cdn_path']+'/data/'+k[0:2]+'/'+k[2:4]+'/'+k+'.index'\n"
        "b=bytearray(open(sys.argv[2]+p,'rb').read())\n"
        "b[100]^=1\n"
        "open(sys.argv[2]+p,'wb').write(b)\n"
        "print(p)\n";
    const std::string index = PythonLine(script, {a.at("record"), damaged.Root()});
    // The index's requests in the log since line from.
    const auto asked = [&index](const Cdn& cdn, size_t from) {
        const std::vector<std::string> log = cdn.AccessLog();
        size_t count = 0;
        for (size_t i = from; i < log.size(); ++i) count += log[i].find(index) != std::string::npos;
        return count;
    };

    // Counts the index's download attempts (each sink's first report).
    class IndexAttempts : public Recorder {
    public:
        explicit IndexAttempts(std::string path) : m_path(std::move(path)) {}
        bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                        uint64_t contentBytes, int count) override {
            if (code == clupdater::PROGRESS_CDN_ARCHIVES && done == 0 && text != nullptr &&
                std::string(text).find(m_path) != std::string::npos)
                ++attempts;
            return Recorder::OnProgress(code, text, done, total, downloadBytes, contentBytes, count);
        }
        std::atomic<int> attempts{0};

    private:
        std::string m_path;
    };

    bool servedDamaged = false;
    for (int run = 0; run < 8 && !servedDamaged; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t damagedFrom = damaged.AccessLog().size();
        const size_t goodFrom = good.AccessLog().size();
        testkit::TempDir folder;
        IndexAttempts reporter(index.substr(1));
        Installation installation(good, a, folder.Path(), &reporter);
        InstallInfoEntry entry = *installation.info.FindBranch("main");
        entry.cdnServers = damaged.Urls();
        for (const std::string& url : good.Urls()) entry.cdnServers.push_back(url);
        installation.info.AddOrReplaceEntry(entry);
        std::unique_ptr<IContainerLessClientUpdate> update(
            CreateContainerLessClientUpdate(installation.params));
        ASSERT_TRUE(update);
        ASSERT_TRUE(RunToEnd(*update)) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
        std::string why;
        EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
        EXPECT_LE(asked(damaged, damagedFrom), 1u);
        servedDamaged = reporter.attempts > 1;
        if (servedDamaged) {
            EXPECT_EQ(asked(damaged, damagedFrom), 1u);
            EXPECT_GE(asked(good, goodFrom), 1u);
        }
    }
    EXPECT_TRUE(servedDamaged);
}

// A build that names a file by a refused name fails before anything is written, naming the entry; the
// folder keeps what it held and nothing of the build is fetched.
TEST(ContainerlessUpdate, RefusedNameFailsTheBuildBeforeWriting) {
    for (const char* name : {"C:/evil.txt", "/etc/evil.txt", "x/..", ".", "x//y"}) {
        SCOPED_TRACE(name);
        Cdn cdn;
        auto a = cdn.Publish("A", BuildA(),
                             {"--loose-every", "1", "--entry-name", std::string("readme.txt=") + name});
        testkit::TempDir folder;
        testkit::WriteFile(folder / "mine.txt", "the user's");
        Recorder reporter;
        EXPECT_FALSE(Install(cdn, a, folder.Path(), &reporter));
        const auto errors = reporter.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_FAILED);
        EXPECT_NE(errors[0].second.find(std::string("'") + name + "'"), std::string::npos)
            << errors[0].second;
        std::vector<std::string> left;
        ListTree(folder.Path(), "", &left);
        EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
        EXPECT_EQ(testkit::ReadFile(folder / "mine.txt"), "the user's");
        EXPECT_EQ(cdn.BytesSent(LooseObject(cdn, a, "bin/game.bin", false)), 0u);
    }
}

// A tmpfs mounted for a test (root only), unmounted when it goes.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& at, const std::string& options) : m_at(at) {
        ::mkdir(at.c_str(), 0755);
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScopedTmpfs() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }
    bool ReadOnly() { return ::mount(nullptr, m_at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string m_at;
    bool m_mounted = false;
};

// Failures of the install folder itself end the file with their own code at once: a full disk and a
// read-only file system. The failing object is asked for once, nothing after it, and the folder is as it
// was (empty).
TEST(ContainerlessUpdate, LocalFailuresEndTheFileAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file systems of this test needs root";
    struct Case {
        const char* name;
        bool readOnly;
        clupdater::ErrorCode code;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"full disk", false, clupdater::CLU_INSTALL_DISK_FULL, "E_DISK_FULL"},
        {"read-only file system", true, clupdater::CLU_INSTALL_FAILED, "E_ACCESS_DENIED"},
    };
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA(), {"--loose-every", "1"});
    std::set<std::string> objects;
    for (const auto& [file, data] : BuildA()) objects.insert(LooseObject(cdn, a, file, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir parent;
        ScopedTmpfs disk(parent / "install", "size=64k");
        ASSERT_TRUE(disk.Mounted());
        if (c.readOnly) {
            ASSERT_TRUE(disk.ReadOnly());
        }
        const size_t before = cdn.AccessLog().size();
        Recorder reporter;
        EXPECT_FALSE(Install(cdn, a, parent / "install", &reporter,
                             [](ContainerLessUpdateParams& p) { p.filesInFlight = 1; }));
        const auto errors = reporter.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, c.code);
        EXPECT_NE(errors[0].second.find(c.result), std::string::npos) << errors[0].second;
        // Each file's object at most once, and the last request is the last of the run's.
        const std::vector<std::string> log = cdn.AccessLog();
        std::map<std::string, int> asked;
        std::string last;
        for (size_t i = before; i < log.size(); ++i) {
            std::istringstream fields(log[i]);
            std::string status, uri;
            uint64_t bytes = 0;
            fields >> status >> bytes >> uri;
            if (objects.count(uri) != 0) ++asked[uri];
            last = uri;
        }
        for (const auto& [uri, count] : asked) EXPECT_EQ(count, 1) << uri;
        if (!c.readOnly) {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(objects.count(last), 1u) << last;
        }
        std::vector<std::string> left;
        ListTree(parent / "install", "", &left);
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// Names below folder that hold the text part (temporaries of a name, say).
std::vector<std::string> NamesWith(const std::string& folder, const std::string& part) {
    std::vector<std::string> names, found;
    ListTree(folder, "", &names);
    for (const std::string& name : names)
        if (name.find(part) != std::string::npos) found.push_back(name);
    return found;
}

// A → B in place on a disk that fills during the file phase, with each strategy: the failed update leaves
// the folder as the installed build had it (also the obsolete file, which the scan of the installed build
// sets aside before the file phase when old files go aside). When the folder cannot be brought back (a
// set-aside file taken away meanwhile, a file finished at once by the early clean-up) the caller hears that
// the folder needs a repair.
TEST(ContainerlessUpdate, FullDiskDuringAnInPlaceUpdateLeavesTheFolderAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system of this test needs root";
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA(), {"--loose-every", "1"});
    std::map<std::string, std::string> files = BuildB();
    files["data/big.dat"] = Content(1 << 20, 41, true);
    auto b = cdn.Publish("B", files, {"--loose-every", "1"});
    struct Case {
        const char* name;
        bool useTempForNew;
        bool earlyCleanup;
        bool loseSetAside;
    };
    const std::vector<Case> cases = {
        {"new files under temporary names", true, false, false},
        {"old files set aside", false, false, false},
        {"old files set aside, one lost meanwhile", false, false, true},
        {"files finished early", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir parent;
        const std::string folder = parent / "install";
        // 260 pages: A's files take 125, B's changed and new files fit beside them (117), its big one
        // does not. So the files before the big one are placed first whatever the order of their fetches.
        ScopedTmpfs disk(folder, "size=1040k");
        ASSERT_TRUE(disk.Mounted());
        Recorder first;
        ASSERT_TRUE(Install(cdn, a, folder, &first));
        Recorder reporter;
        std::atomic<bool> lost{false};
        if (c.loseSetAside) {
            reporter.m_hookMinSize = 100000;
            reporter.m_onDownloadBytes = [&] {
                if (lost.exchange(true)) return;
                for (const std::string& name : NamesWith(folder, ".obsolete.dat."))
                    std::filesystem::remove(folder + "/" + name);
            };
        }
        EXPECT_FALSE(Install(cdn, b, folder, &reporter, [&](ContainerLessUpdateParams& p) {
            p.useTempForNew = c.useTempForNew;
            p.earlyCleanup = c.earlyCleanup;
            p.oldBuildConfig = KeyFromHex(a.at("build_config"));
        }));
        const auto errors = reporter.Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_DISK_FULL) << errors[0].second;
        if (c.loseSetAside || c.earlyCleanup) {
            EXPECT_TRUE(!c.loseSetAside || lost);
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(errors[1].first, clupdater::CLU_CLEANUP_REPAIR) << errors[1].second;
            continue;
        }
        EXPECT_EQ(errors.size(), 1u) << errors.back().second;
        std::string why;
        EXPECT_TRUE(SameTree(a.at("files"), folder, &why)) << why;
        EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
    }
}

// The request path of build's patch manifest, as its build configuration names it.
std::string PatchManifestPath(const Cdn& cdn, const std::map<std::string, std::string>& build) {
    const auto cdnPath = [&](const std::string& kind, const std::string& key) {
        return "/" + build.at("cdn_path") + "/" + kind + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) +
               "/" + key;
    };
    std::istringstream config(testkit::ReadFile(cdn.Root() + cdnPath("config", build.at("build_config"))));
    for (std::string line; std::getline(config, line);) {
        if (line.rfind("patch = ", 0) == 0) return cdnPath("patch", line.substr(8, 32));
    }
    ADD_FAILURE() << "no patch manifest";
    return "";
}

// A → B in place into a folder on a read-only file system: the run fails with E_ACCESS_DENIED before it
// asks for any of B's files or patches.
TEST(ContainerlessUpdate, ReadOnlyFolderInPlaceFailsBeforeDownloading) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the read-only file system of this test needs root";
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const auto& a = published.first;
    const auto& b = published.second;
    testkit::TempDir parent;
    const std::string folder = parent / "install";
    ScopedTmpfs disk(folder, "size=4m");
    ASSERT_TRUE(disk.Mounted());
    Recorder first;
    ASSERT_TRUE(Install(cdn, a, folder, &first));
    ASSERT_TRUE(disk.ReadOnly());
    const size_t before = cdn.AccessLog().size();
    Recorder reporter;
    EXPECT_FALSE(Install(cdn, b, folder, &reporter, [&](ContainerLessUpdateParams& p) {
        p.oldBuildConfig = KeyFromHex(a.at("build_config"));
    }));
    const auto errors = reporter.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_FAILED);
    EXPECT_NE(errors[0].second.find("E_ACCESS_DENIED"), std::string::npos) << errors[0].second;
    // No file's download nor patch began, and none was asked for: the last request is the patch manifest.
    EXPECT_TRUE(reporter.Downloads().empty()) << *reporter.Downloads().begin();
    const std::vector<std::string> log = cdn.AccessLog();
    ASSERT_GT(log.size(), before);
    EXPECT_NE(log.back().find(PatchManifestPath(cdn, b)), std::string::npos) << log.back();
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), folder, &why)) << why;
}

// A subfolder of the build on another file system (a tmpfs mounted in the install folder): every file
// is placed by a rename within its own folder, so the build installs, and the commit flushes both file
// systems before its renames and again before it would remove anything.
TEST(ContainerlessUpdate, SubfolderOnAnotherFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the subfolder's file system needs root";
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA(), {"--loose-every", "3"});
    testkit::TempDir folder;
    ScopedTmpfs data(folder / "data", "size=4m");
    ASSERT_TRUE(data.Mounted());
    Recorder reporter;
    std::map<dev_t, int> flushed;  // flushes by device
    {
        FlushWatch flushes([&](int, int fd) {
            struct stat status {};
            if (::fstat(fd, &status) == 0) ++flushed[status.st_dev];
        });
        ASSERT_TRUE(Install(cdn, a, folder.Path(), &reporter))
            << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
    }
    std::string why;
    EXPECT_TRUE(SameTree(a.at("files"), folder.Path(), &why)) << why;
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
    struct stat top {
    }, below{};
    ASSERT_EQ(::stat(folder.Path().c_str(), &top), 0);
    ASSERT_EQ(::stat((folder / "data").c_str(), &below), 0);
    EXPECT_EQ(flushed, (std::map<dev_t, int>{{top.st_dev, 2}, {below.st_dev, 2}}));
}

// Prepare checks the installed files against the installed build, deletes a damaged one and answers false;
// checked against another build (the installed one unknown) it reports the difference and deletes nothing.
TEST(ContainerlessUpdate, PrepareDeletesCorruptFilesOfTheInstalledBuildOnly) {
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA());
    testkit::TempDir folder;
    Recorder reporter;
    ASSERT_TRUE(Install(cdn, a, folder.Path(), &reporter));
    struct stat status {};
    for (const bool installedKnown : {false, true}) {
        SCOPED_TRACE(installedKnown ? "installed build" : "other build");
        Installation installation(cdn, a, folder.Path(), &reporter);
        if (installedKnown) installation.params.oldBuildConfig = KeyFromHex(a.at("build_config"));
        std::unique_ptr<IContainerLessClientUpdate> update(
            CreateContainerLessClientUpdate(installation.params));
        ASSERT_TRUE(update);
        testkit::WriteFile(folder / "data/levels.dat", BuildA()["data/levels.dat"]);
        EXPECT_TRUE(update->Prepare());
        testkit::WriteFile(folder / "data/levels.dat", "damaged");
        EXPECT_FALSE(update->Prepare());
        EXPECT_EQ(stat((folder / "data/levels.dat").c_str(), &status) == 0, !installedKnown);
        EXPECT_EQ(stat((folder / "bin/game.bin").c_str(), &status), 0);
    }
}

}  // namespace

namespace {

// Links planted in the install folder, where the run writes its marker, where the build has a file and
// where it has a folder, fresh and in place: each is set aside like any file in the way and never followed,
// the build is installed right and what the links point to stays as it was.
TEST(ContainerlessUpdate, PlantedLinksAreNeverFollowed) {
    Cdn cdn;
    const auto published = PublishPatchedPair(cdn);
    const auto& a = published.first;
    const auto& b = published.second;
    const struct {
        const char* name;
        bool toFolder;
    } links[] = {{"cleanup.marker", false},
                 {"readme.txt", false},
                 {"data/levels.dat", false},
                 {"data", true},
                 {"bin", true},
                 {"cache", true}};
    for (const bool inPlace : {false, true}) {
        for (const auto& link : links) {
            SCOPED_TRACE(std::string(link.name) + (inPlace ? ", in place" : ", fresh"));
            testkit::TempDir folder, outside;
            testkit::WriteFile(outside / "target", "keep");
            Recorder first;
            if (inPlace) {
                ASSERT_TRUE(Install(cdn, a, folder.Path(), &first));
            }
            std::filesystem::create_directories(std::filesystem::path(folder / link.name).parent_path());
            std::filesystem::remove_all(folder / link.name);
            ASSERT_EQ(::symlink((link.toFolder ? outside.Path() : outside / "target").c_str(),
                                (folder / link.name).c_str()),
                      0);
            Recorder reporter;
            const bool ok =
                Install(cdn, inPlace ? b : a, folder.Path(), &reporter, [&](ContainerLessUpdateParams& p) {
                    if (inPlace) p.oldBuildConfig = KeyFromHex(a.at("build_config"));
                });
            ASSERT_TRUE(ok) << (reporter.Errors().empty() ? "" : reporter.Errors()[0].second);
            const std::string expected = (inPlace ? b : a).at("files");
            // The installed build's volatile file stays where the update leaves it.
            if (inPlace && std::string(link.name) != "cache")
                testkit::WriteFile(expected + "/cache/user.cfg", BuildA()["cache/user.cfg"]);
            std::string why;
            EXPECT_TRUE(SameTree(expected, folder.Path(), &why)) << why;
            if (inPlace) std::filesystem::remove(expected + "/cache/user.cfg");
            EXPECT_TRUE(Leftovers(folder.Path()).empty());
            std::vector<std::string> outsideNames;
            ListTree(outside.Path(), "", &outsideNames);
            EXPECT_EQ(outsideNames, std::vector<std::string>{"target"});
            EXPECT_EQ(testkit::ReadFile(outside / "target"), "keep");
        }
    }
}

// Under umask 000 the files of a build are 0644 and its folders 0755.
TEST(ContainerlessUpdate, InstalledModesDoNotFollowTheUmask) {
    Cdn cdn;
    auto a = cdn.Publish("A", BuildA());
    testkit::TempDir parent;
    const std::string target = parent.Path() + "/Games/A";
    testkit::ScopedUmask umask(0);
    Recorder reporter;
    ASSERT_TRUE(Install(cdn, a, target, &reporter));
    std::vector<std::string> names;
    ListTree(target, "", &names);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        const bool folder = std::filesystem::is_directory(target + "/" + name);
        EXPECT_EQ(testkit::ModeOf(target + "/" + name), folder ? 0755 : 0644) << name;
    }
    EXPECT_EQ(testkit::ModeOf(target), 0755);
}

}  // namespace
