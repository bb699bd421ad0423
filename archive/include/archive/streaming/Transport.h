// The streaming transport: byte ranges of streamed files fetched by URL scheme ("file://" under the
// configured roots, "https://", and "http://" only for server copies that carry per-block MD5 digests),
// with retries, digest checks, a throughput average and an "ERROR" line in "Logs/Streaming.log" per
// failed fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "archive/streaming/Manifest.h"
#include "base/DownloadBuffer.h"

namespace Quillmar::Streaming {

// The process-wide streaming switches; the streaming switch itself is Storage::IsStreamingActive.
extern std::atomic<bool> g_streamingWrites;   // WriteAt on a streamed file is allowed
extern std::atomic<bool> g_markOnlyWrites;    // WriteAt only marks the range as written
extern std::atomic<bool> g_transportRefuses;  // every remote download is refused

}  // namespace Quillmar::Streaming

namespace Quillmar::Streaming::Transport {

// A download buffer over a string it does not own; counts the bytes it takes.
class TransportBuffer : public URL::IDownloadBuffer {
public:
    explicit TransportBuffer(std::string* target) : m_target(target) {}
    uint64_t GetSize() override { return m_target->size(); }
    void Reserve(uint64_t size) override;
    bool Append(const void* data, uint32_t size) override;
    void Finish() override {}
    void Clear() override { m_target->clear(); }

    std::string* m_target;
};

// One instance, made on first use. The counters are statistics only; m_lock guards the history.
struct TransportSettings {
    int32_t m_timeoutMs = 10000;
    std::string m_cookieName;
    std::string m_cookieData;
    int32_t m_historySize = 20;
    int32_t m_historyCount = 0;
    int32_t m_history[20] = {};
    int32_t m_averageRate = 0;
    std::atomic<int32_t> m_bytesReceived{0};
    std::mutex m_lock;
};
TransportSettings& GetSettings();

struct RemoteFile {
    const BlockLayout* layout = nullptr;
    std::string url;   // server location + relative path: the scheme, and the name in messages
    std::string path;  // the address requested: base + relative path
    int32_t maxRetry = 10;
    URL::ServerList* servers = nullptr;
    const std::vector<std::string>* fileRoots = nullptr;  // where "file://" sources may lie
};

struct DownloadPart {
    std::string url;
    uint64_t first;
    uint64_t last;  // inclusive
    int32_t size;   // data bytes this part contributes
    uint64_t skip;  // data bytes of the part before the first one wanted
};

bool DownloadByScheme(RemoteFile& file, void* buffer, uint64_t fileSize, uint64_t offset, int32_t size);
bool ReadLocalFile(RemoteFile& file, void* buffer, uint64_t fileSize, uint64_t offset, int32_t size);
bool DownloadURL(RemoteFile& file, void* buffer, uint64_t fileSize, uint64_t offset, int32_t size);

// Checks each block's digest and moves the data of all blocks to the front (the length stays).
bool VerifyAndStrip(std::string& data, int32_t blockSize);
// The server range of the blocks that hold data bytes [first, last] of a file of size bytes.
void MapToBlockedRange(uint64_t first, uint64_t last, uint64_t blockSize, uint64_t size,
                       uint64_t* serverFirst, uint64_t* serverLast, uint64_t* skip);
// The parts of data bytes [offset, offset + size) of a copy split into pieces of partSize data bytes.
std::vector<DownloadPart> BuildSplitParts(const std::string& path, uint64_t offset, uint64_t size,
                                          uint64_t blockSize, uint64_t partSize, uint64_t fileSize);

}  // namespace Quillmar::Streaming::Transport

namespace Quillmar::Storage {

// The remote source of a streamed file: its ranges come from the servers through the transport.
class HttpSource : public StorageSource {
public:
    HttpSource(int32_t fileKey, uint64_t fileSize)
        : StorageSource(SOURCE_REMOTE), m_fileKey(fileKey), m_fileSize(fileSize) {}
    bool Fetch(void* buffer, uint64_t offset, uint64_t size) override;

    int32_t m_fileKey;
    uint64_t m_fileSize;
};

}  // namespace Quillmar::Storage
