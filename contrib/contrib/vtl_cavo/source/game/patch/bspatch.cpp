/*
 * Rebuilds a new file from a base file and a patch in the ZBSDIFF1 format. The header locates
 * three compressed blocks, which are inflated by separate streams and consumed side by side.
 * StartPatch must succeed first, since it fills in the block spans, begins the output and learns
 * the base's size. The applier then works through control triplets until the new size is reached
 * and flushes the output. Failures travel up as result codes and end the patch at once.
 */
#include "cavo/bspatch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "../encoding/decoderz.h"
#include "cavo/log.h"

namespace cavo {
namespace {

constexpr const char* kCategory = "ClientUpdate";
constexpr uint64_t kHeaderSize = 32;
constexpr uint64_t kTripletSize = 24;
constexpr uint32_t kPageSize = 512;
constexpr uint32_t kPageCount = 32;
constexpr uint64_t kSmallRead = 256;
constexpr uint8_t kMissLimit = 5;
constexpr uint64_t kZeroSize = 4096;
const uint8_t kZeros[kZeroSize] = {};

QueryResult Failed(ResultCode code) {
    QueryResult result;
    result.code = code;
    return result;
}

// The inflated bytes of one block, read from the patch in buffers of at most the chunk size and never
// beyond the block's end.
class BsPatchZStream {
public:
    // The buffer is never larger than the block and never empty: a chunk size of 65536 with a
    // 100-byte block gives 100 bytes, and an empty block gives 1.
    BsPatchZStream(BsPatchReader& patch, const Span& block, uint64_t chunkSize)
        : m_patch(patch),
          m_bufferSize(std::max<uint64_t>(1, std::min(chunkSize, block.size))),
          m_readPosition(block.offset),
          m_bufferPosition(block.offset),
          m_blockEnd(block.offset + block.size) {}
    ~BsPatchZStream() {
        // inflateEnd may only follow a successful inflateInit, which m_active records.
        if (m_active) inflateEnd(&m_stream);
    }
    BsPatchZStream(const BsPatchZStream&) = delete;
    BsPatchZStream& operator=(const BsPatchZStream&) = delete;

    ResultCode Init() {
        // Allocation failure comes back as a result code and not as an exception, as elsewhere in
        // this code.
        m_buffer.reset(new (std::nothrow) uint8_t[m_bufferSize]);
        if (!m_buffer) return E_INSUFFICIENT_CAPACITY;
        m_stream.zalloc = ZAlloc;
        m_stream.zfree = ZFree;
        m_stream.opaque = nullptr;
        if (inflateInit(&m_stream) != Z_OK) return E_FAILURE;
        m_active = true;
        return E_SUCCESS;
    }

    // Delivers exactly length bytes or fails. The inflate state lasts between calls, so each call
    // goes on where the previous one stopped.
    QueryResult Read(uint8_t* dst, uint64_t length) {
        uint64_t produced = 0;
        while (produced < length) {
            if (m_stream.avail_in == 0) {
                // A stream that needs input past its block, or ended, cannot give the bytes asked for.
                if (m_ended || m_readPosition >= m_blockEnd) return Failed(E_DATA_ERROR);
                m_bufferPosition = m_readPosition;
                // Stops the input at the block's end: with 100 bytes left in the block and a
                // buffer of 256, only 100 are requested.
                const uint64_t n = std::min(m_bufferSize, m_blockEnd - m_readPosition);
                QueryResult result;
                m_patch.Read(&result, m_buffer.get(), m_readPosition, n, QueryParams::FLAG_READ);
                if (result.code != E_SUCCESS) return result;
                // Zero bytes would make the loop ask again without end, and a count above n cannot
                // be true of this buffer.
                if (result.numRead == 0 || result.numRead > n) return Failed(E_DATA_ERROR);
                m_stream.next_in = m_buffer.get();
                m_stream.avail_in = static_cast<uInt>(result.numRead);
            }
            // zlib counts output in a 32-bit uInt, so very large requests are split into rounds of
            // at most 2^30 bytes.
            const uint64_t want = std::min<uint64_t>(length - produced, 1u << 30);
            m_stream.next_out = dst + produced;
            m_stream.avail_out = static_cast<uInt>(want);
            const uInt before = m_stream.avail_in;
            const int status = inflate(&m_stream, Z_PARTIAL_FLUSH);
            // Advances by the bytes consumed, not by those fetched. If 200 of 256 are used, the
            // position moves by 200 and the other 56 wait in the buffer. A refill happens only
            // once the buffer is used up, when the two agree.
            m_readPosition += before - m_stream.avail_in;
            produced += want - m_stream.avail_out;
            if (status == Z_STREAM_END) {
                m_ended = true;
                // Dropping the leftover input sends the next non-empty Read to the m_ended test
                // above, so bytes after the stream's end are not inflated.
                m_stream.avail_in = 0;
                if (produced < length) return Failed(E_DATA_ERROR);
            } else if (status != Z_OK) {
                return Failed(E_DATA_ERROR);
            }
        }
        return QueryResult();
    }

private:
    BsPatchReader& m_patch;
    uint64_t m_bufferSize;
    uint64_t m_readPosition;    // patch offset of the next unconsumed input byte
    uint64_t m_bufferPosition;  // patch offset of the buffer's first byte
    uint64_t m_blockEnd;
    std::unique_ptr<uint8_t[]> m_buffer;
    z_stream m_stream{};
    bool m_active = false;
    bool m_ended = false;
};

// The base file through a window and a cache of small pages. Positions outside the base read as zeros;
// the window holds only the bytes the storage really delivered.
class BsPatchBaseReader {
public:
    BsPatchBaseReader(BsPatchReader& base, uint64_t baseSize, uint64_t windowSize)
        : m_base(base), m_baseSize(baseSize), m_windowSize(windowSize) {}

    ResultCode Init() {
        m_window.reset(new (std::nothrow) uint8_t[m_windowSize]);
        return m_window ? E_SUCCESS : E_INSUFFICIENT_CAPACITY;
    }

    // Hands out a pointer into zeros, the window or a cached page, which may be overwritten by the
    // next call. It can give fewer bytes than readMax, so the caller has to loop, as AddDiff does.
    QueryResult Get(int64_t offset, uint64_t readMax, const uint8_t** data, uint64_t* available) {
        // Before the base only zeros are given, and no further than position 0. For offset -3 the
        // count is -(-3 + 1) + 1 = 3; adding 1 before negating keeps the smallest int64_t from
        // overflowing.
        if (offset < 0) {
            *data = kZeros;
            *available = std::min({readMax, kZeroSize, static_cast<uint64_t>(-(offset + 1)) + 1});
            return QueryResult();
        }
        const uint64_t at = static_cast<uint64_t>(offset);
        if (at >= m_baseSize) {
            *data = kZeros;
            *available = std::min(readMax, kZeroSize);
            return QueryResult();
        }
        // Keeps the request inside the base: at position 990 of 1000, a request for 64 becomes 10.
        // The zeros past the end come from a later call.
        readMax = std::min(readMax, m_baseSize - at);
        // All bits set marks a window that has not been filled yet. A hit near the window's end
        // returns only the bytes left there.
        if (m_windowOffset != ~uint64_t{0} && at >= m_windowOffset && at - m_windowOffset < m_windowValid) {
            *data = m_window.get() + (at - m_windowOffset);
            *available = std::min(readMax, m_windowValid - (at - m_windowOffset));
            return QueryResult();
        }
        // Small misses are served from pages so that a stray read does not throw the window away.
        // After a window load, four of them go to pages and the fifth moves the window. Larger
        // requests move it at once and are not counted, because the size test comes first.
        if (readMax <= kSmallRead && ++m_misses < kMissLimit) return FromPage(at, readMax, data, available);
        m_misses = 0;
        QueryResult result;
        m_base.Read(&result, m_window.get(), at, m_windowSize, QueryParams::FLAG_READ);
        if (result.code != E_SUCCESS) return result;
        if (result.numRead == 0 || result.numRead > m_windowSize) return Failed(E_DATA_ERROR);
        m_windowOffset = at;
        // A short read from the storage shortens the window, so later hits never reach bytes that
        // were not delivered.
        m_windowValid = result.numRead;
        *data = m_window.get();
        *available = std::min(readMax, m_windowValid);
        return QueryResult();
    }

private:
    QueryResult FromPage(uint64_t at, uint64_t readMax, const uint8_t** data, uint64_t* available) {
        // Position 1300 lies in page 2 at 276, so at most 236 bytes can be given from this page.
        const uint64_t page = at / kPageSize;
        const uint64_t within = at % kPageSize;
        uint32_t slot = kPageCount;
        for (uint32_t i = 0; i < kPageCount; ++i) {
            // A stamp of 0 marks an empty slot. Without that test the zeroed page numbers would
            // pass for a cached page 0.
            if (m_stamps[i] != 0 && m_pageNumbers[i] == page) slot = i;
        }
        if (slot == kPageCount) {
            slot = 0;
            for (uint32_t i = 1; i < kPageCount; ++i) {
                // The lowest stamp wins, which picks empty slots first and then the page used
                // longest ago.
                if (m_stamps[i] < m_stamps[slot]) slot = i;
            }
            QueryResult result;
            m_base.Read(&result, m_pages[slot], page * kPageSize, kPageSize, QueryParams::FLAG_READ);
            if (result.code != E_SUCCESS) {
                // The read may have overwritten part of the slot, so it must no longer answer for
                // its old page.
                m_stamps[slot] = 0;
                return result;
            }
            // The request lies inside the base, so a page cut by the base's end still covers it.
            if (result.numRead < within + std::min<uint64_t>(readMax, kPageSize - within)) {
                m_stamps[slot] = 0;
                return Failed(E_DATA_ERROR);
            }
            m_pageNumbers[slot] = page;
        }
        // Incremented before use, so a filled slot never gets the stamp 0 that means empty.
        m_stamps[slot] = ++m_clock;
        *data = m_pages[slot] + within;
        *available = std::min(readMax, kPageSize - within);
        return QueryResult();
    }

    BsPatchReader& m_base;
    uint64_t m_baseSize;
    uint64_t m_windowSize;
    uint64_t m_windowOffset = ~uint64_t{0};
    uint64_t m_windowValid = 0;
    std::unique_ptr<uint8_t[]> m_window;
    // Starts at the limit so that the first miss fills the window, however small the request is.
    uint8_t m_misses = kMissLimit;
    uint8_t m_pages[kPageCount][kPageSize];
    uint64_t m_pageNumbers[kPageCount] = {};
    uint64_t m_stamps[kPageCount] = {};
    uint64_t m_clock = 0;
};

}  // namespace

int64_t ReadOffset(const uint8_t bytes[8]) {
    // The format stores little-endian magnitude with the sign in the top bit of the last byte, not
    // two's complement. Bytes 05 00 00 00 00 00 00 80 give -5. The magnitude has 63 bits, so
    // negating it cannot overflow.
    uint64_t magnitude = bytes[7] & 0x7F;
    for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    const int64_t value = static_cast<int64_t>(magnitude);
    return (bytes[7] & 0x80) ? -value : value;
}

QueryResult ReadPatchInfo(BsPatchReader& patch, BsPatchInfo* out) {
    uint8_t header[kHeaderSize];
    QueryResult result;
    patch.Read(&result, header, 0, kHeaderSize, QueryParams::FLAG_READ | QueryParams::FLAG_SIZE);
    if (result.code != E_SUCCESS) return result;
    if (result.numRead < kHeaderSize || std::memcmp(header, "ZBSDIFF1", 8) != 0) return Failed(E_DATA_ERROR);
    const int64_t control = ReadOffset(header + 8);
    const int64_t diff = ReadOffset(header + 16);
    const int64_t newSize = ReadOffset(header + 24);
    // The checks below subtract from the total and do not add the lengths, so huge values cannot
    // wrap around. With a total of 100 and a control block of 40, the diff block may have at most
    // 100 - 32 - 40 = 28 bytes.
    const uint64_t total = result.totalSize;
    // Blocks must lie inside the patch; lengths and the new size are never negative.
    if (control < 0 || diff < 0 || newSize < 0 || total < kHeaderSize ||
        static_cast<uint64_t>(control) > total - kHeaderSize ||
        static_cast<uint64_t>(diff) > total - kHeaderSize - static_cast<uint64_t>(control))
        return Failed(E_DATA_ERROR);
    const uint64_t c = static_cast<uint64_t>(control), d = static_cast<uint64_t>(diff);
    out->newSize = static_cast<uint64_t>(newSize);
    out->control = Span{kHeaderSize, c};
    out->diff = Span{kHeaderSize + c, d};
    // The header has no length for the extra block, which takes the rest of the patch. With a
    // total of 100, control 40 and diff 20, it starts at 92 and has 8 bytes.
    out->extra = Span{kHeaderSize + c + d, total - (kHeaderSize + c + d)};
    return result;
}

namespace {

// The patch's header read, the output begun and the base's size known; a failure is logged.
QueryResult StartPatch(BsPatchReader& base, BsPatchReader& patch, BsPatchWriter& output, uint64_t chunkSize,
                       BsPatchInfo* info, uint64_t* baseSize) {
    const QueryResult read = ReadPatchInfo(patch, info);
    if (read.code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "BsPatch: failed to read the patch info: %s",
                 GetResultCodeName(static_cast<ResultCode>(read.code)));
        return read;
    }
    // The output learns its final size before any data is written, so a refusal ends the patch
    // before the base is read.
    const ResultCode code = output.Begin(info->newSize, chunkSize);
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory, "BsPatch: failed to allocate: %s, size %d", GetResultCodeName(code),
                 info->newSize);
        return Failed(code);
    }
    // The base's size bounds what the window may hold; a zero-length read with a buffer reports it.
    uint8_t probe = 0;
    QueryResult sized;
    base.Read(&sized, &probe, 0, 0, QueryParams::FLAG_READ | QueryParams::FLAG_SIZE);
    if (sized.code != E_SUCCESS) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d",
                 GetResultCodeName(static_cast<ResultCode>(sized.code)), 0, 0, 0);
        return sized;
    }
    *baseSize = sized.totalSize;
    return QueryResult();
}

// One application of a started patch: the three blocks' streams, the base's window and a work buffer,
// the output written one control triplet at a time (the diff's bytes added to the base's, then the extra
// bytes, then the base's position moved).
class BsPatchApplier {
public:
    BsPatchApplier(BsPatchReader& base, BsPatchReader& patch, BsPatchWriter& output, const BsPatchInfo& info,
                   uint64_t baseSize, uint64_t chunkSize, uint64_t baseWindowSize)
        : m_output(output),
          m_info(info),
          m_chunkSize(chunkSize),
          m_control(patch, info.control, chunkSize),
          m_diff(patch, info.diff, chunkSize),
          m_extra(patch, info.extra, chunkSize),
          m_base(base, baseSize, baseWindowSize),
          m_work(new (std::nothrow) uint8_t[chunkSize]) {}

    ResultCode Init() {
        // The list is evaluated in full before the loop starts, so every Init runs even when an
        // earlier one fails, and the first failure in this order is the one returned. The work
        // buffer was allocated in the constructor and is only checked here.
        for (ResultCode init : {m_control.Init(), m_diff.Init(), m_extra.Init(), m_base.Init(),
                                m_work ? E_SUCCESS : E_INSUFFICIENT_CAPACITY}) {
            if (init != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory, "BsPatch: failed to allocate: %s, size %d",
                         GetResultCodeName(init), m_info.newSize);
                return init;
            }
        }
        return E_SUCCESS;
    }

    // The code of the final flush, or the failure that ended the patch.
    QueryResult Apply() {
        // A new size of 0 reads no triplet and goes straight to the flush. A triplet may add no
        // bytes, but it still uses up control data, so the loop ends with an error when that block
        // runs out.
        while (m_newPos < m_info.newSize) {
            if (const QueryResult applied = ApplyTriplet(); applied.code != E_SUCCESS) return applied;
        }
        const ResultCode code = m_output.Flush();
        if (code != E_SUCCESS)
            CAVO_LOG(LOG_ERROR, kCategory, "BsPatch: failed to flush: %s", GetResultCodeName(code));
        // Failed only wraps the code, so a successful flush gives a successful result here.
        return Failed(code);
    }

private:
    // For the triplet 100, 20, -30 at the start of both files, 100 summed bytes and 20 extra bytes
    // are written. The new position becomes 120 and the base position 100 - 30 = 70.
    QueryResult ApplyTriplet() {
        uint8_t triplet[kTripletSize];
        const QueryResult read = m_control.Read(triplet, kTripletSize);
        if (read.code != E_SUCCESS) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "BsPatch: failed to read a control data triplet: %s, offset %d, newSize %d",
                     GetResultCodeName(static_cast<ResultCode>(read.code)), m_newPos, m_info.newSize);
            return read;
        }
        const int64_t x = ReadOffset(triplet);
        const int64_t y = ReadOffset(triplet + 8);
        const int64_t z = ReadOffset(triplet + 16);
        // Checked before any byte of this part is written. m_newPos never passes newSize, so the
        // subtraction cannot wrap.
        if (x < 0 || static_cast<uint64_t>(x) > m_info.newSize - m_newPos) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "BsPatch: failed to read a control data triplet: offset %d, diffBytes %d, newSize %d",
                     m_newPos, x, m_info.newSize);
            return Failed(E_DATA_ERROR);
        }
        if (const QueryResult added = AddDiff(static_cast<uint64_t>(x)); added.code != E_SUCCESS)
            return added;
        // This check has to follow AddDiff, which has moved m_newPos on. With a new size of 150
        // and 100 bytes just added, y may be at most 50.
        if (y < 0 || static_cast<uint64_t>(y) > m_info.newSize - m_newPos) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "BsPatch: found the abnormal size problem: %s, offset %d, newBytes %d, newSize %d",
                     GetResultCodeName(E_DATA_ERROR), m_newPos, y, m_info.newSize);
            return Failed(E_DATA_ERROR);
        }
        if (const QueryResult copied = CopyExtra(static_cast<uint64_t>(y)); copied.code != E_SUCCESS)
            return copied;
        // The move may end before the base's start or past its end, where Get supplies zeros; only
        // a sum that does not fit in 64 bits is refused.
        if (__builtin_add_overflow(m_oldPos, z, &m_oldPos)) return Failed(E_DATA_ERROR);
        return QueryResult();
    }

    // count bytes of the diff block, each added to the base's byte at the same position.
    QueryResult AddDiff(uint64_t count) {
        for (uint64_t done = 0; done < count;) {
            const uint64_t n = std::min(count - done, m_chunkSize);
            const uint8_t* old = nullptr;
            uint64_t a = 0;
            QueryResult result = m_base.Get(m_oldPos, n, &old, &a);
            if (result.code != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d",
                         GetResultCodeName(static_cast<ResultCode>(result.code)), m_oldPos, n, a);
                return result;
            }
            // Reads as many diff bytes as the base supplied, which may be fewer than n, so that
            // the two stay aligned for the next round.
            result = m_diff.Read(m_work.get(), a);
            if (result.code != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "BsPatch: failed to get the diff data: %s, offset %d, chunkSize %d",
                         GetResultCodeName(static_cast<ResultCode>(result.code)), m_newPos, a);
                return result;
            }
            // The sum wraps modulo 256, as the format expects: 0xF0 plus 0x20 gives 0x10.
            for (uint64_t i = 0; i < a; ++i) m_work[i] = static_cast<uint8_t>(m_work[i] + old[i]);
            const ResultCode code = m_output.Write(m_work.get(), a);
            if (code != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "BsPatch: failed to write the patch-applied data: %s, offset %d, chunkSize %d",
                         GetResultCodeName(code), m_newPos, a);
                return Failed(code);
            }
            if (__builtin_add_overflow(m_oldPos, static_cast<int64_t>(a), &m_oldPos))
                return Failed(E_DATA_ERROR);
            m_newPos += a;
            done += a;
        }
        return QueryResult();
    }

    // count bytes of the extra block, written as they are.
    QueryResult CopyExtra(uint64_t count) {
        for (uint64_t done = 0; done < count;) {
            // m_work holds m_chunkSize bytes, so longer runs are copied in pieces. The base
            // position is left alone here.
            const uint64_t n = std::min(count - done, m_chunkSize);
            const QueryResult read = m_extra.Read(m_work.get(), n);
            if (read.code != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "BsPatch: failed to read new data: %s, offset %d, newBytes %d, chunkSize %d",
                         GetResultCodeName(static_cast<ResultCode>(read.code)), m_newPos, count, n);
                return read;
            }
            const ResultCode code = m_output.Write(m_work.get(), n);
            if (code != E_SUCCESS) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "BsPatch: failed to write new data: %s, offset %d, chunkSize %d",
                         GetResultCodeName(code), m_newPos, n);
                return Failed(code);
            }
            m_newPos += n;
            done += n;
        }
        return QueryResult();
    }

    BsPatchWriter& m_output;
    // A reference, so the info must outlive the applier; BsPatch declares it first for that
    // reason.
    const BsPatchInfo& m_info;
    const uint64_t m_chunkSize;
    BsPatchZStream m_control;
    BsPatchZStream m_diff;
    BsPatchZStream m_extra;
    BsPatchBaseReader m_base;
    std::unique_ptr<uint8_t[]> m_work;
    uint64_t m_newPos = 0;
    // Signed, because a triplet may move the position before the start of the base.
    int64_t m_oldPos = 0;
};

}  // namespace

void BsPatch(QueryResult* out, BsPatchReader& base, BsPatchReader& patch, BsPatchWriter& output,
             uint64_t chunkSize, uint64_t baseWindowSize) {
    *out = QueryResult();
    // With a chunk size of 0 the copy loops would never advance, and a window of 0 bytes could
    // never deliver any.
    if (chunkSize == 0 || baseWindowSize == 0) {
        out->code = E_INVALID_ARGUMENT;
        return;
    }
    BsPatchInfo info;
    uint64_t baseSize = 0;
    *out = StartPatch(base, patch, output, chunkSize, &info, &baseSize);
    if (out->code != E_SUCCESS) return;
    // Built only after StartPatch has succeeded, because the streams take their block bounds from
    // info in the constructor.
    BsPatchApplier applier(base, patch, output, info, baseSize, chunkSize, baseWindowSize);
    if (const ResultCode init = applier.Init(); init != E_SUCCESS) {
        out->code = init;
        return;
    }
    *out = applier.Apply();
}

}  // namespace cavo
