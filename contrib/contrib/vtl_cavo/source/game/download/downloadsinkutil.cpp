/*
 * Receives a download piece by piece and checks that the pieces belong to the expected download.
 * The base sink compares the ID in each callback, remembers the info from Begin, tracks how far
 * the content reaches and records the result once. The buffer sink runs the base check first and
 * then appends the bytes in memory under a size limit. Init must come before the callbacks, and
 * Begin before Content, since piece offsets are measured from the start that Begin stores.
 */
#include "cavo/downloadsinkutil.h"

#include <algorithm>

#include "cavo/contract.h"
#include "cavo/log.h"

namespace cavo {

namespace {
constexpr const char* kCategory = "DownloadSink";
}

bool DownloadSink::CheckId(uint64_t id) const {
    if (id == m_downloadId) return true;
    CAVO_LOG(LOG_ERROR, kCategory, "download ID mismatch (expected %d, got %d)", m_downloadId, id);
    return false;
}

void DownloadSink::Init(uint64_t id, const vtl::DownloadRequest& request) {
    m_downloadId = id;
    m_request = request;
}

bool DownloadSink::Begin(uint64_t id, const vtl::DownloadInfo& info) {
    if (!CheckId(id)) return false;
    m_info = info;
    return true;
}

bool DownloadSink::Content(uint64_t id, const vtl::DownloadContent& content) {
    if (!CheckId(id)) return false;
    // The second test keeps the sum below from wrapping past 64 bits. Gaps and repeats still pass
    // here; the buffer sink is stricter.
    if (content.fileOffset < m_info.downloadOffset ||
        content.fileOffset - m_info.downloadOffset > ~uint64_t{0} - content.size) {
        CAVO_LOG(LOG_ERROR, kCategory, "download content delivered out-of-order");
        return false;
    }
    m_offset = content.fileOffset - m_info.downloadOffset + content.size;
    return true;
}

void DownloadSink::End(uint64_t id, vtl::DownloadResult result) {
    if (!CheckId(id)) return;
    // A second End leaves the first result in place.
    if (!CAVO_CHECK(!m_complete)) return;
    m_result = result;
    m_complete = true;
}

uint64_t DownloadBufferSink::EffectiveLimit() const {
    // A limit of 0 means the built-in maximum, and a larger limit is cut down to it.
    return m_sizeLimit == 0 ? kMaxBufferSize : std::min(m_sizeLimit, kMaxBufferSize);
}

bool DownloadBufferSink::Begin(uint64_t id, const vtl::DownloadInfo& info) {
    if (!DownloadSink::Begin(id, info)) return false;
    // An all-ones size gives nothing to compare, so the limit is left to Content, which tests it
    // for each piece.
    if (info.downloadSize == ~uint64_t{0}) return true;
    const uint64_t limit = EffectiveLimit();
    if (info.downloadSize > limit) {
        CAVO_LOG(LOG_WARNING, kCategory, "download size (%d bytes) exceeds size limit (%d bytes)",
                 info.downloadSize, limit);
        return false;
    }
    // The capped reserve keeps a large announced size from claiming memory before any content has
    // arrived.
    const uint64_t reserve = std::min(info.downloadSize, kMaxInitialReserve);
    if (m_buffer.capacity() < reserve) m_buffer.reserve(reserve);
    return true;
}

bool DownloadBufferSink::Content(uint64_t id, const vtl::DownloadContent& content) {
    if (!DownloadSink::Content(id, content)) return false;
    if (m_offset > EffectiveLimit()) {
        CAVO_LOG(LOG_WARNING, kCategory, "download size limit exceeded");
        return false;
    }
    // The base has checked fileOffset >= downloadOffset; a piece must continue the buffer exactly.
    const uint64_t bufferOffset = content.fileOffset - m_info.downloadOffset;
    if (bufferOffset != m_buffer.size() || (content.size != 0 && content.data == nullptr)) {
        CAVO_LOG(LOG_ERROR, kCategory, "download content delivered out-of-order");
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(content.data);
    if (content.size != 0) m_buffer.insert(m_buffer.end(), bytes, bytes + content.size);
    return true;
}

}  // namespace cavo
