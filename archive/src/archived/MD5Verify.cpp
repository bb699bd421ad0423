// The MD5-verify layer: every stored byte read through a file's companion is checked against the
// per-chunk digests that follow the stored data; written bytes get their digests, appended at close.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "../ArchiveError.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/ErrorHandler.h"
#include "archive/iostack/IOStack.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/String.h"

namespace System_Grevo {

// Verify state of one companion, created by MD5Open, reached through file->md5Verify and destroyed
// by MD5Close. Its offsets count from the start of the stored data, after base has been subtracted
// from the request's offset.
struct MD5VerifyData {
    // 16 bytes per chunk in chunk order. Empty means not loaded yet, which makes the next
    // validated read fetch the table.
    std::vector<uint8_t> digests;
    // Scratch space for chunks a request covers only in part. A spanning read keeps its first
    // chunk in the first chunkSize bytes and its last chunk in the second; writes assemble a
    // partial chunk in the first.
    std::vector<uint8_t> edge;
    uint8_t* requestBuffer = nullptr;
    uint32_t requestSize = 0;
    uint32_t chunkSize = 0;
    // Length of the stored data without its digests, and therefore also the offset at which the
    // table is read.
    uint64_t totalSize = 0;
    uint32_t chunkCount = 0;
    uint64_t base = 0;
    bool startsInChunk = false;
    bool endsInChunk = false;
    bool touchesLastPartialChunk = false;
    IOStackFile* companion = nullptr;
    bool writable = false;
    // End of the data written so far, where MD5Close appends the digests.
    uint64_t writtenEnd = 0;

    // Needs a nonzero chunkSize set beforehand. A total of 10000 with 4096-byte chunks gives 3
    // chunks, the last of them 1808 bytes long.
    void SetTotal(uint64_t total) {
        totalSize = total;
        chunkCount = uint32_t((total + chunkSize - 1) / chunkSize);
    }
    uint64_t ChunkStart(uint64_t index) const { return index * chunkSize; }
    // The index must be below chunkCount; past it the subtraction wraps and a full chunk length
    // comes back.
    uint32_t ChunkLength(uint64_t index) const {
        return uint32_t(std::min<uint64_t>(chunkSize, totalSize - ChunkStart(index)));
    }
};

// Does nothing until MD5Open has attached the state, so call it after the layer is opened.
void SetMD5BaseOffset(const IOStackHandle& companion, uint64_t base) {
    IOStackFile* file = companion.Get();
    if (file && file->md5Verify) file->md5Verify->base = base;
}

namespace {

using namespace Quillmar;

enum Mode { MODE_WHOLE = 0, MODE_ONE_CHUNK = 1, MODE_SPAN = 2 };

// Exactly size stored bytes at offset (within the stored data), through the companion's handler.
bool ReadStored(MD5VerifyData* s, void* buffer, uint64_t offset, uint32_t size) {
    // A short read counts as failure, since a digest over fewer bytes than expected could not be
    // compared.
    IOStackFile* m = s->companion;
    if (size == 0) return true;
    uint32_t got = size;
    return m->readFunction && m->readFunction(m->handler, buffer, offset, &got) && got == size;
}

bool WriteStored(MD5VerifyData* s, const void* data, uint64_t offset, uint32_t size) {
    IOStackFile* m = s->companion;
    return size == 0 || (m->writeFunction && m->writeFunction(m->handler, data, offset, size));
}

void Digest(const uint8_t* data, uint32_t size, uint8_t out[16]) { Hash::ComputeMD5(out, data, size); }

// Compares one chunk with its digest and, on a mismatch, lets the companion's error handler try to
// repair it, up to three times. Repairs happen in data itself, so a caller that passed a copy must
// carry the bytes back when repaired is set.
bool ValidateBlock(MD5VerifyData* s, uint8_t* data, uint32_t chunkIndex, uint32_t size, bool* repaired) {
    *repaired = false;
    if (uint64_t(chunkIndex) * 16 + 16 > s->digests.size()) return false;
    const uint8_t* expected = s->digests.data() + uint64_t(chunkIndex) * 16;
    static const uint8_t kZero[16] = {};
    // New table entries of a writable file are zero-filled, so a zero digest there means that none
    // has been made yet and there is nothing to compare.
    if (s->writable && std::memcmp(expected, kZero, 16) == 0) return true;
    uint8_t actual[16];
    Digest(data, size, actual);
    bool match = std::memcmp(actual, expected, 16) == 0;
    Grevo::GrvErrorHandler* handler = s->companion->errorHandler;
    for (int attempt = 1; !match && handler && attempt <= 3; ++attempt) {
        uint8_t* digest = s->digests.data() + uint64_t(chunkIndex) * 16;
        if (handler->HandleMD5BlockError(s->companion, data, s->totalSize, chunkIndex, s->chunkSize, size,
                                         digest)) {
            Digest(data, size, actual);
            // The handler gets pointers to both the data and the table entry, so the digest is
            // compared afresh from the table after each repair.
            match = std::memcmp(actual, s->digests.data() + uint64_t(chunkIndex) * 16, 16) == 0;
            *repaired = match;
        }
        char text[String::kPrintfBufferSize];
        String::Printf(text, sizeof(text), "%s - ValidateBlock fail %d %d %d %d",
                       "System_Grevo::MD5VerifyData::ValidateBlock", int(chunkIndex), int(size), attempt,
                       match ? 1 : 0);
        // Each attempt is recorded, a successful one too; the last number in the text tells them
        // apart.
        Error::SetError(1006, text, Error::CATEGORY_ARCHIVE);
    }
    return match;
}

// Reads the table once and keeps it. A failed read empties it again, otherwise the next call would
// take the unread bytes for digests.
bool LoadDigests(MD5VerifyData* s) {
    if (!s->digests.empty()) return true;
    s->digests.resize(uint64_t(s->chunkCount) * 16);
    if (ReadStored(s, s->digests.data(), s->totalSize, uint32_t(s->digests.size()))) return true;
    s->digests.clear();
    return false;
}

// Checks the chunks a read delivered (the caller's buffer and the edge copies); repaired chunks are
// copied back into the caller's part.
bool Validate(MD5VerifyData* s, Mode mode, uint64_t r, uint8_t* out, uint32_t n) {
    const uint32_t cs = s->chunkSize;
    bool repaired = false;
    // The caller's buffer holds every chunk completely, so repairs land in it directly and nothing
    // needs copying.
    if (mode == MODE_WHOLE) {
        for (uint32_t c = 0; c < s->chunkCount; ++c)
            if (!ValidateBlock(s, out + s->ChunkStart(c), c, s->ChunkLength(c), &repaired)) return false;
        return true;
    }
    const uint32_t first = uint32_t(r / cs);
    const uint32_t last = uint32_t((r + n - 1) / cs);
    if (mode == MODE_ONE_CHUNK) {
        if (!ValidateBlock(s, s->edge.data(), first, s->ChunkLength(first), &repaired)) return false;
        // The caller's bytes come only from the checked chunk, so a failed check leaves the buffer
        // untouched.
        std::memcpy(out, s->edge.data() + (r - s->ChunkStart(first)), n);
        return true;
    }
    uint32_t from = first;
    if (s->startsInChunk) {
        if (!ValidateBlock(s, s->edge.data(), first, s->ChunkLength(first), &repaired)) return false;
        const uint64_t lead = r - s->ChunkStart(first);
        // The caller already has these bytes from the direct read; only a repair makes them
        // differ. With 4096-byte chunks and r = 5000, lead is 904 and 3192 bytes are copied.
        if (repaired) std::memcpy(out, s->edge.data() + lead, cs - lead);
        ++from;
    }
    // A last chunk the request covers only in part is left out of this loop, because its missing
    // bytes exist only in the edge copy checked below.
    const uint32_t to = s->endsInChunk ? last : last + 1;
    for (uint32_t c = from; c < to; ++c)
        if (!ValidateBlock(s, out + (s->ChunkStart(c) - r), c, s->ChunkLength(c), &repaired)) return false;
    if (s->endsInChunk) {
        uint8_t* tail = s->edge.data() + cs;
        if (!ValidateBlock(s, tail, last, s->ChunkLength(last), &repaired)) return false;
        if (repaired) std::memcpy(out + (s->ChunkStart(last) - r), tail, r + n - s->ChunkStart(last));
    }
    return true;
}

// The shape of a request for n stored bytes at r, all of them inside the stored data.
void Classify(MD5VerifyData* s, uint64_t r, uint32_t n, Mode* mode) {
    // The chunk flags keep their old values here; whole-file reads do not look at them.
    if (r == 0 && n == s->totalSize) {
        *mode = MODE_WHOLE;
        return;
    }
    const uint32_t cs = s->chunkSize;
    s->startsInChunk = r % cs != 0;
    const uint64_t lastStart = s->chunkCount ? s->ChunkStart(s->chunkCount - 1) : 0;
    s->touchesLastPartialChunk = s->totalSize % cs != 0 && r + n > lastStart;
    // The short last chunk is complete when the request reaches the end of the data, though that
    // end is no multiple of the chunk size. With 10000 bytes in 4096-byte chunks, a read of 8192
    // to 10000 does not end inside a chunk, while one ending at 9000 does.
    s->endsInChunk = s->touchesLastPartialChunk ? r + n != s->totalSize : (r + n) % cs != 0;
    if (s->edge.size() < cs) s->edge.resize(cs);
    *mode = r / cs == (r + n - 1) / cs ? MODE_ONE_CHUNK : MODE_SPAN;
}

// Here r->file is the companion that receives the state, r->buffer the data file whose entry gives
// the sizes, and r->size the chunk size. Zero is refused because later code divides by it.
bool MD5Open(const IOLayer*, IORequest* r) {
    auto* data = static_cast<IOStackFile*>(r->buffer);
    if (!data || r->size == 0) return false;
    void* block = Memory::AllocateEx(sizeof(MD5VerifyData), 0, "MD5VerifyData");
    if (!block) return false;
    // Built in place in a raw block, which is why MD5Close runs the destructor by hand and then
    // frees the memory.
    auto* s = new (block) MD5VerifyData();
    s->chunkSize = r->size;
    s->SetTotal(data->entry.compressedSize ? data->entry.compressedSize : data->entry.fileSize);
    s->writable = (r->flags & IOOPEN_WRITE) != 0;
    // The table starts as zeros, which ValidateBlock accepts as not yet digested while the file is
    // writable.
    if (s->writable) s->digests.resize(uint64_t(s->chunkCount) * 16);
    s->companion = r->file;
    r->file->md5Verify = s;
    return true;
}

bool ReadValidated(MD5VerifyData* s, uint64_t rel, uint8_t* out, uint32_t n);

// Splits a request at the end of the stored data: the part inside goes through ReadValidated, the
// rest is read directly. Without verify state, or with flag 0x1 set, the next layer handles it
// instead.
bool MD5Read(const IOLayer* self, IORequest* r) {
    MD5VerifyData* s = r->file->md5Verify;
    if (!s || (r->flags & 0x1)) return PassDown(self, r);
    if (r->size == 0) return true;
    if (r->offset < s->base) return false;
    const uint64_t rel = r->offset - s->base;
    if (rel > s->totalSize) return false;
    auto* out = static_cast<uint8_t*>(r->buffer);
    // A request may run past the stored data (a sector table asked one word longer than it is, a patch's
    // metadata block): its stored part is checked, and what lies behind it is read as it is, unchecked.
    const uint32_t n = uint32_t(std::min<uint64_t>(r->size, s->totalSize - rel));
    // With 10000 stored bytes, a request for 8 at 9996 gives n = 4 and beyond = 4.
    const uint32_t beyond = r->size - n;
    if (n && !ReadValidated(s, rel, out, n)) return false;
    uint32_t got = 0;
    if (beyond) {
        IOStackFile* m = s->companion;
        got = beyond;
        // Failure here is not an error: the request still succeeds, and r->size reports only the
        // bytes delivered.
        if (!m->readFunction || !m->readFunction(m->handler, out + n, s->totalSize, &got)) got = 0;
    }
    r->size = n + got;
    return true;
}

// Needs n of at least 1 and a range inside the stored data, as MD5Read ensures; with n = 0 the
// last-chunk index would be wrong. Data is read first, then the digests, then both are compared,
// so on failure the caller's buffer may already hold unverified bytes.
bool ReadValidated(MD5VerifyData* s, uint64_t rel, uint8_t* out, uint32_t n) {
    Mode mode;
    Classify(s, rel, n, &mode);
    s->requestBuffer = out;
    s->requestSize = n;
    const uint32_t cs = s->chunkSize;
    const uint32_t first = uint32_t(rel / cs);
    const uint32_t last = uint32_t((rel + n - 1) / cs);
    if (mode == MODE_WHOLE) {
        if (!ReadStored(s, out, 0, n)) return false;
    } else if (mode == MODE_ONE_CHUNK) {
        if (!ReadStored(s, s->edge.data(), s->ChunkStart(first), s->ChunkLength(first))) return false;
    } else {
        if (s->startsInChunk && !ReadStored(s, s->edge.data(), s->ChunkStart(first), s->ChunkLength(first)))
            return false;
        if (!ReadStored(s, out, rel, n)) return false;
        if (s->startsInChunk) {
            const uint64_t lead = rel - s->ChunkStart(first);
            // The edge copy takes over the bytes actually delivered, so the check covers what the
            // caller gets and not an earlier read of the same range.
            std::memcpy(s->edge.data() + lead, out, cs - lead);
        }
        if (s->endsInChunk) {
            // Growing keeps the first chunk already held there, but may move the buffer, so the
            // tail pointer is taken afterwards.
            s->edge.resize(uint64_t(cs) * 2);
            uint8_t* tail = s->edge.data() + cs;
            const uint64_t lastStart = s->ChunkStart(last);
            const uint32_t mine = uint32_t(rel + n - lastStart);
            std::memcpy(tail, out + (lastStart - rel), mine);
            // Only the missing rest of the chunk is read. With 10000 bytes, 4096-byte chunks, rel
            // = 5000 and n = 4000, the last chunk starts at 8192: 808 bytes come from the caller's
            // buffer and 1000 are read at 9000.
            if (!ReadStored(s, tail + mine, rel + n, s->ChunkLength(last) - mine)) return false;
        }
    }
    if (!LoadDigests(s)) {
        SetArchiveError(1006, "%s - InitializeMD5Buffer fail %d %lld",
                        "System_Grevo::MD5VerifyData::ValidateRead", mode, (long long)rel);
        return false;
    }
    if (!Validate(s, mode, rel, out, n)) {
        SetArchiveError(1006, "%s - InitializeMD5Buffer fail %d %lld",
                        "System_Grevo::MD5VerifyData::ValidateRead", mode, (long long)rel);
        s->digests.clear();  // read again next time: a repair may have replaced them
        return false;
    }
    return true;
}

// The digest of chunk c over the bytes [start, end) of chunk data laid out in buffer.
void SetDigest(MD5VerifyData* s, uint32_t c, const uint8_t* data, uint32_t size) {
    Digest(data, size, s->digests.data() + uint64_t(c) * 16);
}

// Writes [rel, rel + n) and refreshes the digests of the chunks it touches. A chunk's digest covers its
// bytes up to the end of the data written so far, so a partly written chunk is checked against exactly
// the bytes its digest was made over before new ones are laid over them.
bool WriteRange(MD5VerifyData* s, const uint8_t* in, uint64_t rel, uint32_t n) {
    // Without this exit, n - 1 below would wrap for an empty write.
    if (n == 0) return true;
    const uint32_t first = uint32_t(rel / s->chunkSize);
    const uint32_t last = uint32_t((rel + n - 1) / s->chunkSize);
    for (uint32_t c = first; c <= last; ++c) {
        const uint64_t start = s->ChunkStart(c);
        const uint32_t length = s->ChunkLength(c);
        // A chunk the input covers completely needs nothing from storage, so its digest is made
        // straight from the input.
        if (rel <= start && rel + n >= start + length) {
            SetDigest(s, c, in + (start - rel), length);
            continue;
        }
        std::fill(s->edge.begin(), s->edge.end(), 0);
        const uint64_t written = std::min<uint64_t>(s->writtenEnd, start + length);
        // Number of bytes of this chunk already stored; 0 when the written data ends at or before
        // its start, in which case nothing is read back.
        const uint32_t before = written > start ? uint32_t(written - start) : 0;
        if (before) {
            bool repaired = false;
            if (!ReadStored(s, s->edge.data(), start, before) ||
                !ValidateBlock(s, s->edge.data(), c, before, &repaired))
                return false;
        }
        const uint64_t from = std::max(rel, start);
        const uint64_t to = std::min<uint64_t>(rel + n, start + length);
        std::memcpy(s->edge.data() + (from - start), in + (from - rel), to - from);
        // The digest must reach the farther of the old and new ends. With 3000 bytes written, a
        // write of 500 at 1000 ends at 1500, yet the digest still covers all 3000.
        SetDigest(s, c, s->edge.data(), std::max<uint32_t>(before, uint32_t(to - start)));
    }
    // Storage is changed only after the loop, because the loop must read the old bytes to check
    // them against their old digests.
    if (!WriteStored(s, in, rel, n)) return false;
    // Rewriting earlier data must not pull the end back, or the table would be appended over valid
    // bytes.
    s->writtenEnd = std::max(s->writtenEnd, rel + n);
    return true;
}

// Prepares the sizes and the digest table, fills any gap and leaves the actual writing to
// WriteRange. The total has to be set before that, since chunk lengths derive from it.
bool MD5Write(const IOLayer*, IORequest* r) {
    MD5VerifyData* s = r->file->md5Verify;
    if (!s || r->offset < s->base) return false;
    const uint64_t rel = r->offset - s->base;
    const uint32_t n = r->size;
    s->writable = true;
    // A write that reaches or passes the known end sets a new total. Resizing keeps the digests of
    // the chunks that remain and adds zeroed ones for new chunks.
    if (s->digests.empty() || rel + n >= s->totalSize) {
        s->SetTotal(rel + n);
        s->digests.resize(uint64_t(s->chunkCount) * 16, 0);
    }
    if (s->companion->handler) s->companion->handler->m_basePosition = s->base;
    const uint32_t cs = s->chunkSize;
    if (s->edge.size() < cs) s->edge.resize(cs);
    // A gap before the write is filled with zeros first, and the digests cover them.
    if (rel > s->writtenEnd) {
        const std::vector<uint8_t> zeros(cs, 0);
        while (s->writtenEnd < rel) {
            const uint64_t at = s->writtenEnd;
            // Pieces stop at chunk borders, so one chunk of zeros is enough. With 4096-byte
            // chunks, a gap from 3000 to 9000 is filled with 1096, 4096 and 808 bytes.
            const uint32_t piece = uint32_t(std::min<uint64_t>(cs - at % cs, rel - at));
            if (!WriteRange(s, zeros.data(), at, piece)) return false;
        }
    }
    return WriteRange(s, static_cast<const uint8_t*>(r->buffer), rel, n);
}

// A failed table write is reported in the result, but the state is still torn down completely.
// Closing again finds no state and returns true.
bool MD5Close(const IOLayer*, IORequest* r) {
    MD5VerifyData* s = r->file->md5Verify;
    if (!s) return true;
    bool ok = true;
    // The digests go directly behind the written data and must be stored before the state that
    // holds them is destroyed.
    if (!s->digests.empty() && s->writable)
        ok = WriteStored(s, s->digests.data(), s->writtenEnd, uint32_t(uint64_t(s->chunkCount) * 16));
    s->~MD5VerifyData();
    Memory::Free(s);
    r->file->md5Verify = nullptr;
    // The companion's own error handler goes with it (the stack frees its stored-byte reader).
    delete r->file->errorHandler;
    r->file->errorHandler = nullptr;
    return ok;
}

// Widens a range to whole chunks, since a digest can only be checked over its full chunk, and cuts
// it at the end of the stored data. With 10000 bytes and 4096-byte chunks, offset 5000 and size
// 4000 become 4096 and 5904.
bool MD5Span(const IOLayer* self, IORequest* r) {
    MD5VerifyData* s = r->file->md5Verify;
    if (!s) return PassDown(self, r);
    const uint64_t cs = s->chunkSize;
    const uint64_t start = r->offset / cs * cs;
    const uint64_t end = std::min<uint64_t>((r->offset + r->size + cs - 1) / cs * cs, s->totalSize);
    r->offset = start;
    // A start at or past the end gives size 0 instead of a wrapped difference.
    r->size = uint32_t(end > start ? end - start : 0);
    return true;
}

}  // namespace

const IOLayer kMD5VerifyLayer = {
    IOFLAG_MD5_VERIFY,
    nullptr,
    {MD5Open, MD5Close, MD5Read, MD5Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, MD5Span}};

}  // namespace System_Grevo
