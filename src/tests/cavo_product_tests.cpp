// The update-client driver against a patch service and CDN published by tools/cdn/publish_build.py and
// served by nginx on 127.0.0.1 (tools/cdn/serve.sh through the test kit's Cdn).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CavoProduct.h"
#include "ProductConfig.h"
#include "basetest/LogCapture.h"
#include "platform/unique_fd.h"
#include "testkit/peers.h"
#include "platform/confined_folder.h"
#include "testkit/testkit.h"
#include "vtl/diag.h"
#include "vtl/file.h"
#include "vtl/unique_fd.h"
#include "vtltest/diag_capture.h"

namespace {

using Bootstrapper::CavoProduct;
using Bootstrapper::CavoProductOptions;
using Bootstrapper::ProductInfo;
using testkit::Cdn;

typedef std::map<std::string, std::string> Build;

std::map<std::string, std::string> AgentFiles() {
    return {{"Agent.exe", testkit::PatternBytes(60000)},
            {"data/agent.dat", testkit::PatternBytes(20000, 7)},
            {"cache/agent.cfg", "volatile\n"}};
}

// What the error callback received; the program's callback throws instead.
struct Reported {
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<float> progress;
};

ProductInfo AgentInfo(const std::string& region, const std::string& folder) {
    ProductInfo info;
    info.productCode = "agent";
    info.region = region;
    info.branch = region;
    info.fallbackBranch = Bootstrapper::IsRegionUs(region) ? "" : "us";
    info.currentVersion = 0;
    info.installLocation = folder;
    info.useRemoteProductConfig = true;
    return info;
}

// A driver of the patch service "builds/<service>" of cdn unless options name another.
std::unique_ptr<CavoProduct> MakeProduct(const Cdn& cdn, const ProductInfo& info, Reported* reported,
                                         CavoProductOptions options = {},
                                         const std::string& service = "agent") {
    if (options.patchUrl.empty()) options.patchUrl = cdn.Urls()[0] + "builds/" + service;
    std::unique_ptr<Bootstrapper::ProductConfigParser> parser;
    if (info.useRemoteProductConfig) parser = std::make_unique<Bootstrapper::JsonProductConfigParser>();
    return std::make_unique<CavoProduct>(
        info, std::move(parser),
        [reported](int32_t code, const std::string& message) {
            reported->errors.emplace_back(code, message);
        },
        options);
}

Bootstrapper::ProductDriver::ProgressCallback Record(Reported* reported) {
    return [reported](float fraction) { reported->progress.push_back(fraction); };
}

// A "versions" spec for publish.py tables: rows (branch, build id text) of build's keys.
std::string VersionsSpec(const Build& build, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string spec = "{\"versions\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        spec += std::string(i ? ", " : "") + "{\"Region\": \"" + rows[i].first + "\", \"BuildConfig\": \"" +
                build.at("build_config") + "\", \"CDNConfig\": \"" + build.at("cdn_config") +
                "\", \"BuildId\": \"" + rows[i].second + "\", \"ProductConfig\": \"" +
                build.at("product_config") + "\"}";
    }
    return spec + "]}";
}

size_t Requests(const Cdn& cdn, const std::string& uriPart) {
    const std::vector<std::string> lines = cdn.AccessLog();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(uriPart) != std::string::npos;
    }));
}

bool SameTree(const std::string& a, const std::string& b, std::string* why) {
    const testkit::CommandResult result = testkit::Run({"diff", "-r", a, b});
    *why = result.output;
    return result.status == 0;
}

// The version check picks the branch row, else the fallback row; a table without either, an empty table
// and a build id that is not a whole decimal within the signed range fail with their codes.
TEST(CavoProductSync, ChoosesTheBranchRowOrTheFallback) {
    Cdn cdn;
    const Build a = cdn.Publish("agent", AgentFiles());
    struct Case {
        const char* name;
        std::string region, fallback;
        std::vector<std::pair<std::string, std::string>> rows;  // empty: an empty "versions" file
        bool ok;
        int32_t buildId;
        std::vector<int32_t> errors;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"branch row, record in upper case",
         "EU",
         "US",
         {{"eu", "3001"}, {"us", "3002"}},
         true,
         3001,
         {},
         ""},
        {"fallback row",
         "kr",
         "us",
         {{"eu", "3001"}, {"us", "3002"}},
         true,
         3002,
         {},
         "Branch not found in build config, kr"},
        {"neither row",
         "kr",
         "us",
         {{"eu", "3001"}},
         false,
         0,
         {2},
         "Fallback branch not found in build config, us"},
        {"no fallback branch",
         "kr",
         "",
         {{"us", "3002"}},
         false,
         0,
         {2},
         "Branch not found in build config, kr"},
        {"build id past the signed range",
         "eu",
         "",
         {{"eu", "2147483648"}},
         false,
         0,
         {2},
         "Invalid build id in versions row eu"},
        {"build id zero", "eu", "", {{"eu", "0"}}, false, 0, {2}, "Invalid build id in versions row eu"},
        {"build id not decimal",
         "eu",
         "",
         {{"eu", "12a"}},
         false,
         0,
         {2},
         "Branch not found in build config, eu"},
        {"build id signed", "eu", "", {{"eu", "-5"}}, false, 0, {2}, "Branch not found in build config, eu"},
        {"empty versions file", "eu", "", {}, false, 0, {3}, "Sync retrieved an empty file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rows.empty()) {
            testkit::WriteFile(cdn.Root() + "/builds/agent/versions", "");
        } else {
            cdn.PublishTables("agent", VersionsSpec(a, c.rows));
        }
        basetest::LogCapture log;
        Reported reported;
        ProductInfo info = AgentInfo(c.region, "/unused");
        info.fallbackBranch = c.fallback;
        auto product = MakeProduct(cdn, info, &reported);
        EXPECT_EQ(product->SyncWithRemote(Record(&reported)), c.ok);
        EXPECT_EQ(product->RemoteBuildId(), c.buildId);
        std::vector<int32_t> codes;
        for (const auto& error : reported.errors) codes.push_back(error.first);
        EXPECT_EQ(codes, c.errors);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Has(c.line));
        }
        if (!c.ok) {
            EXPECT_TRUE(log.Has("Failed to download versions file"));
        }
        EXPECT_EQ(reported.progress, c.ok ? std::vector<float>({0.0f, 1.0f}) : std::vector<float>({0.0f}));
    }

    // A build id column of another encoding would read other digits as the number.
    testkit::WriteFile(cdn.Root() + "/builds/agent/versions",
                       "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!HEX:4\neu|" +
                           a.at("build_config") + "|" + a.at("cdn_config") + "|0c1f\n");
    basetest::LogCapture log;
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("eu", "/unused"), &reported);
    EXPECT_FALSE(product->SyncWithRemote(Record(&reported)));
    EXPECT_EQ(product->RemoteBuildId(), 0);
    EXPECT_TRUE(log.Has("Invalid build id in versions row eu"));
}

// The lines of error among those captured (for instance an action posted after its dispatcher stopped).
std::vector<std::string> ErrorLines(const vtltest::DiagCapture& capture) {
    std::vector<std::string> lines;
    for (const vtltest::DiagCapture::Line& line : capture.Entries())
        if (line.level >= vtl::diag::kError) lines.push_back(line.text);
    return lines;
}

// The shut-down ends the downloads, and the proxy lookups they started, before their network: nothing is
// posted to a dispatcher that has stopped. A server's set-up still queued when the shut-down begins starts
// its proxy lookup while the shut-down drives the network (as at the end of the program's self-update).
TEST(CavoProductSync, TheShutDownEndsTheDownloadsBeforeTheirNetwork) {
    Cdn cdn;
    const Build a = cdn.Publish("agent", AgentFiles(), {"--region", "us"});
    cdn.PublishTables("agent", VersionsSpec(a, {{"us", "8"}}));
    vtltest::DiagCapture network("Network");
    for (int i = 0; i < 5; ++i) {
        Reported reported;
        auto product = MakeProduct(cdn, AgentInfo("us", "/unused"), &reported);
        ASSERT_EQ(product->InitDownloader(), CavoProduct::ERROR_NONE);
        product->Shutdown();
        EXPECT_TRUE(product->SyncWithRemote(Record(&reported)));
        product->Shutdown();
    }
    EXPECT_EQ(ErrorLines(network), std::vector<std::string>());
}

// A failed check fetches again on the next call (also after a shut-down of the product's network, which
// the next call brings up anew); a successful one is not repeated.
TEST(CavoProductSync, OnlyASuccessfulCheckIsKept) {
    Cdn cdn;
    const Build a = cdn.Publish("agent", AgentFiles(), {"--region", "us"});
    cdn.PublishTables("agent", VersionsSpec(a, {{"eu", "7"}}));
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("us", "/unused"), &reported);
    EXPECT_FALSE(product->SyncWithRemote(Record(&reported)));
    product->Shutdown();
    cdn.PublishTables("agent", VersionsSpec(a, {{"us", "8"}}));
    EXPECT_TRUE(product->SyncWithRemote(Record(&reported)));
    EXPECT_TRUE(product->SyncWithRemote(Record(&reported)));
    EXPECT_EQ(product->RemoteBuildId(), 8);
    EXPECT_EQ(reported.errors.size(), 1u);
    EXPECT_EQ(reported.progress, std::vector<float>({0.0f, 0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(Requests(cdn, "/builds/agent/versions"), 2u);
}

// A patch service that nobody answers (a closed port on 127.0.0.1) is code 4; an address that is no URL
// cannot become a server, code 1 ("%00" makes a URL invalid).
TEST(CavoProductSync, UnreachableOrUnusablePatchService) {
    Cdn cdn;
    struct Case {
        std::string patchUrl;
        int32_t code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/builds/agent", 4,
         "Download error - DOWNLOAD_ERR_NOT_AVAILABLE"},
        {"http://127.0.0.1:1/%00", 1, "Failed to add patching url to server set "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patchUrl);
        CavoProductOptions options;
        options.patchUrl = c.patchUrl;
        basetest::LogCapture log;
        Reported reported;
        auto product = MakeProduct(cdn, AgentInfo("eu", "/unused"), &reported, options);
        EXPECT_FALSE(product->SyncWithRemote(Record(&reported)));
        ASSERT_EQ(reported.errors.size(), 1u);
        EXPECT_EQ(reported.errors[0].first, c.code);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(c.line, 0) == 0; }));
    }
}

// The product configuration comes by its key from the CDN, where other bytes than the key's count as a
// failed download, or else from the patch service's blob, which must match the digest of the "blobs" list
// when the list has one.
TEST(CavoProductConfig, IsCheckedAgainstItsKeyOrTheBlobDigest) {
    Cdn cdn;
    const Build a = cdn.Publish("agent", AgentFiles());
    const std::string service = cdn.Root() + "/builds/agent/";
    const std::string byKey = cdn.Root() + "/" + a.at("config_path") + "/" +
                              a.at("product_config").substr(0, 2) + "/" +
                              a.at("product_config").substr(2, 2) + "/" + a.at("product_config");
    const std::string config = testkit::ReadFile(byKey);
    const std::string blobs = testkit::ReadFile(service + "blobs");
    const std::string otherDigest(32, 'a');
    const auto noKeyObject = [&] { std::filesystem::remove(byKey); };
    struct Case {
        const char* name;
        std::function<void()> damage;
        int32_t code;
        bool blob;  // the patch service's blob was fetched
        std::string line;
    };
    const std::vector<Case> cases = {
        {"by its key", [] {}, 0, false, ""},
        {"the blob when the key's object has other bytes", [&] { testkit::WriteFile(byKey, config + " "); },
         0, true, "Product config does not match its key " + a.at("product_config")},
        {"the blob when the key's object is missing", noKeyObject, 0, true, ""},
        {"blob digest mismatch",
         [&] {
             noKeyObject();
             testkit::WriteFile(service + "blobs",
                                "Region!STRING:0|A!HEX:16|B!HEX:16\nall||" + otherDigest + "\n");
         },
         2, true, "Blob md5 mismatch, got=" + otherDigest},
        {"digest that is not whole hex",
         [&] {
             noKeyObject();
             testkit::WriteFile(service + "blobs", "all||" + a.at("product_config") + "zz\n");
         },
         2, true, "Blob md5 mismatch, got=" + a.at("product_config") + "zz"},
        {"blobs without a digest: the blob unchecked",
         [&] {
             noKeyObject();
             testkit::WriteFile(service + "blobs", "all|x");
         },
         0, true, "Failed to parse blobs file for agent. Content: \"all|x\""},
        {"blobs without an all row: the blob unchecked",
         [&] {
             noKeyObject();
             testkit::WriteFile(service + "blobs", "some|x|y");
         },
         0, true, "Failed to parse blobs file for agent. Content: \"some|x|y\""},
        {"no blobs list: the blob unchecked",
         [&] {
             noKeyObject();
             std::filesystem::remove(service + "blobs");
         },
         0, true, "Failed to obtain product config metadata for validation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::WriteFile(byKey, config);
        testkit::WriteFile(service + "blobs", blobs);
        c.damage();
        basetest::LogCapture log;
        Reported reported;
        auto product = MakeProduct(cdn, AgentInfo("eu", "/unused"), &reported);
        ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
        cavo::CDNInfo cdns;
        ASSERT_EQ(product->FetchCdns(&cdns), 0);
        const cavo::VersionInfoEntry* row = product->FindVersionEntry();
        ASSERT_NE(row, nullptr);
        const size_t blobsBefore = Requests(cdn, "/builds/agent/blob/game");
        CavoProduct::ProductConfig out;
        EXPECT_EQ(product->FetchProductConfig(row->productConfig, cdns.FindEntry("eu")->configPath, &out),
                  c.code);
        EXPECT_EQ(Requests(cdn, "/builds/agent/blob/game") > blobsBefore, c.blob);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Has(c.line));
        }
        if (c.code == 0) {
            EXPECT_EQ(out.tags, std::vector<std::string>({"Linux", "Volatile"}));
            EXPECT_EQ(out.updateMethod, "containerless_hqvm");
        }
    }
}

// The update installs the build into an empty temporary folder: the Agent with the product configuration's
// tags, over http and over https with the test CA as the one setting both downloaders get; the bootstrapper's
// own product with the tags "Windows".
TEST(CavoProductDownload, InstallsTheBuild) {
    struct Case {
        const char* name;
        bool tls;
        bool agent;
        bool trustTheCa;
    };
    const Case cases[] = {
        {"agent over http", false, true, false},
        {"agent over https", true, true, true},
        {"bootstrapper over http", false, false, false},
        {"https without the test CA", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdn cdn(c.tls);
        std::vector<std::string> options = {"--build-id", "3100"};
        std::map<std::string, std::string> files = AgentFiles();
        std::map<std::string, std::string> expected = files;
        if (!c.agent) {
            // "Windows" selects the files of that platform and no volatile ones.
            files = {{"Setup.exe",
                      "\x7f"
                      "ELF" +
                          testkit::PatternBytes(50000)},
                     {"data/setup.dat", "setup data\n"},
                     {"linux/setup.so", "other platform\n"},
                     {"cache/setup.cfg", "volatile\n"}};
            expected = {{"Setup.exe", files["Setup.exe"]}, {"data/setup.dat", files["data/setup.dat"]}};
            options.insert(options.end(), {"--tag", "Setup.exe=Windows", "--tag", "data/*=Windows", "--tag",
                                           "linux/*=Linux"});
        }
        const Build a = cdn.Publish(c.agent ? "agent" : "bts", files, options);
        testkit::TempDir temp;
        testkit::WriteTree(temp.Path() + "/expected", expected);
        const std::string folder = temp.Path() + "/install/Agent";
        ProductInfo info = AgentInfo("eu", folder);
        if (!c.agent) {
            info.productCode = "bts";
            info.branch = "qel";
            info.fallbackBranch = "";
            info.useRemoteProductConfig = false;
            cdn.PublishTables("bts", VersionsSpec(a, {{"qel", "3100"}}));
        }
        CavoProductOptions productOptions;
        if (c.trustTheCa) productOptions.trustAnchors.caFile = cdn.CaFile();
        basetest::LogCapture log;
        Reported reported;
        auto product = MakeProduct(cdn, info, &reported, productOptions, c.agent ? "agent" : "bts");
        if (c.tls && !c.trustTheCa) {
            EXPECT_FALSE(product->SyncWithRemote(Record(&reported)));
            EXPECT_EQ(reported.errors.size(), 1u);
            continue;
        }
        ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
        EXPECT_EQ(product->RemoteBuildId(), 3100);
        reported.progress.clear();
        EXPECT_TRUE(product->Download(Record(&reported)));
        EXPECT_TRUE(reported.errors.empty()) << reported.errors[0].first << " " << reported.errors[0].second;
        std::string why;
        EXPECT_TRUE(SameTree(temp.Path() + "/expected", folder, &why)) << why;
        ASSERT_FALSE(reported.progress.empty());
        EXPECT_EQ(reported.progress.front(), 0.0f);
        EXPECT_EQ(reported.progress.back(), 1.0f);
        if (!c.agent) {
            EXPECT_TRUE(log.Has("No remote product config needed for bts"));
            // The program file is installed runnable, its data is not.
            namespace fs = std::filesystem;
            const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            EXPECT_EQ(fs::status(folder + "/Setup.exe").permissions() & exec, exec);
            EXPECT_EQ(fs::status(folder + "/data/setup.dat").permissions() & exec, fs::perms::none);
        }
    }
}

// The Setup folder as the program makes it under umask 000, with a link planted where the update writes its
// marker and one where the build has a folder: folders 0755, the program 0755, its data 0644, and nothing
// written where the links point.
TEST(CavoProductDownload, SetupFolderUnderUmask000WithPlantedLinks) {
    namespace fs = std::filesystem;
    Cdn cdn;
    const std::map<std::string, std::string> files = {{"Setup.exe",
                                                       "\x7f"
                                                       "ELF" +
                                                           testkit::PatternBytes(5000)},
                                                      {"data/setup.dat", "setup data\n"}};
    const Build a = cdn.Publish("bts", files, {"--build-id", "3100"});
    cdn.PublishTables("bts", VersionsSpec(a, {{"qel", "3100"}}));
    testkit::TempDir temp, outside;
    testkit::WriteFile(outside / "target", "keep");
    testkit::ScopedUmask umask(0);
    const std::string folder = temp.Path() + "/install/Setup";
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "links planted" : "fresh");
        if (planted) {
            fs::remove_all(folder + "/data");
            fs::create_symlink(outside.Path(), folder + "/data");
            fs::create_symlink(outside / "target", folder + "/cleanup.marker");
        }
        ProductInfo info = AgentInfo("eu", folder);
        info.productCode = "bts";
        info.branch = "qel";
        info.fallbackBranch = "";
        info.useRemoteProductConfig = false;
        Reported reported;
        auto product = MakeProduct(cdn, info, &reported, {}, "bts");
        ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
        ASSERT_TRUE(product->Download(Record(&reported)));
        for (const std::string& made : {temp.Path() + "/install", folder, folder + "/data"})
            EXPECT_EQ(testkit::ModeOf(made), 0755) << made;
        EXPECT_EQ(testkit::ModeOf(folder + "/Setup.exe"), 0755);
        EXPECT_EQ(testkit::ModeOf(folder + "/data/setup.dat"), 0644);
        EXPECT_EQ(testkit::ReadFile(folder + "/data/setup.dat"), "setup data\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/cleanup.marker")));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 1);
        EXPECT_EQ(testkit::ReadFile(outside / "target"), "keep");
    }
}

// A program file of the folder, and the folder holding it, swapped for links to a program elsewhere and
// back, again and again, while the programs are marked: only the folder's own files become runnable, never
// what a link points to.
TEST(CavoProductDownload, ProgramMarksRacedAgainstALinkSwapChangeNothingOutside) {
    testkit::TempDir folder, outside;
    const std::string elf =
        "\x7f"
        "ELF" +
        testkit::PatternBytes(100);
    ASSERT_EQ(::mkdir((outside / "bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder / "bin").c_str(), 0755), 0);
    for (const std::string& program :
         {outside / "program", outside / "bin/program", folder / "bin/program"}) {
        testkit::WriteFile(program, elf);
        ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    }
    // The folder's program is made plain again through its own descriptor, wherever its name is.
    const platform::UniqueFd program(::open((folder / "bin/program").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program);
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "the program swapped" : "its folder swapped");
        const testkit::LinkSwapper swapper(file ? folder / "bin/program" : folder / "bin",
                                           file ? outside / "program" : outside / "bin",
                                           std::chrono::microseconds(300));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
        while (std::chrono::steady_clock::now() < until) {
            Bootstrapper::MarkProgramsExecutable(folder.Path());
            ::fchmod(program.Get(), 0644);
        }
    }
    EXPECT_EQ(testkit::ModeOf(outside / "program"), 0644);
    EXPECT_EQ(testkit::ModeOf(outside / "bin/program"), 0644);
    Bootstrapper::MarkProgramsExecutable(folder.Path());
    EXPECT_EQ(testkit::ModeOf(folder / "bin/program"), 0755);
}

// Folders the update cannot use are refused before anything is downloaded: an empty one and one on a
// network drive (the drive-type answer is injected: no network file system can be mounted here) with 9, one
// that cannot be made with 8; a download without a version check first with 1. A link on the way, and run as
// root a folder on the way that another user can change, refuse the folder too (9), whether it is there or
// not, and the log says which folder and why. A folder that another update holds is refused by the update
// itself, once it starts: 11.
TEST(CavoProductDownload, RefusesFoldersItCannotUse) {
    Cdn cdn;
    cdn.Publish("agent", AgentFiles());
    testkit::TempDir temp;
    testkit::WriteFile(temp.Path() + "/file", "x");
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    std::filesystem::create_directories(temp.Path() + "/open/There");
    ASSERT_EQ(::chmod((temp.Path() + "/open").c_str(), 0777), 0);
    std::filesystem::create_directory_symlink(temp.Path() + "/open", temp.Path() + "/link");
    const bool asRoot = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::string folder;
        bool networkDrive;
        bool sync;
        int32_t code;
        std::string message;
        std::string line;  // logged, when not empty
    };
    std::vector<Case> cases = {
        {"empty folder", "", false, true, 9, "", ""},
        {"network drive", temp.Path() + "/net/Agent", true, true, 9, temp.Path() + "/net/Agent", ""},
        {"below a file", temp.Path() + "/file/Agent", false, true, 8, temp.Path() + "/file/Agent", ""},
        {"not synchronised", temp.Path() + "/Agent", false, false, 1, "", ""},
        {"a link on the way", temp.Path() + "/link/Agent", false, true, 9, temp.Path() + "/link/Agent",
         "The install folder " + temp.Path() + "/link/Agent is refused: " + temp.Path() + "/link is a link"},
    };
    if (asRoot) {
        for (const char* name : {"/open/Agent", "/open/There"})
            cases.push_back({"below a folder others may write", temp.Path() + name, false, true, 9,
                             temp.Path() + name,
                             "The install folder " + temp.Path() + name + " is refused: " + temp.Path() +
                                 "/open is writable by every user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.folder);
        basetest::LogCapture log;
        CavoProductOptions options;
        std::vector<std::string> asked;
        options.driveType = [&](const char* path) {
            asked.push_back(path);
            return c.networkDrive ? vtl::DRIVE_TYPE_NETWORK : vtl::DRIVE_TYPE_FIXED;
        };
        Reported reported;
        auto product = MakeProduct(cdn, AgentInfo("eu", c.folder), &reported, options);
        if (c.sync) {
            ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
        }
        const size_t before = Requests(cdn, "/builds/agent/cdns");
        EXPECT_FALSE(product->Download(Record(&reported)));
        ASSERT_EQ(reported.errors.size(), 1u);
        EXPECT_EQ(reported.errors[0].first, c.code);
        EXPECT_EQ(reported.errors[0].second, c.message);
        EXPECT_EQ(Requests(cdn, "/builds/agent/cdns"), before);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Has(c.line)) << log.Text();
        }
        if (c.networkDrive) {
            EXPECT_EQ(asked, std::vector<std::string>({c.folder}));
        }
    }

    // A folder that another update holds (another copy of the program at work there): 11, with the folder.
    const std::string held = temp.Path() + "/held/Agent";
    std::filesystem::create_directories(held);
    const platform::ConfinedFolder heldFolder(held);
    const vtl::UniqueFd lock(heldFolder.Lock());
    ASSERT_TRUE(lock);
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("eu", held), &reported);
    ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
    EXPECT_FALSE(product->Download(Record(&reported)));
    ASSERT_EQ(reported.errors.size(), 1u);
    EXPECT_EQ(reported.errors[0].first, CavoProduct::ERROR_FOLDER_BUSY);
    EXPECT_EQ(reported.errors[0].second, held);
}

// The remote configuration decides whether the update may run: an unsupported update method, a CDN table
// without the region's row or "us" and a product configuration that fails its digest are code 2. A build
// configuration that the CDN does not serve fails the update before it starts: the update's data error 5
// (a required update that did not download), not an internal one.
TEST(CavoProductDownload, RemoteConfigurationErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string cdnRows;   // a "cdns" spec's rows; empty: as published
        bool damageBlob;       // the configuration only from the blob, whose digest is another
        bool dropBuildConfig;  // the CDN lacks the build configuration
        std::string line;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"unsupported update method",
         {"--update-method", "installer"},
         "",
         false,
         false,
         "Unsupported update method, installer",
         2},
        {"no row for the region or us",
         {},
         R"([{"Name": "xx", "Path": "tpr/game", "Hosts": ["127.0.0.1"]}])",
         false,
         false,
         "Failed to download cdns file",
         2},
        {"blob digest mismatch", {}, "", true, false, "Failed to obtain product config blob file", 2},
        {"build configuration not served",
         {},
         "",
         false,
         true,
         "HQVM Error: code=2 message=Failed to fetch Build config - ",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdn cdn;
        const Build a = cdn.Publish("agent", AgentFiles(), c.options);
        if (!c.cdnRows.empty()) cdn.PublishTables("agent", "{\"cdns\": " + c.cdnRows + "}");
        if (c.damageBlob) {
            const std::string key = a.at("product_config");
            std::filesystem::remove(cdn.Root() + "/" + a.at("config_path") + "/" + key.substr(0, 2) + "/" +
                                    key.substr(2, 2) + "/" + key);
            testkit::WriteFile(cdn.Root() + "/builds/agent/blobs", "all||" + std::string(32, '0'));
        }
        if (c.dropBuildConfig) {
            const std::string key = a.at("build_config");
            ASSERT_TRUE(std::filesystem::remove(cdn.Root() + "/" + a.at("cdn_path") + "/config/" +
                                                key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key));
        }
        testkit::TempDir temp;
        basetest::LogCapture log;
        Reported reported;
        auto product = MakeProduct(cdn, AgentInfo("eu", temp.Path() + "/Agent"), &reported);
        ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
        EXPECT_FALSE(product->Download(Record(&reported)));
        ASSERT_EQ(reported.errors.size(), 1u);
        EXPECT_EQ(reported.errors[0].first, c.code);
        EXPECT_TRUE(log.Has(c.dropBuildConfig ? c.line + a.at("build_config") : c.line));
        EXPECT_FALSE(std::filesystem::exists(temp.Path() + "/Agent/Agent.exe"));
    }
}

// A check that the user cancelled knows no build, so no update runs after it.
TEST(CavoProductSync, ACancelledCheckKnowsNoBuild) {
    Cdn cdn;
    cdn.Publish("agent", AgentFiles());
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("eu", "/unused"), &reported);
    product->CancelAll();
    EXPECT_TRUE(product->SyncWithRemote(Record(&reported)));
    EXPECT_EQ(product->RemoteBuildId(), 0);
    EXPECT_TRUE(reported.errors.empty());
    EXPECT_FALSE(product->Download(Record(&reported)));
    ASSERT_EQ(reported.errors.size(), 1u);
    EXPECT_EQ(reported.errors[0].first, 1);
}

// CancelAll from another thread during a slow download ends the update at the next 100 ms poll: far sooner
// than the download would take, with the folder rolled back, no error and no final progress. The polls and
// the roll-back's file work take a few tenths of a second and stretch on a loaded machine; a cancel that
// waited for the download would take all that it had left (seconds at the peer's 200 KiB a second), so the
// update must end within a third of that.
TEST(CavoProductConcurrency, CancelAllStopsASlowDownloadWithinAPoll) {
    constexpr double kRate = 200 * 1024;  // the peer's bytes a second
    Cdn cdn(false, "200k");
    std::map<std::string, std::string> files = AgentFiles();
    // Bytes that do not compress: many seconds at this rate.
    std::mt19937 random(11);
    std::string big(3 << 20, '\0');
    for (char& byte : big) byte = static_cast<char>(random());
    files["data/big.dat"] = big;
    cdn.Publish("agent", files);
    testkit::TempDir temp;
    const std::string folder = temp.Path() + "/Agent";
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("eu", folder), &reported);
    ASSERT_TRUE(product->SyncWithRemote(Record(&reported)));
    reported.progress.clear();

    std::mutex lock;
    std::condition_variable wake;
    int polls = 0;
    bool receiving = false;
    float fraction = 0.0f;  // the last progress seen, under lock
    std::chrono::steady_clock::time_point cancelledAt;
    std::chrono::duration<double> left{};  // at least what the download had left then, at the peer's rate
    std::thread window([&] {
        std::unique_lock<std::mutex> hold(lock);
        // Once the file phase is receiving, the user closes the window.
        wake.wait(hold, [&] { return receiving; });
        cancelledAt = std::chrono::steady_clock::now();
        left = std::chrono::duration<double>((1.0 - fraction) * static_cast<double>(big.size()) / kRate);
        product->CancelAll();
    });
    const bool ok = product->Download([&](float reportedFraction) {
        reported.progress.push_back(reportedFraction);
        std::lock_guard<std::mutex> hold(lock);
        fraction = reportedFraction;
        if (++polls > 1 && reportedFraction > 0.0f) receiving = true;
        if (receiving) wake.notify_all();
    });
    const auto returnedAt = std::chrono::steady_clock::now();
    window.join();
    EXPECT_FALSE(ok);
    EXPECT_GT(left, std::chrono::seconds(3));
    EXPECT_LT(returnedAt - cancelledAt, left / 3);
    EXPECT_TRUE(reported.errors.empty());
    ASSERT_FALSE(reported.progress.empty());
    EXPECT_NE(reported.progress.back(), 1.0f);
    EXPECT_FALSE(std::filesystem::exists(folder + "/data/big.dat"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/Agent.exe"));
}

// The update's error codes map onto the driver's, the last one kept; progress runs within the stage that
// code 10 begins.
TEST(CavoProductUpdateReports, ErrorsAndProgressMapOntoTheDriversRecord) {
    Cdn cdn;
    Reported reported;
    auto product = MakeProduct(cdn, AgentInfo("eu", "/unused"), &reported);
    const std::vector<std::pair<int, int32_t>> errors = {
        {2, 5},  {3, 5},   {4, 5},   {5, 5},   {6, 5},  {7, 5},  {9, 5}, {8, 7}, {13, 6},
        {14, 6}, {15, 10}, {16, 10}, {17, 11}, {11, 1}, {12, 1}, {1, 1}, {99, 1}};
    basetest::LogCapture log;
    for (const auto& [code, mapped] : errors) {
        product->OnUpdateError(static_cast<cavo::clupdater::ErrorCode>(code), "m");
        EXPECT_EQ(product->Progress().m_errorCode, mapped) << code;
    }
    EXPECT_TRUE(log.Has("Unhandled HQVM error=11"));
    EXPECT_TRUE(log.Has("HQVM Error: code=8 message=m"));

    const CavoProduct::UpdateProgress& p = product->Progress();
    EXPECT_TRUE(product->OnUpdateProgress(11, nullptr, 5, 0));  // before any stage: base 0, no total
    EXPECT_EQ(p.m_current, 5u);
    EXPECT_EQ(p.m_fraction.load(), 0.0f);
    EXPECT_TRUE(product->OnUpdateProgress(10, "Files", 10, 40));
    EXPECT_EQ(p.m_stageText, "Files");
    EXPECT_EQ(p.m_fraction.load(), 0.25f);
    EXPECT_TRUE(product->OnUpdateProgress(11, "x", 10, 999));
    EXPECT_EQ(p.m_fraction.load(), 0.5f);
    EXPECT_TRUE(product->OnUpdateProgress(10, nullptr, 0, 0));  // total 0 leaves the fraction
    EXPECT_EQ(p.m_stageText, "Files");
    EXPECT_EQ(p.m_fraction.load(), 0.5f);
    EXPECT_TRUE(product->OnUpdateProgress(13, nullptr, 0, 0));
    EXPECT_TRUE(log.Has("Unhandled HQVM progress code=13"));
    product->CancelAll();
    EXPECT_FALSE(product->OnUpdateProgress(12, nullptr, 0, 0));
}

}  // namespace
