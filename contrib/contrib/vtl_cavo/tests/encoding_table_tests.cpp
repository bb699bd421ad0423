/*
 * Checks an encoding table against the listing that was published with it. Each test builds a
 * table from a JSON spec, gives its bytes, whole or damaged on purpose, to a CountingHandler, and
 * creates an EncodingTable that reads through that handler. Answers are compared with the listing,
 * and the handler's counts of queries and page reads show when an answer came without reading a
 * page. Damage is placed by offset in the header, an index or a page, to tell faults that creation
 * refuses from those that only a lookup meets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cavo/encodingtable.h"
#include "cavo_test_support.h"
#include "lookup_test_support.h"
#include "vtl/md5.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;
using lookup_test::CountingHandler;
using lookup_test::KeyFromHex;
using lookup_test::Lookups;

// One "c" line of the listing. The order of the EKeys matters, because GetEKey has to return the
// first of them.
struct FileLine {
    Key cKey;
    uint64_t size;
    std::vector<Key> eKeys;
};
// One "e" line of the listing. The text stays empty when the line has no fourth field.
struct EKeyLine {
    Key eKey;
    uint64_t size;
    std::string eSpec;
};
// One "page" line: kind 'c' for a page looked up by CKey or 'e' for one looked up by EKey, with
// its byte offset in the table and its size.
struct PageLine {
    char kind;
    uint32_t offset, size;
};

// A published table, its listing, and a table created over it.
class PublishedTable {
public:
    // Reads the table's bytes and sorts the listing's lines by their first field. The vectors keep
    // the listing's order, which tests rely on when they pick a page or a file by its index.
    explicit PublishedTable(const std::string& spec) : m_lookups("encoding", spec) {
        m_bytes = m_lookups.Read("encoding");
        for (const auto& f : lookup_test::ReadListing(m_lookups.Path("encoding.txt"))) {
            if (f[0] == "table") m_cKey = KeyFromHex(f[1]);
            if (f[0] == "c") {
                FileLine line{KeyFromHex(f[1]), std::stoull(f[2]), {}};
                // The fields from the fourth on are EKeys, as many as the line has.
                for (size_t i = 3; i < f.size(); ++i) line.eKeys.push_back(KeyFromHex(f[i]));
                m_files.push_back(line);
            }
            if (f[0] == "e")
                m_eKeys.push_back({KeyFromHex(f[1]), std::stoull(f[2]), f.size() > 3 ? f[3] : ""});
            if (f[0] == "page")
                m_pages.push_back({f[1][0], uint32_t(std::stoul(f[3])), uint32_t(std::stoul(f[4]))});
        }
    }

    std::string m_bytes;
    Key m_cKey;
    std::vector<FileLine> m_files;
    std::vector<EKeyLine> m_eKeys;
    std::vector<PageLine> m_pages;

private:
    Lookups m_lookups;
};

std::unique_ptr<EncodingTable> Open(IQueryHandler* handler, const Key& cKey, const Key& eKey = Key(),
                                    ResultCode expected = E_SUCCESS) {
    // Stays null when Create refuses, so the returned pointer is empty and tests can check that no
    // table came with the error.
    EncodingTable* table = nullptr;
    EXPECT_EQ(EncodingTable::Create(&table, handler, cKey, eKey), expected);
    return std::unique_ptr<EncodingTable>(table);
}

// Pages of 1 KiB spread 300 files over many pages, so lookups have to choose the right page and a
// damaged one affects only a part of the keys.
const char* kSmallPages =
    R"({"count": 300, "seed": 3, "cpage_kb": 1, "epage_kb": 1, "own_espec": "b:{*=z}"})";

TEST(EncodingTable, AnswersEveryPublishedKey) {
    PublishedTable published(kSmallPages);
    ASSERT_GT(published.m_pages.size(), 10u);
    CountingHandler handler(published.m_bytes);
    const Key ownEKey = KeyFromHex("00112233445566778899aabbccddeeff");
    auto table = Open(&handler, published.m_cKey, ownEKey);
    ASSERT_TRUE(table);

    for (const FileLine& file : published.m_files) {
        // Eight slots are the capacity passed to GetEKeys, and the count it returns tells how many
        // of them were filled.
        Key eKeys[8];
        uint32_t count = 0;
        uint64_t size = 0;
        ASSERT_EQ(table->GetEKeys(file.cKey, &size, eKeys, 8, &count), E_SUCCESS);
        EXPECT_EQ(size, file.size);
        ASSERT_EQ(count, file.eKeys.size());
        for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(eKeys[i], file.eKeys[i]);
        Key first;
        ASSERT_EQ(table->GetEKey(file.cKey, &first), E_SUCCESS);
        EXPECT_EQ(first, file.eKeys[0]);
    }
    for (const EKeyLine& line : published.m_eKeys) {
        uint64_t size = 0;
        ASSERT_EQ(table->GetEncodedSize(line.eKey, &size), E_SUCCESS);
        EXPECT_EQ(size, line.size);
        char text[64];
        uint32_t length = 0;
        // The text comes back with a terminating zero, since it is read as a C string below, and
        // the length does not count that zero.
        ASSERT_EQ(table->GetESpec(line.eKey, text, sizeof text, &length, &size), E_SUCCESS);
        EXPECT_EQ(std::string(text), line.eSpec);
        EXPECT_EQ(length, line.eSpec.size());
        // A null buffer with capacity 0 is a way to ask for the length. The call returns
        // E_INSUFFICIENT_CAPACITY but still fills in the length and the encoded size.
        ASSERT_EQ(table->GetESpec(line.eKey, nullptr, 0, &length, &size), E_INSUFFICIENT_CAPACITY);
        EXPECT_EQ(length, line.eSpec.size());
        EXPECT_EQ(size, line.size);
    }

    // The table's own keys answer from the known entry, without a page.
    const uint32_t reads = handler.PageReads();
    uint64_t contentSize = 0;
    Key eKey;
    uint32_t count = 0;
    ASSERT_EQ(table->GetEKeys(published.m_cKey, &contentSize, &eKey, 1, &count), E_SUCCESS);
    // The content that the table's own CKey names is the table itself, so its size is the number
    // of bytes published.
    EXPECT_EQ(contentSize, published.m_bytes.size());
    EXPECT_EQ(eKey, ownEKey);
    char own[32];
    uint32_t length = 0;
    ASSERT_EQ(table->GetESpec(ownEKey, own, sizeof own, &length, nullptr), E_SUCCESS);
    EXPECT_EQ(std::string(own), "b:{*=z}");
    EXPECT_EQ(handler.PageReads(), reads);
}

TEST(EncodingTable, AbsentKeysAndArguments) {
    PublishedTable published(kSmallPages);
    CountingHandler handler(published.m_bytes);
    auto table = Open(&handler, published.m_cKey);
    ASSERT_TRUE(table);
    Key out;
    const uint32_t reads = handler.PageReads();
    EXPECT_EQ(table->GetEKey(Key(std::vector<uint8_t>(16, 0).data(), 16), &out), E_NOT_FOUND);
    EXPECT_EQ(handler.PageReads(), reads) << "a key before the first page reads none";

    Key inRange = published.m_files[0].cKey;
    // Changing the lowest bit of the last byte gives a neighbour of a listed key. It still falls
    // within a page's range, so the page has to be read before the key is known to be absent.
    inRange.data[15] ^= 1;
    EXPECT_EQ(table->GetEKey(inRange, &out), E_NOT_FOUND);
    EXPECT_EQ(handler.PageReads(), reads + 1);

    Key eKey = published.m_eKeys[0].eKey;
    eKey.data[15] ^= 1;
    uint64_t size = 0;
    EXPECT_EQ(table->GetEncodedSize(eKey, &size), E_NOT_FOUND);

    // Arguments are checked before any search. Refused here are a missing count, a key of 9 bytes
    // where the table uses 16, and a null text buffer with a capacity of 4.
    EXPECT_EQ(table->GetEKeys(published.m_files[0].cKey, nullptr, nullptr, 1, nullptr), E_INVALID_ARGUMENT);
    EXPECT_EQ(table->GetEKey(Key(published.m_files[0].cKey.data, 9), &out), E_INVALID_ARGUMENT);
    EXPECT_EQ(table->GetESpec(eKey, nullptr, 4, nullptr, nullptr), E_INVALID_ARGUMENT);
    EXPECT_EQ(table->GetESpec(Key(eKey.data, 9), nullptr, 0, nullptr, nullptr), E_INVALID_ARGUMENT);

    EncodingTable* none = nullptr;
    EXPECT_EQ(EncodingTable::Create(&none, nullptr, published.m_cKey, Key()), E_INVALID_ARGUMENT);
    // An empty CKey is not an error and gives a table without content. CKey lookups then answer
    // E_NOT_FOUND and ESpec lookups E_NOT_AVAILABLE, so callers can tell the two apart.
    auto empty = Open(&handler, Key());
    EXPECT_EQ(empty->GetEKey(Key(), &out), E_NOT_FOUND);
    EXPECT_EQ(empty->GetESpec(published.m_eKeys[0].eKey, nullptr, 0, nullptr, &size), E_NOT_AVAILABLE);
}

TEST(EncodingTable, DamagedPageIsReportedOncePerLookup) {
    PublishedTable published(kSmallPages);
    const PageLine page = published.m_pages[2];
    ASSERT_EQ(page.kind, 'c');
    std::string bytes = published.m_bytes;
    // One flipped bit in the page makes it differ from its stored hash. The index is untouched, so
    // creation still succeeds and the fault shows only in lookups that reach this page.
    bytes[page.offset + 3] ^= 0x40;
    CountingHandler handler(bytes);
    auto table = Open(&handler, published.m_cKey);
    ASSERT_TRUE(table);

    std::vector<Key> inPage;
    for (const FileLine& file : published.m_files) {
        Key eKey;
        // A fresh capture for each key holds the log of that one lookup, which the check for a
        // single event depends on.
        vtltest::DiagCapture capture;
        const ResultCode code = table->GetEKey(file.cKey, &eKey);
        // Keys in the other pages must still answer, since the damage is confined to one page.
        if (code == E_SUCCESS) continue;
        EXPECT_EQ(code, E_DATA_ERROR);
        inPage.push_back(file.cKey);
        const std::string all = capture.All();
        // The event names the table by its CKey and the page by its span, 1024 bytes at the page's
        // offset. The hash values after it are not compared, only their presence.
        const std::string head = "level=info|subsystem=EncodingTable|action=make_non_resident|key=" +
                                 std::string(published.m_cKey.ToHex(std::vector<char>(40).data())) +
                                 "|span={offset=" + std::to_string(page.offset) + ",size=1024}|hash1=";
        size_t at = all.find(head);
        ASSERT_NE(at, std::string::npos) << all;
        EXPECT_EQ(all.find(head, at + 1), std::string::npos) << "one event per lookup";
        EXPECT_NE(all.find("|hash2=", at), std::string::npos);
    }
    // At least two keys must have met the bad page, or nothing would show that a later lookup
    // reports it again.
    EXPECT_GT(inPage.size(), 1u);
}

// A table in memory checks a page once: later rounds of lookups answer as the first, a page that failed its
// check fails every later lookup too, and each lookup still reads its page.
TEST(EncodingTable, PagesCheckedOnceAnswerAlikeAndBadPagesStayBad) {
    PublishedTable published(kSmallPages);
    std::string bytes = published.m_bytes;
    bytes[published.m_pages[2].offset + 3] ^= 0x40;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        CountingHandler handler(damaged ? bytes : published.m_bytes);
        auto table = Open(&handler, published.m_cKey);
        ASSERT_TRUE(table);
        std::vector<ResultCode> first;
        std::vector<Key> firstKeys;
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < published.m_files.size(); ++i) {
                Key eKey;
                const ResultCode code = table->GetEKey(published.m_files[i].cKey, &eKey);
                if (round == 0) {
                    first.push_back(code);
                    firstKeys.push_back(eKey);
                } else {
                    EXPECT_EQ(code, first[i]) << i;
                    if (code == E_SUCCESS) {
                        EXPECT_EQ(eKey, firstKeys[i]) << i;
                    }
                }
            }
        }
        // More than one data error is expected with the damaged bytes, and not with the whole
        // ones. The next line makes sure that the damaged table still answers other keys.
        EXPECT_EQ(std::count(first.begin(), first.end(), E_DATA_ERROR) > 1, damaged);
        EXPECT_GT(std::count(first.begin(), first.end(), E_SUCCESS), 1);
    }
}

// Header and section faults that creation refuses.
TEST(EncodingTable, MalformedHeadersAreRefused) {
    // Each case changes a valid table in one header field, so a refusal can come from that field
    // alone. The fields are big-endian, and value goes into the byte at offset. In the case of
    // pages beyond the end, byte 10 belongs to the four-byte count in bytes 9 to 12, where a 1
    // stands for 65536 pages.
    PublishedTable published(kSmallPages);
    struct Case {
        const char* name;
        uint32_t offset;
        uint8_t value;
    } cases[] = {
        {"version 2", 2, 2},     {"reserved 1", 17, 1},           {"CKey size 0", 3, 0},
        {"CKey size 33", 3, 33}, {"CKey size 24", 3, 24},         {"EKey size 24", 4, 24},
        {"CKey pages 0", 12, 0}, {"EKey page KiB 0", 8, 0},       {"magic", 0, 'X'},
        {"ESpec size 0", 21, 0}, {"pages beyond the end", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = published.m_bytes;
        // A count becomes zero only if its higher bytes are cleared too. Bytes 9 to 11 belong to
        // the count that ends at 12, byte 7 to the one that ends at 8, and bytes 18 to 20 to the
        // one that ends at 21.
        if (c.offset == 12) bytes[9] = bytes[10] = bytes[11] = 0;
        if (c.offset == 8) bytes[7] = 0;
        if (c.offset == 21) bytes[18] = bytes[19] = bytes[20] = 0;
        bytes[c.offset] = static_cast<char>(c.value);
        CountingHandler handler(bytes);
        EXPECT_FALSE(Open(&handler, published.m_cKey, Key(), E_INTERNAL_DATA_ERROR));
    }
    // The header takes 22 bytes, so 21 is the longest table that is still too short for it.
    CountingHandler shortTable(published.m_bytes.substr(0, 21));
    EXPECT_FALSE(Open(&shortTable, published.m_cKey, Key(), E_INTERNAL_DATA_ERROR));

    // Unordered CKey index records.
    std::string bytes = published.m_bytes;
    // The CKey index follows the 22-byte header and the ESpec block. Only the two low bytes of the
    // block's size are used, which is enough while the block is smaller than 64 KiB.
    const uint32_t cIndex = 22 + (uint8_t(bytes[21]) | uint8_t(bytes[20]) << 8);
    // Raising the first byte of the first record to 0xff puts its key after those that follow, and
    // a search over the index needs ascending keys.
    bytes[cIndex] = static_cast<char>(0xff);
    CountingHandler unordered(bytes);
    EXPECT_FALSE(Open(&unordered, published.m_cKey, Key(), E_INTERNAL_DATA_ERROR));
}

// The fault lies in the ESpec block, which is read when an EKey lookup first needs it. Creation
// and CKey lookups therefore still succeed.
TEST(EncodingTable, EmptyESpecTextFailsEveryEKeyLookup) {
    PublishedTable published(R"({"count": 5, "seed": 2, "especs": ["n", "", "z"]})");
    CountingHandler handler(published.m_bytes);
    auto table = Open(&handler, published.m_cKey);
    ASSERT_TRUE(table);
    uint64_t size = 0;
    const uint32_t before = handler.Queries();
    EXPECT_EQ(table->GetEncodedSize(published.m_eKeys[0].eKey, &size), E_INTERNAL_DATA_ERROR);
    const uint32_t first = handler.Queries() - before;
    EXPECT_EQ(table->GetEncodedSize(published.m_eKeys[0].eKey, &size), E_INTERNAL_DATA_ERROR);
    // A failed load is not remembered. The second lookup makes the same number of queries as the
    // first, so the total is twice that.
    EXPECT_EQ(handler.Queries() - before, 2 * first) << "the load is tried again";
    Key eKey;
    EXPECT_EQ(table->GetEKey(published.m_files[0].cKey, &eKey), E_SUCCESS);
}

// Eight entries with 53 EKeys between them fill a 1 KiB page exactly (8 * 22 + 53 * 16 bytes).
TEST(EncodingTable, PageEntriesToTheEnd) {
    std::string files;
    const uint32_t counts[] = {7, 7, 7, 7, 7, 6, 6, 6};
    for (uint32_t i = 0; i < 8; ++i) {
        char ckey[40];
        // Two digits and thirty more make 32 hex digits, a key of 16 bytes. The first byte rises
        // with i, so the entries lie in the page in the order written here.
        std::snprintf(ckey, sizeof ckey, "%02x%030x", i + 1, 0);
        std::string eKeys;
        for (uint32_t j = 0; j < counts[i]; ++j) {
            char ekey[40];
            std::snprintf(ekey, sizeof ekey, "%02x%02x%028x", i + 1, j, 0);
            eKeys += std::string(eKeys.empty() ? "" : ",") + "[\"" + ekey + "\", 0, " +
                     std::to_string(j + 1) + "]";
        }
        files += std::string(files.empty() ? "" : ",") + "{\"ckey\": \"" + ckey +
                 "\", \"size\": " + std::to_string(100 + i) + ", \"ekeys\": [" + eKeys + "]}";
    }
    PublishedTable published(std::string(R"({"cpage_kb": 1, "epage_kb": 1, "files": [)") + files + "]}");
    // With a single CKey page, its index has one record, whose hash is the 16 bytes right before
    // the page. The patch further down depends on this.
    ASSERT_EQ(published.m_pages[0].kind, 'c');
    ASSERT_EQ(published.m_pages[1].kind, 'e');
    CountingHandler handler(published.m_bytes);
    auto table = Open(&handler, published.m_cKey);
    Key eKeys[8];
    uint32_t count = 0;
    uint64_t size = 0;
    // The entry for i = 7 is the last and ends on the page's final byte. Its size is 100 + 7 and
    // it has 6 EKeys, so a bound that is too strict by one would lose it.
    ASSERT_EQ(table->GetEKeys(KeyFromHex("08" + std::string(30, '0')), &size, eKeys, 8, &count), E_SUCCESS);
    EXPECT_EQ(size, 107u);
    EXPECT_EQ(count, 6u);

    // The last entry claims one EKey more than the page holds; the page hash is made to match.
    std::string bytes = published.m_bytes;
    const uint32_t page = published.m_pages[0].offset;
    // The last entry takes 22 + 96 = 118 bytes and so starts at 906 in the page. With a count of 7
    // it would need 134 bytes and end at 1040, past the 1024 of the page.
    const uint32_t last = page + 1024 - (22 + 6 * 16);
    bytes[last] = 7;
    uint8_t digest[16];
    vtl::MD5::Compute(digest, bytes.data() + page, 1024);
    // Without a matching hash the page would be rejected as damaged, and the lookup would never
    // reach the check of the entry's length.
    bytes.replace(page - 16, 16, reinterpret_cast<const char*>(digest), 16);
    CountingHandler overrun(bytes);
    auto damaged = Open(&overrun, published.m_cKey);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->GetEKeys(KeyFromHex("08" + std::string(30, '0')), &size, eKeys, 8, &count),
              E_INTERNAL_DATA_ERROR);
    // An entry before the faulty one still answers, because the fault is met only when the search
    // arrives at it.
    EXPECT_EQ(damaged->GetEKeys(KeyFromHex("01" + std::string(30, '0')), &size, eKeys, 8, &count), E_SUCCESS);
}

// The many-key lookup answers every key as GetEKey and then GetEncodedSize answer it alone, over a whole
// table (reading each page once) and over one with a damaged page of either kind; its pages are many enough
// to be read on several threads.
TEST(EncodingTableConcurrency, ManyLookupsAnswerAsSingleOnes) {
    PublishedTable published(R"({"count": 3000, "seed": 5, "cpage_kb": 1, "epage_kb": 1, "own_espec": "b:{*=z}"})");
    ASSERT_GT(published.m_pages.size(), 256u);
    const Key ownEKey = KeyFromHex("00112233445566778899aabbccddeeff");
    std::vector<Key> keys;
    // Keys go in against the table's order, and ten of them twice, so the many-key lookup has to
    // put each answer in its caller's slot whatever order it reads the pages in.
    for (auto it = published.m_files.rbegin(); it != published.m_files.rend(); ++it) keys.push_back(it->cKey);
    for (size_t i = 0; i < 10; ++i) keys.push_back(published.m_files[i * 7].cKey);
    Key absent = published.m_files[5].cKey;
    absent.data[15] ^= 1;
    // Of these four, only the table's own CKey can be found. The zero key, the altered key and the
    // 9-byte key fail, which is where the 3 in the last check comes from.
    keys.insert(keys.end(), {published.m_cKey, Key(std::vector<uint8_t>(16, 0).data(), 16), absent,
                             Key(published.m_files[3].cKey.data, 9)});
    // Gives the offset of a byte inside the first page of that kind. Zero would mean that there is
    // none, and the loop below uses zero for an undamaged table.
    const auto pageOf = [&](char kind) {
        for (const PageLine& page : published.m_pages)
            if (page.kind == kind) return page.offset + 3;
        return uint32_t{0};
    };
    for (const uint32_t damage : {uint32_t{0}, pageOf('c'), pageOf('e')}) {
        SCOPED_TRACE(damage);
        std::string bytes = published.m_bytes;
        if (damage != 0) bytes[damage] ^= 0x40;
        // Two handlers and two tables keep the page counts apart and stop either way of looking up
        // from profiting from the other's cache.
        CountingHandler batchHandler(bytes), singleHandler(bytes);
        auto batch = Open(&batchHandler, published.m_cKey, ownEKey);
        auto single = Open(&singleHandler, published.m_cKey, ownEKey);
        ASSERT_TRUE(batch && single);
        std::vector<EncodingTable::EncodedOf> lookups(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) lookups[i].cKey = keys[i];
        batch->GetEncodedOfMany(lookups.data(), lookups.size());
        if (damage == 0) {
            EXPECT_LE(batchHandler.PageReads(), published.m_pages.size()) << "each page read once";
        }
        size_t found = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(i);
            Key eKey;
            uint64_t size = 0;
            uint32_t n = 0;
            ResultCode code = single->GetEKeys(keys[i], nullptr, &eKey, 1, &n);
            // An entry without EKeys is a success for GetEKeys but gives nothing to look up next,
            // so it counts as not found here.
            if (code == E_SUCCESS && n == 0) code = E_NOT_FOUND;
            if (code == E_SUCCESS) code = single->GetEncodedSize(eKey, &size);
            EXPECT_EQ(lookups[i].code, code);
            // Compared after failures as well. When the CKey is found but the page with its EKey
            // is damaged, the EKey found must still be returned beside the error.
            EXPECT_EQ(lookups[i].eKey, eKey);
            EXPECT_EQ(lookups[i].encodedSize, size);
            found += code == E_SUCCESS;
        }
        // Guards against both ways agreeing only because everything failed.
        EXPECT_GT(found, keys.size() / 2);
        // An undamaged table answers all but the three bad keys, and a damaged page of either kind
        // has to cost at least one more.
        EXPECT_EQ(found == keys.size() - 3, damage == 0);
    }
}

TEST(EncodingTable, CacheForgetsInOrderOfEntry) {
    PublishedTable published(kSmallPages);
    CountingHandler handler(published.m_bytes);
    auto table = Open(&handler, published.m_cKey);
    Key eKeys[4];
    // Returns how many pages this lookup read: 0 means that the answer came from the cache, 1 that
    // it was searched for in a page.
    auto lookup = [&](size_t i) {
        const uint32_t before = handler.PageReads();
        uint32_t count = 0;
        EXPECT_EQ(table->GetEKeys(published.m_files[i].cKey, nullptr, eKeys, 4, &count), E_SUCCESS);
        return handler.PageReads() - before;
    };
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lookup(i), 1u);
    EXPECT_EQ(lookup(0), 0u) << "a hit";
    // Files 0 to 3 have filled the cache, so the fifth pushes one out. File 1 still answers
    // without a read and file 0 does not, so age of entry decides and the hit on file 0 did not
    // renew it.
    EXPECT_EQ(lookup(4), 1u);
    EXPECT_EQ(lookup(1), 0u);
    EXPECT_EQ(lookup(0), 1u) << "the first entry left although it was hit";
}

TEST(EncodingTableConcurrency, LookupsFromFourThreads) {
    PublishedTable published(kSmallPages);
    CountingHandler handler(published.m_bytes);
    auto table = Open(&handler, published.m_cKey);
    ASSERT_TRUE(table);
    // Worker threads only count their failures, and the test thread judges the sum after all of
    // them have been joined.
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Starting at t and stepping by 2 makes threads 0 and 2 share the even indexes and 1
            // and 3 the odd ones. The same keys are thus looked up from two threads, which puts
            // the shared cache and page checks under contention.
            for (size_t i = t; i < published.m_files.size(); i += 2) {
                Key eKey;
                if (table->GetEKey(published.m_files[i].cKey, &eKey) != E_SUCCESS ||
                    !(eKey == published.m_files[i].eKeys[0]))
                    failures.fetch_add(1);
            }
            for (size_t i = t; i < published.m_eKeys.size(); i += 2) {
                uint64_t size = 0;
                if (table->GetEncodedSize(published.m_eKeys[i].eKey, &size) != E_SUCCESS ||
                    size != published.m_eKeys[i].size)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
