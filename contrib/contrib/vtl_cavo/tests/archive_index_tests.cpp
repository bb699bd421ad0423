/*
 * Checks lookups in single archive indexes and in groups that merge several of them. Each test
 * publishes a set of archives through the support library, reads back a plain listing of their
 * keys and entries, and uses that listing as the expected answer. Indexes are opened from a folder
 * or from a copy in memory. Damage tests change chosen bytes and expect either the open or a later
 * lookup to fail, depending on where the byte lies. Files must therefore be changed before the
 * lookup that should notice, and footer changes need a new checksum and key unless those checks
 * are the target.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cavo/staticarchiveindex.h"
#include "cavo/staticarchiveindexgroup.h"
#include "cavo_test_support.h"
#include "lookup_test_support.h"
#include "vtl/md5.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;
using lookup_test::KeyFromHex;
using lookup_test::Lookups;

// One listed entry. The archive number counts from zero and is used directly as a position in
// m_keys.
struct Entry {
    uint32_t archive;
    Key key;
    uint64_t offset, size;
};

// Published archives: their index keys and entries in list order.
class PublishedArchives {
public:
    explicit PublishedArchives(const std::string& spec) : m_lookups("archives", spec) {
        // The first field of a row tells its kind, and the other fields are read by position. The
        // number in an archive row is not read: keys are appended as they come, so these rows must
        // appear in archive order for an entry's archive number to pick the right key.
        for (const auto& f : lookup_test::ReadListing(m_lookups.Path("archives.txt"))) {
            if (f[0] == "archive") m_keys.push_back(KeyFromHex(f[2]));
            if (f[0] == "entry")
                m_entries.push_back(
                    {uint32_t(std::stoul(f[1])), KeyFromHex(f[2]), std::stoull(f[3]), std::stoull(f[4])});
            if (f[0] == "group") m_groupKey = KeyFromHex(f[1]);
        }
    }
    std::string Dir() const { return m_lookups.Path(""); }
    std::string IndexPath(uint32_t archive) const {
        // A 16-byte key needs 32 hex digits and a terminator, which fits the 40 characters. The
        // buffer is a temporary that lives to the end of the statement, long enough for
        // std::string to copy the text out of it.
        return m_lookups.Path(std::string(m_keys[archive].ToHex(std::vector<char>(40).data())) + ".index");
    }
    std::string Bytes(uint32_t archive) const { return testkit::ReadFile(IndexPath(archive)); }

    // What a scan of the archives in list order finds first.
    const Entry* BruteForce(const Key& key) const {
        const Entry* best = nullptr;
        // The lowest archive number wins, wherever its row stands in the listing: a key held by
        // archives 4, 9 and 2 gives the entry of 2. The strict comparison keeps the earlier row on
        // a tie. The result points into m_entries, so callers can compare addresses to tell
        // whether an entry is the winner; null means that no archive has the key.
        for (const Entry& e : m_entries) {
            if (e.key == key && (best == nullptr || e.archive < best->archive)) best = &e;
        }
        return best;
    }

    std::vector<Key> m_keys;
    std::vector<Entry> m_entries;
    Key m_groupKey;

private:
    Lookups m_lookups;
};

// Gives the index a buffer of its own, so that one string can feed several opens. The spare last
// byte is left unset and is not counted in the size that callers pass along.
std::unique_ptr<uint8_t[]> Copy(const std::string& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// An index is named by the MD5 of its tail: the table-of-contents hash and the 20-byte footer. The
// hash length is footer byte 7, which is 13 bytes from the end. For EmptyIndex(8), 28 bytes long,
// that is byte 15, its value is 8, and the digest covers all 28 bytes. The input must hold at
// least the footer and the hash, or the start pointer would fall before the string.
Key IndexKeyOf(const std::string& bytes) {
    const uint32_t hashSize = static_cast<uint8_t>(bytes[bytes.size() - 13]);
    uint8_t digest[16];
    vtl::MD5::Compute(digest, bytes.data() + bytes.size() - hashSize - 20, hashSize + 20);
    return Key(digest, 16);
}

// Derives the key from the bytes themselves, so a changed footer still matches its name. Tests
// that want a mismatch with the name call OpenFromMemory with a published key instead.
ResultCode OpenMemory(StaticArchiveIndex& index, const std::string& bytes) {
    return index.OpenFromMemory(Copy(bytes), bytes.size(), IndexKeyOf(bytes));
}

// A footer (and hash) of an index without entries: hashSize bytes of table-of-contents hash, then the footer.
std::string EmptyIndex(uint32_t hashSize, uint8_t blockKb = 4) {
    uint8_t digest[16];
    vtl::MD5::Compute(digest, "", 0);
    // The hash of an empty table of contents is cut to hashSize bytes, so hashSize must not exceed
    // the 16 bytes of the digest.
    std::string bytes(reinterpret_cast<const char*>(digest), hashSize);
    // After the version in byte 0, byte 3 holds the block size, bytes 4 and 5 the widths of offset
    // and size, byte 6 the key size and byte 7 the hash size. The initializer leaves the rest
    // zero, which makes the element count at byte 8 zero.
    uint8_t footer[20] = {1, 0, 0, blockKb, 4, 4, 16, static_cast<uint8_t>(hashSize)};
    // The checksum fills the last 8 bytes and is computed from the footer, so it must come after
    // all other fields are set.
    FooterChecksum(footer + 12, footer);
    return bytes + std::string(reinterpret_cast<const char*>(footer), 20);
}

// A group is given back through Release, not delete. unique_ptr skips the deleter for null, so a
// GroupRef may also hold the result of a failed Create.
struct ReleaseGroup {
    void operator()(StaticArchiveIndexGroup* group) const { group->Release(); }
};
using GroupRef = std::unique_ptr<StaticArchiveIndexGroup, ReleaseGroup>;

// The tests using this need at least two archives, and the first also asserts that each index
// spans more than one block. Smaller entry counts could break that.
const char* kArchives = R"({"count": 3, "seed": 7, "entries": [300, 700], "shared": 40})";

TEST(StaticArchiveIndex, FindsEveryEntryFromDiskAndMemory) {
    PublishedArchives published(kArchives);
    for (uint32_t a = 0; a < published.m_keys.size(); ++a) {
        StaticArchiveIndex fromDisk, fromMemory;
        ASSERT_EQ(fromDisk.Open(published.Dir().c_str(), published.m_keys[a]), E_SUCCESS);
        ASSERT_EQ(OpenMemory(fromMemory, published.Bytes(a)), E_SUCCESS);
        // With a single block, a lookup would never have to choose the right one.
        ASSERT_GT(fromDisk.Footer().blockCount, 1u);
        for (const Entry& e : published.m_entries) {
            if (e.archive != a) continue;
            for (StaticArchiveIndex* index : {&fromDisk, &fromMemory}) {
                Span span;
                Key stored;
                ASSERT_EQ(index->Find(&span, e.key, &stored), E_SUCCESS);
                EXPECT_EQ(span.offset, e.offset);
                EXPECT_EQ(span.size, e.size);
                EXPECT_EQ(stored, e.key);
            }
        }
        // A 9-byte prefix matches the first entry that begins with it; 8 bytes are not a key.
        const Entry& some = published.m_entries[0];
        Span span;
        Key stored;
        if (some.archive == a) {
            EXPECT_EQ(fromDisk.Find(&span, Key(some.key.data, 9), &stored), E_SUCCESS);
            EXPECT_EQ(stored, some.key);
        }
        EXPECT_EQ(fromDisk.Find(&span, Key(some.key.data, 8), nullptr), E_INVALID_KEY_FORMAT);
        EXPECT_EQ(fromDisk.Find(&span, KeyFromHex(std::string(32, 'f')), nullptr), E_NOT_FOUND);
        // Shares its first 15 bytes with a real key, so a comparison that stopped short of the
        // last byte would wrongly find it.
        Key absent = some.key;
        absent.data[15] ^= 0x5a;
        EXPECT_EQ(fromMemory.Find(&span, absent, nullptr), E_NOT_FOUND);
    }
    StaticArchiveIndex index;
    EXPECT_EQ(index.Open(published.Dir().c_str(), KeyFromHex(std::string(32, '1'))), E_NOT_FOUND);
    // The 9-byte prefix that Find accepts is refused here, because opening needs the full key.
    EXPECT_EQ(index.Open(published.Dir().c_str(), Key(published.m_keys[0].data, 9)), E_INVALID_ARGUMENT);
    Span span;
    // Both opens failed, so the index holds nothing. The lookup reports that state instead of
    // claiming that the key is absent.
    EXPECT_EQ(index.Find(&span, published.m_keys[0], nullptr), E_NOT_AVAILABLE);
}

TEST(StaticArchiveIndex, RefusesFilesThatAreNotItsIndex) {
    PublishedArchives published(kArchives);
    const std::string good = published.Bytes(0);
    const size_t end = good.size();
    struct Case {
        const char* name;
        size_t offset;  // from the end
        uint8_t flip;
    } cases[] = {
        {"footer checksum", 1, 1},         {"version", 20, 1},   {"element count", 12, 1},
        {"table-of-contents hash", 21, 1}, {"block key", 60, 1},
    };
    // Offsets count back from the end: 1 is the last checksum byte, 12 is footer byte 8, 20 is
    // footer byte 0, and 21 is the last byte of the hash just before the footer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        bytes[end - c.offset] ^= c.flip;
        StaticArchiveIndex index;
        // Stored under the name of the good file, as a damaged download would be.
        EXPECT_EQ(index.OpenFromMemory(Copy(bytes), bytes.size(), published.m_keys[0]), E_NOT_AVAILABLE);
        EXPECT_FALSE(index.IsOpen());
    }
    StaticArchiveIndex index;
    EXPECT_EQ(index.OpenFromMemory(Copy(good), good.size(), published.m_keys[1]), E_NOT_AVAILABLE);
    // One byte less moves the end, so the footer would be read from one byte too early.
    EXPECT_EQ(index.OpenFromMemory(Copy(good), good.size() - 1, published.m_keys[0]), E_NOT_AVAILABLE);

    // Footers whose arithmetic breaks down, with a matching checksum and key.
    struct Footer {
        const char* name;
        uint8_t offset, value;
    } footers[] = {
        {"block size 0", 3, 0}, {"key size 24", 6, 24}, {"offset 9 bytes", 4, 9}, {"size 9 bytes", 5, 9}};
    // Each case spoils one field of an otherwise regular footer. EmptyIndex(8, 1) is 28 bytes long
    // with its footer at byte 8, so "key size 24" writes byte 14. The checksum is then renewed and
    // OpenMemory derives a fitting key, which leaves the field value itself as the reason to
    // refuse.
    for (const Footer& f : footers) {
        SCOPED_TRACE(f.name);
        std::string bytes = EmptyIndex(8, 1);
        bytes[bytes.size() - 20 + 4] = 7;
        bytes[bytes.size() - 20 + 5] = 8;
        bytes[bytes.size() - 20 + f.offset] = static_cast<char>(f.value);
        auto* footer = reinterpret_cast<uint8_t*>(&bytes[bytes.size() - 20]);
        FooterChecksum(footer + 12, footer);
        EXPECT_EQ(OpenMemory(index, bytes), E_NOT_AVAILABLE);
    }

    // 24 to 35 bytes are read whole; fewer are no index.
    const std::string tiny = EmptyIndex(4);
    ASSERT_EQ(tiny.size(), 24u);
    ASSERT_EQ(OpenMemory(index, tiny), E_SUCCESS);
    Span span;
    EXPECT_EQ(index.Find(&span, published.m_keys[0], nullptr), E_NOT_FOUND);
    EXPECT_EQ(OpenMemory(index, EmptyIndex(3)), E_NOT_AVAILABLE);
}

TEST(StaticArchiveIndex, DamagedBlockFailsOnlyItsLookups) {
    PublishedArchives published(R"({"count": 1, "seed": 9, "entries": [500, 500]})");
    std::string bytes = published.Bytes(0);
    bytes[100] ^= 1;  // inside block 0
    StaticArchiveIndex index;
    // Opening succeeds although a block is damaged, because block contents are checked when a
    // lookup needs them.
    ASSERT_EQ(index.OpenFromMemory(Copy(bytes), bytes.size(), published.m_keys[0]), E_SUCCESS);
    const uint32_t perBlock = index.Footer().entriesPerBlock;
    std::vector<Key> sorted;
    for (const Entry& e : published.m_entries) sorted.push_back(e.key);
    // Blocks hold the entries in key order, while the listing need not. After sorting, positions 0
    // to perBlock - 1 are block 0 and position perBlock is the first entry of block 1, so the
    // lookups below test both sides of the border.
    std::sort(sorted.begin(), sorted.end());
    Span span;
    EXPECT_EQ(index.Find(&span, sorted[0], nullptr), E_DATA_ERROR);
    EXPECT_EQ(index.Find(&span, sorted[perBlock - 1], nullptr), E_DATA_ERROR);
    EXPECT_EQ(index.Find(&span, sorted[perBlock], nullptr), E_SUCCESS);
    EXPECT_EQ(index.Find(&span, sorted.back(), nullptr), E_SUCCESS);
}

std::vector<StaticArchiveIndex> OpenAll(const PublishedArchives& published) {
    // The vector is sized once and each index opened in its place, in the order of m_keys, which
    // Create needs to pair sources with keys.
    std::vector<StaticArchiveIndex> indexes(published.m_keys.size());
    for (uint32_t a = 0; a < indexes.size(); ++a)
        EXPECT_EQ(OpenMemory(indexes[a], published.Bytes(a)), E_SUCCESS);
    return indexes;
}

TEST(StaticArchiveIndexGroup, ThreeHundredArchivesAnswerAsABruteForceScan) {
    // Archive numbers run up to 299, more than one byte can hold, so a merge that cut them to a
    // byte would name the wrong archive.
    PublishedArchives published(R"({"count": 300, "seed": 11, "entries": [1, 30], "shared": 50})");
    std::vector<StaticArchiveIndex> sources = OpenAll(published);
    StaticArchiveIndexGroup* created = nullptr;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&created, published.m_groupKey, published.m_keys.data(),
                                              uint32_t(published.m_keys.size()), sources.data()),
              E_SUCCESS);
    GroupRef group(created);
    uint32_t shared = 0;
    for (const Entry& e : published.m_entries) {
        const Entry* expected = published.BruteForce(e.key);
        // Counts entries hidden by the same key in an earlier archive. A key in three archives
        // adds two. Fifty keys held by two archives each would give only 50, so the check after
        // the loop asks for more than that.
        if (expected != &e) ++shared;
        Span span;
        Key archive;
        ASSERT_EQ(group->Find(&span, &archive, e.key), E_SUCCESS);
        EXPECT_EQ(archive, published.m_keys[expected->archive]);
        EXPECT_EQ(span.offset, expected->offset);
        EXPECT_EQ(span.size, expected->size);
    }
    EXPECT_GT(shared, 50u) << "keys held by several archives";
    Span span;
    Key archive;
    EXPECT_EQ(group->Find(&span, &archive, KeyFromHex(std::string(32, '0'))), E_NOT_FOUND);

    // A group key that the merged index does not hash to cannot load.
    StaticArchiveIndexGroup* wrong = nullptr;
    // The sources are the same as before and only the expected group key differs, so the failure
    // comes from comparing the merged result with it. The output pointer stays null.
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&wrong, published.m_keys[0], published.m_keys.data(),
                                              uint32_t(published.m_keys.size()), sources.data()),
              E_NOT_AVAILABLE);
    EXPECT_EQ(wrong, nullptr);
}

TEST(StaticArchiveIndexGroup, ArgumentsAndBrokenSources) {
    PublishedArchives published(R"({"count": 2, "seed": 12})");
    std::vector<StaticArchiveIndex> sources = OpenAll(published);
    StaticArchiveIndexGroup* group = nullptr;
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), published.m_keys.data(), 0, sources.data()),
              E_INVALID_ARGUMENT);
    // One empty key in the list is enough to refuse the call, even though the other is good.
    Key keys[2] = {published.m_keys[0], Key()};
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), keys, 2, sources.data()), E_INVALID_ARGUMENT);
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(std::vector<uint8_t>(17, 1).data(), 17),
                                              published.m_keys.data(), 2, sources.data()),
              E_INVALID_ARGUMENT);
    // A source without elements stops the merge.
    ASSERT_EQ(OpenMemory(sources[1], EmptyIndex(8)), E_SUCCESS);
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, published.m_groupKey, published.m_keys.data(), 2,
                                              sources.data()),
              E_DATA_ERROR);
    EXPECT_EQ(group, nullptr);
    EXPECT_FALSE(WriteRepairMarker("", 2));
    EXPECT_FALSE(WriteRepairMarker(nullptr, 2));
}

// Disk mode in an explicit folder: merge, name by key, reload without merging, and leave the repair
// marker in the folder above when the group index is damaged.
TEST(StaticArchiveIndexGroup, OnDiskMergesOnceAndMarksRepair) {
    PublishedArchives published(R"({"count": 20, "seed": 13, "entries": [50, 200], "shared": 20})");
    testkit::TempDir root;
    const std::string dir = root / "indices";
    std::filesystem::create_directories(dir);
    // The repair marker belongs in a data folder beside the folder of the indexes.
    std::filesystem::create_directories(root / "data");
    for (uint32_t a = 0; a < published.m_keys.size(); ++a)
        std::filesystem::copy_file(
            published.IndexPath(a),
            dir + "/" + std::filesystem::path(published.IndexPath(a)).filename().string());
    const uint32_t count = uint32_t(published.m_keys.size());

    StaticArchiveIndexGroup* created = nullptr;
    // Null sources make Create read the indexes from the folder by their key names. The empty
    // group key means that none is expected, so the key of the merged result is accepted and read
    // back below.
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&created, Key(), published.m_keys.data(), count, nullptr,
                                              dir.c_str()),
              E_SUCCESS);
    GroupRef group(created);
    EXPECT_EQ(group->GroupKey(), published.m_groupKey) << "the same bytes as the publisher's group index";
    const std::string groupFile =
        dir + "/" + std::string(published.m_groupKey.ToHex(std::vector<char>(40).data())) + ".index";
    EXPECT_EQ(
        testkit::ReadFile(groupFile),
        testkit::ReadFile(published.Dir() + "group/" + std::filesystem::path(groupFile).filename().string()));
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // No file with this prefix may remain once the group has its final name.
    for (const auto& file : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(file.path().filename().string().rfind("index_group.", 0), std::string::npos) << file.path();

    {
        vtltest::DiagCapture capture;
        StaticArchiveIndexGroup* again = nullptr;
        // The group key is now known and its file exists, so this call must load that file. The
        // capture lives only in this block and sees only the messages of this load.
        ASSERT_EQ(StaticArchiveIndexGroup::Create(&again, published.m_groupKey, published.m_keys.data(),
                                                  count, nullptr, dir.c_str()),
                  E_SUCCESS);
        again->Release();
        EXPECT_FALSE(capture.Contains("re-merging")) << capture.All();
    }

    const std::string marker = GetRepairMarkerPath(root.Path().c_str());
    Span span;
    Key archive;
    // An ordinary miss is not damage and must leave no marker.
    EXPECT_EQ(group->Find(&span, &archive, KeyFromHex(std::string(32, '0'))), E_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Damage the first block of the file under the loaded group.
    std::string bytes = testkit::ReadFile(groupFile);
    bytes[10] ^= 1;
    testkit::WriteFile(groupFile, bytes);
    std::vector<Key> sorted;
    for (const Entry& e : published.m_entries) sorted.push_back(e.key);
    std::sort(sorted.begin(), sorted.end());
    // The smallest key lies in the first block. The group was loaded before the change, so the
    // error shows that the block is read from the file and checked during the lookup.
    EXPECT_EQ(group->Find(&span, &archive, sorted[0]), E_DATA_ERROR);
    EXPECT_EQ(testkit::ReadFile(marker), "2");
    // Only the owner may read and write the marker, octal 600; the mask drops the other mode bits
    // before the comparison.
    EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A group file that does not load is removed, and a missing source index then fails the merge.
    bytes.back() ^= 1;
    testkit::WriteFile(groupFile, bytes);
    // Swaps the leading publisher folder in the path for the test folder and keeps the file name,
    // so the copy is deleted and the published file stays.
    std::filesystem::remove(published.IndexPath(0).replace(0, published.Dir().size(), dir + "/"));
    StaticArchiveIndexGroup* failed = nullptr;
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&failed, published.m_groupKey, published.m_keys.data(), count,
                                              nullptr, dir.c_str()),
              E_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(groupFile));
}

// The group's own folder "." has no parent in its text, so a damaged group index there leaves no marker.
TEST(StaticArchiveIndexGroup, NoMarkerForTheWorkingFolder) {
    PublishedArchives published(R"({"count": 3, "seed": 15, "entries": [50, 60]})");
    testkit::TempDir root;
    // Both places where a marker could land get a data folder, so its absence at the end cannot be
    // explained by a missing folder.
    std::filesystem::create_directories(root / "work/data");
    std::filesystem::create_directories(root / "data");
    for (uint32_t a = 0; a < published.m_keys.size(); ++a)
        std::filesystem::copy_file(
            published.IndexPath(a),
            root / ("work/" + std::filesystem::path(published.IndexPath(a)).filename().string()));
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working folder is shared by the whole process. Until it is restored, results are only
    // stored and not asserted, because a failed ASSERT would return early and leave later tests
    // running in a temporary folder.
    std::filesystem::current_path(root / "work");
    StaticArchiveIndexGroup* created = nullptr;
    const ResultCode code = StaticArchiveIndexGroup::Create(
        &created, published.m_groupKey, published.m_keys.data(), uint32_t(published.m_keys.size()), nullptr);
    GroupRef group(created);
    std::vector<Key> sorted;
    for (const Entry& e : published.m_entries) sorted.push_back(e.key);
    std::sort(sorted.begin(), sorted.end());
    const std::string groupFile =
        std::string(published.m_groupKey.ToHex(std::vector<char>(40).data())) + ".index";
    std::string bytes = testkit::ReadFile(groupFile);
    bytes[10] ^= 1;
    testkit::WriteFile(groupFile, bytes);
    Span span;
    Key archive;
    // Create may have failed, and its code is asserted only later, so a null group must not be
    // used here.
    const ResultCode found = group ? group->Find(&span, &archive, sorted[0]) : E_FAILURE;
    std::filesystem::current_path(previous);
    ASSERT_EQ(code, E_SUCCESS);
    EXPECT_EQ(found, E_DATA_ERROR);
    EXPECT_FALSE(std::filesystem::exists(root / "work/data/VOSKRepair.mrk"));
    EXPECT_FALSE(std::filesystem::exists(root / "data/VOSKRepair.mrk"));
}

TEST(StaticArchiveIndexConcurrency, LookupsShareOneIndex) {
    PublishedArchives published(R"({"count": 1, "seed": 14, "entries": [2000, 2000]})");
    StaticArchiveIndex index;
    ASSERT_EQ(index.Open(published.Dir().c_str(), published.m_keys[0]), E_SUCCESS);
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // Each thread gets its own copy of t, as the loop goes on changing the variable. The rest
        // is captured by reference and outlives the threads because they are joined below. Steps
        // of 4 split the entries without overlap: thread 1 takes 1, 5, 9 and so on.
        threads.emplace_back([&, t] {
            for (size_t i = t; i < published.m_entries.size(); i += 4) {
                Span span;
                if (index.Find(&span, published.m_entries[i].key, nullptr) != E_SUCCESS ||
                    span.offset != published.m_entries[i].offset)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u);
}

// An index in memory checks each block once and reads it in place: four threads looking every key up twice
// find each, and a damaged block keeps failing its lookups however often they come, from any thread.
TEST(StaticArchiveIndexConcurrency, LookupsShareOneIndexInMemory) {
    PublishedArchives published(R"({"count": 1, "seed": 15, "entries": [3000, 3000]})");
    std::string damaged = published.Bytes(0);
    damaged[5000] ^= 1;  // inside block 1
    StaticArchiveIndex index, broken;
    ASSERT_EQ(OpenMemory(index, published.Bytes(0)), E_SUCCESS);
    ASSERT_EQ(broken.OpenFromMemory(Copy(damaged), damaged.size(), published.m_keys[0]), E_SUCCESS);
    const uint32_t perBlock = index.Footer().entriesPerBlock;
    std::vector<Key> sorted;
    for (const Entry& e : published.m_entries) sorted.push_back(e.key);
    std::sort(sorted.begin(), sorted.end());
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The second round meets blocks that were already checked, so it shows that a
            // remembered result, good or bad, is still reported correctly.
            for (int round = 0; round < 2; ++round) {
                for (size_t i = t; i < published.m_entries.size(); i += 4) {
                    Span span;
                    if (index.Find(&span, published.m_entries[i].key, nullptr) != E_SUCCESS ||
                        span.offset != published.m_entries[i].offset)
                        failures.fetch_add(1);
                }
                Span span;
                // Position perBlock + t lies in the damaged block 1 and position t in the intact
                // block 0. The threads ask for neighbouring keys, so they meet in the same two
                // blocks.
                if (broken.Find(&span, sorted[perBlock + t], nullptr) != E_DATA_ERROR) failures.fetch_add(1);
                if (broken.Find(&span, sorted[t], nullptr) != E_SUCCESS) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u);
    // ReadBlock gets no buffer length, so both buffers must have room for a full block. It returns
    // the number of entries read, and 0 for the damaged block.
    std::vector<Span> spans(perBlock);
    std::vector<Key> keys(perBlock);
    EXPECT_EQ(broken.ReadBlock(1, spans.data(), keys.data()), 0u);
    EXPECT_EQ(broken.ReadBlock(0, spans.data(), keys.data()), perBlock);
    EXPECT_EQ(keys[0], sorted[0]);
}

}  // namespace
