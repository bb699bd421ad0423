/*
 * Builds patches byte by byte, in the raw bsdiff layout and in the legacy and chunked containers,
 * and checks how they are parsed, verified and applied. The builders can also produce broken
 * input, by overriding a length, dropping a chunk or cutting bytes off, so each rejection test
 * differs from a valid patch in a known way. Parsing yields a patch object that points into the
 * caller's bytes, and Verify and Apply then work from that object and the source. Targets are
 * prefilled with 0xEE to show which bytes were written. The last group makes real patches with the
 * external bsdiff tool and compares the results with bspatch.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/patch/Patch.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/String.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Patch;
using Bytes = std::vector<uint8_t>;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The length comes from strlen, so tags go in without a terminator and the text cannot contain
// zero bytes. Binary data goes through the overload below.
void Put(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Negative numbers in the format are a sign bit with a magnitude, not two's complement: -16 is
// 0x80000010, not 0xFFFFFFF0.
uint32_t Neg(uint32_t magnitude) { return 0x80000000u | magnitude; }

// A "BSDIFF40" payload from its parts; lengths may be overridden to make it lie.
struct Payload {
    // Each triple holds the number of bytes to add from the diff block, the number to copy from
    // the extra block, and the seek to make in the source afterwards.
    std::vector<std::array<uint32_t, 3>> triples;
    Bytes diff;
    Bytes extra;
    uint32_t targetLength = 0;
    int64_t controlLength = -1;  // -1: the triples' length
    int64_t diffLength = -1;
    // The header takes 32 bytes: 8 of magic and three lengths of two words each, for the control
    // block, the diff block and the target. The extra block has no length of its own; it is
    // whatever follows the diff block.
    Bytes Build() const {
        Bytes b;
        Put(b, "BSDIFF40");
        // The override is kept in 64 bits, so a sign-magnitude value such as Neg(12), 0x8000000C,
        // is still positive here and is not taken for the -1 that asks for the true length.
        Put32(b, controlLength < 0 ? uint32_t(triples.size() * 12) : uint32_t(controlLength));
        Put32(b, 0xFFFFFFFF);  // high words are not read
        Put32(b, diffLength < 0 ? uint32_t(diff.size()) : uint32_t(diffLength));
        Put32(b, 0);
        Put32(b, targetLength);
        Put32(b, 0);
        for (const auto& t : triples)
            for (uint32_t v : t) Put32(b, v);
        Put(b, diff);
        Put(b, extra);
        return b;
    }
};

struct Applied {
    bool ok;
    Bytes target;
};

// Applies a payload to a fresh target of exactly the given capacity. The payload's own target
// length may differ from that, which is one of the cases below.
Applied ApplyPayload(const Bytes& payload, uint32_t capacity, const Bytes& source) {
    Bytes target(capacity, 0xEE);
    const bool ok = ApplyBsdiff(payload.data(), uint32_t(payload.size()), target.data(), capacity,
                                source.data(), uint32_t(source.size()));
    return {ok, target};
}

TEST(PatchBsdiff, ControlSemantics) {
    Bytes source(32);
    // The values start at 1, so a source byte differs from the 0 a diff byte alone would leave.
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i + 1);
    // A seek of -16 (bit 31 and magnitude 16) reads the same 16 source bytes again.
    Payload back{{{16, 0, Neg(16)}, {16, 0, 0}}, Bytes(32, 0), {}, 32};
    // The first triple adds source bytes 0 to 15 and leaves the position at 16. The seek of -16
    // returns it to 0, so the second triple produces the same 16 bytes.
    auto again = ApplyPayload(back.Build(), 32, source);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(Bytes(again.target.begin(), again.target.begin() + 16),
              Bytes(source.begin(), source.begin() + 16));
    EXPECT_EQ(Bytes(again.target.begin() + 16, again.target.end()),
              Bytes(source.begin(), source.begin() + 16));

    // Source positions below 0 or past the end add nothing.
    const Bytes small = {10, 20, 30, 40};
    // The first triple only seeks, to position -2. The eight adds then cover positions -2 to 5:
    // the two before the start and the two past the end leave the diff byte 1, and the four
    // between give 10 + 1 up to 40 + 1. The extra byte 9 ends the target.
    Payload outside{{{0, 0, Neg(2)}, {8, 1, 0}}, {1, 1, 1, 1, 1, 1, 1, 1}, {9}, 9};
    auto edges = ApplyPayload(outside.Build(), 9, small);
    ASSERT_TRUE(edges.ok);
    EXPECT_EQ(edges.target, Bytes({1, 1, 11, 21, 31, 41, 1, 1, 9}));

    // Bytes wrap modulo 256.
    Payload wrap{{{1, 0, 0}}, {0xF0}, {}, 1};
    // 0xF0 + 0x20 is 0x110, and the low byte 0x10 is kept.
    EXPECT_EQ(ApplyPayload(wrap.Build(), 1, {0x20}).target, Bytes({0x10}));
}

TEST(PatchBsdiff, LengthsAndBlocksAreChecked) {
    const Bytes source(16, 1);
    // Four added bytes and two extra bytes fill the target of 6 and use up both blocks. The
    // altered copies below start from this payload of 32 + 12 + 4 + 2 = 50 bytes.
    Payload good{{{4, 2, 0}}, Bytes(4, 0), {7, 7}, 6};
    const Bytes goodBytes = good.Build();
    // The unaltered payload must apply first; otherwise the expected failures below would prove
    // nothing about the field they change.
    ASSERT_TRUE(ApplyPayload(goodBytes, 6, source).ok);
    struct Case {
        const char* what;
        Bytes payload;
        uint32_t capacity;
        bool ok;
    } cases[] = {
        {"empty target, empty blocks", Payload{{}, {}, {}, 0}.Build(), 0, true},
        {"empty target, a triple left", Payload{{{0, 0, 0}}, {}, {}, 0}.Build(), 0, false},
        {"empty target, diff left", Payload{{}, {1}, {}, 0}.Build(), 0, false},
        {"empty target, bytes after the blocks", Payload{{}, {}, {1}, 0}.Build(), 0, false},
        {"target length is not the capacity", good.Build(), 7, false},
        {"short header", Bytes(goodBytes.begin(), goodBytes.begin() + 31), 6, false},
        {"negative control length",
         [&] {
             auto p = good;
             p.controlLength = Neg(12);
             return p.Build();
         }(),
         6, false},
        {"negative diff length",
         [&] {
             auto p = good;
             p.diffLength = Neg(4);
             return p.Build();
         }(),
         6, false},
        {"blocks past the payload",
         [&] {
             auto p = good;
             // The blocks would need 32 + 12 + 100 bytes, but the payload has only 50.
             p.diffLength = 100;
             return p.Build();
         }(),
         6, false},
        {"triple past the control block",
         [&] {
             auto p = good;
             // Both lengths change together so that their sum stays 12 + 4 = 8 + 8. The blocks
             // still fit the payload, and the failure has to come from reading a 12-byte triple
             // out of an 8-byte control block.
             p.controlLength = 8;
             p.diffLength = 8;
             return p.Build();
         }(),
         6, false},
        {"negative add", Payload{{{Neg(1), 6, 0}}, {}, Bytes(6, 0), 6}.Build(), 6, false},
        {"add past the target", Payload{{{7, 0, 0}}, Bytes(7, 0), {}, 6}.Build(), 6, false},
        {"add past the diff block", Payload{{{4, 2, 0}}, Bytes(3, 0), {1, 2, 3}, 6}.Build(), 6, false},
        {"negative extra", Payload{{{6, Neg(1), 0}}, Bytes(6, 0), {}, 6}.Build(), 6, false},
        {"extra past the extra block", Payload{{{4, 2, 0}}, Bytes(4, 0), {1}, 6}.Build(), 6, false},
        {"extra block not used up", Payload{{{4, 2, 0}}, Bytes(4, 0), {1, 2, 3}, 6}.Build(), 6, false},
        {"bad magic",
         [&] {
             auto b = good.Build();
             // Changes the last character of the magic only, so a check of fewer than all eight
             // bytes would let it through.
             b[7] = '1';
             return b;
         }(),
         6, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ApplyPayload(c.payload, c.capacity, source).ok, c.ok) << c.what;
}

TEST(PatchRuns, DecodeRuns) {
    Bytes input;
    // The first word is the output length plus the bias that the caller passes: 34 with a bias of
    // 24 means 10 bytes.
    Put32(input, 10 + 24);
    Put(input, Bytes{0x81, 5, 6, 0x02});  // two literals, three zeros, then nothing: zeros to the end
    uint32_t size = 0;
    // The block is allocated by DecodeRuns and owned by the caller, who must return it through
    // Memory::Free and not delete, hence the custom deleter.
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> block(
        DecodeRuns(input.data(), uint32_t(input.size()), 24, &size),
        [](uint8_t* p) { Quillmar::Memory::Free(p); });
    ASSERT_TRUE(block);
    EXPECT_EQ(Bytes(block.get(), block.get() + size), Bytes({5, 6, 0, 0, 0, 0, 0, 0, 0, 0}));

    Bytes cut;
    Put32(cut, 3);
    // A control byte with the top bit set starts a literal run of its low seven bits plus one, so
    // 0x84 announces 5 bytes. Without that bit it counts zeros in the same way, as 0x02 gives
    // three above.
    Put(cut, Bytes{0x84, 1, 2, 3, 4, 5});  // a literal run longer than what is left is cut at the length
    uint8_t* cutBlock = DecodeRuns(cut.data(), uint32_t(cut.size()), 0, &size);
    ASSERT_NE(cutBlock, nullptr);
    EXPECT_EQ(Bytes(cutBlock, cutBlock + size), Bytes({1, 2, 3}));
    Quillmar::Memory::Free(cutBlock);

    Bytes belowBias;
    Put32(belowBias, 23);
    // 23 less the bias of 24 would be negative and, unsigned, a huge length, so it has to be
    // refused before anything is allocated.
    EXPECT_EQ(DecodeRuns(belowBias.data(), 4, 24, &size), nullptr);
    Bytes shortLiteral;
    Put32(shortLiteral, 8);
    // 0x83 announces four literals and only two follow. Missing input at the end is read as zeros,
    // but a literal run that breaks off is an error.
    Put(shortLiteral, Bytes{0x83, 1, 2});
    EXPECT_EQ(DecodeRuns(shortLiteral.data(), uint32_t(shortLiteral.size()), 0, &size), nullptr);
    // Three bytes do not even hold the length word.
    EXPECT_EQ(DecodeRuns(shortLiteral.data(), 3, 0, &size), nullptr);
}

Bytes LegacyPatch(uint8_t code, const Bytes& source, uint32_t targetSize, const Bytes& payload,
                  uint16_t headerSize = 24, uint8_t version = 4) {
    // The header is 24 bytes: a 16-bit header size, the version, the transform code and five
    // words. The size and version can be set by the caller so that the tests can give values that
    // must be rejected.
    Bytes b = {uint8_t(headerSize), uint8_t(headerSize >> 8), version, code};
    // The CRC and size always describe the source given here. A test makes a mismatch by building
    // the patch for one source and applying it to another.
    Put32(b, uint32_t(crc32(0, source.data(), uInt(source.size()))));
    Put32(b, uint32_t(source.size()));
    Put32(b, targetSize);
    Put32(b, 0);
    Put32(b, 0);
    Put(b, payload);
    return b;
}

Bytes ChunkedPatch(const char* tag, const Bytes& source, uint32_t targetSize, const Bytes& payload,
                   bool withMd5 = true, bool withXfrm = true) {
    Bytes b;
    Put(b, "PTCH");
    Put32(b, 0x12345678);  // not the chunk's length
    Put32(b, uint32_t(source.size()));
    Put32(b, targetSize);
    if (withMd5) {
        Put(b, "MD5_");
        // A chunk's size counts its own 8-byte header: 8 and two digests of 16 make 40.
        Put32(b, 40);
        uint8_t digest[16];
        Quillmar::Hash::ComputeMD5(digest, source.data(), source.size());
        Put(b, Bytes(digest, digest + 16));
        // The second digest is left zero. Patches built like this still verify and apply in the
        // tests below, so nothing there depends on its value.
        Put(b, Bytes(16, 0));
    }
    if (withXfrm) {
        Put(b, "XFRM");
        // 8 bytes of chunk header and the 4-byte transform tag come before the payload, which
        // makes the 12.
        Put32(b, uint32_t(12 + payload.size()));
        Put(b, tag);
        Put(b, payload);
    }
    return b;
}

// A patch with the bytes it reads, which must outlive it.
struct Parsed {
    Bytes bytes;
    // Declared after the bytes on purpose: members are destroyed in reverse order, so the patch
    // goes before the buffer it points into.
    std::unique_ptr<Patch> patch;
    Patch* operator->() const { return patch.get(); }
    explicit operator bool() const { return patch != nullptr; }
};

Parsed Parse(Bytes bytes) {
    Parsed parsed{std::move(bytes), nullptr};
    // The patch is created from the bytes in their final owner, not from the parameter. Returning
    // the struct moves the vector, which keeps its heap buffer, so the pointers inside the patch
    // stay valid.
    parsed.patch.reset(CreatePatch(parsed.bytes.data(), uint32_t(parsed.bytes.size())));
    return parsed;
}

TEST(PatchCreate, FormatsAndRejections) {
    const Bytes source = {1, 2, 3, 4};
    auto legacy = Parse(LegacyPatch(1, source, 3, {7, 8, 9}));
    ASSERT_TRUE(legacy);
    EXPECT_STREQ(legacy->GetTypeName(), "legacy");
    EXPECT_EQ(legacy->GetTransformType(), TAG_COPY);
    EXPECT_EQ(legacy->GetSourceSize(), 4u);
    EXPECT_EQ(legacy->GetTargetSize(), 3u);
    EXPECT_EQ(legacy->GetPayloadOffset(), 24u);
    uint32_t size = 0;
    const uint8_t* payload = legacy->GetPayload(&size);
    EXPECT_EQ(Bytes(payload, payload + size), Bytes({7, 8, 9}));

    auto chunked = Parse(ChunkedPatch("BSDP", source, 9, {1, 2, 3}));
    ASSERT_TRUE(chunked);
    EXPECT_STREQ(chunked->GetTypeName(), "v2patch");
    EXPECT_EQ(chunked->GetTransformType(), TAG_BSDP);
    EXPECT_EQ(chunked->GetSourceSize(), 4u);
    EXPECT_EQ(chunked->GetTargetSize(), 9u);
    // The 16-byte file header, the 40-byte MD5_ chunk and the 12 bytes before the payload put it
    // at offset 68.
    EXPECT_EQ(chunked->GetPayloadOffset(), 16u + 40 + 12);
    payload = chunked->GetPayload(&size);
    EXPECT_EQ(Bytes(payload, payload + size), Bytes({1, 2, 3}));

    // The accepted codes are single bits, and 3, which combines two of them, is rejected below.
    // Accepting a code here does not mean it can be applied: 32 parses, but Apply refuses it.
    for (uint8_t code : {1, 2, 4, 16, 32}) EXPECT_TRUE(Parse(LegacyPatch(code, source, 1, {0}))) << int(code);
    struct Case {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"23 bytes", Bytes(23, 0)},
        {"legacy header size", LegacyPatch(1, source, 3, {}, 25)},
        {"legacy version", LegacyPatch(1, source, 3, {}, 24, 3)},
        {"legacy transform code", LegacyPatch(3, source, 3, {})},
        {"no MD5_ chunk", ChunkedPatch("COPY", source, 4, {}, false)},
        {"no XFRM chunk", ChunkedPatch("COPY", source, 4, {}, true, false)},
        {"XFRM payload past the end",
         [&] {
             auto b = ChunkedPatch("BSDP", source, 4, {1, 2});
             // The XFRM chunk still announces 14 bytes while only 13 are left, so its payload
             // would run one byte past the buffer.
             b.pop_back();
             return b;
         }()},
        {"MD5_ chunk cut short",
         [&] {
             auto b = ChunkedPatch("COPY", source, 4, {}, true, false);
             // Built without XFRM so that the digest chunk comes last and the missing byte is its
             // own.
             b.pop_back();
             return b;
         }()},
        {"empty", {}},
    };
    for (const Case& c : rejected) EXPECT_FALSE(Parse(c.bytes)) << c.what;

    // A valid legacy header whose walk reaches a "PTCH" chunk without "MD5_" is not tried as legacy.
    Bytes both = LegacyPatch(1, {}, 8, {});
    std::memcpy(both.data() + 4, "\x18\0\0\0", 4);  // the walk steps from 0 by this word to offset 24
    Put(both, "PTCH");
    Put(both, Bytes(12, 0));
    EXPECT_FALSE(Parse(both));
    // With this tag the walk finds no "PTCH" and the same bytes parse as legacy, so that tag alone
    // caused the rejection. The CRC word overwritten above does no harm, as creating a patch does
    // not compare it with a source.
    std::memcpy(both.data() + 24, "PTCX", 4);
    EXPECT_TRUE(Parse(both));
}

// The chunks lie at offsets 0, 16 (ABCD), 28 (MD5_), 36 (ZERO) and 40 (XFRM). Each step adds the
// chunk's size word, except for the fixed 16 of "PTCH", so 16 + 12 leads to 28.
TEST(PatchChunks, Walk) {
    Bytes b;
    Put(b, "PTCH");
    Put32(b, 999);  // stepped over by 16 whatever it holds
    Put(b, Bytes(8, 0));
    Put(b, "ABCD");
    Put32(b, 12);
    Put32(b, 0);
    Put(b, "MD5_");
    Put32(b, 8);
    Put(b, "ZERO");
    Put32(b, 0);
    Put(b, "XFRM");
    Put32(b, 12);
    Put32(b, 0);
    const MemoryBlock block{b.data(), uint32_t(b.size())};
    uint32_t header[2];
    // The offset goes in as the place to start and comes out as the place found, so it is set back
    // to 0 before each search.
    uint32_t offset = 0;
    ASSERT_TRUE(FindChunkInMemory(block, TAG_MD5, &offset, header));
    EXPECT_EQ(offset, 28u);
    EXPECT_EQ(header[1], 8u);
    offset = 0;
    // XFRM is present at 40, but the ZERO chunk before it would keep the walk at 36 for good, so a
    // size of 0 has to stop it.
    EXPECT_FALSE(FindChunkInMemory(block, TAG_XFRM, &offset, header)) << "a size of 0 ends the walk";
    offset = 0;
    EXPECT_FALSE(FindChunkInMemory(block, MakeTag("NONE"), &offset, header));

    PatchBuffer buffer;
    buffer.data = b.data();
    buffer.loaded = buffer.totalSize = uint32_t(b.size());
    offset = 0;
    ASSERT_TRUE(FindChunkInStream(&buffer, TAG_MD5, &offset, header));
    EXPECT_EQ(offset, 28u);
    // The header at 28 needs bytes up to 36, one more than the 35 allowed. The loaded count stays
    // at the full size, so it is totalSize that must stop the search.
    buffer.totalSize = 35;  // the "MD5_" header passes the end
    offset = 0;
    EXPECT_FALSE(FindChunkInStream(&buffer, TAG_MD5, &offset, header));
}

TEST(PatchApply, CopyTransformsAndChecks) {
    const Bytes source = {1, 2, 3, 4};
    Bytes target(4, 0xEE);
    // The temporary returned by Parse lives until the end of the whole statement, so the patch and
    // its bytes are still there while Apply runs.
    ASSERT_TRUE(Parse(ChunkedPatch("COPY", source, 4, {9, 9}))->Apply(source.data(), 4, target.data(), 4));
    EXPECT_EQ(target, source) << "a chunked copy copies the source";
    target.assign(4, 0xEE);
    ASSERT_TRUE(Parse(LegacyPatch(1, source, 3, {7, 8, 9}))->Apply(source.data(), 4, target.data(), 4));
    // The capacity of 4 exceeds the target size of 3, which is allowed; the last byte must keep
    // its fill value.
    EXPECT_EQ(target, Bytes({7, 8, 9, 0xEE})) << "a legacy copy copies the payload";
    ASSERT_TRUE(Parse(LegacyPatch(16, source, 3, {7, 8, 9}))->Apply(source.data(), 4, target.data(), 4));

    struct Case {
        const char* what;
        Bytes patch;
        Bytes source;
        uint32_t capacity;
    } refused[] = {
        {"legacy CRC mismatch", LegacyPatch(1, {1, 2, 3, 5}, 3, {7, 8, 9}), source, 4},
        {"legacy source size", LegacyPatch(1, {1, 2, 3}, 3, {7, 8, 9}), source, 4},
        {"legacy capacity below the target size", LegacyPatch(1, source, 5, {7, 8, 9}), source, 4},
        {"legacy copy that does not fit", LegacyPatch(1, source, 3, {7, 8, 9, 10, 11}), source, 4},
        {"legacy COUP", LegacyPatch(32, source, 3, {7, 8, 9}), source, 4},
        {"legacy BSDP shorter than 32 bytes", LegacyPatch(2, source, 0, {}), source, 4},
    };
    // Every refusal must come before the first write. The target is refilled for each case, so a
    // partly written result would be pinned on the case that caused it.
    for (const Case& c : refused) {
        target.assign(4, 0xEE);
        EXPECT_FALSE(
            Parse(c.patch)->Apply(c.source.data(), uint32_t(c.source.size()), target.data(), c.capacity))
            << c.what;
        EXPECT_EQ(target, Bytes(4, 0xEE)) << c.what << " wrote bytes";
    }

    // Chunked transforms without a result: an unknown tag, CPOG and a copy of the wrong size leave error
    // 1006; COUP fails without a record.
    struct Error {
        const char* tag;
        uint32_t capacity;
        // The first number is the tag read as a little-endian word: "COPY" is 0x59504F43, or
        // 1498435395. The 2 is the payload's length and the 5 the capacity.
        const char* text;
    } errors[] = {
        {"COPY", 5, "Quillmar::Patch::ApplyTransform - apply patch error 1498435395 2 5 4"},
        {"CPOG", 4, "Quillmar::Patch::ApplyTransform - apply patch error 1196380227 2 4 4"},
        {"WHAT", 4, "Quillmar::Patch::ApplyTransform - apply patch error 1413564503 2 4 4"},
    };
    for (const Error& e : errors) {
        // Larger than any capacity in the table, so the case that claims 5 bytes still stays
        // within real memory.
        Bytes wide(8);
        EXPECT_FALSE(
            Parse(ChunkedPatch(e.tag, source, 4, {1, 2}))->Apply(source.data(), 4, wide.data(), e.capacity));
        const auto* record = Quillmar::Error::GetRecords();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->m_code, 1006);
        EXPECT_EQ(record->m_category, 4);
        EXPECT_STREQ(record->m_message, e.text);
    }
    const auto* before = Quillmar::Error::GetRecords();
    // The depth of the newest record serves as a mark: if COUP had added a record, the newest one
    // would have a different depth afterwards.
    const int32_t depth = before ? before->m_depth : -1;
    EXPECT_FALSE(Parse(ChunkedPatch("COUP", source, 4, {}))->Apply(source.data(), 4, target.data(), 4));
    EXPECT_EQ(Quillmar::Error::GetRecords()->m_depth, depth);
}

// Produces text with stretches of random bytes and runs of zeros, so that the peer patches have
// both matching and foreign data. The same size and seed give the same string, and the pairs below
// rely on that when they build the old text twice.
std::string Generated(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    while (out.size() < size) {
        if (rng() % 15 == 0) {
            for (int i = 0; i < 12; ++i) out += char(rng());
        } else if (rng() % 10 == 0) {
            out += std::string(rng() % 300, '\0');
        } else {
            out += words[rng() % 6];
        }
    }
    // The last piece can overshoot the size by up to a whole zero run, so the string is cut to the
    // exact length.
    out.resize(size);
    return out;
}

// Blocks moved backwards and edited, so the control triples seek both ways.
std::string Edited(const std::string& old, uint32_t seed) {
    // Short input is only extended. This also keeps the block length well above 0, which the
    // modulo below needs.
    if (old.size() < 64) return old + "tail";
    std::mt19937 rng(seed);
    const size_t block = old.size() / 4;
    std::string out;
    for (int i = 3; i >= 0; --i) {
        // The blocks are taken in the order 3, 2, 1, 0. With 30000 bytes each has 7500, so the new
        // text begins with old offset 22500 and ends with the block from offset 0.
        std::string piece = old.substr(i * block, block);
        // Ten single bytes are overwritten per block, which keeps the blocks similar enough to be
        // matched while the diff block gets some values other than zero.
        for (int e = 0; e < 10; ++e) piece[rng() % piece.size()] = char(rng());
        out += piece + Generated(rng() % 200, rng());
    }
    return out;
}

// Debian's bsdiff makes the patch and bspatch applies it; the converted forms must give the same bytes.
TEST(PatchBsdiffPeer, EveryFormAppliesLikeBspatch) {
    testkit::TempDir dir;
    struct Pair {
        const char* what;
        std::string old;
        std::string fresh;
    } pairs[] = {
        {"edited", Generated(30000, 1), Edited(Generated(30000, 1), 2)},
        {"grown", Generated(2000, 3), Generated(2000, 3) + Generated(5000, 4)},
        {"small", "hello world", "hello there world"},
        {"shrunk to a byte", Generated(3000, 5), "x"},  // (bsdiff cannot map an empty file)
    };
    const char* forms[] = {"payload", "legacy-bsdp", "legacy-bsd0", "v2-bsdp", "v2-bsd0"};
    for (const Pair& p : pairs) {
        testkit::WriteFile(dir / "old", p.old);
        testkit::WriteFile(dir / "new", p.fresh);
        auto made = testkit::Run({"bsdiff", dir / "old", dir / "new", dir / "raw"});
        // The test needs bsdiff, bspatch and Python on the machine. These are asserts because
        // without the raw patch and the reference result nothing below could be compared.
        ASSERT_EQ(made.status, 0) << "bsdiff: " << made.output;
        auto applied = testkit::Run({"bspatch", dir / "old", dir / "bspatched", dir / "raw"});
        ASSERT_EQ(applied.status, 0) << "bspatch: " << applied.output;
        const std::string expected = testkit::ReadFile(dir / "bspatched");
        // Confirms that the raw patch is right before it is converted, so a later mismatch lies in
        // the conversion or in the code under test.
        ASSERT_EQ(expected, p.fresh) << p.what;

        for (const char* form : forms) {
            auto conv = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/patch/grv_patch.py", form,
                                      dir / "old", dir / "raw", dir / "patch"});
            ASSERT_EQ(conv.status, 0) << conv.output;
            const std::string patch = testkit::ReadFile(dir / "patch");
            std::string target(expected.size(), '\xEE');
            auto* out = reinterpret_cast<uint8_t*>(target.data());
            bool ok;
            // The bare payload has no container, so it goes straight to ApplyBsdiff. The other
            // forms are parsed first, and their stored sizes and source check are tested on the
            // way.
            if (std::string(form) == "payload") {
                ok = ApplyBsdiff(U8(patch), uint32_t(patch.size()), out, uint32_t(target.size()), U8(p.old),
                                 uint32_t(p.old.size()));
            } else {
                auto parsed = std::unique_ptr<Patch>(CreatePatch(U8(patch), uint32_t(patch.size())));
                ASSERT_TRUE(parsed) << p.what << " " << form;
                EXPECT_EQ(parsed->GetSourceSize(), p.old.size());
                EXPECT_EQ(parsed->GetTargetSize(), expected.size());
                std::string error;
                EXPECT_TRUE(parsed->Verify(U8(p.old), uint32_t(p.old.size()), &error)) << error;
                ok = parsed->Apply(U8(p.old), uint32_t(p.old.size()), out, uint32_t(target.size()));
                // A patch holds no state that Apply changes: a second run gives the same bytes.
                std::string again(expected.size(), '\0');
                EXPECT_EQ(parsed->Apply(U8(p.old), uint32_t(p.old.size()),
                                        reinterpret_cast<uint8_t*>(again.data()), uint32_t(again.size())),
                          ok);
                // The two targets began with different fill values, 0xEE and 0, so they can only
                // be equal if every byte was written.
                EXPECT_EQ(again, target);
            }
            EXPECT_TRUE(ok) << p.what << " " << form;
            EXPECT_EQ(target, expected) << p.what << " " << form;
        }
    }
}

TEST(PatchVerify, MismatchMessages) {
    const Bytes source = {1, 2, 3, 4};
    const Bytes other = {1, 2, 3, 5};
    std::string error;
    // Verify looks at the source only, so a patch with no payload and a target size of 0 is enough
    // here.
    auto legacy = Parse(LegacyPatch(2, source, 0, {}));
    EXPECT_TRUE(legacy->Verify(source.data(), 4, &error));
    EXPECT_FALSE(legacy->Verify(other.data(), 4, &error));
    char text[128];
    std::snprintf(text, sizeof(text), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                  unsigned(crc32(0, source.data(), 4)), unsigned(crc32(0, other.data(), 4)));
    EXPECT_EQ(error, text);
    // The CRC of no bytes is 0, which is the actual value the message must show. A null pointer is
    // allowed together with a length of 0.
    EXPECT_FALSE(legacy->Verify(nullptr, 0, &error));
    std::snprintf(text, sizeof(text), "(CRC mismatch: expected 0x%08x, actual 0x00000000.)",
                  unsigned(crc32(0, source.data(), 4)));
    EXPECT_EQ(error, text);

    auto chunked = Parse(ChunkedPatch("BSDP", source, 0, {}));
    EXPECT_TRUE(chunked->Verify(source.data(), 4, &error));
    EXPECT_FALSE(chunked->Verify(other.data(), 4, &error));
    uint8_t want[16], got[16];
    // Two hex digits for each of the 16 digest bytes and a terminator make 33.
    char wantHex[33], gotHex[33];
    Quillmar::Hash::ComputeMD5(want, source.data(), 4);
    Quillmar::Hash::ComputeMD5(got, other.data(), 4);
    Quillmar::String::DigestToHex(want, wantHex);
    Quillmar::String::DigestToHex(got, gotHex);
    EXPECT_EQ(error, std::string("(MD5 mismatch: expected 0x") + wantHex + ", actual 0x" + gotHex + ".)");
}

}  // namespace
