// The content library's download sinks: a base that checks every call against its own download and records
// the request, the sizes, the position reached and the result; and a sink that collects a download in memory.
// All calls come from the downloader's network thread; the owner reads a sink only after End has run.
#pragma once

#include <cstdint>
#include <vector>

#include "vtl/download_sink.h"

namespace cavo {

class DownloadSink : public vtl::DownloadSink {
public:
    DownloadSink() = default;
    ~DownloadSink() override = default;

    void Init(uint64_t id, const vtl::DownloadRequest& request) override;
    // False for another download's id.
    bool Begin(uint64_t id, const vtl::DownloadInfo& info) override;
    // False for another download's id and for a piece that starts before the download's offset.
    bool Content(uint64_t id, const vtl::DownloadContent& content) override;
    void End(uint64_t id, vtl::DownloadResult result) override;

    // The end of the most recent piece, counted from m_info.downloadOffset.
    uint64_t GetOffset() const { return m_offset; }
    uint64_t GetDownloadId() const { return m_downloadId; }
    const vtl::DownloadRequest& GetRequest() const { return m_request; }
    const vtl::DownloadInfo& GetInfo() const { return m_info; }
    vtl::DownloadResult GetResult() const { return m_result; }
    bool IsComplete() const { return m_complete; }

protected:
    // Logs the mismatch and answers false when id is not this sink's download.
    bool CheckId(uint64_t id) const;

    uint64_t m_downloadId = 0;
    vtl::DownloadRequest m_request;
    vtl::DownloadInfo m_info;
    vtl::DownloadResult m_result = vtl::DOWNLOAD_OK;
    uint64_t m_offset = 0;
    bool m_complete = false;
};

// Collects a whole download in m_buffer. The announced size never drives an allocation beyond
// kMaxInitialReserve; the buffer grows as the bytes arrive, up to the size limit.
class DownloadBufferSink : public DownloadSink {
public:
    // The most a buffer sink holds, and its limit when none is set (m_sizeLimit 0).
    static constexpr uint64_t kMaxBufferSize = 0x7FFFFFFF;
    static constexpr uint64_t kMaxInitialReserve = 16u << 20;

    bool Begin(uint64_t id, const vtl::DownloadInfo& info) override;
    bool Content(uint64_t id, const vtl::DownloadContent& content) override;

    // The limit that applies: m_sizeLimit, or kMaxBufferSize when it is 0 or above that.
    uint64_t EffectiveLimit() const;

    std::vector<uint8_t> m_buffer;
    // Set by the owner before the download starts; 0 means the default cap.
    uint64_t m_sizeLimit = 0;
};

}  // namespace cavo
