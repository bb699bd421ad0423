/*
 * Exercises the work list that compares the files on disk with the entries of an install manifest.
 * The fixture writes real files into a temporary folder; Run reports its entries to the work
 * object and then finishes the estimates, which yields byte counts for files in place and bytes
 * still needed. Digests already computed and names already accepted are held for the whole
 * process, so tests reset that state. Further tests cover building the list from a tag query,
 * restoring an order by permutation, name comparison, path overlap and finding a patch between two
 * keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "cavo/containerlessupdate_worklist.h"
#include "cavo_test_support.h"
#include "vtl/md5.h"

namespace {

using namespace cavo;

// The key is the MD5 of the content, so a file on disk matches an entry when its bytes are the
// same. The sizes are passed in separately, and esize need not have anything to do with the
// content.
InstallEntry Entry(const std::string& name, const std::string& content, uint64_t csize, uint64_t esize) {
    InstallEntry entry;
    entry.name = name;
    uint8_t digest[16];
    vtl::MD5::Compute(digest, content.data(), content.size());
    entry.ckey = Key(digest, 16);
    entry.csize = csize;
    entry.esize = esize;
    return entry;
}

// The first three counts add up esize; content adds up csize, or gives the extra space needed when
// free space is tracked.
struct Counts {
    uint64_t present, total, download, content;
};

class WorkListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Digests and accepted names are static and would otherwise carry over from a test that
        // ran earlier in the process.
        ContainerlessWork::ResetProcessState();
        testkit::WriteFile(m_root / "same", "0123456789");     // matches its entry
        testkit::WriteFile(m_root / "edited", "0123456789");   // same size, other content
        testkit::WriteFile(m_root / "shrinks", "0123456789");  // replaced by a 4-byte file
    }
    void TearDown() override { ContainerlessWork::ResetProcessState(); }

    // An entry is reported twice, first as being checked and then as done, before the next one
    // starts.
    Counts Run(ContainerlessWork& work, const std::vector<InstallEntry>& entries, uint64_t removed = 0) {
        for (const InstallEntry& entry : entries) {
            const std::string path = m_root.Path() + "/" + entry.name;
            EXPECT_TRUE(work.OnEntry(path.c_str(), entry, REPORT_CHECKING));
            EXPECT_TRUE(work.OnEntry(path.c_str(), entry, REPORT_OK));
        }
        // The removed bytes have to be in place before FinishEstimates, which offsets the space
        // needed against them.
        work.m_removedBytes = removed;
        work.FinishEstimates();
        return {work.m_presentBytes, work.m_totalBytes, work.m_downloadBytes, work.m_contentBytes};
    }

    testkit::TempDir m_root;
    // No file exists for "missing". The order matters for the space budget, because "shrinks"
    // frees bytes that "missing" then uses. The esize values add up to 1000.
    const std::vector<InstallEntry> m_entries = {
        Entry("same", "0123456789", 10, 100), Entry("edited", "abcdefghij", 10, 200),
        Entry("shrinks", "abcd", 4, 300), Entry("missing", "12345678", 8, 400)};
};

TEST_F(WorkListTest, ByteCountsByOption) {
    // With the hash check only "same" is in place, so 100 is present, 200 + 300 + 400 = 900 is to
    // be downloaded and 10 + 4 + 8 = 22 bytes are to be written. With trust "edited" counts as
    // present too, which makes 300 and leaves 4 + 8 = 12 to write. Removals larger than the need
    // bring the space count to 0.
    const struct {
        const char* name;
        bool track, check, trust, recordOld;
        uint64_t removed;
        Counts expected;
    } cases[] = {
        // Without checking, nothing is in place and only the totals count.
        {"no check", false, false, false, false, 0, {0, 1000, 0, 0}},
        {"hash check", false, true, false, false, 0, {100, 1000, 900, 22}},
        // "edited" is unchanged since the installed build and has its size: trusted without hashing.
        {"trust", false, true, true, true, 0, {300, 1000, 0, 12}},
        // Budget: shrinks needs 4 (shortfall 4) and frees 6 more; missing takes 8 of 10: 2 left, topped up
        // to 1 MiB of slack; edited (10 over a 10-byte file) costs nothing.
        {"free space", true, true, false, false, 0, {100, 1000, 900, 4 + 1048576 - 2}},
        {"free space, removals cover it", true, true, false, false, 2'000'000, {100, 1000, 900, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trust case leaves "edited" in the accepted set, and the next case expects it to be
        // absent.
        ContainerlessWork::ResetProcessState();
        ContainerlessWork work(c.track, c.check, false, c.trust);
        // The recorded key of "edited" equals that of its new entry, while "shrinks" had other
        // content before and so cannot be trusted.
        std::vector<InstallEntry> old = {Entry("edited", "abcdefghij", 10, 0),
                                         Entry("shrinks", "zzzz", 4, 0)};
        if (c.recordOld) work.RecordInstalledKeys(old.data(), static_cast<uint32_t>(old.size()));
        const Counts got = Run(work, m_entries, c.removed);
        EXPECT_EQ(got.present, c.expected.present);
        EXPECT_EQ(got.total, c.expected.total);
        EXPECT_EQ(got.download, c.expected.download);
        EXPECT_EQ(got.content, c.expected.content);
        EXPECT_EQ(work.m_entries.size(), m_entries.size());
        // The bytes of "edited" on disk do not match its entry, so its acceptance can come from
        // the recorded key alone and not from a hash.
        EXPECT_EQ(ContainerlessWork::AcceptedSet().count("edited"), c.trust ? 1u : 0u);
    }
}

// The one entry is already in place, so what remains is 1 MiB of slack less the removed bytes:
// 1048576 - 1000 = 1047576. Removals above the slack give 0 and do not wrap around.
TEST_F(WorkListTest, NothingToWriteNeedsTheSlackLessRemovals) {
    for (const auto& [removed, expected] :
         std::vector<std::pair<uint64_t, uint64_t>>{{0, 1048576}, {1000, 1047576}, {2'000'000, 0}}) {
        ContainerlessWork work(true, true, false, false);
        EXPECT_EQ(Run(work, {m_entries[0]}, removed).content, expected);
    }
}

TEST_F(WorkListTest, EachFileIsHashedOnceUntilEdited) {
    const std::string path = m_root.Path() + "/same";
    struct stat status = {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_FALSE(ContainerlessWork::IsHashCached(status, path.c_str()));
    ContainerlessWork work(false, true, false, false);
    // Checking a file of the right size computes its digest and stores it, which the cache query
    // that follows confirms.
    EXPECT_TRUE(work.IsInPlace(status, path.c_str(), m_entries[0], false));
    EXPECT_TRUE(ContainerlessWork::IsHashCached(status, path.c_str()));
    // A cached digest is used as it stands: a change that keeps the time is not seen.
    testkit::WriteFile(path, "9876543210");
    // Putting the old times back makes the rewritten file, which has the same length, look
    // unchanged to the cache.
    const struct utimbuf same = {status.st_atime, status.st_mtime};
    ASSERT_EQ(::utime(path.c_str(), &same), 0);
    EXPECT_TRUE(work.IsInPlace(status, path.c_str(), m_entries[0], false));
    // A later modification time makes the stored digest stale. The status has to be read again
    // afterwards, because the cache is asked with the status passed in and not with a fresh one.
    const struct utimbuf later = {status.st_atime, status.st_mtime + 10};
    ASSERT_EQ(::utime(path.c_str(), &later), 0);
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_FALSE(ContainerlessWork::IsHashCached(status, path.c_str()));
    EXPECT_FALSE(work.IsInPlace(status, path.c_str(), m_entries[0], false));
    // A size mismatch is decided without hashing.
    const std::string other = m_root.Path() + "/edited";
    ASSERT_EQ(::stat(other.c_str(), &status), 0);
    // The entry for "shrinks" has 4 bytes and the file 10.
    EXPECT_FALSE(work.IsInPlace(status, other.c_str(), m_entries[2], false));
    EXPECT_FALSE(ContainerlessWork::IsHashCached(status, other.c_str()));
}

// A file below a missing folder is missing without a status read of its own, and so is one that the listing
// of its folder lacks once a file in it was missing; a file there (also after a missing one, and one whose
// name matches a listed one but for case, for the file system to judge), or a file where a folder would be,
// has its own status decide.
TEST_F(WorkListTest, FilesOfMissingFoldersAreMissing) {
    ASSERT_EQ(::mkdir((m_root / "dir").c_str(), 0755), 0);
    testkit::WriteFile(m_root / "dir/there", "0123456789");
    testkit::WriteFile(m_root / "dir/later", "0123456789");
    testkit::WriteFile(m_root / "dir/MiXed", "0123456789");
    // The order of the cases is part of the test. "gone/a" shows that its folder is missing, which
    // settles "gone/b" and, after other folders in between, "gone/d". "dir/absent" is the first
    // miss in a folder that exists, so "dir/later" and the names after it in dir are judged with
    // that miss already known.
    const struct {
        const char* name;
        bool missing;
    } cases[] = {{"gone/a", true},     {"gone/b", true},       {"gone/deeper/c", true}, {"dir/there", false},
                 {"dir/absent", true}, {"dir/later", false},   {"gone/d", true},        {"same/x", false},
                 {"same", false},      {"dir/deeper/e", true}, {"dir/there2", true},    {"dir/MiXed", false},
                 {"dir/THERE", true}};
    ContainerlessWork work(false, true, false, false);
    std::vector<InstallEntry> entries;
    for (const auto& c : cases) entries.push_back(Entry(c.name, "0123456789", 10, 1));
    Run(work, entries);
    // The flags run parallel to the entries by index, so the sizes must agree before the loop
    // compares them.
    ASSERT_EQ(work.m_missing.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(work.m_missing[i], cases[i].missing) << cases[i].name;
}

TEST(WorkListBuild, VolatileIsStrippedAndUnknownTagsSelectNothing) {
    cavo_test::Published published("install", R"({
      "groups": [{"name": "Platform", "kind": "inclusion", "tags": ["Windows", "OSX"]},
                 {"name": "Kind", "kind": "inclusion", "tags": ["Volatile", "Fixed"]}],
      "entries": [{"name": "a", "content": "aa", "tags": ["Windows", "Fixed"]},
                  {"name": "b", "content": "bb", "tags": ["OSX", "Volatile"]},
                  {"name": "c", "content": "cc", "tags": ["Windows", "Volatile"]}]})");
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::string data = published.Read("install");
    InstallManifest manifest;
    // Parse returns the bytes it consumed; a result equal to the input size means that the whole
    // manifest was read.
    ASSERT_EQ(manifest.Parse(reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
    testkit::TempDir root;
    // The full query picks a and c, since b carries OSX and not Windows. Stripping removes
    // Volatile from the query, which leaves Windows and Fixed, and c no longer fits. An unknown
    // tag does not make Build fail: it returns true with an empty list.
    const struct {
        const char* query;
        bool strip;
        std::vector<std::string> names;
    } cases[] = {{"Windows Volatile Fixed", false, {"a", "c"}},
                 {"Windows Volatile Fixed", true, {"a"}},
                 {"Nothing", false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        ContainerlessWork work(false, false, false, false);
        EXPECT_TRUE(work.Build(root.Path().c_str(), manifest, c.query, c.strip));
        std::vector<std::string> names;
        for (const InstallEntry* entry : work.m_entries) names.push_back(entry->name);
        EXPECT_EQ(names, c.names);
    }
}

// A build that names an entry by a refused name is refused as a whole, naming its first such entry
// however many entries come before it, after it, or refused after it.
TEST(WorkListBuild, TheFirstRefusedNameIsNamed) {
    // The indices in refused get a ".." component in their names. With 5000 and 8500 both refused,
    // the lower one must be reported; 4095 and 4096 are direct neighbours on either side of a
    // multiple of 4096.
    const struct {
        std::vector<int> refused;
        const char* named;
    } cases[] = {{{}, ""}, {{8500}, "d8500/.."}, {{5000, 8500}, "d5000/.."}, {{4095, 4096}, "d4095/.."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        std::string entries;
        for (int i = 0; i < 9000; ++i) {
            std::string name = "d" + std::to_string(i) + "/f.bin";
            if (std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end())
                name = "d" + std::to_string(i) + "/..";
            entries += std::string(entries.empty() ? "" : ",") + R"({"name": ")" + name +
                       R"(", "content": "x", "tags": ["Windows"]})";
        }
        cavo_test::Published published(
            "install", R"({"groups": [{"name": "Platform", "kind": "inclusion", "tags": ["Windows"]}],
                           "entries": [)" +
                           entries + "]}");
        ASSERT_TRUE(published.Ok()) << published.Output();
        const std::string data = published.Read("install");
        InstallManifest manifest;
        ASSERT_EQ(manifest.Parse(reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
        testkit::TempDir root;
        ContainerlessWork work(false, false, false, false);
        // Success is expected in the case without refused names, and the three others must fail.
        EXPECT_EQ(work.Build(root.Path().c_str(), manifest, "Windows", false), *c.named == '\0');
        EXPECT_EQ(work.m_refusedName, c.named);
    }
}

TEST(ApplyPermutation, IdentityAndInverseOfASortBeyond32768Entries) {
    const size_t n = 40000;
    std::vector<InstallEntry> storage(n);
    std::vector<const InstallEntry*> entries(n);
    for (size_t i = 0; i < n; ++i) {
        // 7919 shares no factor with 40000, so the products modulo n run through every number
        // below n once. The names are therefore distinct and out of order: index 1 gets "7919" and
        // index 6 gets "7514".
        storage[i].name = std::to_string((i * 7919) % n);
        // The storage has its full size from the start and does not grow, so these pointers stay
        // valid.
        entries[i] = &storage[i];
    }
    const std::vector<const InstallEntry*> original = entries;
    std::vector<uint32_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    ApplyPermutation(identity, entries);
    EXPECT_EQ(entries, original);

    // Sort with the indices alongside, then restore with the inverse permutation.
    std::vector<uint32_t> order = identity;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return EntryNameLess(original[a], original[b]); });
    for (size_t j = 0; j < n; ++j) entries[j] = original[order[j]];
    ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end(), EntryNameLess));
    std::vector<uint32_t> inverse(n);
    // If order[j] is i, entry i was moved to position j, so the inverse holds j at i. An order of
    // 2, 0, 1 has the inverse 1, 2, 0. ApplyPermutation puts at position i the entry that was at
    // inverse[i], which brings back the original order.
    for (size_t j = 0; j < n; ++j) inverse[order[j]] = static_cast<uint32_t>(j);
    const std::vector<uint32_t> kept = inverse;
    ApplyPermutation(inverse, entries);
    EXPECT_EQ(entries, original);
    // The permutation is passed as a vector that must come back with its values intact.
    EXPECT_EQ(inverse, kept);
}

TEST(EntryOrderings, CaseRules) {
    InstallEntry a, b;
    a.name = "Data/X";
    b.name = "data/x";
    // An uppercase letter has a lower character code than its lowercase form, so "Data/X" sorts
    // first when case counts. Without case neither name is less, which agrees with their being
    // equal.
    EXPECT_TRUE(EntryNameLess(&a, &b));
    EXPECT_FALSE(EntryNameLessNoCase(&a, &b));
    EXPECT_FALSE(EntryNameEqual(&a, &b));
    EXPECT_TRUE(EntryNameEqualNoCase(&a, &b));
    // A name that is the beginning of another sorts before it.
    b.name = "Data/Xy";
    EXPECT_TRUE(EntryNameLess(&a, &b));
}

// Whether a name meets one held: the same path, or one inside the other by whole components, in any case;
// removing one of two equal names keeps the other.
TEST(EntryNameSet, MeetsTheSamePathOrOneInsideTheOther) {
    // Names are compared component by component, and an empty component counts as one. "a/"
    // consists of "a" and an empty part, so its folder "a" meets it but "a/b" does not; for the
    // same reason "data/" does not meet "Data/A".
    struct Case {
        std::vector<std::string> held;
        std::string name;
        bool meets;
    };
    const std::vector<Case> cases = {
        {{"Data/A"}, "Data/A", true},
        {{"Data/A"}, "data/a", true},
        {{"Data/A"}, "DATA", true},          // a folder of a name held
        {{"Data/A"}, "data/a/b", true},      // inside a name held
        {{"data/x/y/z"}, "DATA/X", true},    // a folder further up
        {{"Data/A"}, "data/ab", false},      // not by whole components
        {{"Data/A"}, "dat", false},
        {{"Data/A"}, "data/", false},
        {{"a/"}, "a", true},
        {{"a/"}, "a/b", false},
        {{"a//b"}, "a", true},
        {{"Data/A", "data/a"}, "data/a", true},
        {{}, "data/a", false},
        {{"x/1", "y/2"}, "z", false},
    };
    for (const Case& c : cases) {
        EntryNameSet set;
        for (const std::string& name : c.held) set.Add(name);
        EXPECT_EQ(set.Meets(c.name), c.meets) << c.name << " against " << ::testing::PrintToString(c.held);
    }

    EntryNameSet set;
    set.Add("Data/A");
    set.Add("data/a");
    set.Add("other/b");
    // The two names held differ in case alone, and a third spelling removes one of them. The
    // folder "data" therefore still meets the other until the second removal, after which neither
    // the folder nor a path below the old name meets anything.
    set.Remove("DATA/a");
    EXPECT_TRUE(set.Meets("data"));
    set.Remove("Data/A");
    EXPECT_FALSE(set.Meets("data"));
    EXPECT_FALSE(set.Meets("data/a/b"));
    EXPECT_TRUE(set.Meets("other"));
    set.Remove("other/b");
    EXPECT_FALSE(set.Meets("other/b"));
}

}  // namespace

#include "cavo/clientpatchmanifest.h"
#include "lookup_test_support.h"

namespace {

TEST(WorkListFindPatch, FirstPatchFromTheSourceToTheTarget) {
    lookup_test::Lookups published("patches", R"({"count": 60, "seed": 11})");
    const std::string bytes = published.Read("manifest");
    cavo::Key manifestKey;
    struct Patch {
        cavo::Key target, base, patch;
        uint64_t size;
    };
    // The listing names a target on a "record" line and its patches on the lines after it, so the
    // last target read is carried along and stored with each patch.
    std::vector<Patch> patches;
    cavo::Key target;
    for (const auto& f : lookup_test::ReadListing(published.Path("manifest.txt"))) {
        if (f[0] == "manifest") manifestKey = lookup_test::KeyFromHex(f[1]);
        if (f[0] == "record") target = lookup_test::KeyFromHex(f[1]);
        if (f[0] == "patch")
            patches.push_back(
                {target, lookup_test::KeyFromHex(f[1]), lookup_test::KeyFromHex(f[3]), std::stoull(f[4])});
    }
    // This also guards front() and back() below, which need a list that is not empty.
    ASSERT_GT(patches.size(), 60u);
    lookup_test::CountingHandler handler(bytes);
    cavo::ClientPatchManifest* manifest = cavo::ClientPatchManifest::Load(&handler, manifestKey);
    ASSERT_NE(manifest, nullptr);
    // The reference taken here is given back by Release at the end, after the last lookup in the
    // manifest.
    manifest->AddRef();
    // The first, middle and last patch of the listing are looked up, so hits are not confined to
    // one end of the manifest.
    for (const Patch& want : {patches.front(), patches[patches.size() / 2], patches.back()}) {
        cavo::Key key;
        uint64_t size = 0;
        ASSERT_TRUE(cavo::ContainerlessWork::FindPatch(manifest, &key, &size, want.target, want.base));
        EXPECT_TRUE(key == want.patch);
        EXPECT_EQ(size, want.size);
    }
    // A source that patches another target, and an unknown target, find nothing and leave the outputs.
    cavo::Key key;
    // The value 7 is a marker: finding it unchanged after both failed lookups shows that a miss
    // does not write the size.
    uint64_t size = 7;
    EXPECT_FALSE(cavo::ContainerlessWork::FindPatch(manifest, &key, &size, patches.back().target,
                                                    patches.front().base));
    EXPECT_FALSE(cavo::ContainerlessWork::FindPatch(manifest, &key, &size, patches.front().base,
                                                    patches.front().base));
    EXPECT_EQ(size, 7u);
    manifest->Release();
}

}  // namespace
