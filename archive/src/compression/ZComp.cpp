/*
 * Compresses and expands data sectors, each stored as a type byte with coded data or as the plain
 * bytes when no coder made them smaller. Compress tries the listed types on the same input through
 * RunStep, keeps the smallest result and writes out only at the end. Decompress and
 * DecompressGrowing pick their decoders through ChainFor, the one filling the caller's buffer, the
 * other a vector that grows with the data. An input as long as the plain size is taken as raw,
 * which works because RunStep accepts only strictly shorter results. The zlib calls of a thread
 * share one arena.
 */
#include "archive/compression/ZComp.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "../ArchiveError.h"
#include "base/Error.h"
#include "base/Memory.h"
#include "base/String.h"
#include "base/Thread.h"

namespace System_ZComp {
namespace {

constexpr int32_t kCategory = Quillmar::Error::CATEGORY_ARCHIVE;
constexpr uint32_t kStackBytes = 16384;

// zlib's memory for one call: a per-thread block handed out front to back and reset at every call, so a
// sector's compression does not reach the general allocator. Requests that do not fit go to the memory
// chain. Pieces are 16-byte aligned since zlib keeps pointers and 64-bit words in them.
struct ZlibArena {
    static constexpr size_t kSize = 300000;
    uint8_t* base;
    size_t used;
};

Quillmar::ThreadLocalStorage::TlsSlot g_arenaSlot;

// If the block cannot be allocated the arena is still returned, with a null base; ArenaAlloc and
// ArenaFree test for that and use the memory chain for each piece.
void* CreateArena(uint32_t) {
    auto* arena = static_cast<ZlibArena*>(Quillmar::Memory::Allocate(sizeof(ZlibArena)));
    if (!arena) return nullptr;
    arena->base = static_cast<uint8_t*>(Quillmar::Memory::Allocate(ZlibArena::kSize));
    arena->used = 0;
    return arena;
}

void DestroyArena(void* value) {
    auto* arena = static_cast<ZlibArena*>(value);
    Quillmar::Memory::Free(arena->base);
    Quillmar::Memory::Free(arena);
}

// Rewinding gives up all pieces of the previous stream at once, so a thread may have one
// arena-backed stream alive at a time: a second ArenaStream before the first is ended would hand
// out the same bytes again.
ZlibArena* ResetArena() {
    auto* arena = static_cast<ZlibArena*>(
        Quillmar::ThreadLocalStorage::GetOrCreate(&g_arenaSlot, CreateArena, DestroyArena));
    if (arena) arena->used = 0;
    return arena;
}

voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    // The product of two 32-bit numbers needs 64 bits. Rounding goes up to a multiple of 16: 3
    // items of 5 bytes take 16 bytes, 17 bytes take 32.
    const uint64_t bytes = (uint64_t(items) * size + 15) & ~uint64_t(15);
    if (arena && arena->base && bytes <= ZlibArena::kSize - arena->used) {
        void* piece = arena->base + arena->used;
        arena->used += bytes;
        return piece;
    }
    return Quillmar::Memory::Allocate(bytes);
}

// The address tells where a piece came from. One inside the block waits for the next ResetArena;
// the others came from ArenaAlloc's fallback and go back to the memory chain.
void ArenaFree(voidpf opaque, voidpf address) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    auto* p = static_cast<uint8_t*>(address);
    if (arena && arena->base && p >= arena->base && p < arena->base + ZlibArena::kSize) return;
    Quillmar::Memory::Free(address);
}

z_stream ArenaStream() {
    z_stream stream{};
    stream.zalloc = ArenaAlloc;
    stream.zfree = ArenaFree;
    stream.opaque = ResetArena();
    return stream;
}

// Smallest zlib window exponent from 8 to 15 that covers size, so a small sector does not pay for
// a 32 KiB window. For 4096 the limit doubles four times from 256 and the result is 12; from 16385
// bytes up it is 15.
int WindowBitsFor(uint32_t size) {
    int bits = 8;
    for (uint32_t limit = 256; bits < 15 && size > limit; limit <<= 1) ++bits;
    return bits;
}

// Scratch memory: on the stack up to 16 KiB, else from the memory chain.
class Scratch {
public:
    // To be called once per object, since m_heap remembers a single block for the destructor to
    // free. After false, Data() is null.
    bool Reserve(uint64_t size) {
        if (size <= sizeof(m_stack)) {
            m_data = m_stack;
            return true;
        }
        m_heap = static_cast<uint8_t*>(Quillmar::Memory::Allocate(size));
        m_data = m_heap;
        return m_heap != nullptr;
    }
    ~Scratch() { Quillmar::Memory::Free(m_heap); }
    uint8_t* Data() { return m_data; }

private:
    uint8_t m_stack[kStackBytes];
    uint8_t* m_heap = nullptr;
    uint8_t* m_data = nullptr;
};

// The ranges are half-open: buffers that merely touch, such as 0 to 4 and 4 to 8, do not overlap.
bool Overlaps(const uint8_t* a, uint64_t aSize, const uint8_t* b, uint64_t bSize) {
    return a < b + bSize && b < a + aSize;
}

using StepFn = bool (*)(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t level);

bool SparseStep(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    return SparseCompress(out, outSize, in, inSize);
}

// The implode compressor reports an output as large as its input, so its candidate never wins.
bool ImplodeStep(uint8_t*, uint32_t* outSize, const uint8_t*, uint32_t inSize, uint8_t) {
    *outSize = inSize;
    return true;
}

// Runs one step with capacity inSize - 1; a result only when the output is smaller than that.
bool RunStep(StepFn step, uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize,
             uint8_t level) {
    // With one byte the capacity would be 0, and with none it would wrap to a huge number.
    if (inSize < 2) return false;
    const uint32_t capacity = inSize - 1;
    uint32_t produced = capacity;
    // For 100 input bytes the capacity is 99 and at most 98 are accepted. With the type byte in
    // front that makes 99, still one short of the input, and this gap lets Decompress recognise
    // raw data by its length alone.
    if (!step(out, &produced, in, inSize, level) || produced >= capacity) return false;
    *outSize = produced;
    return true;
}

}  // namespace

// Writes the input size as four big-endian bytes, then records. A control byte with the high bit
// set announces 1 to 128 literal bytes (low bits plus 1); one without it stands for 3 to 130 zeros
// (value plus 3). Five zeros become 0x02, and the bytes 41 42 become 81 41 42. On false, *outSize
// is unchanged and out may be partly written.
bool SparseCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    const uint32_t capacity = *outSize;
    uint32_t pos = 0;
    // Strictly below capacity, so one byte of the room stays unused; the sum is taken in 64 bits
    // and cannot wrap.
    auto room = [&](uint32_t bytes) { return uint64_t(pos) + bytes < capacity; };
    auto literal = [&](const uint8_t* data, uint32_t count) {
        if (!room(1 + count)) return false;
        out[pos++] = uint8_t(0x80 | (count - 1));
        std::memcpy(out + pos, data, count);
        pos += count;
        return true;
    };
    auto zeros = [&](uint32_t count) {
        if (!room(1)) return false;
        out[pos++] = uint8_t(count - 3);
        return true;
    };
    if (!room(4)) return false;
    out[0] = uint8_t(inSize >> 24);
    out[1] = uint8_t(inSize >> 16);
    out[2] = uint8_t(inSize >> 8);
    out[3] = uint8_t(inSize);
    pos = 4;

    uint32_t at = 0;
    while (inSize - at >= 4) {
        // The literal part runs up to the first three zeros in a row. Shorter runs stay inside it,
        // because a zero record stands for three at least.
        uint32_t run = at;
        while (run + 2 < inSize && !(in[run] == 0 && in[run + 1] == 0 && in[run + 2] == 0)) ++run;
        if (run + 2 >= inSize) run = inSize;  // no run of three zeros: all literal
        uint32_t lit = run - at;
        uint32_t end = run;
        while (end < inSize && in[end] == 0) ++end;
        uint32_t zero = end - run;

        const uint8_t* data = in + at;
        // 300 literals go out as 128, 128 and 44. A remainder of exactly 129 leaves this loop and
        // is split into 1 and 128 below.
        for (; lit > 129; lit -= 128, data += 128)
            if (!literal(data, 128)) return false;
        if (lit == 129) {
            if (!literal(data, 1)) return false;
            ++data;
            --lit;
        }
        if (lit > 0 && !literal(data, lit)) return false;

        // A remainder of one or two zeros could not be coded, so the split avoids it: 134 zeros
        // become 130 and 4, while 131 to 133 become 3 followed by a record of 128 to 130.
        for (; zero > 133; zero -= 130)
            if (!zeros(130)) return false;
        if (zero > 130) {
            if (!zeros(3)) return false;
            zero -= 3;
        }
        if (zero >= 3 && !zeros(zero)) return false;
        at = end;
    }
    // The last 1-3 bytes: the decoder's limit to the declared size makes a full-length record exact.
    if (at < inSize) {
        bool anyNonZero = false;
        for (uint32_t i = at; i < inSize; ++i) anyNonZero |= in[i] != 0;
        // 0xFF announces 128 literals and 0x7F 130 zeros, more than the one to three bytes left;
        // SparseDecompress cuts either to what is still missing.
        if (anyNonZero) {
            if (!room(1 + inSize - at)) return false;
            out[pos++] = 0xFF;
            std::memcpy(out + pos, in + at, inSize - at);
            pos += inSize - at;
        } else {
            if (!room(1)) return false;
            out[pos++] = 0x7F;
        }
    }
    *outSize = pos;
    return true;
}

bool SparseDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    if (inSize < 5) return false;
    const uint32_t declared = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
    if (declared > *outSize) return false;
    uint32_t produced = 0;
    for (uint32_t pos = 4; pos < inSize;) {
        const uint8_t c = in[pos++];
        // The declared size fits into out, so holding each record to the missing bytes keeps the
        // writes inside the buffer.
        const uint32_t missing = declared - produced;
        if (c & 0x80) {
            uint32_t count = (c & 0x7F) + 1u;
            // This cut must come before the check against the input: a closing 0xFF asks for 128
            // bytes but may be followed by only one to three.
            if (count > missing) count = missing;
            if (count > inSize - pos) return false;
            std::memcpy(out + produced, in + pos, count);
            pos += count;
            produced += count;
        } else {
            uint32_t count = (c & 0x7F) + 3u;
            if (count > missing) count = missing;
            std::memset(out + produced, 0, count);
            produced += count;
        }
    }
    // A sector whose records stop short of its size is damaged, not shorter.
    if (produced != declared) return false;
    *outSize = declared;
    return true;
}

bool ZlibCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t level) {
    // Level 1 asks zlib for its strongest setting and level 2 for its fastest; other values take
    // the default.
    const int zlevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    z_stream stream = ArenaStream();
    if (deflateInit2(&stream, zlevel, Z_DEFLATED, WindowBitsFor(inSize), 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = *outSize;
    // Input and output room are given whole, so a result other than Z_STREAM_END means the data
    // did not fit and the candidate is dropped. The stream is ended either way.
    const int result = deflate(&stream, Z_FINISH);
    *outSize = uint32_t(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END;
}

bool ZlibDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    z_stream stream = ArenaStream();
    // 15 is the largest window; a decoder set to it also reads streams made with the smaller
    // windows WindowBitsFor picks.
    if (inflateInit2(&stream, 15) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = *outSize;
    const int result = inflate(&stream, Z_FINISH);
    *outSize = uint32_t(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

bool Explode(uint8_t*, uint32_t* outSize, const uint8_t*, uint32_t) {
    *outSize = 0;
    Quillmar::Error::SetError(COMPRESSION_IMPLODE,
                              "System_ZComp::Decompress - Implode decompression isn't enabled", kCategory);
    return false;
}

// A list entry holds the type in its low byte and the level in its high byte. out needs room for
// inSize bytes and may overlap in, because it is written by a single memmove once the candidates
// are done. If nothing beats the input, the plain bytes are copied and the call still succeeds. An
// unusable type fails the whole call, with out untouched.
bool Compress(uint8_t* out, uint32_t* outSize, bool* needsChecksum, const uint8_t* in, uint32_t inSize,
              uint32_t listCount, const uint16_t* list) {
    *needsChecksum = true;
    if (listCount == 0) {
        if (out != in) std::memmove(out, in, inSize);
        *outSize = inSize;
        return true;
    }
    bool twoSteps = false;
    for (uint32_t i = 0; i < listCount; ++i) {
        const uint8_t type = uint8_t(list[i]);
        twoSteps |= type == COMPRESSION_SPARSE_ZLIB || type == COMPRESSION_SPARSE_UNSUPPORTED;
    }
    // Two candidate buffers (best and current) and the intermediate of a two-step chain, apart.
    Scratch pool;
    if (!pool.Reserve(uint64_t(inSize) * (twoSteps ? 3 : 2))) {
        System_Grevo::SetArchiveError(8, "%s - out of memory %u", "System_ZComp::Compress", inSize);
        return false;
    }
    // For 5000 bytes the slots start at 0 and 5000 and middle at 10000. Nothing is reserved at
    // middle unless a two-step type is listed, and only the branch with a second step uses it.
    uint8_t* slots[2] = {pool.Data(), pool.Data() + inSize};
    uint8_t* middle = pool.Data() + uint64_t(inSize) * 2;
    const uint8_t* best = in;
    uint32_t bestSize = inSize;
    uint8_t bestType = 0;

    for (uint32_t i = 0; i < listCount; ++i) {
        const uint8_t type = uint8_t(list[i]);
        const uint8_t level = uint8_t(list[i] >> 8);
        StepFn first = nullptr;
        StepFn second = nullptr;
        switch (type) {
            case COMPRESSION_ZLIB:
                first = ZlibCompress;
                break;
            case COMPRESSION_IMPLODE:
                first = ImplodeStep;
                break;
            case COMPRESSION_SPARSE:
                first = SparseStep;
                break;
            case COMPRESSION_SPARSE_ZLIB:
                first = SparseStep;
                second = ZlibCompress;
                break;
            case COMPRESSION_LZMA:
                Quillmar::Error::SetError(18, "System_ZComp::Compress - Lzma compression isn't enabled",
                                          kCategory);
                return false;
            default:
                Quillmar::Error::SetError(type, "System_ZComp::Compress - Unrecognized Compression Type",
                                          kCategory);
                return false;
        }
        // The slot that does not hold the best result, so a losing attempt cannot destroy it. Byte
        // 0 is kept for the type, which leaves inSize - 1 bytes, exactly RunStep's capacity.
        uint8_t* candidate = best == slots[0] ? slots[1] : slots[0];
        uint32_t size = 0;
        if (!second) {
            if (!RunStep(first, candidate + 1, &size, in, inSize, level)) continue;
        } else {
            uint32_t middleSize = 0;
            // The first step must shrink the input and the second must shrink that result again,
            // or the pair is dropped.
            if (!RunStep(first, middle, &middleSize, in, inSize, level)) continue;
            if (!RunStep(second, candidate + 1, &size, middle, middleSize, level)) continue;
        }
        // On equal sizes the later list entry wins.
        if (size + 1 <= bestSize) {
            candidate[0] = type;
            best = candidate;
            bestSize = size + 1;
            bestType = type;
        }
    }
    if (best != out) std::memmove(out, best, bestSize);
    *outSize = bestSize;
    *needsChecksum = !(bestType == COMPRESSION_ZLIB || bestType == COMPRESSION_UNSUPPORTED ||
                       bestType == COMPRESSION_LZMA);
    return true;
}

// Upper bound for what the buffer, type byte included, can expand to; 0 when the type has no bound
// here or no data follows it. Deflate makes at most about 1032 bytes of one, the sparse coder 130.
// Ten data bytes thus give 11344 for zlib, 1300 for sparse and 11344 times 130 for the chain.
uint64_t MaxDecompressedSize(const uint8_t* in, uint32_t inSize) {
    if (inSize < 2) return 0;
    const uint64_t data = inSize - 1;
    const uint64_t inflated = data * 1032 + 1024;
    switch (in[0]) {
        case COMPRESSION_ZLIB:
            return inflated;
        case COMPRESSION_SPARSE:
            return data * 130;
        case COMPRESSION_SPARSE_ZLIB:
            return inflated * 130;
        default:
            return 0;
    }
}

namespace {

using DecodeFn = bool (*)(uint8_t*, uint32_t*, const uint8_t*, uint32_t);

// Decompress's checks of the sizes: false with the size error when in cannot be a compressed buffer of at
// most capacity bytes.
bool SizesFit(uint32_t capacity, const uint8_t* in, uint32_t inSize) {
    if (inSize != 0 && inSize <= capacity) return true;
    System_Grevo::SetArchiveError(87, "%s - size error %u %u %u", "System_ZComp::Decompress", capacity,
                                  inSize, inSize ? unsigned(in[0]) : 0u);
    return false;
}

// The decoders of the chain the type byte names, the second one run on the first one's output; false with
// the record for a type that names none.
bool ChainFor(uint8_t type, DecodeFn* first, DecodeFn* second) {
    *second = nullptr;
    switch (type) {
        case COMPRESSION_ZLIB:
            *first = ZlibDecompress;
            return true;
        case COMPRESSION_IMPLODE:
            *first = Explode;
            return true;
        case COMPRESSION_SPARSE:
            *first = SparseDecompress;
            return true;
        // Undoes Compress in reverse order: zlib ran last there, so it runs first here.
        case COMPRESSION_SPARSE_ZLIB:
            *first = ZlibDecompress;
            *second = SparseDecompress;
            return true;
        default:
            Quillmar::Error::SetError(type, "System_ZComp::Decompress - Unrecognized Compression Type",
                                      kCategory);
            return false;
    }
}

bool Resize(std::vector<uint8_t>* out, uint64_t size) {
    // A failed allocation becomes false, and the vector keeps its old size and bytes.
    try {
        out->resize(size_t(size));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// inflate into *out, grown as the output needs it, up to capacity.
bool InflateGrowing(std::vector<uint8_t>* out, uint32_t capacity, const uint8_t* in, uint32_t inSize) {
    // Starts at four times the input, at least 64 KiB and at most capacity, and doubles from
    // there, so memory follows the data really produced and not the limit.
    if (!Resize(out, std::min<uint64_t>(capacity, std::max<uint64_t>(65536, uint64_t(inSize) * 4))))
        return false;
    z_stream stream = ArenaStream();
    if (inflateInit2(&stream, 15) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    int result = Z_OK;
    for (;;) {
        // Set anew in each round, since growing may have moved the storage; total_out counts the
        // bytes already made.
        stream.next_out = out->data() + stream.total_out;
        stream.avail_out = uInt(out->size() - stream.total_out);
        result = inflate(&stream, Z_FINISH);
        // Only a full buffer below capacity is worth growing. Z_BUF_ERROR with room left means the
        // input ended early, and other codes are final.
        if (result != Z_BUF_ERROR || stream.avail_out != 0 || out->size() >= capacity) break;
        if (!Resize(out, std::min<uint64_t>(capacity, uint64_t(out->size()) * 2))) break;
    }
    out->resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

// The zero-run coder makes at most 130 bytes of one input byte, so its output is made at once.
bool SparseGrowing(std::vector<uint8_t>* out, uint32_t capacity, const uint8_t* in, uint32_t inSize) {
    if (inSize < 5) return false;
    // The size is also the limit handed to SparseDecompress, which refuses a declared size the
    // records could not reach.
    uint32_t size = uint32_t(std::min<uint64_t>(capacity, uint64_t(inSize - 4) * 130));
    if (!Resize(out, size) || !SparseDecompress(out->data(), &size, in, inSize)) return false;
    out->resize(size);
    return true;
}

}  // namespace

bool DecompressGrowing(std::vector<uint8_t>* out, uint32_t capacity, const uint8_t* in, uint32_t inSize) {
    if (!SizesFit(capacity, in, inSize)) return false;
    if (inSize == capacity) {
        out->assign(in, in + inSize);
        return true;
    }
    DecodeFn first = nullptr;
    DecodeFn second = nullptr;
    if (!ChainFor(in[0], &first, &second)) return false;
    const uint8_t* data = in + 1;
    uint32_t dataSize = inSize - 1;
    if (first == SparseDecompress) return SparseGrowing(out, capacity, data, dataSize);
    if (first != ZlibDecompress) {
        // A decoder without a growing form is given no room: it refuses rather than write.
        uint8_t none = 0;
        uint32_t room = 0;
        out->clear();
        return first(&none, &room, data, dataSize);
    }
    std::vector<uint8_t> middle;
    // With two decoders the inflated sparse form goes to middle and is held to capacity too.
    // Compress keeps that form only when it is shorter than the plain data, so its own output
    // passes.
    if (!InflateGrowing(second ? &middle : out, capacity, data, dataSize)) return false;
    return !second || SparseGrowing(out, capacity, middle.data(), uint32_t(middle.size()));
}

// *outSize must hold the plain size on entry: an input of that length is copied as raw, a shorter
// one is read as type byte and data. With a larger value, the first byte of a raw sector would be
// taken for a type.
bool Decompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    const uint32_t capacity = *outSize;
    if (!SizesFit(capacity, in, inSize)) return false;
    if (inSize == capacity) {
        if (out != in) std::memmove(out, in, inSize);
        return true;
    }
    DecodeFn first = nullptr;
    DecodeFn second = nullptr;
    if (!ChainFor(in[0], &first, &second)) return false;
    // No step writes over its own input: a step whose output would overlap it goes through scratch.
    const uint8_t* data = in + 1;
    const uint32_t dataSize = inSize - 1;
    Scratch scratch;
    // In a chain the second step reads from scratch, so it does not matter there whether out
    // overlaps in.
    if (second || Overlaps(out, capacity, data, dataSize)) {
        if (!scratch.Reserve(capacity)) return false;
        uint32_t size = capacity;
        if (!first(scratch.Data(), &size, data, dataSize)) return false;
        if (!second) {
            std::memcpy(out, scratch.Data(), size);
            *outSize = size;
            return true;
        }
        *outSize = capacity;
        return second(out, outSize, scratch.Data(), size);
    }
    *outSize = capacity;
    return first(out, outSize, data, dataSize);
}

}  // namespace System_ZComp
