// The update's commit as builds grow, from nginx on loopback: an in-place update of a build of 10,000 and of
// 140,000 small files (a quarter of them changed, a quarter removed, as many added), whose commit time per
// file it commits should stay flat, with the install folder on the disk and on a memory file system (which
// leaves out the disk's own costs that grow with the bytes in flight); and a fresh install of 100,000
// files rerun after the process was killed at the start of its commit, beside a clean install of the same
// build.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "cavo/containerlessupdate.h"
#include "cavo/installationinfo.h"
#include "measure.h"
#include "testkit/testkit.h"

namespace {

using benchmeasure::Ratio;

const std::string kSourceDir = VORN_SOURCE_PATH;

// prefix + the number + ".bin", appended piece by piece: g++ 12 misreads "literal" + std::string as an
// overlapping copy.
std::string FileName(const char* prefix, uint64_t number) {
    std::string name = prefix;
    name += std::to_string(number);
    name += ".bin";
    return name;
}

// Files of 600 to 1,100 bytes, half of each random (they compress a little), in folders of 100.
void WriteFile(const std::string& root, const std::string& name, uint64_t folder, std::mt19937_64& rng) {
    std::string data(600 + rng() % 500, 'w');
    for (size_t at = 0; at < data.size() / 2; ++at) data[at] = static_cast<char>(rng());
    std::string dir = root;
    dir += "/d";
    dir += std::to_string(folder);
    mkdir(dir.c_str(), 0755);
    testkit::WriteFile(dir + "/" + name, data);
}

// Build A of count files f<i>; with its successor B: of every four files B drops the first, changes the
// second and keeps the others, and adds as many files g<i> as it drops.
struct Builds {
    testkit::TempDir dir;
    uint16_t port = testkit::FreePort();
    std::map<std::string, std::string> a, b;
    uint64_t committed = 0;  // files the update to B changes, adds or removes

    Builds(uint64_t count, bool withSuccessor) {
        std::mt19937_64 added(11), changed(12);
        mkdir((dir / "a").c_str(), 0755);
        mkdir((dir / "b").c_str(), 0755);
        for (uint64_t i = 0; i < count; ++i) {
            const std::string name = FileName("f", i);
            std::mt19937_64 same(i);
            WriteFile(dir / "a", name, i / 100, same);
            if (!withSuccessor || i % 4 == 0) continue;
            std::mt19937_64 kept(i);
            WriteFile(dir / "b", name, i / 100, i % 4 == 1 ? changed : kept);
            if (i % 4 == 1) WriteFile(dir / "b", FileName("g", i), i / 100, added);
        }
        committed = withSuccessor ? count / 4 * 3 : count;
        a = Publish("a");
        if (withSuccessor) b = Publish("b");
        benchmeasure::RunOrThrow({"sh", kSourceDir + "/tools/cdn/serve.sh", "start", dir / "state",
                                  dir / "root", std::to_string(port)});
    }
    ~Builds() { testkit::Run({"sh", kSourceDir + "/tools/cdn/serve.sh", "stop", dir / "state"}); }

    std::map<std::string, std::string> Publish(const std::string& name) {
        return testkit::ParseKeyValueLines(benchmeasure::RunOrThrow(
            {VORN_PYTHON_PATH, kSourceDir + "/tools/cdn/publish_build.py", "--files", dir / name, "--out",
             dir / "root", "--name", name, "--frames", "Z,4", "--loose-every", "10"}));
    }
};

// A fresh folder below base, removed with what it holds.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& base) : m_path(base + "/vorn-bench-XXXXXX") {
        if (mkdtemp(m_path.data()) == nullptr) throw std::runtime_error("cannot make a folder in " + base);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

cavo::Key KeyOf(const std::string& hex) {
    cavo::Key key;
    key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    return key;
}

// Times the run and its commit (from the end of the file phase to the end of its cleanup); with kill set,
// the process kills itself when the commit begins.
class CommitClock : public cavo::ContainerlessReporter {
public:
    explicit CommitClock(bool kill) : m_kill(kill) {}
    bool OnProgress(int code, const char*, uint64_t done, uint64_t, uint64_t, uint64_t, int) override {
        if (code != cavo::clupdater::PROGRESS_FINISH) return true;
        if (done == 0 && m_kill) ::kill(::getpid(), SIGKILL);
        (done == 0 ? m_begin : m_end) = benchmeasure::WallSeconds();
        return true;
    }
    double Commit() const { return m_end - m_begin; }

private:
    bool m_kill;
    double m_begin = 0, m_end = 0;
};

struct Timing {
    double wall = 0;
    double commit = 0;
};

// An update of folder to build (in place from installed when it is not empty).
Timing Update(const Builds& served, const std::map<std::string, std::string>& build,
              const std::string& folder, const std::map<std::string, std::string>& installed,
              bool killAtCommit = false) {
    cavo::InstallationInfo info;
    cavo::InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.buildKey = KeyOf(build.at("build_config"));
    entry.cdnKey = KeyOf(build.at("cdn_config"));
    entry.cdnPath = build.at("cdn_path");
    entry.cdnServers = {"http://127.0.0.1:" + std::to_string(served.port) + "/"};
    entry.tags = build.at("tags");
    info.AddOrReplaceEntry(entry);
    CommitClock clock(killAtCommit);
    cavo::ContainerLessUpdateParams params;
    params.sourcePath = folder;
    params.installPath = folder;
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    params.reporter = &clock;
    if (!installed.empty()) params.oldBuildConfig = KeyOf(installed.at("build_config"));
    bool succeeded = false;
    Timing t;
    t.wall = benchmeasure::MeasureSelf([&] {
                 std::unique_ptr<cavo::IContainerLessClientUpdate> update(
                     cavo::CreateContainerLessClientUpdate(params));
                 if (!update) throw std::runtime_error("no update");
                 update->Start();
                 while (update->IsRunning(&succeeded))
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }).wall;
    if (!succeeded) throw std::runtime_error("the update failed");
    t.commit = clock.Commit();
    return t;
}

// A fresh install of build into folder in a child process that is killed when its commit begins: the files
// wait under their temporary names.
void InstallKilledAtCommit(const Builds& served, const std::string& folder) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        try {
            Update(served, served.a, folder, {}, true);
        } catch (...) {
        }
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        throw std::runtime_error("the install was not killed at its commit");
}

// 10,000 and 140,000 files updated in place, interleaved, each update after `sync`: commit seconds per file
// committed, large over small; the install folder on the disk (0) or on a memory file system (1).
void BM_InPlaceCommit(benchmark::State& state) {
    const bool inMemory = state.range(0) == 1;
    const std::string base = inMemory ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    if (inMemory && !std::filesystem::is_directory(base)) {
        state.SkipWithError("no memory file system at /dev/shm");
        return;
    }
    const std::string label = inMemory ? "memory file system" : "disk";
    Builds small(10000, true), large(140000, true);
    for (auto _ : state) {
        Ratio perFile{
            "commit_per_file_ratio", "<= 1.2 (140,000 files / 10,000, commit seconds per file)", {}};
        Ratio smallCommit{"commit_s_10000", "(seconds)", {}}, largeCommit{"commit_s_140000", "(seconds)", {}};
        Ratio largeUpdate{"update_s_140000", "(seconds, the whole in-place update)", {}};
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            Timing t[2];
            for (int i = 0; i < 2; ++i) {
                const Builds& builds = i == 0 ? small : large;
                ScratchFolder target(base);
                Update(builds, builds.a, target.Path(), {});
                // The commit waits on the write-back of the update's own files, not of the install before.
                sync();
                t[i] = Update(builds, builds.b, target.Path(), builds.a);
            }
            smallCommit.Add(t[0].commit);
            largeCommit.Add(t[1].commit);
            largeUpdate.Add(t[1].wall);
            perFile.Add((t[1].commit / double(large.committed)) / (t[0].commit / double(small.committed)));
        }
        smallCommit.Publish(state, label);
        largeCommit.Publish(state, label);
        largeUpdate.Publish(state, label);
        perFile.Publish(state, label);
    }
}
BENCHMARK(BM_InPlaceCommit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A fresh 100,000-file install rerun after a kill at the start of its commit, beside a clean install.
void BM_RerunAfterKilledCommit(benchmark::State& state) {
    Builds builds(100000, false);
    for (auto _ : state) {
        Ratio rerun{"rerun_ratio", "<= 1.5 (rerun after the kill / clean install)", {}};
        Ratio clean{"clean_install_s", "(seconds)", {}};
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            testkit::TempDir fresh, killed;
            const Timing t = Update(builds, builds.a, fresh.Path(), {});
            InstallKilledAtCommit(builds, killed.Path());
            const Timing again = Update(builds, builds.a, killed.Path(), {});
            clean.Add(t.wall);
            rerun.Add(again.wall / t.wall);
        }
        clean.Publish(state);
        rerun.Publish(state);
    }
}
BENCHMARK(BM_RerunAfterKilledCommit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
