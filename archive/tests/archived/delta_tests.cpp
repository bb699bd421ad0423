// Patch files inside archives: chains of patches over a base in lower-priority archives, made with Debian's
// bsdiff and stored by the fixture generator behind their patch header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GrvArchive.h"
#include "archive/api/ZFile.h"
#include "archive/archived/Delta.h"
#include "archive/patch/Patch.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/String.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;
using grvtest::Archive;
using grvtest::Load;

constexpr const char* kName = "Data\\game.bin";
constexpr const char* kJsonName = R"("Data\\game.bin")";

// Level 0 is the base; each later version edits, inserts and appends, so that every size differs.
std::string Version(int level) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "epsilon "};
    std::string data;
    while (data.size() < 40000) data += kWords[(next() >> 16) % 6];
    for (int l = 1; l <= level; ++l) {
        seed = 777u * l;
        for (int i = 0; i < 40; ++i) data[(next() >> 8) % data.size()] = char('A' + l);
        data.insert((next() >> 8) % data.size(), std::string(300 * l, char('0' + l)));
        data += "level " + std::to_string(l) + " tail";
    }
    return data;
}

std::string Hex(const uint8_t digest[16]) {
    char text[33];
    Quillmar::String::DigestToHex(digest, text);
    return text;
}

std::string Hex(const std::string& data) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMD5(digest, data.data(), data.size());
    return Hex(digest);
}

// Equal contents; large ones are not printed when they differ.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " bytes, " << want.size() << " expected, first difference at " << at;
}

const Quillmar::Error::ErrorRecord* Newest() { return Quillmar::Error::GetRecords(); }
int32_t Mark() { return Newest() ? Newest()->m_depth : -1; }

// Whether a record {code, text} of category 4 was made after mark.
::testing::AssertionResult Recorded(int32_t mark, int32_t code, const std::string& text) {
    std::string seen;
    for (auto* r = Newest(); r && r->m_depth > mark; r = r->m_next) {
        if (r->m_code == code && r->m_category == 4 && text == r->m_message)
            return ::testing::AssertionSuccess();
        seen += "\n  " + std::to_string(r->m_code) + " \"" + r->m_message + "\"";
    }
    return ::testing::AssertionFailure() << "no " << code << " \"" << text << "\" among:" << seen;
}

struct File {
    ZFileFileHandle handle = nullptr;
    File(const char* name, ZFileArchiveHandle archive, uint32_t openFlags = 0) {
        ZFileOpenFileEx(name, openFlags, archive, &handle);
    }
    ~File() { ZFileCloseFile(handle); }
    IOStackHandle& Stack() { return handle->file; }
    std::string Read(uint64_t offset, uint32_t size, bool* ok) {
        std::string out(size, '\0');
        uint32_t got = 0;
        *ok = handle && Stack().Read(out.data(), offset, size, &got);
        out.resize(*ok ? got : 0);
        return out;
    }
};

// Archives of one file, kName, in a folder of their own.
class Chain {
public:
    Chain() {
        for (int l = 0; l <= 3; ++l) {
            versions.push_back(Version(l));
            testkit::WriteFile(Path("v" + std::to_string(l)), versions.back());
        }
    }

    std::string Path(const std::string& name) const { return dir / name; }

    // The chunked patch (form as grv_patch.py names it) from version from to version to, with both digests
    // in its "MD5_" chunk; edit may change its bytes (the "MD5_" chunk's digests lie at 24 and 40).
    std::string Patch(int from, int to, void (*edit)(std::string*) = nullptr, const char* form = "v2-bsdp") {
        const std::string name =
            "p" + std::to_string(from) + std::to_string(to) + (edit ? "-" + std::to_string(++m_edits) : "");
        auto made = testkit::Run({"bsdiff", Path("v" + std::to_string(from)), Path("v" + std::to_string(to)),
                                  Path(name + ".raw")});
        EXPECT_EQ(made.status, 0) << "bsdiff: " << made.output;
        auto conv = testkit::Run({testkit::Python(), VORN_TEST_DIR "/tests/patch/grv_patch.py", form,
                                  Path("v" + std::to_string(from)), Path(name + ".raw"), Path(name),
                                  Path("v" + std::to_string(to))});
        EXPECT_EQ(conv.status, 0) << conv.output;
        std::string patch = testkit::ReadFile(Path(name));
        if (edit) {
            edit(&patch);
            testkit::WriteFile(Path(name), patch);
        }
        return Path(name);
    }

    // An archive whose kName holds contentPath's bytes; md5 overrides the digest its attributes give it.
    std::string Base(const std::string& name, const std::string& contentPath, const std::string& md5 = "",
                     const std::string& form = "zlib") {
        std::string file = R"({"name": )" + std::string(kJsonName) + R"(, "fromFile": ")" + contentPath +
                           R"(", "form": ")" + form + '"';
        if (!md5.empty()) file += R"(, "md5": ")" + md5 + '"';
        return Generate(name, R"({"version": 1, "attributes": true, "files": [)" + file + "}]}");
    }

    // An archive whose kName is the patch patchPath to version `to`; header holds the patch header's options,
    // fileSize overrides the size the entry gives the target.
    std::string Patched(const std::string& name, const std::string& patchPath, int to,
                        const std::string& header = "true", const std::string& archive = R"("version": 1)",
                        const std::string& form = "stored", uint64_t fileSize = 0) {
        const std::string& target = versions[size_t(to)];
        const std::string file = R"({"name": )" + std::string(kJsonName) + R"(, "fromFile": ")" + patchPath +
                                 R"(", "form": ")" + form + R"(", "flags": 1048576, "fileSize": )" +
                                 std::to_string(fileSize ? fileSize : target.size()) + R"(, "md5": ")" +
                                 testkit::Md5Hex(target) + R"(", "patchHeader": )" + header + "}";
        return Generate(name, "{" + archive + R"(, "attributes": true, "files": [)" + file + "]}");
    }

    std::string Generate(const std::string& name, const std::string& description) {
        return grvtest::Generate(dir, name, description);
    }

    testkit::TempDir dir;
    std::vector<std::string> versions;

private:
    int m_edits = 0;
};

TEST(DeltaChunks, WalkOverAFileOfTheStack) {
    // "PTCH" (stepped over by 16 whatever its size says), "ABCD" of 12 bytes, then "MD5_".
    std::string bytes("PTCH\xE7\x03\0\0", 8);
    bytes +=
        std::string(8, '\0') + std::string("ABCD\x0C\0\0\0\0\0\0\0", 12) + std::string("MD5_\x08\0\0\0", 8);
    testkit::TempDir dir;
    testkit::WriteFile(dir / "patch", bytes);
    IOStackHandle file;
    ASSERT_TRUE(OpenFile((dir / "patch").c_str(), 0, nullptr, &file));
    uint32_t header[2];
    uint32_t offset = 0;
    ASSERT_TRUE(FindChunkInIOStack(file, Quillmar::Patch::TAG_MD5, &offset, header));
    EXPECT_EQ(offset, 28u);
    EXPECT_EQ(header[1], 8u);
    offset = 0;
    EXPECT_FALSE(FindChunkInIOStack(file, Quillmar::Patch::MakeTag("NONE"), &offset, header))
        << "a read past the end stops it";
}

TEST(DeltaChain, ThreePatchesOverABaseReadAsEachLevelsTarget) {
    Chain c;
    Archive base(c.Base("base.grv", c.Path("v0")), 1);
    Archive p1(c.Patched("p1.grv", c.Patch(0, 1), 1), 2);
    Archive p2(c.Patched("p2.grv", c.Patch(1, 2), 2), 3);
    Archive p3(c.Patched("p3.grv", c.Patch(2, 3, nullptr, "v2-bsd0"), 3), 4);
    bool ok = false;
    EXPECT_TRUE(Same(Load(kName, 0, &ok), c.versions[3])) << "all archives: the top of the chain";
    EXPECT_TRUE(ok);
    // Each archive's own file is its level of the chain, patched from the bottom up.
    const ZFileArchiveHandle handles[] = {base.handle, p1.handle, p2.handle, p3.handle};
    for (int l = 0; l <= 3; ++l) {
        EXPECT_TRUE(Same(Load(kName, handles[l], &ok), c.versions[size_t(l)])) << "level " << l;
        EXPECT_TRUE(ok) << "level " << l;
    }
    File top(kName, p3.handle);
    ASSERT_NE(top.handle, nullptr);
    EXPECT_EQ(ZFileGetFileSize(top.handle), c.versions[3].size());
}

TEST(DeltaChain, AnOpenChainKeepsTheArchivesBelowAlive) {
    Chain c;
    auto base = std::make_unique<Archive>(c.Base("base.grv", c.Path("v0")), 1);
    auto p1 = std::make_unique<Archive>(c.Patched("p1.grv", c.Patch(0, 1), 1), 2);
    auto p2 = std::make_unique<Archive>(c.Patched("p2.grv", c.Patch(1, 2), 2), 3);
    Archive p3(c.Patched("p3.grv", c.Patch(2, 3), 3), 4);
    File top(kName, p3.handle);
    const uint32_t size = uint32_t(c.versions[3].size());
    bool ok = false;
    EXPECT_TRUE(Same(top.Read(0, size, &ok), c.versions[3]));
    ASSERT_TRUE(ok);
    // Whole reads keep no copy, so the next one patches through every level again.
    const ZFileArchiveHandle below[] = {base->handle, p1->handle, p2->handle};
    base.reset();
    p1.reset();
    p2.reset();
    for (ZFileArchiveHandle handle : below)
        EXPECT_NE(GetArchivePtr(false, handle), nullptr) << "a closed archive stays while its file is in use";
    EXPECT_TRUE(Same(top.Read(0, size, &ok), c.versions[3]));
    EXPECT_TRUE(ok);
    ZFileCloseFile(top.handle);
    top.handle = nullptr;
    for (ZFileArchiveHandle handle : below)
        EXPECT_EQ(GetArchivePtr(false, handle), nullptr) << "then it goes";
}

TEST(DeltaChain, EachLevelsResultIsCheckedAgainstItsDigest) {
    Chain c;
    // The middle patch names a wrong digest for what it makes; its entry still describes the right one, so
    // the top patch finds it as its base.
    Archive base(c.Base("base.grv", c.Path("v0")), 1);
    Archive p1(c.Patched("p1.grv", c.Patch(0, 1), 1), 2);
    Archive p2(c.Patched("p2.grv", c.Patch(1, 2, [](std::string* p) { (*p)[40] ^= 1; }), 2), 3);
    Archive p3(c.Patched("p3.grv", c.Patch(2, 3), 3), 4);
    const int32_t mark = Mark();
    bool ok = true;
    Load(kName, p3.handle, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Recorded(mark, 131, "System_Grevo::DeltaData::PatchIntoBuffer - PatchLevel error"));
    EXPECT_TRUE(Same(Load(kName, p1.handle, &ok), c.versions[1])) << "the level below is sound";
    EXPECT_TRUE(ok);
}

TEST(DeltaChain, BaseIsFoundByNameAndDigestInTheArchivesBelow) {
    Chain c;
    // Between the base and the patch lies another version of the file (its digest is not the base's), and
    // a sound base above the patch is not a candidate.
    Archive base(c.Base("base.grv", c.Path("v0")), 1);
    Archive other(c.Base("other.grv", c.Path("v2")), 2);
    Archive patch(c.Patched("p1.grv", c.Patch(0, 1), 1), 3);
    bool ok = false;
    EXPECT_TRUE(Same(Load(kName, patch.handle, &ok), c.versions[1]));
    EXPECT_TRUE(ok);

    Archive above(c.Base("above.grv", c.Path("v0"), "", "stored"), 4);
    ZFileCloseArchive(base.handle);
    base.handle = 0;
    const int32_t mark = Mark();
    Load(kName, patch.handle, &ok);
    EXPECT_FALSE(ok) << "only the archives below the patch's are searched";
    EXPECT_TRUE(Recorded(mark, 1006, "System_Grevo::DeltaData::OpenSrcFile - fail to open "));
}

TEST(DeltaChain, FailuresNameTheirCause) {
    Chain c;
    const std::string good = c.Patch(0, 1);
    const uint32_t patchSize = uint32_t(testkit::ReadFile(good).size());
    const std::string v0 = c.versions[0];
    std::string damaged = v0;
    damaged[100] ^= 1;
    testkit::WriteFile(c.Path("damaged"), damaged);
    struct Case {
        const char* what;
        std::string baseContent;  // empty: no base archive
        std::string baseMd5;      // overrides the base's digest
        std::string patch;
        std::string header;
        int32_t code;
        std::string text;
        uint64_t fileSize = 0;  // overrides the target's size in the entry
    } cases[] = {
        {"no base", "", "", good, "true", 1006, "System_Grevo::DeltaData::OpenSrcFile - fail to open "},
        {"base digest differs", c.Path("v0"), testkit::Md5Hex(damaged), good, "true", 1006,
         "System_Grevo::DeltaData::OpenSrcFile - fail to open "},
        {"base bytes differ from its digest", c.Path("damaged"), testkit::Md5Hex(v0), good, "true", 104,
         "System_Grevo::DeltaData::ReadSource - Read source error " + std::to_string(v0.size())},
        {"patch data differs from the header's digest", c.Path("v0"), "", good, R"({"badDigest": true})", 104,
         "System_Grevo::DeltaData::PatchLevel - Read delta error 0 " + std::to_string(patchSize)},
        {"header announces no patch data", c.Path("v0"), "", good, R"({"size": 0})", 87,
         "System_Grevo::DeltaData::AdjustHandleBlockEntry - m_deltaSize is 0"},
        {"header announces more than is stored", c.Path("v0"), "", good, R"({"size": 99999999})", 87,
         "System_Grevo::DeltaData::AdjustHandleBlockEntry - m_deltaSize 99999999 exceeds the stored data " +
             std::to_string(patchSize + 28)},
        {"patch changes nothing", c.Path("v0"), "",
         c.Patch(0, 1, [](std::string* p) { std::memcpy(p->data() + 24, p->data() + 40, 16); }), "true", 131,
         "System_Grevo::delta_open - error and close"},
        {"entry names a target larger than the patch can make", c.Path("v0"), "", good, "true", 131,
         "System_Grevo::DeltaData::Read - PatchIntoAppliedBuffer error 0 10 4000000000", 4000000000},
    };
    int n = 0;
    for (const Case& k : cases) {
        const std::string tag = std::to_string(n++);
        std::unique_ptr<Archive> base;
        if (!k.baseContent.empty())
            base = std::make_unique<Archive>(c.Base("b" + tag, k.baseContent, k.baseMd5), 1);
        Archive patch(c.Patched("p" + tag, k.patch, 1, k.header, R"("version": 1)", "stored", k.fileSize), 2);
        File file(kName, patch.handle);
        ASSERT_NE(file.handle, nullptr) << k.what << ": the header is read on the first read";
        const int32_t mark = Mark();
        bool ok = true;
        file.Read(0, 10, &ok);
        EXPECT_FALSE(ok) << k.what;
        EXPECT_TRUE(Recorded(mark, k.code, k.text)) << k.what;
        // A second read meets the same fault again: nothing of the failed attempt is kept.
        const int32_t again = Mark();
        file.Read(0, 10, &ok);
        EXPECT_FALSE(ok) << k.what;
        EXPECT_TRUE(Recorded(again, k.code, k.text)) << k.what << ", second read";
    }
}

TEST(DeltaChain, MissingBaseMarksTheChainIncomplete) {
    Chain c;
    Archive patch(c.Patched("p1.grv", c.Patch(0, 1), 1), 1);
    File file(kName, patch.handle);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_TRUE(file.Stack().Get()->deltaReady);
    bool ok = true;
    file.Read(0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(file.Stack().Get()->deltaReady) << "repair on read is told the chain is incomplete";
    // Reading the metadata at open fails the open itself.
    const int32_t mark = Mark();
    File atOpen(kName, patch.handle, IOOPEN_READ_METADATA);
    EXPECT_EQ(atOpen.handle, nullptr);
    EXPECT_TRUE(Recorded(mark, 1006, "System_Grevo::DeltaData::OpenSrcFile - fail to open "));
}

// One patch over a base, with the patch's archive file at hand.
struct OneLevel {
    Chain c;
    Archive base{c.Base("base.grv", c.Path("v0")), 1};
    std::string patchPath = c.Patch(0, 1);
    std::string archivePath = c.Patched("p1.grv", patchPath, 1);
    Archive patch{archivePath, 2};
    const std::string& target = c.versions[1];

    // Scribbles over the patch data inside the archive file, behind the file API's back.
    void DamagePatchData() {
        std::string bytes = testkit::ReadFile(archivePath);
        const std::string data = testkit::ReadFile(patchPath);
        const size_t at = bytes.find(data.substr(0, 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at + data.size() / 2] ^= 0x55;
        testkit::WriteFile(archivePath, bytes);
    }
};

TEST(DeltaChain, PartialReadsPatchOnceAndKeepTheResult) {
    OneLevel one;
    const std::string& target = one.target;
    const uint64_t size = target.size();
    {
        File file(kName, one.patch.handle);
        bool ok = false;
        EXPECT_EQ(file.Read(100, 10, &ok), target.substr(100, 10));
        ASSERT_TRUE(ok);
        one.DamagePatchData();
        // Later reads come from the patched copy: the damaged patch data is not read again.
        EXPECT_EQ(file.Read(size - 5, 10, &ok), target.substr(size - 5)) << "cut at the end";
        EXPECT_TRUE(ok);
        EXPECT_TRUE(Same(file.Read(0, uint32_t(size), &ok), target));
        EXPECT_TRUE(ok);
        EXPECT_EQ(file.Read(size, 10, &ok), "") << "a read at the end succeeds with nothing";
        EXPECT_TRUE(ok);
        file.Read(size + 1, 10, &ok);
        EXPECT_FALSE(ok) << "one beyond the end fails";
    }
    File file(kName, one.patch.handle);
    bool ok = true;
    file.Read(100, 10, &ok);
    EXPECT_FALSE(ok) << "a new open patches again, from the damaged data";
}

TEST(DeltaChain, AWholeReadPatchesStraightIntoTheCallersBuffer) {
    OneLevel one;
    File file(kName, one.patch.handle);
    bool ok = false;
    EXPECT_TRUE(Same(file.Read(0, uint32_t(one.target.size()), &ok), one.target));
    ASSERT_TRUE(ok);
    one.DamagePatchData();
    file.Read(100, 10, &ok);
    EXPECT_FALSE(ok) << "no copy was kept, so the partial read patches from the damaged data";
}

TEST(DeltaChain, RawPatchArchiveReadsThePatchDataAsStored) {
    Chain c;
    const std::string patchPath = c.Patch(0, 1);
    const std::string patchData = testkit::ReadFile(patchPath);
    // No base is needed: the patch is not applied.
    Archive patch(c.Patched("p1.grv", patchPath, 1), 1, 0x800 | 0x2000);
    File file(kName, patch.handle);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_EQ(ZFileGetFileSize(file.handle), patchData.size());
    bool ok = false;
    EXPECT_TRUE(Same(Load(kName, patch.handle, &ok), patchData));
    EXPECT_TRUE(ok);
}

TEST(DeltaChain, CompressedPatchDataUnderChunkDigests) {
    Chain c;
    // A version-3 archive with per-chunk digests, the patch data stored in zlib sectors behind its header.
    Archive base(c.Base("base.grv", c.Path("v0")), 1);
    Archive patch(c.Patched("p1.grv", c.Patch(0, 1), 1, "true", R"("version": 3, "rawChunk": 4096)", "zlib"),
                  2);
    bool ok = false;
    EXPECT_TRUE(Same(Load(kName, patch.handle, &ok), c.versions[1]));
    EXPECT_TRUE(ok);
}

TEST(DeltaChain, SmallPatchUnderChunkDigests) {
    Chain c;
    // Patch data shorter than the metadata block the reader asks for first.
    c.versions[0] = "a small base of some forty bytes or so\n";
    c.versions[1] = "a small target, of some forty bytes or so\n";
    testkit::WriteFile(c.Path("v0"), c.versions[0]);
    testkit::WriteFile(c.Path("v1"), c.versions[1]);
    const std::string patch = c.Patch(0, 1);
    ASSERT_LT(testkit::ReadFile(patch).size() + 28, 256u);
    Archive base(c.Base("base.grv", c.Path("v0")), 1);
    for (const char* chunk : {"4096", "16"}) {
        Archive patched(c.Patched(std::string("p") + chunk + ".grv", patch, 1, "true",
                                  std::string(R"("version": 3, "rawChunk": )") + chunk),
                        2);
        bool ok = false;
        EXPECT_EQ(Load(kName, patched.handle, &ok), c.versions[1]) << "chunks of " << chunk;
        EXPECT_TRUE(ok);
    }
}

// Creates kName in a writable archive as a patch file, the way the file API creates files but with the
// patch flag (the name list names it, so that the hash table can grow), and writes the patch data in
// pieces.
bool WritePatch(ZFileArchiveHandle handle, const std::string& patch, uint32_t flags, size_t piece) {
    ArchiveRecord* record = GetArchivePtr(false, handle);
    if (!record || !BeginArchiveChanges(record) || !ReserveSpace(record, patch.size() + 28)) return false;
    BlockEntry entry{};
    entry.filePos = ~uint64_t(0);
    entry.fileSize = patch.size();
    entry.flags = flags | BLOCK_PATCH_FILE;
    const uint32_t index = InsertHashEntry(record, kName, entry);
    IOStackHandle file;
    if (index == 0xFFFFFFFF || !CreateArchivedFile(kName, record, &entry, index, 0, &file)) return false;
    record->names.push_back({kName, index});
    bool ok = true;
    for (size_t at = 0; at < patch.size() && ok; at += piece) {
        const uint32_t n = uint32_t(std::min(piece, patch.size() - at));
        ok = file.Write(patch.data() + at, at, n);
        file.Get()->position = at + n;
    }
    return file.Release() && ok;
}

TEST(DeltaWrite, AWrittenPatchReadsAsItsTarget) {
    struct Case {
        const char* what;
        const char* seed;  // the archive description's opening
        uint32_t flags;
        size_t piece;
    } cases[] = {
        {"stored, one write", R"("version": 1)", 0, 1 << 20},
        {"zlib sectors in pieces, with chunk digests", R"("version": 3, "rawChunk": 4096)",
         BLOCK_COMPRESSED | BLOCK_SECTOR_CHECKSUMS, 5000},
    };
    int n = 0;
    for (const Case& k : cases) {
        Chain c;
        const std::string patch = testkit::ReadFile(c.Patch(0, 1));
        Archive base(c.Base("base.grv", c.Path("v0")), 1);
        const std::string seed =
            "{" + std::string(k.seed) + R"(, "listfile": false, "hashCount": 4, "files": []})";
        const std::string path = c.Generate("w" + std::to_string(n), seed);
        {
            Archive writable(path, 2, ZFILE_ARCHIVE_WRITE);
            ASSERT_TRUE(WritePatch(writable.handle, patch, k.flags, k.piece)) << k.what;
            // A first block that is no chunked patch is refused before anything is written.
            Archive other(c.Generate("x" + std::to_string(n++), seed), 3, ZFILE_ARCHIVE_WRITE);
            EXPECT_FALSE(WritePatch(other.handle, std::string(100, 'x'), k.flags, k.piece)) << k.what;
        }
        {
            Archive patched(path, 2);
            bool ok = false;
            EXPECT_TRUE(Same(Load(kName, patched.handle, &ok), c.versions[1])) << k.what;
            EXPECT_TRUE(ok) << k.what;
            BlockEntry entry;
            ArchiveRecord* record = nullptr;
            ZFileArchiveHandle found = 0;
            ASSERT_TRUE(ZFileGetFileEntry(kName, nullptr, patched.handle, 0, &found, &record, &entry))
                << k.what;
            ReleaseArchive(record);
            EXPECT_EQ(entry.fileSize, c.versions[1].size()) << k.what << ": the entry describes the target";
            EXPECT_EQ(Hex(entry.md5), Hex(c.versions[1])) << k.what;
            EXPECT_EQ(entry.deltaFlag, 1) << k.what;
        }
        Archive raw(path, 2, 0x800 | 0x2000);
        bool ok = false;
        EXPECT_TRUE(Same(Load(kName, raw.handle, &ok), patch))
            << k.what << ": the patch data behind its header";
        EXPECT_TRUE(ok) << k.what;
    }
}

}  // namespace
