// The containerless update's fetch steps: one retried download routine that decodes and checks what it
// receives, and the typed fetches of configurations, tables, manifests, archive indexes, files and patches.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cavo/buildconfig.h"
#include "cavo/cdnconfig.h"
#include "cavo/containerlessupdate.h"
#include "cavo/containerlessupdate_datasink.h"
#include "cavo/decoder.h"
#include "cavo/framefanout.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/md5.h"
#include "vtl/standard_downloader.h"

namespace cavo {

using cavo_ContainerlessUpdate::DownloadDataSink;
using cavo_ContainerlessUpdate::RangeText;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";

// Decoded output is hashed and stored in pieces of this size (or what is left at the end).
constexpr size_t kOutputPiece = 256 * 1024;
// The least a file decodes to for its frames to be decoded on a frame pool: a smaller one decodes on the
// fetching thread, in less time than handing it over and waiting for it would take.
constexpr uint64_t kFanOutBytes = 128 * 1024;

// One received object on its way from the sink. Decoded objects stream: the sink queues the encoded bytes
// as they arrive (network thread), and the fetching thread, waiting in the sink's WaitForCompletion,
// deciphers them and feeds them here; the decoded bytes go, hashed, into the sink's file or into a block.
// A file given a frame pool has its frames fanned out over the pool's threads, which decode them, write
// them at their offsets and hash them in order (Place, InOrder); Pump waits for them. While the queue is
// full the sink holds the download's reads (TakesMore) until the fetching thread catches up. Objects that
// are not decoded are read back from the sink after completion (fetching thread) and hashed.
class ReceivedObject final : public cavo_ContainerlessUpdate::ContentStream, private FrameOutput {
public:
    // check: what is kept is hashed for Verify.
    ReceivedObject(DownloadDataSink* sink, IKeyService* keys, bool decode, bool check, bool sizeKnown,
                   uint64_t limit, FramePool* frames = nullptr)
        : ReceivedObject(sink, sink->m_file, keys, decode, check, sizeKnown, limit, frames) {}
    // A decoded object whose output goes to target (null: a block) in place of the sink's file.
    ReceivedObject(DownloadDataSink* sink, FileBufferHandler* target, IKeyService* keys, bool decode,
                   bool check, bool sizeKnown, uint64_t limit, FramePool* frames = nullptr)
        : m_sink(sink),
          m_target(target),
          m_decoder(keys, nullptr),
          m_decode(decode),
          m_check(check),
          m_sizeKnown(sizeKnown),
          m_limit(limit),
          m_frames(target != nullptr && decode ? frames : nullptr) {}
    ReceivedObject(const ReceivedObject&) = delete;
    ReceivedObject& operator=(const ReceivedObject&) = delete;
    // The frames still out are waited for before anything they use goes.
    ~ReceivedObject() override { m_fanOut.reset(); }

    // The decoder's key and size. A failure is kept: the download still runs and then fails with it, as a
    // damaged object does.
    void Prepare(const EncodedObject* expected) {
        if (m_decode && expected != nullptr && expected->eKey.size == 16 && expected->encodedSize != 0) {
            m_result = m_decoder.SetEKey(expected->eKey, expected->encodedSize, expected->decodedSize);
            m_encodedSize = expected->encodedSize;
        }
    }

    void SetPacer(FetchPacer* pacer) { m_pacer = pacer; }

    ResultCode Feed(const uint8_t* data, size_t size, bool final) override {
        if (m_result != E_SUCCESS) return m_result;
        if (Holds()) {
            m_result = Hold(data, size, final);
            if (m_result == E_SUCCESS && final) m_final = true;
            return m_result;
        }
        if (FansOut()) {
            size_t taken = 0;
            m_result = FanOut(data, size, final, &taken);
            if (m_result != E_SUCCESS || !m_fanOut->Ordered()) return m_result;
            // The container's header has shown that its frames are to be decoded in order, here.
            data += taken;
            size -= taken;
        }
        m_result = Decode(data, size, final);
        if (m_result == E_SUCCESS && final) {
            m_final = true;
            m_result = Keep();
            m_out.reset();
        }
        return m_result;
    }

    // A download kept whole in memory, fed to the decoder after completion.
    ResultCode FeedHeld() {
        const uint64_t total = m_sink->m_written;
        if (m_sink->m_file != nullptr) return E_INVALID_ARGUMENT;  // a file download decodes as it arrives
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[kOutputPiece]);
        uint64_t at = 0;
        do {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kOutputPiece, total - at));
            if (const ResultCode read = m_sink->Read(chunk.get(), at, n); read != E_SUCCESS) return read;
            at += n;
            if (const ResultCode fed = Feed(chunk.get(), n, at == total); fed != E_SUCCESS) return fed;
        } while (at < total);
        return E_SUCCESS;
    }

    // After completion: a decoded object's stream result (its frames fanned out waited for); an object that
    // is not decoded is read back from the sink through the hash.
    ResultCode Pump() {
        if (m_decode) {
            if (m_result == E_SUCCESS && m_fanOut && !m_fanOut->Ordered()) m_result = m_fanOut->Finish();
            if (m_result == E_SUCCESS && !m_final) return E_DATA_ERROR;
            return m_result;
        }
        if (!m_check) {
            m_produced = m_sink->m_written;
            return E_SUCCESS;
        }
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[kOutputPiece]);
        while (m_produced < m_sink->m_written) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(kOutputPiece, m_sink->m_written - m_produced));
            if (const ResultCode read = m_sink->Read(chunk.get(), m_produced, n); read != E_SUCCESS)
                return read;
            m_md5.Update(chunk.get(), n);
            m_produced += n;
        }
        return E_SUCCESS;
    }

    // Until no frame of it is out: the target is the fetching thread's alone again.
    void Settle() {
        if (m_fanOut) m_fanOut->Wait();
    }

    // What was kept must hash to checkKey (when it has one).
    ResultCode Verify(const Key& checkKey) {
        if (checkKey.size == 0) return E_SUCCESS;
        uint8_t digest[vtl::MD5::kDigestSize];
        m_md5.Final(digest);
        return std::memcmp(digest, checkKey.data, std::min<uint32_t>(16, checkKey.size)) == 0 ? E_SUCCESS
                                                                                              : E_DATA_ERROR;
    }

    // The decoded file is already in the target's place; a decoded block goes to *slot.
    ResultCode Commit(uint8_t** slot, uint64_t* size) {
        FileBufferHandler* target = m_target;
        if (m_decode && target != nullptr) {
            // An empty output was never written: the target must still exist. One written and closed is
            // there already.
            if (!target->IsOpen() && target->IsAbsent() && !target->Open()) return E_IO_ERROR;
            if (!target->Close(false)) return target->LastError();
        } else if (m_decode) {
            if (m_output.Data() == nullptr) m_output.Reset(static_cast<uint8_t*>(std::malloc(1)));
            std::free(*slot);
            *slot = m_output.Release();
        }
        *size = m_produced;
        return E_SUCCESS;
    }

private:
    // A file's frames go to the pool when it has one: the first bytes make the fan-out.
    bool FansOut() const { return m_frames != nullptr && (m_fanOut == nullptr || !m_fanOut->Ordered()); }

    ResultCode FanOut(const uint8_t* data, size_t size, bool final, size_t* taken) {
        if (m_fanOut == nullptr) {
            FrameFanOut::Bounds bounds;
            bounds.least = kFanOutBytes;
            if (m_sizeKnown) bounds.most = m_limit;
            m_fanOut = std::make_unique<FrameFanOut>(m_decoder, *m_frames, static_cast<FrameOutput&>(*this),
                                                     DECODE_VERIFY, bounds);
        }
        const ResultCode fed = m_fanOut->Feed(data, size, final, taken);
        if (fed != E_SUCCESS || m_fanOut->Ordered()) return fed;
        m_beyond += size - *taken;
        if (!final) return E_SUCCESS;
        m_final = true;
        if (m_beyond == 0) return E_SUCCESS;
        // Bytes after the container: a frame that failed before them is the failure, as it is in order.
        if (const ResultCode finished = m_fanOut->Finish(); finished != E_SUCCESS) return finished;
        CAVO_LOG(LOG_ERROR, kCategory, "encoded data left over after decoding: %d bytes", m_beyond);
        return E_DATA_ERROR;
    }

    // The fan-out's frames, on the pool's threads. The target is written under m_placeLock, one frame at a
    // time, and not after a write has failed (as in order, the file's first failure ends its writing); the
    // hash and the counts are the in-order caller's alone.
    ResultCode Place(uint64_t offset, const uint8_t* data, size_t size) override {
        if (size == 0) return E_SUCCESS;
        std::lock_guard<std::mutex> lock(m_placeLock);
        if (m_placeFailure != E_SUCCESS) return m_placeFailure;
        QueryParams params;
        params.flags = QueryParams::FLAG_WRITE;
        params.span = Span{offset, size};
        params.buffer = const_cast<uint8_t*>(data);
        QueryResult written;
        m_target->Execute(&written, params);
        m_placeFailure = static_cast<ResultCode>(written.code);
        return m_placeFailure;
    }
    void InOrder(const uint8_t* data, size_t size) override {
        if (m_check) m_md5.Update(data, size);
        m_produced += size;
        if (size != 0) NoteDecoding();
    }

    // The pacer hears of the first decoded bytes, from whichever thread has them.
    void NoteDecoding() {
        if (FetchPacer* pacer = m_pacer.exchange(nullptr)) pacer->Decoding();
    }

    // A large block in memory is decoded once all of it has come, in one call into its place: the
    // decoder may then decode its frames side by side (the encoding table and the manifests before the
    // file phase, each several MiB, would otherwise take one thread a decode and two hashes of them).
    static constexpr uint64_t kHeldMin = uint64_t{1} << 20;
    static constexpr uint64_t kHeldMax = uint64_t{64} << 20;
    bool Holds() const {
        return m_decode && m_target == nullptr && m_sizeKnown && m_limit >= kHeldMin && m_limit <= kHeldMax;
    }

    ResultCode Hold(const uint8_t* data, size_t size, bool final) {
        if (m_carry.empty() && m_encodedSize != 0 && m_encodedSize <= kHeldMax)
            m_carry.reserve(static_cast<size_t>(m_encodedSize));
        m_carry.insert(m_carry.end(), data, data + size);
        if (!final) return E_SUCCESS;
        // One byte of room beyond the expected size shows output that passes it.
        if (m_output.Data() == nullptr) {
            m_output.Reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_limit) + 1)));
            if (m_output.Data() == nullptr) return E_INSUFFICIENT_CAPACITY;
        }
        const uint8_t* input = m_carry.data();
        size_t held = m_carry.size();
        for (;;) {
            size_t consumed = held;
            size_t made = static_cast<size_t>(m_limit + 1 - m_produced);
            if (const ResultCode rc = m_decoder.Decode(input, &consumed, m_output.Data() + m_produced, &made,
                                                       uint32_t{DECODE_VERIFY} | uint32_t{DECODE_FINAL});
                rc != E_SUCCESS)
                return rc;
            if (const ResultCode counted = Count(m_output.Data() + m_produced, made); counted != E_SUCCESS)
                return counted;
            m_produced += made;
            if (made != 0) NoteDecoding();
            input += consumed;
            held -= consumed;
            if (consumed == 0 && made == 0) break;
        }
        if (held != 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "encoded data left over after decoding: %d bytes", uint64_t{held});
            return E_DATA_ERROR;
        }
        std::vector<uint8_t>().swap(m_carry);
        return E_SUCCESS;
    }

    // Runs the decoder over the held input and data until it neither takes nor gives; what it leaves
    // waits for the next bytes.
    ResultCode Decode(const uint8_t* data, size_t size, bool final) {
        const uint8_t* input = data;
        size_t held = size;
        if (!m_carry.empty()) {
            if (size != 0) m_carry.insert(m_carry.end(), data, data + size);
            input = m_carry.data();
            held = m_carry.size();
        }
        const uint32_t flags = uint32_t{DECODE_VERIFY} | (final ? uint32_t{DECODE_FINAL} : 0u);
        if (!m_out) m_out.reset(new uint8_t[kOutputPiece]);
        for (;;) {
            size_t consumed = held;
            size_t made = kOutputPiece - m_outFill;
            if (const ResultCode rc =
                    m_decoder.Decode(input, &consumed, m_out.get() + m_outFill, &made, flags);
                rc != E_SUCCESS)
                return rc;
            m_outFill += made;
            if (made != 0) NoteDecoding();
            if (m_outFill == kOutputPiece) {
                if (const ResultCode kept = Keep(); kept != E_SUCCESS) return kept;
            }
            input += consumed;
            held -= consumed;
            if (consumed == 0 && made == 0) break;
        }
        if (final && held != 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "encoded data left over after decoding: %d bytes", uint64_t{held});
            return E_DATA_ERROR;
        }
        if (held == 0) {
            m_carry.clear();
        } else if (!m_carry.empty()) {
            m_carry.erase(m_carry.begin(), m_carry.end() - static_cast<std::ptrdiff_t>(held));
        } else {
            m_carry.assign(input, input + held);
        }
        return E_SUCCESS;
    }

    // Decoded bytes that follow those produced: within the expected size, which bounds the output (more is
    // damaged data, never written past the block), and hashed.
    ResultCode Count(const uint8_t* bytes, size_t made) {
        if (m_sizeKnown && made > m_limit - std::min(m_limit, m_produced)) {
            CAVO_LOG(LOG_ERROR, kCategory, "decoded data exceeds its expected size %d", m_limit);
            return E_DATA_ERROR;
        }
        if (m_check) m_md5.Update(bytes, made);
        return E_SUCCESS;
    }

    // Hashes and stores the decoded bytes gathered.
    ResultCode Keep() {
        const size_t made = m_outFill;
        if (made == 0) return E_SUCCESS;
        m_outFill = 0;
        if (const ResultCode counted = Count(m_out.get(), made); counted != E_SUCCESS) return counted;
        if (FileBufferHandler* target = m_target) {
            QueryParams params;
            params.flags = QueryParams::FLAG_WRITE;
            params.span = Span{m_produced, made};
            params.buffer = m_out.get();
            QueryResult written;
            target->Execute(&written, params);
            if (written.code != E_SUCCESS) return static_cast<ResultCode>(written.code);
        } else {
            if (!m_sizeKnown) return E_DATA_ERROR;  // memory mode decodes into a block of known size
            if (m_output.Data() == nullptr) {
                m_output.Reset(static_cast<uint8_t*>(std::malloc(m_limit == 0 ? 1 : m_limit)));
                if (m_output.Data() == nullptr) return E_INSUFFICIENT_CAPACITY;
            }
            std::memcpy(m_output.Data() + m_produced, m_out.get(), made);
        }
        m_produced += made;
        return E_SUCCESS;
    }

    DownloadDataSink* m_sink;
    FileBufferHandler* const m_target;
    Decoder m_decoder;
    const bool m_decode;
    const bool m_check;
    const bool m_sizeKnown;
    const uint64_t m_limit;
    vtl::MD5 m_md5;
    HeapBlock m_output;
    uint64_t m_produced = 0;
    ResultCode m_result = E_SUCCESS;
    bool m_final = false;
    std::atomic<FetchPacer*> m_pacer{nullptr};  // told once, at the first decoded bytes
    std::unique_ptr<uint8_t[]> m_out;           // decoded bytes not yet kept
    size_t m_outFill = 0;
    std::vector<uint8_t> m_carry;  // encoded bytes the decoder left for more input, or all of them (Holds)
    uint64_t m_encodedSize = 0;    // as expected, when known
    FramePool* const m_frames;     // null: the frames are decoded here, in order
    std::mutex m_placeLock;
    ResultCode m_placeFailure = E_SUCCESS;  // under m_placeLock
    uint64_t m_beyond = 0;                  // bytes after a fanned-out container
    // Last, so that it goes first: its frames still out use the members above.
    std::unique_ptr<FrameFanOut> m_fanOut;
};
// Reads, checks and commits a completed download's object.
ResultCode Finish(ReceivedObject& object, const Key& checkKey, uint8_t** slot, uint64_t* size) {
    if (const ResultCode pumped = object.Pump(); pumped != E_SUCCESS) return pumped;
    if (const ResultCode verified = object.Verify(checkKey); verified != E_SUCCESS) return verified;
    return object.Commit(slot, size);
}

class RunSplitter final : public RunStream {
public:
    struct Part {
        Part(DownloadDataSink* sink, IKeyService* keys, const RunFile& file, FramePool* frames)
            : object(sink, file.target, keys, true, true, file.entry->csize != 0, file.entry->csize, frames),
              size(file.from->span.size) {
            object.Prepare(&file.from->archived);
        }
        ReceivedObject object;
        uint64_t size;
        uint64_t fed = 0;
        ResultCode result = E_SUCCESS;
    };

    RunSplitter(DownloadDataSink* sink, IKeyService* keys, RunFile* files, size_t count, FetchPacer* pacer,
                FramePool* frames)
        : m_files(files) {
        for (size_t i = 0; i < count; ++i) m_parts.emplace_back(sink, keys, files[i], frames);
        if (!m_parts.empty()) m_parts.front().object.SetPacer(pacer);
    }

    ResultCode Feed(const uint8_t* data, size_t size, bool final) override {
        while (m_at < m_parts.size()) {
            Part& part = m_parts[m_at];
            if (part.fed == 0 && part.result == E_SUCCESS) part.result = OpenTarget(m_files[m_at].target);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, part.size - part.fed));
            part.fed += n;
            const bool ends = part.fed == part.size;
            if (part.result == E_SUCCESS) part.result = part.object.Feed(data, n, ends);
            data += n;
            size -= n;
            if (!ends) break;
            ++m_at;
            if (size == 0 && !final) break;
        }
        return E_SUCCESS;
    }

    void Finish(bool received) override {
        for (size_t i = 0; i < m_parts.size(); ++i) {
            Part& part = m_parts[i];
            ResultCode result = received ? part.result : E_NOT_AVAILABLE;
            if (result == E_SUCCESS && part.fed != part.size) result = E_NOT_AVAILABLE;
            uint64_t size = m_files[i].entry->csize;
            if (result == E_SUCCESS)
                result = cavo::Finish(part.object, m_files[i].entry->ckey, nullptr, &size);
            m_files[i].result = result;
        }
    }

private:
    // A part's target starts empty, as a download's does.
    static ResultCode OpenTarget(FileBufferHandler* target) {
        target->Close(true);
        QueryParams params;
        params.flags = QueryParams::FLAG_MAX_SIZE;
        QueryResult result;
        target->Execute(&result, params);
        return result.code == E_SUCCESS ? E_SUCCESS : E_NOT_AVAILABLE;
    }

    RunFile* m_files;
    std::deque<Part> m_parts;
    size_t m_at = 0;
};
}  // namespace

std::unique_ptr<RunStream> MakeRunStream(DownloadDataSink* sink, IKeyService* keys, RunFile* files,
                                         size_t count, FetchPacer* pacer, FramePool* frames) {
    return std::make_unique<RunSplitter>(sink, keys, files, count, pacer, frames);
}

ResultCode ContainerLessClientUpdateImpl::RequestDownload(vtl::Downloader* downloader, DownloadDataSink* sink,
                                                          bool retry, const Span* range) {
    vtl::DownloadRequest request;
    request.path = sink->m_url;
    if (range != nullptr) {
        request.offset = range->offset;
        request.size = range->size;
    }
    const std::string path = request.path.ToString();
    if (retry) {
        request.flags |= vtl::DOWNLOAD_FLAG_RETRY;
        CAVO_LOG(LOG_ERROR, kCategory, "Retry request: '%s' (%s, %s)", path.c_str(),
                 RangeText(request.offset).c_str(), RangeText(request.size).c_str());
    }
    bool canceled = false;
    if (downloader == nullptr || cavo_ContainerlessUpdate::StartDownload(downloader, request, sink) == 0 ||
        !sink->WaitForCompletion(&canceled)) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to download data for '%s'", path.c_str());
        return E_FAILURE;
    }
    return canceled ? E_CANCEL : E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchObject(const FetchSpec& spec, FileBufferHandler* target,
                                                      HeapBlock* buffer, uint64_t* size) {
    ResultCode result = E_SUCCESS;
    const bool sizeKnown = *size != 0;
    int attempt = 0;
    // A failure of the target file itself (a full disk, a refused create or write) is the install folder's:
    // it ends the fetch with its own code, without asking a server again.
    const auto localFailure = [target] { return target != nullptr ? target->LastError() : E_SUCCESS; };
    if (spec.firstAttempt != nullptr) {
        result = *spec.firstAttempt;
        if (result == E_SUCCESS || result == E_MISSING_CRYPTKEY) return result;
        if (const ResultCode local = localFailure(); local != E_SUCCESS) return local;
        attempt = 1;
    }
    for (;; ++attempt) {
        if (m_cancelling) return E_CANCEL;
        if (attempt >= kMaxAttempts) return result;
        if (attempt > 0 && spec.pacer != nullptr) {
            if (!spec.pacer->Retrying() || m_cancelling) return E_CANCEL;
        }
        if (target != nullptr) {
            target->ClearError();
            // What an earlier attempt wrote goes; the decoder writes the file afresh from here.
            if (spec.decode) target->Close(true);
        }
        auto sink = qmr::make_intrusive<DownloadDataSink>(m_scutelleCoder.get(), spec.key);
        sink->m_blocks = &m_pieceBlocks;
        // A decoded object streams through its decoder; what is not decoded lands in the file or block.
        sink->m_buffer = target != nullptr || spec.decode ? nullptr : buffer->Slot();
        sink->m_reporter = m_reporter;
        sink->m_stage = m_fileProgress;
        cavo_ContainerlessUpdate::MakeContentUrl(&sink->m_url, m_cdnPath.c_str(), spec.kind, spec.key,
                                                 spec.suffix);
        sink->m_progressCode = spec.progressCode;
        sink->m_file = target;
        ReceivedObject object(sink.get(), &m_keyRing, spec.decode, spec.checkKey.size != 0, sizeKnown, *size,
                              spec.frames);
        object.Prepare(spec.expected);
        object.SetPacer(spec.pacer);
        if (spec.decode) sink->m_stream = &object;
        const ResultCode requested = RequestDownload(m_downloader.get(), sink.get(), attempt > 0, spec.range);
        object.Settle();
        if (requested != E_SUCCESS) {
            if (const ResultCode local = localFailure(); local != E_SUCCESS) return local;
            if (result == E_SUCCESS) result = E_NOT_AVAILABLE;
            continue;
        }
        if (!sizeKnown) *size = sink->GetDownloadedSize();
        uint8_t** const slot = target != nullptr ? nullptr : buffer->Slot();
        result = Finish(object, spec.checkKey, slot, size);
        if (result == E_SUCCESS && spec.check != nullptr && target == nullptr) {
            Span bad{0, *size};
            result = (*spec.check)(buffer->Data(), *size, &bad);
            if (result != E_SUCCESS) {
                const std::string path = sink->m_url.ToString();
                CAVO_LOG(LOG_ERROR, kCategory, "damaged content in '%s' (%s, %s): %s", path.c_str(),
                         RangeText(bad.offset).c_str(), RangeText(bad.size).c_str(),
                         GetResultCodeName(result));
                vtl::DownloadRequest request;
                request.path = sink->m_url;
                if (spec.range != nullptr) {
                    request.offset = spec.range->offset;
                    request.size = spec.range->size;
                }
                for (const vtl::NetAddress& source : sink->SourcesOf(bad.offset, bad.size))
                    m_downloader->ReportBadContent(request, source);
                continue;
            }
        }
        if (result == E_SUCCESS || result == E_MISSING_CRYPTKEY) return result;
        if (const ResultCode local = localFailure(); local != E_SUCCESS) return local;
    }
}

ResultCode ContainerLessClientUpdateImpl::ProcessDownload(DownloadDataSink* sink, uint64_t* size, bool decode,
                                                          const Key& checkKey, bool sizeKnown,
                                                          const EncodedObject* expected, uint8_t** slot) {
    ReceivedObject object(sink, &m_keyRing, decode, checkKey.size != 0, sizeKnown, *size);
    object.Prepare(expected);
    if (decode) {
        if (const ResultCode fed = object.FeedHeld(); fed != E_SUCCESS) return fed;
    }
    return Finish(object, checkKey, slot, size);
}

// A configuration text, checked against its key; parse turns it into the record.
template <class Parse>
static ResultCode FetchConfig(ContainerLessClientUpdateImpl& update, const Key& key, int code,
                              const Parse& parse) {
    FetchSpec spec(key, "config", code);
    spec.checkKey = key;
    HeapBlock data;
    uint64_t size = 0;
    const ResultCode fetched = update.FetchObject(spec, nullptr, &data, &size);
    if (fetched != E_SUCCESS) return fetched;
    if (size > UINT32_MAX || !parse(reinterpret_cast<const char*>(data.Data()), static_cast<uint32_t>(size)))
        return E_FAILURE;
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchBuildConfig(BuildConfig* out, const Key& key) {
    return FetchConfig(*this, key, clupdater::PROGRESS_INIT,
                       [&](const char* text, uint32_t length) { return out->Parse(text, length, key); });
}

ResultCode ContainerLessClientUpdateImpl::FetchCdnConfig(CdnConfig* out, const Key& key) {
    out->key = key;
    return FetchConfig(*this, key, clupdater::PROGRESS_CDN_CONFIG,
                       [&](const char* text, uint32_t length) { return out->Parse(text, length); });
}

ResultCode ContainerLessClientUpdateImpl::FetchPatchManifest(PatchManifestHolder* out, const Key& key) {
    HeapBlock data;
    uint64_t size = 0;
    const ResultCode fetched =
        FetchObject(FetchSpec(key, "patch", clupdater::PROGRESS_PATCH_MANIFEST), nullptr, &data, &size);
    if (fetched != E_SUCCESS) return fetched;
    auto handler = MakeHandler<MemoryBufferHandler>(data.Release(), size);
    ClientPatchManifest* manifest = ClientPatchManifest::Load(handler.get(), key);
    if (manifest == nullptr) return E_FAILURE;
    out->manifest.reset();
    out->manifest = qmr::intrusive_ptr<ClientPatchManifest>(manifest);
    out->handler = std::move(handler);
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchEncodingTable(EncodingTableHolder* out,
                                                             const BuildConfig& config) {
    // The decoded table must be the one the build configuration names by its content key.
    const Key& cKey = config.encodingKeys[0];
    EncodedObject expected{config.encodingKeys[1], config.encodingSizes[1],
                           config.encodingSizes[0] != 0 ? config.encodingSizes[0] : ~uint64_t{0}};
    FetchSpec spec(config.encodingKeys[1], "data", clupdater::PROGRESS_ENCODING_TABLE);
    spec.checkKey = cKey;
    spec.decode = true;
    spec.expected = &expected;
    HeapBlock data;
    uint64_t size = config.encodingSizes[0];
    const ResultCode fetched = FetchObject(spec, nullptr, &data, &size);
    if (fetched != E_SUCCESS) return fetched;
    auto handler = MakeHandler<MemoryBufferHandler>(data.Release(), size);
    EncodingTable* table = nullptr;
    const ResultCode created = EncodingTable::Create(&table, handler.get(), cKey, config.encodingKeys[1]);
    if (created != E_SUCCESS) return created;
    out->table.reset(table);
    out->handler = std::move(handler);
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchInstallManifest(InstallManifestHolder* out,
                                                               const BuildConfig& config,
                                                               EncodingTable* table) {
    if (table == nullptr) return E_INVALID_ARGUMENT;
    const Key& cKey = config.installKeys[0];
    EncodedObject expected;
    uint64_t contentSize = 0;
    uint32_t count = 0;
    if (const ResultCode found = table->GetEKeys(cKey, &contentSize, &expected.eKey, 1, &count);
        found != E_SUCCESS)
        return found;
    if (count == 0) return E_NOT_FOUND;
    if (const ResultCode found = table->GetEncodedSize(expected.eKey, &expected.encodedSize);
        found != E_SUCCESS)
        return found;
    // The buffer is sized from the content size the table gives, not guessed from the encoded size.
    expected.decodedSize = contentSize;
    FetchSpec spec(expected.eKey, "data", clupdater::PROGRESS_INSTALL_MANIFEST);
    spec.checkKey = cKey;
    spec.decode = true;
    spec.expected = &expected;
    HeapBlock data;
    uint64_t size = contentSize;
    const ResultCode fetched = FetchObject(spec, nullptr, &data, &size);
    if (fetched != E_SUCCESS) return fetched;
    auto manifest = std::make_unique<InstallManifest>();
    if (manifest->Parse(data.Data(), size) == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to validate Install manifest");
        return E_FAILURE;
    }
    std::vector<EncodingTable::EncodedOf> lookups(manifest->m_numEntries);
    for (uint32_t i = 0; i < manifest->m_numEntries; ++i) {
        const InstallEntry& entry = manifest->m_entries[i];
        lookups[i].cKey = entry.ckey;
        lookups[i].eKey = entry.ekey;
        lookups[i].encodedSize = entry.esize;
    }
    table->GetEncodedOfMany(lookups.data(), lookups.size());
    for (uint32_t i = 0; i < manifest->m_numEntries; ++i) {
        InstallEntry& entry = manifest->m_entries[i];
        entry.ekey = lookups[i].eKey;
        entry.esize = lookups[i].encodedSize;
        if (lookups[i].code != E_SUCCESS) {
            CAVO_LOG(LOG_WARNING, kCategory, "Failed to get eKey[%s] or eSize[%d] of %s", entry.ekey,
                     entry.esize, entry.ckey);
        }
    }
    out->manifest = std::move(manifest);
    return E_SUCCESS;
}

namespace {
struct GroupFetch {
    const std::vector<Key>& archives;
    const Key& groupKey;
    const char* kind;
    int code;
};
}  // namespace

static ResultCode MakeGroup(ContainerLessClientUpdateImpl& update,
                            qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const GroupFetch& what) {
    const uint32_t count = static_cast<uint32_t>(what.archives.size());
    std::unique_ptr<StaticArchiveIndex[]> indexes(new StaticArchiveIndex[count == 0 ? 1 : count]);
    for (uint32_t i = 0; i < count; ++i) {
        if (update.m_reporter != nullptr &&
            !update.m_reporter->OnProgress(what.code, "", i + 1, count, 0, 0, 0))
            return E_CANCEL;
        FetchSpec spec(what.archives[i], what.kind, what.code);
        spec.suffix = ".index";
        // An index is opened, and each of its blocks checked, as it arrives: a damaged one is fetched again
        // from another host, as a damaged object is.
        StaticArchiveIndex& index = indexes[i];
        const Key& key = what.archives[i];
        const ContentCheck check = [&index, &key](const uint8_t* bytes, uint64_t size, Span* bad) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
            if (size != 0) std::memcpy(copy.get(), bytes, size);
            if (const ResultCode opened = index.OpenFromMemory(std::move(copy), size, key);
                opened != E_SUCCESS)
                return opened;
            const StaticArchiveIndexFooter& footer = index.Footer();
            std::unique_ptr<uint8_t[]> block(new uint8_t[footer.blockBytes == 0 ? 1 : footer.blockBytes]);
            for (uint32_t b = 0; b < footer.blockCount; ++b) {
                if (const ResultCode loaded = index.LoadBlock(b, block.get()); loaded != E_SUCCESS) {
                    *bad = Span{uint64_t{b} * footer.blockBytes, footer.blockBytes};
                    index.Reset();
                    return loaded;
                }
            }
            return E_SUCCESS;
        };
        spec.check = &check;
        HeapBlock data;
        uint64_t size = 0;
        const ResultCode fetched = update.FetchObject(spec, nullptr, &data, &size);
        if (fetched != E_SUCCESS) return fetched;
    }
    StaticArchiveIndexGroup* group = nullptr;
    const ResultCode created =
        StaticArchiveIndexGroup::Create(&group, what.groupKey, what.archives.data(), count, indexes.get());
    if (created != E_SUCCESS) return created;
    *out = qmr::intrusive_ptr<StaticArchiveIndexGroup>(group);
    group->Release();  // Create handed over one reference; the pointer holds its own
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::MakeCdnArchiveGroup(
    qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const CdnConfig& config) {
    return MakeGroup(*this, out,
                     {config.archives, config.archiveGroup, "data", clupdater::PROGRESS_CDN_ARCHIVES});
}

ResultCode ContainerLessClientUpdateImpl::MakePatchArchiveGroup(
    qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const CdnConfig& config) {
    return MakeGroup(
        *this, out,
        {config.patchArchives, config.patchArchiveGroup, "patch", clupdater::PROGRESS_PATCH_ARCHIVES});
}

// Encoded key and size of a file as the encoding table gives them.
static ResultCode Encoded(EncodingTable* table, const InstallEntry& entry, EncodedObject* out) {
    if (table == nullptr) return E_INVALID_ARGUMENT;
    if (const ResultCode found = ContainerlessWork::GetEKey(table, entry.ckey, &out->eKey);
        found != E_SUCCESS)
        return found;
    if (table->GetEncodedSize(out->eKey, &out->encodedSize) != E_SUCCESS) out->encodedSize = 0;
    out->decodedSize = entry.csize;
    return E_SUCCESS;
}

// The fetch of a file's content: its span in an archive, or its loose object.
static FetchSpec FileFetchSpec(const InstallEntry& entry, const Key& object, const EncodedObject& expected,
                               const Span* range, FetchPacer* pacer = nullptr) {
    FetchSpec spec(object, "data", clupdater::PROGRESS_FILE_DOWNLOAD);
    spec.checkKey = entry.ckey;
    spec.decode = true;
    spec.range = range;
    spec.expected = &expected;
    spec.pacer = pacer;
    return spec;
}

ResultCode ContainerLessClientUpdateImpl::FetchFromArchives(const InstallEntry& entry,
                                                            StaticArchiveIndexGroup* group,
                                                            EncodingTable* table, FileBufferHandler* target) {
    EncodedObject expected;
    if (const ResultCode found = Encoded(table, entry, &expected); found != E_SUCCESS) return found;
    if (group == nullptr) return E_NOT_FOUND;
    Span span;
    Key archive;
    if (const ResultCode found = group->Find(&span, &archive, expected.eKey); found != E_SUCCESS)
        return found;
    expected.encodedSize = span.size;
    uint64_t size = entry.csize;
    return FetchObject(FileFetchSpec(entry, archive, expected, &span), target, nullptr, &size);
}

ResultCode ContainerLessClientUpdateImpl::FetchLooseFile(const InstallEntry& entry, EncodingTable* table,
                                                         FileBufferHandler* target) {
    EncodedObject expected;
    if (const ResultCode found = Encoded(table, entry, &expected); found != E_SUCCESS) return found;
    uint64_t size = entry.csize;
    return FetchObject(FileFetchSpec(entry, expected.eKey, expected, nullptr), target, nullptr, &size);
}

ResultCode ContainerLessClientUpdateImpl::ResolveFileSource(const InstallEntry& entry,
                                                            StaticArchiveIndexGroup* group,
                                                            EncodingTable* table, FileSource* out) {
    // The install manifest's fetch looked up every entry in this table; an entry it resolved is not
    // looked up again.
    ResultCode found = E_SUCCESS;
    if (entry.ekey.size != 0 && table != nullptr)
        out->loose = EncodedObject{entry.ekey, entry.esize, entry.csize};
    else
        found = Encoded(table, entry, &out->loose);
    if (found != E_SUCCESS) return found;
    out->archived = out->loose;
    found = group == nullptr ? E_NOT_FOUND : group->Find(&out->span, &out->archive, out->loose.eKey);
    out->inArchive = found == E_SUCCESS;
    if (out->inArchive) out->archived.encodedSize = out->span.size;
    return found == E_NOT_FOUND ? E_SUCCESS : found;
}

ResultCode ContainerLessClientUpdateImpl::FetchFileSource(const InstallEntry& entry, const FileSource& from,
                                                          FileBufferHandler* target, FetchPacer* pacer,
                                                          const ResultCode* firstAttempt, FramePool* frames) {
    ResultCode result = E_NOT_FOUND;
    uint64_t size = entry.csize;
    if (from.inArchive) {
        FetchSpec spec = FileFetchSpec(entry, from.archive, from.archived, &from.span, pacer);
        spec.firstAttempt = firstAttempt;
        spec.frames = frames;
        result = FetchObject(spec, target, nullptr, &size);
    }
    if (result != E_NOT_FOUND) return result;
    size = entry.csize;
    FetchSpec loose = FileFetchSpec(entry, from.loose.eKey, from.loose, nullptr, pacer);
    loose.frames = frames;
    return FetchObject(loose, target, nullptr, &size);
}

ResultCode ContainerLessClientUpdateImpl::FetchPatch(const Key& patchKey, StaticArchiveIndexGroup* group,
                                                     uint8_t** buffer, uint64_t* size) {
    Span span{0, *size};
    Key archive = patchKey;
    if (group != nullptr) {
        const ResultCode found = group->Find(&span, &archive, patchKey);
        if (found == E_NOT_FOUND) {
            span = Span{0, *size};
            archive = patchKey;
        } else if (found != E_SUCCESS) {
            return found;
        }
    }
    FetchSpec spec(archive, "patch", clupdater::PROGRESS_FILE_DOWNLOAD);
    spec.checkKey = patchKey;
    spec.range = &span;
    HeapBlock data(std::exchange(*buffer, nullptr));
    const ResultCode fetched = FetchObject(spec, nullptr, &data, size);
    *buffer = data.Release();
    return fetched;
}

void ContainerLessClientUpdateImpl::FetchFileRun(RunFile* files, size_t count, FetchPacer* pacer,
                                                 FramePool* frames) {
    const FileSource& first = *files[0].from;
    const Span range{first.span.offset, files[count - 1].from->span.offset +
                                            files[count - 1].from->span.size - first.span.offset};
    auto sink = qmr::make_intrusive<DownloadDataSink>(m_scutelleCoder.get(), first.archive);
    sink->m_blocks = &m_pieceBlocks;
    sink->m_reporter = m_reporter;
    sink->m_stage = m_fileProgress;
    cavo_ContainerlessUpdate::MakeContentUrl(&sink->m_url, m_cdnPath.c_str(), "data", first.archive, nullptr);
    sink->m_progressCode = clupdater::PROGRESS_FILE_DOWNLOAD;
    const std::unique_ptr<RunStream> splitter =
        MakeRunStream(sink.get(), &m_keyRing, files, count, pacer, frames);
    sink->m_stream = splitter.get();
    const bool received =
        !m_cancelling && RequestDownload(m_downloader.get(), sink.get(), false, &range) == E_SUCCESS;
    splitter->Finish(received);
}

const char* ContainerLessClientUpdateImpl::MakeEntryPath(const char* root, const InstallEntry& entry,
                                                         char* out) {
    if (entry.name.empty()) return nullptr;
    return PathOps::Combine(out, root, entry.name.c_str());
}

}  // namespace cavo
