/*
 * Checks the applier that rebuilds a new file from a base and a zlib-packed bsdiff patch. Inputs
 * are repeatable generated texts, two compiled programs or hand-built patches; Apply runs them
 * through two readers and a writer and returns the result code with the bytes found on disk. One
 * group compares those bytes with what bspatch makes of the same delta, one expects data errors
 * for malformed patches, and one records the base queries of scattered small reads. MakeZPatch,
 * PutOffset and Triplets share one layout, a 32-byte header followed by the control, diff and
 * extra streams, so they must change together.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cavo/bspatch.h"
#include "cavo/memorybufferhandler.h"
#include "cavo_test_support.h"
#include "lookup_test_support.h"

namespace {

using namespace cavo;
using lookup_test::CountingHandler;

// Holds the creator's reference on a heap handler.
template <class T>
class Held {
public:
    explicit Held(T* handler) : m_handler(handler) { m_handler->AddRef(); }
    ~Held() { m_handler->Release(); }
    // A copy would release the same reference a second time, so copying and assigning are ruled
    // out.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return m_handler; }
    T* Get() const { return m_handler; }

private:
    T* m_handler;
};

// A memory handler that claims more bytes than it holds, as a base cut short under its size report would.
class OverstatedHandler : public MemoryBufferHandler {
public:
    explicit OverstatedHandler(const std::string& bytes)
        : MemoryBufferHandler(lookup_test::MallocCopy(bytes), bytes.size()) {}
    void Execute(QueryResult* result, const QueryParams& params) override {
        MemoryBufferHandler::Execute(result, params);
        // A report of 0 is passed on unchanged; a report of 120 bytes becomes 100,120.
        if (result->totalSize != 0) result->totalSize += 100000;
    }
};

// Records the span size of every query.
class RecordingHandler : public MemoryBufferHandler {
public:
    explicit RecordingHandler(const std::string& bytes)
        : MemoryBufferHandler(lookup_test::MallocCopy(bytes), bytes.size()) {}
    void Execute(QueryResult* result, const QueryParams& params) override {
        // Noted before the base class answers, so the list holds the sizes as they were asked for,
        // in call order, and not what the read gave.
        m_sizes.push_back(params.span.size);
        MemoryBufferHandler::Execute(result, params);
    }
    std::vector<uint64_t> m_sizes;
};

// Adds words and, for about one draw in twenty, 16 random bytes until size is reached, then cuts
// to exactly size. The seed fixes the generator's sequence, so the same arguments give the same
// bytes in every run.
std::string Generated(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta\t", "theta "};
    while (out.size() < size) {
        if (rng() % 20 == 0) {
            for (int i = 0; i < 16; ++i) out += static_cast<char>(rng());
        } else {
            out += words[rng() % 8];
        }
    }
    out.resize(size);
    return out;
}

// The new file from the old one: blocks moved so that later parts of the new file come from earlier parts
// of the old one, plus edits.
std::string Shuffled(const std::string& old, uint32_t seed) {
    std::mt19937 rng(seed);
    // For 300,000 bytes a block is 37,500. The loop takes blocks from last to first, overwrites 20
    // random positions in each and puts up to 299 fresh bytes behind it; a remainder below 8 bytes
    // is dropped. The old text needs at least 8 bytes, because the positions are taken modulo the
    // block's length.
    const size_t block = old.size() / 8;
    std::string out;
    for (int i = 7; i >= 0; --i) {
        std::string piece = old.substr(i * block, block);
        for (int e = 0; e < 20; ++e) piece[rng() % piece.size()] = static_cast<char>(rng());
        out += piece + Generated(rng() % 300, rng());
    }
    return out;
}

struct Applied {
    ResultCode code;
    std::string output;
};

// Applies a patch held in memory to base and reads the result back from outPath, so the output is
// what reached the disk, also after an error. The chunk and window sizes go straight to BsPatch,
// which lets a test force many refills with small values.
Applied Apply(IQueryHandler* base, const std::string& patch, const std::string& outPath,
              uint64_t chunk = 16384, uint64_t window = 16384) {
    Held<CountingHandler> patchStore(new lookup_test::CountingHandler(patch));
    // Callers reuse one path. Without the removal, a run that writes nothing could be credited
    // with the output of the run before it. That the file may not exist yet does not matter.
    std::remove(outPath.c_str());
    Held<FileBufferHandler> out(new FileBufferHandler(outPath, false, false));
    QueryResult result;
    {
        // The readers and the writer get a scope of their own, so they are destroyed before the
        // output is closed and read, while the handlers they work on are still held.
        BsPatchReader baseReader(base, Key(), 0);
        BsPatchReader patchReader(patchStore.Get(), Key(), 0);
        BsPatchWriter writer(out.Get(), Key());
        BsPatch(&result, baseReader, patchReader, writer, chunk, window);
    }
    out->Close(false);
    return {static_cast<ResultCode>(result.code), testkit::ReadFile(outPath)};
}

// bsdiff makes the patch, the publisher converts it, and both appliers rebuild the new file.
class BsPatchPeer : public testing::Test {
protected:
    // Leaves the unconverted patch on disk and its path in m_raw, which PeerApply reads. PeerApply
    // therefore uses the delta of the latest MakePatch call, and must not run before one.
    std::string MakePatch(const std::string& oldPath, const std::string& newPath) {
        const std::string raw = m_dir / "patch.bsdiff";
        const std::string converted = m_dir / "patch.z";
        auto made = testkit::Run({"bsdiff", oldPath, newPath, raw});
        EXPECT_EQ(made.status, 0) << "bsdiff: " << made.output;
        auto conv =
            testkit::Run({testkit::Python(), lookup_test::Lookups::Script(), "zbsdiff", raw, converted});
        EXPECT_EQ(conv.status, 0) << conv.output;
        m_raw = raw;
        return testkit::ReadFile(converted);
    }
    std::string PeerApply(const std::string& oldPath) {
        const std::string out = m_dir / "peer.out";
        auto applied = testkit::Run({"bspatch", oldPath, out, m_raw});
        EXPECT_EQ(applied.status, 0) << "bspatch: " << applied.output;
        return testkit::ReadFile(out);
    }
    // The control triplets of a converted patch.
    static std::vector<std::array<int64_t, 3>> Triplets(const std::string& patch) {
        // The control stream's packed length stands at offset 8 and the stream itself at 32, after
        // the header. It unpacks into 4 MiB, room for 174,762 triplets of 24 bytes; a longer
        // stream makes uncompress fail and the expectation with it.
        const uint64_t c = ReadOffset(reinterpret_cast<const uint8_t*>(patch.data()) + 8);
        std::vector<uint8_t> control(1 << 22);
        uLongf size = control.size();
        EXPECT_EQ(uncompress(control.data(), &size, reinterpret_cast<const Bytef*>(patch.data()) + 32, c),
                  Z_OK);
        std::vector<std::array<int64_t, 3>> out;
        for (uLongf i = 0; i + 24 <= size; i += 24)
            out.push_back(
                {ReadOffset(&control[i]), ReadOffset(&control[i + 8]), ReadOffset(&control[i + 16])});
        return out;
    }

    testkit::TempDir m_dir;
    std::string m_raw;
};

TEST_F(BsPatchPeer, RebuildsTheNewFileAsBspatchDoes) {
    // Two builds of one program, and generated pairs whose blocks move backwards or come from nothing.
    const std::string source = m_dir / "prog.c";
    // Both programs are compiled from the same source path, rewritten for each build. The text is
    // pasted without brackets, so "7 + 1" makes f return x * 7 + 1.
    auto build = [&](const std::string& name, const char* text, const char* optimise) {
        testkit::WriteFile(source, std::string("#include <stdio.h>\nstatic int f(int x) { return x * ") +
                                       text + "; }\nint main(int c, char** v) { (void)v; printf(\"build " +
                                       text + " %d\\n\", f(c)); return 0; }\n");
        auto made = testkit::Run({"cc", optimise, "-o", m_dir / name, source});
        EXPECT_EQ(made.status, 0) << made.output;
        return m_dir / name;
    };
    const std::string old1 = Generated(300000, 1);
    struct Pair {
        const char* name;
        std::string oldPath, newPath;
        uint64_t chunk, window;
    };
    std::vector<Pair> pairs;
    pairs.push_back({"two builds", build("prog1", "3", "-O0"), build("prog2", "7 + 1", "-O1"), 16384, 16384});
    testkit::WriteFile(m_dir / "gen.old", old1);
    testkit::WriteFile(m_dir / "gen.new", Shuffled(old1, 2));
    pairs.push_back({"moved blocks", m_dir / "gen.old", m_dir / "gen.new", 16384, 16384});
    pairs.push_back({"moved blocks, small buffers", m_dir / "gen.old", m_dir / "gen.new", 100, 700});
    testkit::WriteFile(m_dir / "tiny", "x");
    pairs.push_back({"from almost nothing", m_dir / "tiny", m_dir / "gen.new", 4096, 4096});
    pairs.push_back({"to almost nothing", m_dir / "gen.old", m_dir / "tiny", 4096, 4096});

    bool backwards = false;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const std::string patch = MakePatch(pair.oldPath, pair.newPath);
        // Collected over all pairs: one negative seek in any of them satisfies the check after the
        // loop, which guards against inputs that no longer exercise that path.
        for (const auto& t : Triplets(patch)) backwards |= t[2] < 0;
        Held<FileBufferHandler> base(new FileBufferHandler(pair.oldPath, true, false));
        const Applied ours = Apply(base.Get(), patch, m_dir / "ours.out", pair.chunk, pair.window);
        ASSERT_EQ(ours.code, E_SUCCESS);
        // Compared as a boolean, so that a mismatch prints the size and not hundreds of kilobytes
        // of content.
        EXPECT_TRUE(ours.output == testkit::ReadFile(pair.newPath)) << "size " << ours.output.size();
        EXPECT_TRUE(ours.output == PeerApply(pair.oldPath));
    }
    EXPECT_TRUE(backwards) << "some triplet seeks the base backwards";

    // A base cut short reads as zeros past its end, as the peer reads it.
    const std::string patch = MakePatch(m_dir / "gen.old", m_dir / "gen.new");
    // The cut base holds 150,000 of the 300,000 bytes the patch was made from. Both appliers get
    // the same delta, since MakePatch has just set m_raw again.
    testkit::WriteFile(m_dir / "gen.cut", old1.substr(0, old1.size() / 2));
    Held<FileBufferHandler> cut(new FileBufferHandler(m_dir / "gen.cut", true, false));
    const Applied ours = Apply(cut.Get(), patch, m_dir / "ours.out");
    ASSERT_EQ(ours.code, E_SUCCESS);
    EXPECT_TRUE(ours.output == PeerApply(m_dir / "gen.cut"));
}

uint8_t* Field(std::string& patch, size_t at) { return reinterpret_cast<uint8_t*>(&patch[at]); }

void PutOffset(std::string& patch, size_t at, int64_t value) {
    // Offsets are stored as a little-endian magnitude with the sign in the top bit of the last
    // byte, not in two's complement: -60 becomes 3C, six zero bytes and 80. Adding 1 before
    // negating keeps the lowest int64_t value from overflowing.
    uint64_t magnitude = value < 0 ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
    for (int i = 0; i < 8; ++i) Field(patch, at)[i] = uint8_t(magnitude >> (8 * i));
    if (value < 0) Field(patch, at)[7] |= 0x80;
}

std::string Deflate(const std::string& data) {
    // compressBound gives the worst case; compress then sets size to the length really used, and
    // the string is trimmed to it. Empty data still gives a complete, non-empty zlib stream.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
             data.size());
    out.resize(size);
    return out;
}

// A patch from its parts: triplets (x, y, z), diff and extra bytes, the new size.
std::string MakeZPatch(const std::vector<std::array<int64_t, 3>>& triplets, const std::string& diff,
                       const std::string& extra, int64_t newSize) {
    std::string control(triplets.size() * 24, '\0');
    for (size_t i = 0; i < triplets.size(); ++i)
        for (int j = 0; j < 3; ++j) PutOffset(control, i * 24 + j * 8, triplets[i][j]);
    // The header stores the packed lengths of control and diff and the new size. The extra
    // stream's length has no field: it is what remains of the patch after the other two.
    const std::string c = Deflate(control), d = Deflate(diff), e = Deflate(extra);
    std::string patch = "ZBSDIFF1" + std::string(24, '\0');
    PutOffset(patch, 8, int64_t(c.size()));
    PutOffset(patch, 16, int64_t(d.size()));
    PutOffset(patch, 24, newSize);
    return patch + c + d + e;
}

TEST(BsPatch, HostilePatchesAreRefused) {
    testkit::TempDir dir;
    const std::string base = Generated(5000, 3);
    Held<CountingHandler> baseStore(new CountingHandler(base));
    // A good patch: 100 bytes from the base with zero differences, 10 extra bytes, a backward seek, 50 more.
    const std::string good =
        MakeZPatch({{100, 10, -60}, {50, 0, 0}}, std::string(150, '\0'), "0123456789", 160);
    const Applied ok = Apply(baseStore.Get(), good, dir / "out");
    ASSERT_EQ(ok.code, E_SUCCESS);
    // The first triplet leaves the base at 100 and its seek of -60 moves it to 40, so the last 50
    // bytes are base bytes 40 to 89. Together 100 + 10 + 50 make the declared 160.
    EXPECT_EQ(ok.output, base.substr(0, 100) + "0123456789" + base.substr(40, 50));

    struct Case {
        const char* name;
        std::string patch;
    };
    // Each entry breaks one rule. The plain magic keeps the good lengths behind it, 20 bytes do
    // not fill the 32-byte header, an x of 200 exceeds the new size of 160, and a single triplet
    // giving 110 bytes leaves a size of 160 unfilled.
    std::vector<Case> cases = {
        {"plain bsdiff magic", "BSDIFF40" + good.substr(8)},
        {"shorter than its header", good.substr(0, 20)},
        {"diff longer than x", MakeZPatch({{200, 0, 0}}, std::string(200, '\0'), "", 160)},
        {"negative x", MakeZPatch({{-5, 10, 0}}, "", "0123456789", 10)},
        {"negative y", MakeZPatch({{10, -1, 0}}, std::string(10, '\0'), "", 20)},
        {"y past the new size", MakeZPatch({{0, 30, 0}}, "", std::string(30, 'e'), 20)},
        {"control ends early", MakeZPatch({{100, 10, -60}}, std::string(150, '\0'), "0123456789", 160)},
        {"diff ends early", MakeZPatch({{100, 0, 0}}, std::string(40, '\0'), "", 100)},
        {"extra ends early", MakeZPatch({{0, 100, 0}}, "", "short", 100)},
        {"huge new size", MakeZPatch({{10, 0, 0}}, std::string(10, '\0'), "", int64_t{1} << 62)},
    };
    // These start from the good patch and change one spot. A control length equal to the whole
    // patch overruns it by the 32 header bytes, the 12 bytes cut off come from the extra stream at
    // the end, and byte 32 is the first of the control stream.
    std::string negativeSize = good, negativeControl = good, controlPastEnd = good, cutBlocks = good,
                garbage = good;
    PutOffset(negativeSize, 24, -160);
    PutOffset(negativeControl, 8, -1);
    PutOffset(controlPastEnd, 8, int64_t(good.size()));
    cutBlocks.resize(good.size() - 12);
    garbage[32] ^= 0x55;
    cases.push_back({"negative new size", negativeSize});
    cases.push_back({"negative control length", negativeControl});
    cases.push_back({"control block past the patch", controlPastEnd});
    cases.push_back({"blocks cut short", cutBlocks});
    cases.push_back({"corrupt control stream", garbage});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Applied applied = Apply(baseStore.Get(), c.patch, dir / "out");
        EXPECT_EQ(applied.code, E_DATA_ERROR);
        // This case also demands that the size check comes before any write. For the others just
        // the code is checked, so output written before the error is not ruled out.
        if (std::string(c.name) == "diff longer than x") {
            EXPECT_TRUE(applied.output.empty()) << "nothing written";
        }
    }

    // A base whose size report overstates its bytes runs out under the window.
    Held<OverstatedHandler> overstated(new OverstatedHandler(base.substr(0, 120)));
    // The patch wants 300 bytes from a base that holds 120 but claims far more. Unlike the
    // honestly short file in the peer test, which is padded with zeros, this must end as a data
    // error.
    const std::string long300 = MakeZPatch({{300, 0, 0}}, std::string(300, '\0'), "", 300);
    EXPECT_EQ(Apply(overstated.Get(), long300, dir / "out").code, E_DATA_ERROR);

    // A new size of 0 writes nothing and flushes.
    const Applied empty = Apply(baseStore.Get(), MakeZPatch({}, "", "", 0), dir / "out");
    EXPECT_EQ(empty.code, E_SUCCESS);
    EXPECT_TRUE(empty.output.empty());
}

// Small base reads outside the window: one reload, then four from the page cache, then a reload.
TEST(BsPatch, SmallReadsAlternateBetweenCacheAndWindow) {
    testkit::TempDir dir;
    const std::string base = Generated(200000, 4);
    Held<RecordingHandler> baseStore(new RecordingHandler(base));
    std::vector<std::array<int64_t, 3>> triplets;
    std::string expected;
    // oldPos follows the applier's base position: 16 bytes are consumed, then the seek adds 9,984,
    // so the reads start at 0, 10,000 and so on up to 110,000.
    int64_t oldPos = 0;
    for (int i = 0; i < 12; ++i) {
        // Each 16-byte diff step lands 10,000 bytes further on, outside the 1,024-byte window.
        triplets.push_back({16, 0, 10000 - 16});
        expected += base.substr(size_t(oldPos), 16);
        oldPos += 10000;
    }
    const std::string patch =
        MakeZPatch(triplets, std::string(expected.size(), '\0'), "", int64_t(expected.size()));
    const Applied applied = Apply(baseStore.Get(), patch, dir / "out", 4096, 1024);
    ASSERT_EQ(applied.code, E_SUCCESS);
    EXPECT_EQ(applied.output, expected);
    // The size probe, then window, 4 pages, window, 4 pages, window, 1 page.
    const std::vector<uint64_t> sizes = {0, 1024, 512, 512, 512, 512, 1024, 512, 512, 512, 512, 1024, 512};
    // After the probe there is one query for each of the 12 steps: 1 + 4 + 1 + 4 + 1 + 1. This
    // holds because no 16-byte read crosses a multiple of 512; the one at 10,000 starts 272 bytes
    // past such a multiple, the one at 110,000 starts 432 past. Another step width could add
    // queries.
    EXPECT_EQ(baseStore->m_sizes, sizes);
}

}  // namespace
