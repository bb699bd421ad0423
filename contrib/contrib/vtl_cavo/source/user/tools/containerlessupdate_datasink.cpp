#include "cavo/containerlessupdate_datasink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "cavo/containerlessupdate_params.h"
#include "cavo/containerlessupdate_progress.h"
#include "cavo/log.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/scutellekey.h"
#include "vtl/net_address_text.h"
#include "vtl/standard_downloader.h"

namespace cavo_ContainerlessUpdate {

using namespace cavo;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";
}  // namespace

std::string RangeText(uint64_t value) {
    return value == ~uint64_t{0} ? "ULONGLONG_MAX" : std::to_string(value);
}

DownloadDataSink::DownloadDataSink(const ScutelleCoder* scutelleCoder, Key eKey)
    : m_scutelleCoder(scutelleCoder), m_eKey(eKey) {}

DownloadDataSink::~DownloadDataSink() = default;

bool DownloadDataSink::Begin(uint64_t id, const vtl::DownloadInfo& info) {
    if (!DownloadSink::Begin(id, info)) return false;
    if (m_info.totalSize == ~uint64_t{0}) return false;
    if (m_request.size != ~uint64_t{0}) {
        m_size = m_request.size;
    } else {
        if (m_request.offset > m_info.totalSize) {
            CAVO_LOG(LOG_ERROR, kCategory, "download range starts beyond its resource: %d > %d",
                     m_request.offset, m_info.totalSize);
            return false;
        }
        m_size = m_info.totalSize - m_request.offset;
    }
    if (m_file != nullptr) {
        // A streamed file is the stream's: it creates, writes and closes it off the network thread.
        if (m_stream != nullptr) return ReportBegin();
        m_file->Close(true);
        QueryParams params;
        params.flags = QueryParams::FLAG_MAX_SIZE;
        params.maxSize = m_size;
        QueryResult result;
        m_file->Execute(&result, params);
        if (result.code != E_SUCCESS) return false;
    } else {
        if (m_buffer == nullptr && m_stream == nullptr) return false;
        if (m_size > m_memoryLimit) {
            CAVO_LOG(LOG_ERROR, kCategory, "download size (%d bytes) exceeds size limit (%d bytes)", m_size,
                     m_memoryLimit);
            return false;
        }
        if (m_stream == nullptr) {
            std::free(*m_buffer);
            *m_buffer = static_cast<uint8_t*>(std::malloc(m_size == 0 ? 1 : m_size));
            if (*m_buffer == nullptr) {
                CAVO_LOG(LOG_ERROR, kCategory, "failed to allocate %d bytes for a download", m_size);
                return false;
            }
        }
    }
    return ReportBegin();
}

bool DownloadDataSink::ReportBegin() {
    if (m_stage != nullptr || m_reporter != nullptr) {
        const std::string path = m_request.path.ToString();
        if (m_stage != nullptr)
            m_stage->Received(path.c_str(), 0, m_size);
        else
            m_reporter->OnProgress(m_progressCode, path.c_str(), 0, m_size, 0, 0, 1);
    }
    return true;
}

bool DownloadDataSink::Content(uint64_t id, const vtl::DownloadContent& content) {
    if (!DownloadSink::Content(id, content)) return false;
    m_source = content.address;
    if (!TakesPiece(content)) return false;
    if (m_stream != nullptr) {
        QueueForStream(content);
    } else if (m_file != nullptr) {
        if (!WriteToFile(content)) return false;
    } else {
        CopyToBlock(content);
    }
    m_written += content.size;
    return ReportProgress(content.size);
}

bool DownloadDataSink::TakesPiece(const vtl::DownloadContent& content) {
    // The base has refused a piece before the download's offset.
    const uint64_t bufferOffset = content.fileOffset - m_info.downloadOffset;
    if (bufferOffset != m_written || (content.size != 0 && content.data == nullptr)) {
        CAVO_LOG(LOG_ERROR, kCategory, "Content called out of order.");
        return false;
    }
    if (m_sources.empty() || !vtl::SameNetAddress(m_sources.back().address, content.address))
        m_sources.push_back({bufferOffset, content.address});
    if (content.size > m_size - m_written) {
        CAVO_LOG(LOG_ERROR, kCategory, "Too much content for the expected size: %d > %d",
                 m_written + content.size, m_size);
        return false;
    }
    return true;
}

void DownloadDataSink::QueueForStream(const vtl::DownloadContent& content) {
    // The piece goes to the waiting thread, which deciphers and decodes it in its own copy.
    const uint8_t* data = static_cast<const uint8_t*>(content.data);
    Piece piece = TakeSparePiece();
    piece.bytes.assign(data, data + content.size);
    piece.fileOffset = content.fileOffset;
    piece.final = m_written + content.size == m_size;
    QueuePiece(std::move(piece));
}

bool DownloadDataSink::WriteToFile(const vtl::DownloadContent& content) {
    if (content.size == 0) return true;
    const uint8_t* data = static_cast<const uint8_t*>(content.data);
    if (m_scutelleCoder != nullptr) {
        m_scratch.assign(data, data + content.size);
        Decipher(m_scratch.data(), content.fileOffset, content.size);
        data = m_scratch.data();
    }
    QueryParams params;
    params.flags = QueryParams::FLAG_WRITE;
    params.span = Span{m_written, content.size};
    params.buffer = const_cast<uint8_t*>(data);
    QueryResult result;
    m_file->Execute(&result, params);
    return result.code == E_SUCCESS;
}

void DownloadDataSink::CopyToBlock(const vtl::DownloadContent& content) {
    if (content.size == 0) return;
    uint8_t* target = *m_buffer + m_written;
    std::memcpy(target, content.data, content.size);
    Decipher(target, content.fileOffset, content.size);
}

void DownloadDataSink::Decipher(uint8_t* bytes, uint64_t fileOffset, size_t size) const {
    if (m_scutelleCoder != nullptr && size != 0) m_scutelleCoder->Apply(bytes, m_eKey, fileOffset, size);
}

bool DownloadDataSink::ReportProgress(uint64_t received) {
    if (m_stage == nullptr && m_reporter == nullptr) return true;
    const std::string path = m_url.ToString();
    if (m_stage != nullptr) return m_stage->Received(path.c_str(), received, m_size);
    return m_reporter->OnProgress(m_progressCode, path.c_str(), m_written, m_size, 0, 0, 1);
}

void DownloadDataSink::End(uint64_t id, vtl::DownloadResult result) {
    if (!CheckId(id)) return;
    if (m_request.flags & vtl::DOWNLOAD_FLAG_RETRY) {
        char source[256];
        vtl::NetAddressToString(m_source, source, sizeof source);
        const std::string url = m_request.path.ToString();
        CAVO_LOG(LOG_INFO, kCategory, "A retried request is finished: %s (%s, %s) from %s", url.c_str(),
                 RangeText(m_request.offset).c_str(), RangeText(m_request.size).c_str(), source);
    }
    if (result == vtl::DOWNLOAD_OK && m_written != m_size) {
        CAVO_LOG(LOG_ERROR, kCategory, "download ended short of its expected size: %d < %d", m_written,
                 m_size);
        result = vtl::DOWNLOAD_ERR_FAILURE;
    }
    // With a stream the file is the stream's to close.
    if (m_file != nullptr && m_stream == nullptr) m_file->Close(false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DownloadSink::End(id, result);
    }
    m_done.notify_all();
}

std::vector<uint8_t> PieceBlocks::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kept.empty()) return {};
    std::vector<uint8_t> block = std::move(m_kept.back());
    m_kept.pop_back();
    return block;
}

void PieceBlocks::Give(std::vector<uint8_t> block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kept.size() < kKept) m_kept.push_back(std::move(block));
}

DownloadDataSink::Piece DownloadDataSink::TakeSparePiece() {
    Piece piece;
    piece.bytes = m_blocks->Take();
    return piece;
}

void DownloadDataSink::GiveBack(Piece&& piece) { m_blocks->Give(std::move(piece.bytes)); }

bool DownloadDataSink::TakesMore(uint64_t id, const vtl::Action& resume) {
    if (!CheckId(id) || m_stream == nullptr) return true;
    // The stream this far behind holds the download: memory stays bounded, and the fetching thread takes
    // pieces until the download ends, so the resumption always comes.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queuedBytes < kStreamQueueLimit) return true;
        m_resume = resume;
    }
    // A held download ends only after the waiter has drained the queue, so the waiter must be awake.
    m_done.notify_all();
    return false;
}

void DownloadDataSink::QueuePiece(Piece&& piece) {
    bool wasEmpty;
    const bool final = piece.final;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = m_queue.empty();
        m_queuedBytes += piece.bytes.size();
        m_queue.push_back(std::move(piece));
    }
    // Only an empty queue can have a waiter asleep on it. The last piece is taken with the end, which
    // follows it and wakes the waiter anyway: a small download wakes it once, not twice.
    if (wasEmpty && !final) m_done.notify_all();
}

void DownloadDataSink::FeedStream(const uint8_t* data, size_t size, bool final) {
    if (m_streamEnded) return;
    if (m_stream->Feed(data, size, final) != E_SUCCESS || final) m_streamEnded = true;
}

bool DownloadDataSink::WaitForCompletion(bool* canceled) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stream != nullptr) {
        // Feeds the stream the pieces as they come, on this thread, until the download has ended.
        std::deque<Piece> pieces;
        for (;;) {
            m_done.wait(lock, [this] { return m_complete || !m_queue.empty(); });
            if (m_queue.empty()) break;
            pieces.swap(m_queue);
            m_queuedBytes = 0;
            vtl::Action resume = std::move(m_resume);
            lock.unlock();
            if (resume) resume.Invoke();
            for (Piece& piece : pieces) {
                Decipher(piece.bytes.data(), piece.fileOffset, piece.bytes.size());
                FeedStream(piece.bytes.data(), piece.bytes.size(), piece.final);
            }
            for (Piece& piece : pieces) GiveBack(std::move(piece));
            pieces.clear();
            lock.lock();
        }
        m_resume.Reset();  // nothing is read after End
        // A whole download whose stream has not seen its end (no bytes at all) ends it now. The file is
        // the stream's to close: its frames may still be on their way into it.
        if (m_result == vtl::DOWNLOAD_OK) FeedStream(nullptr, 0, true);
    }
    m_done.wait(lock, [this] { return m_complete; });
    *canceled = m_result == vtl::DOWNLOAD_CANCELED;
    return m_result == vtl::DOWNLOAD_OK || m_result == vtl::DOWNLOAD_CANCELED;
}

uint64_t DownloadDataSink::GetDownloadedSize() const { return m_result == vtl::DOWNLOAD_OK ? m_size : 0; }

ResultCode DownloadDataSink::Read(void* destination, uint64_t offset, uint32_t size) {
    if (offset > m_written || size > m_written - offset) return E_INVALID_ARGUMENT;
    if (m_file != nullptr) {
        QueryParams params;
        params.flags = QueryParams::FLAG_READ;
        params.span = Span{offset, size};
        params.buffer = destination;
        QueryResult result;
        m_file->Execute(&result, params);
        if (result.code != E_SUCCESS) return static_cast<ResultCode>(result.code);
        // The file is ours but lives on disk: a short read is an I/O failure, not a broken contract.
        if (result.numRead != size) return E_IO_ERROR;
        return E_SUCCESS;
    }
    if (size != 0) std::memcpy(destination, *m_buffer + offset, size);
    return E_SUCCESS;
}

std::vector<vtl::NetAddress> DownloadDataSink::SourcesOf(uint64_t offset, uint64_t size) const {
    std::vector<vtl::NetAddress> out;
    for (size_t i = 0; i < m_sources.size(); ++i) {
        const uint64_t end = i + 1 < m_sources.size() ? m_sources[i + 1].start : ~uint64_t{0};
        if (m_sources[i].start >= offset + size || end <= offset) continue;
        if (std::none_of(out.begin(), out.end(), [&](const vtl::NetAddress& a) {
                return vtl::SameNetAddress(a, m_sources[i].address);
            }))
            out.push_back(m_sources[i].address);
    }
    return out;
}

uint64_t StartDownload(vtl::Downloader* downloader, const vtl::DownloadRequest& request,
                       DownloadDataSink* sink) {
    // The downloader writes the result through this pointer before the completion runs; the completion
    // owns it, so it lives exactly as long as the downloader may use it.
    auto result = std::make_shared<vtl::DownloadResult>(vtl::DOWNLOAD_OK);
    vtl::DownloadResult* slot = result.get();
    return downloader->Download(request, sink, slot, vtl::Action([result] {}));
}

void MakeContentUrl(vtl::URL* out, const char* cdnPath, const char* kind, const Key& key,
                    const char* suffix) {
    std::string path;
    if (cdnPath != nullptr) {
        while (*cdnPath == '/') ++cdnPath;
        path = cdnPath;
    }
    char keyPath[100];
    key.ToCdnPath(keyPath, sizeof keyPath);
    for (const char* segment : {kind, static_cast<const char*>(keyPath)}) {
        if (segment == nullptr || *segment == '\0') continue;
        if (!path.empty() && path.back() != '/') path += '/';
        path += segment;
    }
    if (suffix != nullptr) path += suffix;
    *out = vtl::URL::FromPath(path.c_str());
}

}  // namespace cavo_ContainerlessUpdate
