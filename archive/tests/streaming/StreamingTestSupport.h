// Helpers of the streaming tests: the channel log pointed at a test folder, server copies of a file in
// the plain and the blocked form, and the process-wide streaming context filled for a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/streaming/Manifest.h"
#include "archive/streaming/StreamingLayer.h"
#include "archive/streaming/Transport.h"
#include "base/ChannelLog.h"
#include "base/Storage.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace streamingtest {

// Channel-log files go below the folder while the object lives.
class LogDir {
public:
    explicit LogDir(const std::string& folder) {
        EXPECT_TRUE(Quillmar::Log::AcquireLock(0));
        Quillmar::Log::CloseIdleFiles(true);
        Quillmar::Log::ChannelSettings* s = Quillmar::Log::GetChannelSettings(0);
        m_saved = s->m_directory;
        s->m_directory = strdup((folder + "/").c_str());
        Quillmar::Log::ReleaseLock();
        m_folder = folder;
    }
    ~LogDir() {
        Quillmar::Log::AcquireLock(0);
        Quillmar::Log::CloseIdleFiles(true);
        Quillmar::Log::ChannelSettings* s = Quillmar::Log::GetChannelSettings(0);
        std::free(s->m_directory);
        s->m_directory = m_saved;
        Quillmar::Log::ReleaseLock();
    }
    // The text of a log file, after its writes reached the disk.
    std::string Read(const std::string& name) const {
        Quillmar::Log::AcquireLock(0);
        Quillmar::Log::CloseIdleFiles(true);
        Quillmar::Log::ReleaseLock();
        const std::string path = m_folder + "/" + name;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return "";
        std::fclose(f);
        return testkit::ReadFile(path);
    }

private:
    char* m_saved = nullptr;
    std::string m_folder;
};

// The blocked server form of data: each block followed by the 32 hex digits of its MD5.
inline std::string Blocked(const std::string& data, size_t blockSize) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        const std::string block = data.substr(at, blockSize);
        out += block + testkit::Md5Hex(block);
    }
    return out;
}

// Fills the process-wide context for one test, with streaming switched on.
class Context {
public:
    explicit Context(const std::string& location) {
        m_ref = Quillmar::Streaming::GetContext();
        Quillmar::Streaming::Manifests::ServerItem s;
        s.m_name = "cdn";
        s.m_location = location;
        s.m_maxRetry = 3;
        m_ref->m_servers["cdn"] = s;
        Quillmar::Storage::IsStreamingActive = true;
    }
    // Shuts streaming down: the layer leaves the top of the stack when it is there.
    ~Context() {
        Quillmar::Streaming::Shutdown();
        m_ref.Reset();
        Quillmar::Streaming::DropContext();
    }
    // Streams localPath from base + relative; layout null for the plain copy.
    void AddFile(int32_t key, const std::string& localPath, const std::string& base,
                 const std::string& relative, uint64_t size, int32_t blockSize = 0) {
        Quillmar::Streaming::Manifests::FileItem f;
        std::string slashed = localPath;
        for (char& c : slashed)
            if (c == '/') c = '\\';
        f.m_localPath = slashed;
        f.m_base = base;
        f.m_relativePath = relative;
        f.m_size = size;
        f.m_tag = key;
        if (blockSize)
            f.m_layout = std::make_shared<Quillmar::Streaming::Transport::BlockLayout>(
                Quillmar::Streaming::Transport::BlockLayout{blockSize, 0});
        ASSERT_TRUE(m_ref->AddFile(key, f));
    }
    Quillmar::Streaming::ManifestInfo* operator->() const { return m_ref.Get(); }

private:
    Quillmar::Streaming::ContextRef m_ref;
};

}  // namespace streamingtest
