/*
 * Checks the patch manifest reader against listings stored beside the manifests. PublishedManifest
 * supplies the bytes, the key and the expected lines page by page, and Walk renders what the
 * reader delivers in the same line form, so a test mostly compares two vectors of strings. The
 * damage tests alter a copy of the bytes before Load. A change in a page still lets Load succeed
 * and shows up in the walk, while a change in the head has to come with a newly computed key or
 * Load refuses it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cavo/clientpatchmanifest.h"
#include "cavo_test_support.h"
#include "lookup_test_support.h"
#include "vtl/md5.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;
using lookup_test::CountingHandler;
using lookup_test::KeyFromHex;
using lookup_test::Lookups;

// Holds one reference for the length of a scope, so a failing ASSERT that leaves the test early
// still releases the manifest. Null is accepted, which lets a test wrap the result of Load first
// and check it afterwards; operator-> has no such check, so the null test has to come before the
// first use.
struct ManifestRef {
    explicit ManifestRef(ClientPatchManifest* m) : manifest(m) {
        if (m != nullptr) m->AddRef();
    }
    ~ManifestRef() {
        if (manifest != nullptr) manifest->Release();
    }
    ClientPatchManifest* operator->() const { return manifest; }
    ClientPatchManifest* manifest;
};

struct Page {
    // Byte range of the page within the whole manifest. Pages follow the head directly, so the
    // offset of page 0 is also the size of the head, and several tests use it that way.
    uint32_t offset, length;
    std::vector<std::string> lines;  // "record ..." and "patch ..." lines, as the walk would give them
};

class PublishedManifest {
public:
    explicit PublishedManifest(const std::string& spec) : m_lookups("patches", spec) {
        m_bytes = m_lookups.Read("manifest");
        // The listing is read in order: a record or patch line belongs to the latest page line
        // before it. A record line ahead of the first page line would call back() on an empty
        // vector, which is undefined.
        for (const auto& f : lookup_test::ReadListing(m_lookups.Path("manifest.txt"))) {
            if (f[0] == "manifest") m_key = KeyFromHex(f[1]);
            if (f[0] == "page")
                m_pages.push_back({uint32_t(std::stoul(f[1])), uint32_t(std::stoul(f[2])), {}});
            if (f[0] == "record") m_pages.back().lines.push_back(f[1] + " " + f[2]);
            if (f[0] == "patch")
                m_pages.back().lines.push_back(f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5]);
        }
    }
    std::string m_bytes;
    Key m_key;
    std::vector<Page> m_pages;

private:
    Lookups m_lookups;
};

// The temporary buffer lives until the end of the return expression, so the string is built while
// the digits still exist. A 16-byte key needs 32 digits and a terminator, which 48 characters
// hold.
std::string Hex(const Key& key) { return key.ToHex(std::vector<char>(48).data()); }

// What a walk from block first delivers, in the listing's line form.
std::vector<std::string> Walk(ClientPatchManifest* manifest, uint32_t first = 0) {
    std::vector<std::string> lines;
    for (ClientPatchManifest::RecordSet r(manifest, first); r != manifest->end(); r.Next()) {
        lines.push_back(Hex(r.TargetKey()) + " " + std::to_string(r.TargetSize()));
        // Patch entries are packed bytes inside the page, so the step is the size the manifest
        // reports and not sizeof(PatchEntry), which is the parsed form.
        for (const uint8_t* e = r.PatchEntriesBegin(); e < r.PatchEntriesEnd();
             e += manifest->PatchEntrySize()) {
            PatchEntry entry;
            manifest->ParsePatchEntry(e, &entry);
            lines.push_back(Hex(entry.baseKey) + " " + std::to_string(entry.baseSize) + " " +
                            Hex(entry.patchKey) + " " + std::to_string(entry.patchSize) + " " +
                            std::to_string(entry.ordinal));
        }
    }
    return lines;
}

// Joins the lines of pages from up to but not including to. With the default for to, the page
// count ends the loop; Expected(published, 0, 1) gives page 0 alone.
std::vector<std::string> Expected(const PublishedManifest& published, size_t from = 0,
                                  size_t to = ~size_t{0}) {
    std::vector<std::string> lines;
    for (size_t i = from; i < published.m_pages.size() && i < to; ++i)
        lines.insert(lines.end(), published.m_pages[i].lines.begin(), published.m_pages[i].lines.end());
    return lines;
}

TEST(ClientPatchManifest, WalkFindsEveryRecord) {
    PublishedManifest published(
        R"({"count": 150, "seed": 4, "extended": {"ckey": "00112233445566778899aabbccddeeff",
            "okey": "ffeeddccbbaa99887766554433221100", "first": 7, "second": 9, "text": "hello"}})");
    // With more than three pages, the later walk from block 2 starts neither at the first page nor
    // at the last one.
    ASSERT_GT(published.m_pages.size(), 3u);
    CountingHandler handler(published.m_bytes);
    ManifestRef manifest(ClientPatchManifest::Load(&handler, published.m_key));
    ASSERT_NE(manifest.manifest, nullptr);
    EXPECT_EQ(manifest->BlockCount(), published.m_pages.size());
    EXPECT_EQ(std::string(manifest->Text()), "hello");
    EXPECT_EQ(manifest->FirstNumber(), 7u);
    EXPECT_EQ(manifest->SecondNumber(), 9u);
    EXPECT_EQ(Hex(manifest->ExtendedOKey()), "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(Walk(manifest.manifest), Expected(published));
    EXPECT_EQ(Walk(manifest.manifest, 2), Expected(published, 2));
    // A walk that starts one past the last block is already at its end, so a caller may pass
    // BlockCount() without a check.
    EXPECT_TRUE(ClientPatchManifest::RecordSet(manifest.manifest, manifest->BlockCount()) == manifest->end());
}

// A changed byte anywhere in a page, or a page cut short, withholds all of that page's records.
TEST(ClientPatchManifest, DamagedPageYieldsNoneOfItsRecords) {
    PublishedManifest published(R"({"count": 150, "seed": 5})");
    // Page 1 is the one damaged, so there is an intact page before it and at least one start
    // position after it to compare with.
    const Page& page = published.m_pages[1];
    struct Case {
        const char* name;
        uint32_t at;
        // Zero is a marker here: it asks for one bit of the existing byte to be flipped instead of
        // a zero being stored.
        uint8_t value;
    } cases[] = {
        {"target key of the first record", page.offset + 1, 0},
        {"last patch entry", page.offset + page.length - 3, 0},
        {"patch count over 16", page.offset, 17},
        {"terminator", page.offset + page.length - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = published.m_bytes;
        // The flip changes the byte whatever it held, for example 0x2a becomes 0x3a. A fixed value
        // could happen to equal the original and leave the page intact.
        bytes[c.at] = static_cast<char>(c.value == 0 ? bytes[c.at] ^ 0x10 : c.value);
        CountingHandler handler(bytes);
        ManifestRef manifest(ClientPatchManifest::Load(&handler, published.m_key));
        ASSERT_NE(manifest.manifest, nullptr);
        // The head is unchanged, so Load accepts the manifest. The walk from the start stops at
        // the damaged page and does not skip over it; pages 2 and later are reached by starting
        // behind the damage.
        EXPECT_EQ(Walk(manifest.manifest), Expected(published, 0, 1));
        EXPECT_EQ(Walk(manifest.manifest, 2), Expected(published, 2));
    }
    // The last page cut short.
    const std::string cut = published.m_bytes.substr(0, published.m_bytes.size() - 2);
    // The head is still whole and matches its key, so the missing two bytes matter just when the
    // walk comes to the last page.
    CountingHandler handler(cut);
    ManifestRef manifest(ClientPatchManifest::Load(&handler, published.m_key));
    EXPECT_EQ(Walk(manifest.manifest), Expected(published, 0, published.m_pages.size() - 1));
}

// A page that starts with its zero byte holds no records; one that its records fill exactly needs no zero.
TEST(ClientPatchManifest, PageEnds) {
    PublishedManifest published(R"({"count": 40, "seed": 6, "per_page": 10})");
    std::string bytes = published.m_bytes;
    const Page& second = published.m_pages[1];
    // The first byte of a record is its patch count, so a zero in that place ends the page before
    // any record.
    bytes[second.offset] = 0;
    uint8_t digest[16];
    // The digest covers one byte because the page now ends at its zero. The remaining old bytes of
    // the page stay in the manifest but are not part of what is hashed.
    vtl::MD5::Compute(digest, bytes.data() + second.offset, 1);
    // The block table entry of page 1: after the 10-byte header and page 0's entry of 36 bytes.
    bytes.replace(10 + 36 + 16, 16, reinterpret_cast<const char*>(digest), 16);
    uint8_t head[16];
    // Writing the new digest into the block table changed the head, so the key is computed again
    // over the whole head. With the published key, Load would refuse the manifest before any page
    // is looked at.
    vtl::MD5::Compute(head, bytes.data(), published.m_pages[0].offset);
    CountingHandler handler(bytes);
    ManifestRef manifest(ClientPatchManifest::Load(&handler, Key(head, 16)));
    ASSERT_NE(manifest.manifest, nullptr);
    // An empty page does not end the walk, unlike a damaged one: the lines of page 0 are followed
    // directly by those of page 2.
    std::vector<std::string> expected = Expected(published, 0, 1);
    const std::vector<std::string> rest = Expected(published, 2);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Walk(manifest.manifest), expected);
}

// 22 records with 86 patches between them fill a 4 KiB page exactly (22 * 22 + 86 * 42 bytes).
TEST(ClientPatchManifest, RecordsFillingTheBlockExactly) {
    std::string counts;
    // Twenty records with 4 patches and two with 3 make 80 + 6 = 86 patches, so the page takes 484
    // + 3612 = 4096 bytes and has no room for a terminator.
    for (int i = 0; i < 22; ++i) counts += std::string(i ? "," : "") + (i < 20 ? "4" : "3");
    PublishedManifest published(R"({"count": 22, "seed": 8, "patch_counts": [)" + counts + "]}");
    ASSERT_EQ(published.m_pages.size(), 1u);
    ASSERT_EQ(published.m_pages[0].length, 4096u);
    // The extra bytes are nonzero on purpose. A reader that looked for a terminator behind the
    // full page would take 7 as the patch count of another record.
    CountingHandler handler(published.m_bytes + std::string(100, '\x07'));
    ManifestRef manifest(ClientPatchManifest::Load(&handler, published.m_key));
    ASSERT_NE(manifest.manifest, nullptr);
    EXPECT_EQ(Walk(manifest.manifest), Expected(published));
}

// Head faults: each is refused with its message and the stored bytes are invalidated.
TEST(ClientPatchManifest, MalformedHeads) {
    PublishedManifest published(R"({"count": 5, "seed": 9})");
    const uint32_t headSize = published.m_pages[0].offset;
    // Offsets 0 to 9 address the fixed header and headSize - 1 the last byte of the block table.
    // The exponents 11 and 25 are refused, while 24 is accepted in HeadSizeLimitAndBlockOrder.
    struct Case {
        const char* name;
        uint32_t at;
        int value;  // -1: cut the manifest to `at` bytes
        const char* message;
    } cases[] = {
        {"nine bytes", 9, -1, "short read on patch manifest"},
        {"magic PB", 1, 'B', "not a patch manifest: '"},
        {"version 3", 2, 3, "unsupported patch manifest version 3"},
        {"C-key size 0", 3, 0, "invalid C-key size 0"},
        {"O-key size 17", 4, 17, "invalid O-key size 17"},
        {"patch key size 0", 5, 0, "invalid patch key size 0"},
        {"exponent 11", 6, 11, "invalid block size"},
        {"exponent 25", 6, 25, "invalid block size"},
        {"no blocks", 8, 0, "invalid empty patch manifest"},
        {"extended header past the end", 9, 2, "invalid extended header"},
        {"truncated head", headSize - 1, -1, "truncated patch manifest"},
        {"key", headSize - 1, 0x55, "key mismatch for patch manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = published.m_bytes;
        if (c.value < 0)
            bytes.resize(c.at);
        else
            bytes[c.at] = static_cast<char>(c.value);
        // The block count occupies bytes 7 and 8. The table clears byte 8, and byte 7 has to be
        // zero as well for the count to be zero.
        if (std::string(c.name) == "no blocks") bytes[7] = 0;
        // The value 2 in byte 9 announces an extended header. Cutting the manifest to 20 bytes
        // leaves ten after the fixed header, too few for even one 16-byte key.
        if (std::string(c.name) == "extended header past the end") bytes.resize(20);
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // this one.
        vtltest::DiagCapture capture;
        CountingHandler handler(bytes);
        EXPECT_EQ(ClientPatchManifest::Load(&handler, published.m_key), nullptr);
        EXPECT_TRUE(capture.Contains(c.message)) << capture.All();
        EXPECT_EQ(handler.Queries(), 2u) << "the head read and the invalidation";
    }
}

TEST(ClientPatchManifest, HeadSizeLimitAndBlockOrder) {
    // 10 + (16 + 16 + 9 + 37) + 1818 * 36 = 65,536 bytes of head.
    const std::string spec =
        R"({"count": 1818, "seed": 10, "per_page": 1, "extended": {"ckey": "00", "okey": "00",
        "first": 1, "second": 2, "text": "%s"}})";
    // Puts a text of the wanted length in place of the %s, since the text is the one part of the
    // head that can grow by single bytes.
    auto make = [&](size_t textLength) {
        std::string s = spec;
        s.replace(s.find("%s"), 2, std::string(textLength, 't'));
        return s;
    };
    {
        std::string s = make(37);
        // The pattern is 12 characters long, and 32 zeros stand for a key of 16 bytes, as the size
        // sum above assumes.
        s.replace(s.find(R"("ckey": "00")"), 12, R"("ckey": ")" + std::string(32, '0') + "\"");
        s.replace(s.find(R"("okey": "00")"), 12, R"("okey": ")" + std::string(32, '0') + "\"");
        PublishedManifest published(s);
        ASSERT_EQ(published.m_pages[0].offset, 65536u);
        CountingHandler handler(published.m_bytes);
        ManifestRef manifest(ClientPatchManifest::Load(&handler, published.m_key));
        ASSERT_NE(manifest.manifest, nullptr);
        EXPECT_EQ(Walk(manifest.manifest).size(), Expected(published).size());

        // One more letter makes the head 65,537 bytes, the smallest size over the limit, so the
        // two manifests pin the limit from both sides.
        s.replace(s.find(std::string(37, 't')), 37, std::string(38, 't'));
        PublishedManifest larger(s);
        vtltest::DiagCapture capture;
        CountingHandler tooLarge(larger.m_bytes);
        EXPECT_EQ(ClientPatchManifest::Load(&tooLarge, larger.m_key), nullptr);
        EXPECT_TRUE(capture.Contains("header too large in patch manifest")) << capture.All();
    }
    // Block table entries out of order (equal last keys pass).
    PublishedManifest published(R"({"count": 30, "seed": 11, "per_page": 5, "exponent": 24})");
    for (const bool equal : {true, false}) {
        std::string bytes = published.m_bytes;
        // Entry 0 takes entry 1's last key (equal keys), or entry 1 takes entry 0's and entry 0 entry 2's.
        if (equal) {
            // The last keys k0, k1, k2 become k1, k1, k2, which still do not descend.
            bytes.replace(10, 16, bytes.substr(10 + 36, 16));
        } else {
            // The order of the two copies matters: entry 1 must receive k0 before entry 0 is
            // overwritten. The keys become k2, k0, k2, so the first pair descends.
            bytes.replace(10 + 36, 16, bytes.substr(10, 16));
            bytes.replace(10, 16, bytes.substr(10 + 72, 16));
        }
        // The key is recomputed for the edited head, so that the order of the entries decides the
        // outcome and not a key mismatch.
        uint8_t head[16];
        vtl::MD5::Compute(head, bytes.data(), published.m_pages[0].offset);
        vtltest::DiagCapture capture;
        CountingHandler handler(bytes);
        ManifestRef manifest(ClientPatchManifest::Load(&handler, Key(head, 16)));
        EXPECT_EQ(manifest.manifest != nullptr, equal);
        EXPECT_EQ(capture.Contains("block table not sorted"), !equal);
    }
}

}  // namespace
