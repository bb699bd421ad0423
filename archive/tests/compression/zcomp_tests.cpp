/*
 * Checks the sector compressors down to their bytes: the sparse coder alone, Compress choosing
 * among a list of methods, and Decompress in its one-shot and growing forms. A packed sector
 * starts with a method byte, while a sector that did not shrink is stored as it is, so a length
 * equal to the expected size is what marks stored data. Refused input is checked by return value
 * and often by the error record it leaves. The final tests exchange zlib streams with Python and
 * run both directions on several threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/compression/ZComp.h"
#include "base/Error.h"
#include "testkit/testkit.h"

namespace {

using namespace System_ZComp;
using Bytes = std::vector<uint8_t>;

// Encodes with room for twice the input plus 16 bytes. The size argument carries the capacity in
// and the encoded length out, and the result is trimmed to it.
Bytes Sparse(const Bytes& in) {
    Bytes out(in.size() * 2 + 16);
    uint32_t size = uint32_t(out.size());
    EXPECT_TRUE(SparseCompress(out.data(), &size, in.data(), uint32_t(in.size())));
    out.resize(size);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Text with runs of zeros, the kind of sector both coders shrink.
Bytes SectorLike(size_t size, uint32_t seed) {
    // The generator's raw values are used without a distribution, so a seed gives the same sector
    // with each standard library.
    std::mt19937 rng(seed);
    Bytes out;
    const char* words[] = {"grevo ", "sector ", "table ", "archive\n"};
    while (out.size() < size) {
        // About one turn in five adds 0 to 39 zeros, so some runs are too short for the sparse
        // coder to take as runs.
        if (rng() % 5 == 0) {
            out.insert(out.end(), rng() % 40, 0);
        } else {
            const char* w = words[rng() % 4];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    // The last piece may overshoot, so the result is cut to the exact size.
    out.resize(size);
    return out;
}

// Takes the head of the record list as the newest failure, so it has to be read before another
// call can add a record. It may be null, which is why tests assert on it first.
const Quillmar::Error::ErrorRecord* LastError() { return Quillmar::Error::GetRecords(); }

// The stream is a four-byte size, high byte first, then records. A control byte with the high bit
// set brings its low seven bits plus one literal bytes; without that bit it stands for its value
// plus three zeros. So 300 zeros are 0x7F, 0x7F and 0x25, which is 130 + 130 + 40, and 200
// literals are 0xFF and 0xC7, which is 128 + 72.
TEST(ZCompSparse, EncoderVectors) {
    Bytes nonZero(200);
    for (size_t i = 0; i < nonZero.size(); ++i) nonZero[i] = uint8_t(i + 1);
    // Some splits keep a remainder from being too short. Taking 130 of 132 zeros would leave two,
    // so the run becomes 0x00 for 3 and 0x7E for 129. A final piece of two or three bytes gets the
    // full-length control 0xFF or 0x7F, and the declared size ends it early.
    struct Case {
        const char* what;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"8 zeros", Fill(8, 0), {0, 0, 0, 8, 0x05}},
        {"300 zeros", Fill(300, 0), {0, 0, 1, 0x2C, 0x7F, 0x7F, 0x25}},
        {"200 literals", nonZero,
         Cat({{0, 0, 0, 200, 0xFF},
              Bytes(nonZero.begin(), nonZero.begin() + 128),
              {0xC7},
              Bytes(nonZero.begin() + 128, nonZero.end())})},
        {"3 bytes", {0x61, 0x62, 0x63}, {0, 0, 0, 3, 0xFF, 0x61, 0x62, 0x63}},
        {"3 zero bytes", Fill(3, 0), {0, 0, 0, 3, 0x7F}},
        {"129 literals then a run", Cat({Fill(129, 9), Fill(5, 0), {1, 2}}),
         Cat({{0, 0, 0, 136, 0x80, 9, 0xFF}, Fill(128, 9), {0x02, 0xFF, 1, 2}})},
        {"132 zeros split 3 and 129", Cat({{7}, Fill(132, 0)}), {0, 0, 0, 133, 0x80, 7, 0x00, 0x7E}},
        {"two zeros stay literal", {1, 0, 0, 2, 3}, {0, 0, 0, 5, 0x84, 1, 0, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sparse(c.in), c.out) << c.what;
        Bytes back(c.in.size());
        uint32_t size = uint32_t(back.size());
        // Decodes the expected bytes rather than the encoder's output, so the decoder is held to
        // the vectors on its own.
        ASSERT_TRUE(SparseDecompress(back.data(), &size, c.out.data(), uint32_t(c.out.size()))) << c.what;
        EXPECT_EQ(size, c.in.size()) << c.what;
        EXPECT_EQ(back, c.in) << c.what;
    }
}

TEST(ZCompSparse, EncoderStopsAtCapacity) {
    const Bytes in = Fill(200, 1);
    Bytes out(300);
    // The encoded form needs 4 + 1 + 128 + 1 + 72 = 206 bytes. The capacity passed in decides, not
    // the 300 bytes that the buffer really has.
    uint32_t size = 199;
    EXPECT_FALSE(SparseCompress(out.data(), &size, in.data(), 200));
}

TEST(ZCompSparse, DecoderRefusesDamagedStreams) {
    // In the second row 0x02 yields five zeros where ten are declared; in the last, 0x89 asks for
    // ten literals and three remain.
    struct Case {
        const char* what;
        Bytes in;
        uint32_t capacity;
    } cases[] = {
        {"shorter than five bytes", {0, 0, 0, 1}, 16},
        {"records stop short of the size", {0, 0, 0, 10, 0x02}, 16},
        {"size beyond the capacity", {0, 0, 0, 20, 0x7F}, 16},
        {"literal past the input", {0, 0, 0, 10, 0x89, 1, 2, 3}, 16},
    };
    for (const Case& c : cases) {
        Bytes out(c.capacity, 0xEE);
        uint32_t size = c.capacity;
        EXPECT_FALSE(SparseDecompress(out.data(), &size, c.in.data(), uint32_t(c.in.size()))) << c.what;
        // The rows that decode any records declare ten bytes. A refused stream may leave output
        // within those ten, but the filler after them must survive.
        for (size_t i = 0; i < out.size(); ++i)
            if (i >= 10) {
                EXPECT_EQ(out[i], 0xEE) << c.what << " wrote past the declared size at " << i;
            }
    }
    // A record longer than what is missing is cut at the declared size.
    const Bytes cut = {0, 0, 0, 4, 0x7F};
    Bytes out(4);
    uint32_t size = 4;
    // The control 0x7F stands for 130 zeros, but only the four declared bytes are written and the
    // call succeeds.
    ASSERT_TRUE(SparseDecompress(out.data(), &size, cut.data(), uint32_t(cut.size())));
    EXPECT_EQ(out, Fill(4, 0));
}

struct Compressed {
    bool ok;
    Bytes data;
    bool needsChecksum;
};

// Runs Compress over a list of methods and returns its result, flag and output together. The data
// is empty on failure, so callers look at ok before reading the method byte.
Compressed Pack(const Bytes& in, std::initializer_list<uint16_t> list) {
    Bytes out(in.size() + 1);
    // Compress uses this only as an output: zero goes in, and the limit comes from the input's
    // length.
    uint32_t size = 0;
    bool checksum = false;
    std::vector<uint16_t> entries(list);
    const bool ok = Compress(out.data(), &size, &checksum, in.data(), uint32_t(in.size()),
                             uint32_t(entries.size()), entries.data());
    out.resize(ok ? size : 0);
    return {ok, out, checksum};
}

TEST(ZCompCompress, ListRules) {
    Bytes random(10);
    std::mt19937 rng(7);
    for (auto& b : random) b = uint8_t(rng());
    const Bytes sector = SectorLike(4096, 1);
    const uint16_t zlib = ListEntry(COMPRESSION_ZLIB, 0);
    const uint16_t sparse = ListEntry(COMPRESSION_SPARSE, 0);
    const uint16_t both = ListEntry(COMPRESSION_SPARSE_ZLIB, 0);

    // Ten random bytes do not shrink, so they come back unchanged, with no method byte, and the
    // caller is told to add a checksum.
    auto kept = Pack(random, {zlib});
    EXPECT_EQ(kept.data, random);
    EXPECT_TRUE(kept.needsChecksum);
    EXPECT_EQ(Pack({0x61, 0x62, 0x63}, {sparse}).data, Bytes({0x61, 0x62, 0x63}));
    EXPECT_EQ(Pack(Fill(200, 1), {sparse}).data, Fill(200, 1)) << "a result of the input's size does not win";
    // An empty list is no error; the sector is simply stored.
    auto none = Pack(sector, {});
    EXPECT_EQ(none.data, sector);

    // The results of single methods serve as the reference for the lists with several entries
    // below.
    auto z = Pack(sector, {zlib});
    auto s = Pack(sector, {sparse});
    auto sz = Pack(sector, {both});
    ASSERT_TRUE(z.ok && s.ok && sz.ok);
    EXPECT_EQ(z.data[0], COMPRESSION_ZLIB);
    // Only the plain zlib result does without a separate checksum; stored, sparse and combined
    // results all ask for one.
    EXPECT_FALSE(z.needsChecksum);
    EXPECT_EQ(s.data[0], COMPRESSION_SPARSE);
    EXPECT_TRUE(s.needsChecksum);
    EXPECT_EQ(sz.data[0], COMPRESSION_SPARSE_ZLIB);
    EXPECT_TRUE(sz.needsChecksum);

    // Of several entries the smallest result is kept, of equal ones the later.
    auto pick = Pack(sector, {zlib, both});
    // The winner is worked out from the actual lengths, since those depend on the zlib library in
    // use. The <= is what lets the later entry win a tie.
    EXPECT_EQ(pick.data, sz.data.size() <= z.data.size() ? sz.data : z.data);
    auto reversed = Pack(sector, {both, zlib});
    EXPECT_EQ(reversed.data, z.data.size() <= sz.data.size() ? z.data : sz.data);
    // The implode entry never wins; nothing here writes that method.
    EXPECT_EQ(Pack(sector, {ListEntry(COMPRESSION_IMPLODE, 0)}).data, sector);
    EXPECT_EQ(Pack(sector, {ListEntry(COMPRESSION_IMPLODE, 0), zlib}).data, z.data);
}

TEST(ZCompCompress, UnusableTypes) {
    const Bytes sector = SectorLike(512, 2);
    struct Case {
        uint8_t type;
        int32_t code;
        const char* text;
    } cases[] = {
        {COMPRESSION_LZMA, 18, "System_ZComp::Compress - Lzma compression isn't enabled"},
        {COMPRESSION_UNSUPPORTED, 0x10, "System_ZComp::Compress - Unrecognized Compression Type"},
        {COMPRESSION_SPARSE_UNSUPPORTED, 0x30, "System_ZComp::Compress - Unrecognized Compression Type"},
        {0x55, 0x55, "System_ZComp::Compress - Unrecognized Compression Type"},
    };
    for (const Case& c : cases) {
        // The usable zlib entry comes first, yet one unusable type makes the whole call fail
        // instead of being skipped.
        EXPECT_FALSE(Pack(sector, {ListEntry(COMPRESSION_ZLIB, 0), ListEntry(c.type, 0)}).ok) << int(c.type);
        ASSERT_NE(LastError(), nullptr);
        // The record's code is the refused method byte itself, such as 0x55.
        EXPECT_EQ(LastError()->m_code, c.code);
        EXPECT_EQ(LastError()->m_category, 4);
        EXPECT_STREQ(LastError()->m_message, c.text);
    }
}

TEST(ZCompCompress, InPlaceAndRoundTrip) {
    for (size_t size : {64u, 300u, 4096u, 40000u}) {
        const Bytes sector = SectorLike(size, uint32_t(size));
        // A list entry carries the method in its low byte, which the comparison with the first
        // output byte relies on; the second argument of ListEntry varies over the zlib rows.
        for (uint16_t entry :
             {ListEntry(COMPRESSION_ZLIB, 0), ListEntry(COMPRESSION_ZLIB, 1), ListEntry(COMPRESSION_ZLIB, 2),
              ListEntry(COMPRESSION_SPARSE, 0), ListEntry(COMPRESSION_SPARSE_ZLIB, 0)}) {
            Bytes buffer = sector;
            uint32_t packed = 0;
            bool checksum = false;
            // Source and destination are the same buffer, with no spare byte beyond the sector.
            ASSERT_TRUE(
                Compress(buffer.data(), &packed, &checksum, buffer.data(), uint32_t(size), 1, &entry));
            // The result must be strictly shorter. At equal length the buffer would hold stored
            // data, with no method byte to check and nothing to unpack.
            ASSERT_LT(packed, size) << size;
            EXPECT_EQ(buffer[0], uint8_t(entry));
            uint32_t unpacked = uint32_t(size);
            // Unpacks over its own input, so the decoder must not overwrite packed bytes that it
            // has yet to read.
            ASSERT_TRUE(Decompress(buffer.data(), &unpacked, buffer.data(), packed)) << size << " " << entry;
            EXPECT_EQ(unpacked, size);
            EXPECT_EQ(buffer, sector) << size << " " << entry;
        }
    }
}

TEST(ZCompDecompress, SizesTypesAndStoredData) {
    Bytes out(10);
    uint32_t size = 10;
    const Bytes stored = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The input is as long as the capacity, so it counts as stored and its first byte, 0x55, is
    // not taken for a method.
    ASSERT_TRUE(Decompress(out.data(), &size, stored.data(), 10)) << "stored data is copied unread";
    EXPECT_EQ(out, stored);

    // The size error prints the capacity, the input length and the first byte: eleven bytes of 2
    // against ten give "10 11 2". Empty input has no first byte and prints 0.
    struct Case {
        const char* what;
        Bytes in;
        uint32_t capacity;
        int32_t code;
        const char* text;
    } cases[] = {
        {"empty", {}, 10, 87, "System_ZComp::Decompress - size error 10 0 0"},
        {"longer than the capacity", Fill(11, 2), 10, 87, "System_ZComp::Decompress - size error 10 11 2"},
        {"unknown type", {0x40, 1, 2}, 10, 0x40, "System_ZComp::Decompress - Unrecognized Compression Type"},
        {"lzma", {0x12, 1, 2}, 10, 0x12, "System_ZComp::Decompress - Unrecognized Compression Type"},
    };
    for (const Case& c : cases) {
        // The size is both input and output, so each row sets it again.
        size = c.capacity;
        EXPECT_FALSE(Decompress(out.data(), &size, c.in.data(), uint32_t(c.in.size()))) << c.what;
        ASSERT_NE(LastError(), nullptr);
        EXPECT_EQ(LastError()->m_code, c.code) << c.what;
        EXPECT_STREQ(LastError()->m_message, c.text) << c.what;
    }
    // Damaged zlib data fails the sector.
    const Bytes damaged = {COMPRESSION_ZLIB, 0x78, 0x9C, 0xFF, 0xFF, 0x00};
    size = 10;
    // After the method byte comes a well-formed zlib header, 0x78 0x9C. The next byte, 0xFF,
    // selects deflate's reserved block type, so inflating fails there.
    EXPECT_FALSE(Decompress(out.data(), &size, damaged.data(), uint32_t(damaged.size())));
}

TEST(ZCompDecompress, SparseThenZlibRunsInflateFirst) {
    const Bytes sector = SectorLike(2048, 9);
    const Bytes sparse = Sparse(sector);
    // zlib over the sparse stream, built by the zlib step alone.
    Bytes zlib(sparse.size() + 64);
    uint32_t zsize = uint32_t(zlib.size());
    // ZlibCompress gives a bare zlib stream; the method byte is put in front by hand.
    ASSERT_TRUE(ZlibCompress(zlib.data(), &zsize, sparse.data(), uint32_t(sparse.size()), 0));
    Bytes packed = Cat({{COMPRESSION_SPARSE_ZLIB}, Bytes(zlib.begin(), zlib.begin() + zsize)});
    Bytes out(sector.size());
    uint32_t size = uint32_t(out.size());
    // Packing runs sparse and then zlib, so unpacking must inflate first and expand the zero runs
    // second. Building the input from the single steps checks that order without relying on
    // Compress.
    ASSERT_TRUE(Decompress(out.data(), &size, packed.data(), uint32_t(packed.size())));
    EXPECT_EQ(out, sector);
}

// The growing form gives Decompress's results and records; its buffer follows the bytes produced, so an
// output that falls short of or beyond the capacity it was given shows as such.
TEST(ZCompDecompress, GrowingFormMatchesTheOneShotForm) {
    // One MiB of zeros becomes a sparse stream of 8070 bytes, 4 for the size and 8066 control
    // bytes of up to 130 zeros each, so a small input has to grow the buffer many times over.
    const Bytes zeros(1 << 20, 0);
    const Bytes sector = SectorLike(200000, 4);
    auto zlib = [](const Bytes& in) {
        Bytes out(in.size() + 64);
        uint32_t size = uint32_t(out.size());
        EXPECT_TRUE(ZlibCompress(out.data(), &size, in.data(), uint32_t(in.size()), 1));
        out.resize(size);
        return out;
    };
    // For the row that claims 0xFFFFFFFF bytes, the result must still be the one MiB really
    // produced. One byte less than the sector needs must fail rather than cut the output.
    struct Case {
        const char* what;
        Bytes in;
        uint32_t capacity;
        bool ok;
        size_t produced;  // when ok
    } cases[] = {
        {"zlib", Cat({{COMPRESSION_ZLIB}, zlib(sector)}), uint32_t(sector.size()), true, sector.size()},
        {"sparse", Cat({{COMPRESSION_SPARSE}, Sparse(zeros)}), uint32_t(zeros.size()), true, zeros.size()},
        {"sparse then zlib", Cat({{COMPRESSION_SPARSE_ZLIB}, zlib(Sparse(zeros))}), uint32_t(zeros.size()),
         true, zeros.size()},
        {"more than the capacity", Cat({{COMPRESSION_ZLIB}, zlib(sector)}), uint32_t(sector.size() - 1),
         false, 0},
        {"a claim far beyond the output", Cat({{COMPRESSION_SPARSE_ZLIB}, zlib(Sparse(zeros))}), 0xFFFFFFFF,
         true, zeros.size()},
        {"unknown type", {0x40, 1, 2}, 10, false, 0},
        {"implode", {COMPRESSION_IMPLODE, 0, 4, 0x12, 0x34}, 64, false, 0},
        {"stored", {0x55, 1, 2}, 3, true, 3},
    };
    for (const Case& c : cases) {
        Bytes grown;
        const bool ok = DecompressGrowing(&grown, c.capacity, c.in.data(), uint32_t(c.in.size()));
        // Saved now, because the one-shot call below may put its own record at the head of the
        // list.
        const int32_t code = !ok && LastError() ? LastError()->m_code : 0;
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(grown.size(), c.produced) << c.what;
        }
        // Leaves out the row with the 0xFFFFFFFF claim: the one-shot form needs its full capacity
        // allocated up front.
        if (c.capacity > (1u << 24)) continue;
        Bytes out(c.capacity);
        uint32_t size = c.capacity;
        const bool once = Decompress(out.data(), &size, c.in.data(), uint32_t(c.in.size()));
        EXPECT_EQ(once, ok) << c.what;
        if (ok && once) {
            EXPECT_EQ(grown, Bytes(out.begin(), out.begin() + size)) << c.what;
        } else if (!ok && !once && c.in[0] != COMPRESSION_ZLIB) {
            // Both forms must report the same code when they refuse the input. Rows with the plain
            // zlib method are exempt and only have to fail in both.
            ASSERT_NE(LastError(), nullptr) << c.what;
            EXPECT_EQ(LastError()->m_code, code) << c.what;
        }
    }
}

TEST(ZCompDecompress, ImplodeIsRefusedAsDamaged) {
    // Literal coding byte, then the dictionary-size byte (4 to 6 are the format's, 7 is none).
    for (uint8_t dictionary : {4, 6, 7}) {
        const Bytes imploded = {COMPRESSION_IMPLODE, 0, dictionary, 0x12, 0x34, 0x56, 0x78};
        Bytes out(64);
        uint32_t size = 64;
        // Fails for the valid dictionary bytes 4 and 6 just as for 7, and the record carries the
        // implode method as its code.
        EXPECT_FALSE(Decompress(out.data(), &size, imploded.data(), uint32_t(imploded.size())));
        ASSERT_NE(LastError(), nullptr);
        EXPECT_EQ(LastError()->m_code, COMPRESSION_IMPLODE);
    }
}

// python3's zlib as the peer in both directions.
TEST(ZCompZlibPeer, RoundTripsWithPython) {
    testkit::TempDir dir;
    // With -c, Python sets argv[0] to "-c", so the mode, input path and output path are argv[1] to
    // argv[3].
    const char* script =
        "import sys, zlib\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "out = zlib.compress(data, 6) if sys.argv[1] == 'c' else zlib.decompress(data)\n"
        "open(sys.argv[3], 'wb').write(out)\n";
    auto python = [&](const char* mode, const std::string& in, const std::string& out) {
        auto run = testkit::Run({testkit::Python(), "-c", script, mode, in, out});
        ASSERT_EQ(run.status, 0) << run.output;
    };
    for (size_t size : {200u, 1000u, 5000u, 16384u, 100000u}) {
        const Bytes sector = SectorLike(size, uint32_t(size) + 3);
        testkit::WriteFile(dir / "plain", std::string(sector.begin(), sector.end()));

        python("c", dir / "plain", dir / "theirs");
        const std::string theirs = testkit::ReadFile(dir / "theirs");
        // Python writes a bare zlib stream; the method byte in front makes it a packed sector.
        Bytes packed = Cat({{COMPRESSION_ZLIB}, Bytes(theirs.begin(), theirs.end())});
        Bytes out(size);
        uint32_t outSize = uint32_t(size);
        // This works only while the packed form is shorter than the sector, or it would be taken
        // as stored data or refused; the repeated words and zero runs see to that.
        ASSERT_TRUE(Decompress(out.data(), &outSize, packed.data(), uint32_t(packed.size()))) << size;
        EXPECT_EQ(out, sector) << size;

        auto ours = Pack(sector, {ListEntry(COMPRESSION_ZLIB, 0)});
        // Must hold before the first byte is dropped below: in a stored sector that byte would be
        // data, not the method.
        ASSERT_EQ(ours.data[0], COMPRESSION_ZLIB);
        testkit::WriteFile(dir / "ours", std::string(ours.data.begin() + 1, ours.data.end()));
        python("d", dir / "ours", dir / "back");
        EXPECT_EQ(testkit::ReadFile(dir / "back"), std::string(sector.begin(), sector.end())) << size;
    }
}

// Each thread has its own zlib arena; threads compressing at once share nothing.
TEST(ZCompConcurrency, ThreadsCompressAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // The index is captured by value because the loop goes on changing t. Each thread writes
        // only its own element of a vector that is never resized, so the counters need no lock.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 20; ++i) {
                // The seeds t * 100 + i never coincide, since i stays below 20, so no two rounds
                // start from the same seed.
                const Bytes sector = SectorLike(4096, uint32_t(t * 100 + i));
                const uint16_t entry = ListEntry(COMPRESSION_SPARSE_ZLIB, 0);
                Bytes buffer(sector.size());
                uint32_t packed = 0;
                bool checksum = false;
                Bytes out(sector.size());
                uint32_t size = uint32_t(out.size());
                if (!Compress(buffer.data(), &packed, &checksum, sector.data(), 4096, 1, &entry) ||
                    !Decompress(out.data(), &size, buffer.data(), packed) || out != sector)
                    ++failures[t];
            }
        });
    }
    // Joining comes before the counters are read, so every thread's writes are finished and
    // visible.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
}

}  // namespace
