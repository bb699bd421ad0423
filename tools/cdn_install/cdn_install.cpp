// Installs or updates one build published by tools/cdn/publish_build.py into a folder, through the
// containerless update, and reports on standard output one line per event for whoever runs it:
//
//   cdn_install --build DIR --install DIR [--region R] [--server URL]... [--tags QUERY]
//               [--installed-build HEX] [--source DIR] [--scutelle NAME] [--ca-file F] [--ca-dir D]
//               [--file-progress]
//
// DIR of --build is the publisher's ROOT/builds/NAME: "versions" and "cdns" (the patch service's tables)
// name the build and CDN configurations, the CDN path and servers of the region (default "eu"), and a
// "keyring" file there, when present, is the key ring; NAME.sk there is the Scutelle key of --scutelle.
// --server replaces the table's servers. --installed-build is the build configuration of what the folder
// holds now (an update patches from it); --source is where that build lies when not in the install folder.
// --tags is the installation's tag query (default "Linux Volatile", the publisher's default).
// --file-progress writes a "files" line for every file placed; without it there are none, so that a build
// of many small files is not timed by its output.
//
// Lines:  "stage CODE"            a stage of the update began (the reporter's progress codes)
//         "files DONE TOTAL"      bytes of the build's files in place, of all (--file-progress only)
//         "error CODE MESSAGE"    the update's error report
//         "build HEX"             the build configuration now installed (on success only)
//         "result ok" | "result failed"
// Exit status: 0 on success, 1 when the update failed, 2 for a wrong command line or unusable tables.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cavo/cdninfo.h"
#include "cavo/containerlessupdate.h"
#include "cavo/installationinfo.h"

namespace {

std::mutex g_outputLock;

void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Messages go out on one line whatever they hold.
std::string OneLine(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

class LineReporter : public cavo::ContainerlessReporter {
public:
    explicit LineReporter(bool fileLines) : m_fileLines(fileLines) {}

    void OnError(cavo::clupdater::ErrorCode code, const char* message) override {
        Line("error " + std::to_string(code) + " " + OneLine(message));
    }
    bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                    uint64_t contentBytes, int count) override {
        (void)downloadBytes, (void)contentBytes, (void)count;
        if (code == cavo::clupdater::PROGRESS_FILES) {
            if (m_fileLines) Line("files " + std::to_string(done) + " " + std::to_string(total));
        } else if (text == nullptr && done == 0 && total == 0 && code != m_lastStage) {
            m_lastStage = code;
            Line("stage " + std::to_string(code));
        }
        return true;
    }

private:
    const bool m_fileLines;
    std::atomic<int> m_lastStage{0};
};

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

template <typename Table>
bool ReadTable(const std::string& path, Table& table) {
    std::ifstream in(path, std::ios::binary);
    return in && table.Read(in);
}

bool KeyFromHex(const std::string& hex, cavo::Key& key) {
    return hex.size() == 32 && key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size())) == 32;
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "cdn_install: %s\n", why.c_str());
    Line("result failed");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string build, install, region = "eu", tags = "Linux Volatile", installed, source, scutelle;
    std::vector<std::string> servers;
    cavo::TrustAnchors anchors;
    bool fileLines = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--file-progress") {
            fileLines = true;
            continue;
        }
        if (i + 1 >= argc) return Usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--build") {
            build = value;
        } else if (option == "--install") {
            install = value;
        } else if (option == "--region") {
            region = value;
        } else if (option == "--server") {
            servers.push_back(value);
        } else if (option == "--tags") {
            tags = value;
        } else if (option == "--installed-build") {
            installed = value;
        } else if (option == "--source") {
            source = value;
        } else if (option == "--scutelle") {
            scutelle = value;
        } else if (option == "--ca-file") {
            anchors.caFile = value;
        } else if (option == "--ca-dir") {
            anchors.caDir = value;
        } else {
            return Usage("unknown option " + option);
        }
    }
    if (build.empty() || install.empty()) return Usage("--build and --install are required");

    cavo::VersionInfo versions;
    cavo::CDNInfo cdns;
    if (!ReadTable(build + "/versions", versions) || !ReadTable(build + "/cdns", cdns))
        return Usage("cannot read the versions and cdns tables of " + build);
    const cavo::VersionInfoEntry* version = versions.FindEntry(region.c_str());
    const cavo::CDNInfoEntry* cdn = cdns.FindEntry(region.c_str());
    if (version == nullptr || cdn == nullptr) return Usage("no build for region " + region);

    cavo::InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.buildKey = version->buildConfig;
    entry.cdnKey = version->cdnConfig;
    entry.cdnPath = cdn->path;
    entry.cdnServers = servers.empty() ? cdn->GetCdnUrls() : servers;
    entry.tags = tags;
    entry.scutelle = scutelle;
    cavo::InstallationInfo info;
    info.AddOrReplaceEntry(entry);

    LineReporter reporter(fileLines);
    cavo::ContainerLessUpdateParams params;
    params.installPath = install;
    params.sourcePath = source.empty() ? install : source;
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    params.trustAnchors = anchors;
    params.reporter = &reporter;
    if (!scutelle.empty()) params.scutelleKeyPath = build;
    ReadFile(build + "/keyring", params.keyRing);
    if (!installed.empty() && !KeyFromHex(installed, params.oldBuildConfig))
        return Usage("--installed-build is not a 32-digit key: " + installed);

    std::unique_ptr<cavo::IContainerLessClientUpdate> update(cavo::CreateContainerLessClientUpdate(params));
    bool succeeded = false;
    if (update && update->Start()) {
        while (update->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    update.reset();
    if (!succeeded) {
        Line("result failed");
        return 1;
    }
    char hex[33] = {};
    Line(std::string("build ") + version->buildConfig.ToHex(hex));
    Line("result ok");
    return 0;
}
