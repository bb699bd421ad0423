// The sink of every download of the containerless update: it deciphers the bytes when the update has a
// Scutelle coder, places them into a target file or into one heap block, reports progress, and hands the
// finished download to the update thread. Also the content request paths and the start of a download.
//
// Threads: Begin, Content, TakesMore and End run on the network thread; the creator, WaitForCompletion,
// GetDownloadedSize and Read on the thread that fetches, the last two only after completion. m_mutex guards
// the completion flag, the stream's queue and the held resumption; the other fields belong to the network
// thread until the flag is set. The network thread never waits: a full queue holds the download's reads
// (TakesMore) until the fetching thread has taken the pieces.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cavo/downloadsinkutil.h"
#include "cavo/key.h"
#include "vtl/net_address.h"
#include "vtl/url.h"

namespace vtl {
class Downloader;
}

namespace cavo {
class ContainerlessReporter;
class FileBufferHandler;
class ScutelleCoder;
}  // namespace cavo

namespace cavo_ContainerlessUpdate {

class FileProgress;

// Takes a download's bytes in order, deciphered, in place of the sink keeping them; runs on the thread
// that waits for the download (WaitForCompletion), while the network thread goes on receiving. final: these
// bytes end the download (Feed(nullptr, 0, true) when the last piece came without knowing it). A failure
// ends the stream: the download runs on to its end, its bytes dropped, and the stream's owner reads the
// failure after completion.
class ContentStream {
public:
    virtual ~ContentStream() = default;
    virtual cavo::ResultCode Feed(const uint8_t* data, size_t size, bool final) = 0;
};

// Blocks in which downloads hand their bytes to their streams, kept for the next ones: a stream of
// downloads then copies into memory already mapped and warm instead of fresh pages for each download. One
// per update, shared by its sinks; any thread.
class PieceBlocks {
public:
    std::vector<uint8_t> Take();
    void Give(std::vector<uint8_t> block);

private:
    static constexpr size_t kKept = 32;
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_kept;
};

class DownloadDataSink : public cavo::DownloadSink {
public:
    // The largest download held in memory; a larger announced size is refused before anything is allocated.
    static constexpr uint64_t kDefaultMemoryLimit = uint64_t{1} << 30;

    DownloadDataSink(const cavo::ScutelleCoder* scutelleCoder, cavo::Key eKey);
    ~DownloadDataSink() override;

    // False when the resource's total size is unknown, the range lies outside it, the memory block would
    // pass m_memoryLimit, or the target cannot be opened.
    bool Begin(uint64_t id, const vtl::DownloadInfo& info) override;
    // False for a piece that does not continue the bytes placed so far or ends beyond the expected size,
    // a failed write, and a reporter that asks to stop.
    bool Content(uint64_t id, const vtl::DownloadContent& content) override;
    // False while the stream's queue holds kStreamQueueLimit bytes or more; resume runs once the fetching
    // thread has taken them.
    bool TakesMore(uint64_t id, const vtl::Action& resume) override;
    // A download that ends DOWNLOAD_OK short of its expected size is recorded as DOWNLOAD_ERR_FAILURE.
    void End(uint64_t id, vtl::DownloadResult result) override;

    // Blocks until End; true for DOWNLOAD_OK and DOWNLOAD_CANCELED, *canceled for the latter. With a
    // stream it feeds the stream the pieces meanwhile; the stream's owner closes the file.
    bool WaitForCompletion(bool* canceled);
    // m_size after DOWNLOAD_OK, else 0.
    uint64_t GetDownloadedSize() const;
    // Copies [offset, offset + size) of the received bytes; E_INVALID_ARGUMENT outside them.
    cavo::ResultCode Read(void* destination, uint64_t offset, uint32_t size);
    // After completion: the hosts that delivered any of the bytes [offset, offset + size) of the download.
    std::vector<vtl::NetAddress> SourcesOf(uint64_t offset, uint64_t size) const;

    // Memory mode: the caller's slot for the block (std::malloc'd; the caller frees it with std::free).
    uint8_t** m_buffer = nullptr;
    uint64_t m_written = 0;
    uint64_t m_size = 0;
    cavo::ContainerlessReporter* m_reporter = nullptr;
    // A download of the file phase reports its bytes to the phase's progress in place of the reporter.
    FileProgress* m_stage = nullptr;
    vtl::URL m_url;
    int32_t m_progressCode = 0;
    cavo::FileBufferHandler* m_file = nullptr;  // file mode when set
    // When set, the bytes go to the stream: m_file, if any, is the stream's output, which the stream opens,
    // writes and closes; memory mode keeps no block.
    ContentStream* m_stream = nullptr;
    // The bytes queued for the stream at which the download's reads are held until the stream takes them.
    static constexpr size_t kStreamQueueLimit = 1 << 20;
    // Where the stream's pieces come from and go back to (the sink's own when its creator gives none).
    PieceBlocks* m_blocks = &m_ownBlocks;
    const cavo::ScutelleCoder* m_scutelleCoder;
    cavo::Key m_eKey;
    uint64_t m_memoryLimit = kDefaultMemoryLimit;
    std::mutex m_mutex;
    std::condition_variable m_done;
    vtl::NetAddress m_source;

private:
    struct Piece {
        std::vector<uint8_t> bytes;  // as received; the waiting thread deciphers them
        uint64_t fileOffset = 0;
        bool final = false;
    };

    // Content's steps: the checks every piece passes, then one of the three places its bytes go.
    bool TakesPiece(const vtl::DownloadContent& content);
    void QueueForStream(const vtl::DownloadContent& content);
    bool WriteToFile(const vtl::DownloadContent& content);
    void CopyToBlock(const vtl::DownloadContent& content);
    void Decipher(uint8_t* bytes, uint64_t fileOffset, size_t size) const;
    bool ReportProgress(uint64_t received);
    bool ReportBegin();

    Piece TakeSparePiece();
    void GiveBack(Piece&& piece);
    void QueuePiece(Piece&& piece);
    void FeedStream(const uint8_t* data, size_t size, bool final);

    // Who delivered what: each run of pieces from one host starts at its offset in the download and lasts
    // to the next run.
    struct SourceRun {
        uint64_t start;
        vtl::NetAddress address;
    };
    std::vector<SourceRun> m_sources;
    std::vector<uint8_t> m_scratch;  // deciphered copy of a piece
    // The stream's hand-over, under m_mutex: pieces not yet fed, their bytes, and the downloader's
    // resumption while the queue is full.
    std::deque<Piece> m_queue;
    size_t m_queuedBytes = 0;
    PieceBlocks m_ownBlocks;
    vtl::Action m_resume;
    bool m_streamEnded = false;  // the stream failed or took its final bytes (waiting thread)
};

// Starts the download with a completion that does nothing (the sink's End signals the end); the downloader's
// id, 0 when it refused.
uint64_t StartDownload(vtl::Downloader* downloader, const vtl::DownloadRequest& request,
                       DownloadDataSink* sink);

// A request offset or size as the retry lines write it: all ones by name.
std::string RangeText(uint64_t value);

// The path-only URL cdnPath/kind/<key's two-level path>[suffix]; leading '/' of cdnPath dropped.
//   ("tpr/game", "data", 0a1b..., ".index") => "tpr/game/data/0a/1b/0a1b....index"
void MakeContentUrl(vtl::URL* out, const char* cdnPath, const char* kind, const cavo::Key& key,
                    const char* suffix);

}  // namespace cavo_ContainerlessUpdate
