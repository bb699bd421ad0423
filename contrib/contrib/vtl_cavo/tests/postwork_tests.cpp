/*
 * Tests the work that ends an update: PostWorkArray collects placed files and removals as records,
 * then Cleanup makes them final or Rollback restores the earlier state. PostWorkTest runs its
 * tests under two strategies, with new files under temporary names until the commit or with old
 * files set aside and new ones in place at once. Folders are described as Tree tables and compared
 * with diff -r, so a leftover temporary file fails a test just as wrong content does. Further
 * tests cover temporary names, the sweep for leftovers, marker files and deletion.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "cavo/containerlessupdate_params.h"
#include "cavo/containerlessupdate_postwork.h"
#include "cavo/contract.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/pathops.h"
#include "testkit/testkit.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo_ContainerlessUpdate;
using Tree = std::map<std::string, std::string>;  // relative file path => content; "x/" a folder

void WriteTree(const std::string& root, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        const std::filesystem::path path = std::filesystem::path(root) / name;
        // The test for an empty name has to come first, because back() on an empty string is
        // undefined.
        if (!name.empty() && name.back() == '/') {
            std::filesystem::create_directories(path);
            continue;
        }
        // Parent folders are created on demand, so a table lists a folder by itself just when it
        // should be empty.
        std::filesystem::create_directories(path.parent_path());
        testkit::WriteFile(path.string(), content);
    }
}

// diff -r of the folder against a tree built from the table.
void ExpectTree(const std::string& root, const Tree& expected) {
    testkit::TempDir want;
    WriteTree(want.Path(), expected);
    // diff exits with 0 when both trees agree. It also reports names found on one side alone, so
    // an empty folder left behind is noticed too.
    const testkit::CommandResult diff = testkit::Run({"diff", "-r", want.Path(), root});
    EXPECT_EQ(diff.status, 0) << diff.output;
}

// Together the two trees cover a replaced, a removed, an unchanged and an added file, the last one
// in a folder that does not exist yet.
const Tree kOld = {{"a.txt", "old a"}, {"b.txt", "old b"}, {"keep.txt", "keep"}};
const Tree kNew = {{"a.txt", "new a"}, {"keep.txt", "keep"}, {"sub/c.txt", "new c"}};

// The parameter selects the strategy: true keeps a new file under a temporary name until the
// commit, false sets the old file aside and puts the new one in place immediately.
class PostWorkTest : public ::testing::TestWithParam<bool> {
protected:
    bool UseTempForNew() const { return GetParam(); }
    std::string In(const std::string& name) const { return m_root.Path() + "/" + name; }

    // A handler over a staged file holding content.
    cavo::FileBufferHandler& Staged(const std::string& content) {
        // The number of handlers so far serves as the file name, so staged files do not overwrite
        // one another within a test.
        const std::string path = m_stage.Path() + "/" + std::to_string(m_handlers.size());
        testkit::WriteFile(path, content);
        // The handlers are held by pointer because references to them are handed out, and growth
        // of the vector must not move them.
        m_handlers.push_back(std::make_unique<cavo::FileBufferHandler>(path, false, false));
        return *m_handlers.back();
    }

    // The update of kOld into kNew: a.txt replaced, sub/c.txt added, b.txt removed.
    void PlaceAll(PostWorkArray& array, const std::string& source) {
        // The first argument is the old file, the second the final name, and an empty first
        // argument stands for a file without a predecessor. A failing ASSERT leaves just this
        // helper, and the calling test goes on.
        ASSERT_EQ(array.PlaceFile(source + "/a.txt", In("a.txt"), Staged("new a")), cavo::E_SUCCESS);
        ASSERT_EQ(array.PlaceFile("", In("sub/c.txt"), Staged("new c")), cavo::E_SUCCESS);
        ASSERT_EQ(array.AddRemoval(source + "/b.txt"), cavo::E_SUCCESS);
    }

    testkit::TempDir m_root;
    testkit::TempDir m_stage;
    // Declared after the folders and therefore destroyed before them, so the handlers are gone by
    // the time the staged files are removed.
    std::vector<std::unique_ptr<cavo::FileBufferHandler>> m_handlers;
};

TEST_P(PostWorkTest, InPlaceCleanupAndRollback) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "cleanup" : "rollback");
        // The previous round has changed the folder, so each round starts again from an empty one
        // filled with kOld.
        std::filesystem::remove_all(m_root.Path());
        std::filesystem::create_directories(m_root.Path());
        WriteTree(m_root.Path(), kOld);
        // The same folder as source and as target makes this an update in place.
        PostWorkArray array(m_root.Path(), m_root.Path(), UseTempForNew(), false, nullptr);
        PlaceAll(array, m_root.Path());
        // Until the end the old file stays under its name (new under a temporary one), or the new file is
        // in place and the old one set aside.
        EXPECT_EQ(testkit::ReadFile(In("a.txt")), UseTempForNew() ? "old a" : "new a");
        if (commit) {
            EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
            ExpectTree(m_root.Path(), kNew);
        } else {
            // E_ROLLBACK is the normal result of a rollback that restored everything, not a sign
            // that the rollback failed.
            EXPECT_EQ(array.Rollback(), cavo::E_ROLLBACK);
            ExpectTree(m_root.Path(), kOld);
        }
    }
}

TEST_P(PostWorkTest, OtherFolderLeavesTheSourceAlone) {
    testkit::TempDir source;
    WriteTree(source.Path(), kOld);
    // The target holds a file that is not the old one from the source. It is replaced all the
    // same, and its content must not end up in the source folder.
    WriteTree(m_root.Path(), {{"a.txt", "stale"}});
    PostWorkArray array(source.Path(), m_root.Path(), UseTempForNew(), false, nullptr);
    // b.txt is given as a path in the source folder, and the removal must not touch it there.
    // keep.txt is not placed, so it is absent from the target afterwards.
    PlaceAll(array, source.Path());
    EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
    ExpectTree(source.Path(), kOld);
    ExpectTree(m_root.Path(), {{"a.txt", "new a"}, {"sub/c.txt", "new c"}});
}

TEST_P(PostWorkTest, EarlyCleanupFinishesEachFile) {
    WriteTree(m_root.Path(), kOld);
    // The fourth argument turns early cleanup on, which finishes files while the update is still
    // running.
    PostWorkArray array(m_root.Path(), m_root.Path(), UseTempForNew(), true, nullptr);
    ASSERT_EQ(array.PlaceFile(In("a.txt"), In("a.txt"), Staged("new a")), cavo::E_SUCCESS);
    ASSERT_EQ(array.AddRemoval(In("b.txt")), cavo::E_SUCCESS);
    // The replaced file is final at once and out of the rollback's reach; a removal is final at once only
    // where the old file was set aside for it.
    const Tree finished = UseTempForNew() ? Tree{{"a.txt", "new a"}, {"b.txt", "old b"}, {"keep.txt", "keep"}}
                                          : Tree{{"a.txt", "new a"}, {"keep.txt", "keep"}};
    ExpectTree(m_root.Path(), finished);
    // With new files under temporary names, the removal of b.txt was still pending and the
    // rollback drops it. In the other strategy b.txt is already gone and does not come back.
    EXPECT_EQ(array.Rollback(), cavo::E_ROLLBACK);
    ExpectTree(m_root.Path(), finished);
}

TEST_P(PostWorkTest, FailedCommitIsRolledBackWhole) {
    WriteTree(m_root.Path(), kOld);
    PostWorkArray array(m_root.Path(), m_root.Path(), UseTempForNew(), false, nullptr);
    PlaceAll(array, m_root.Path());
    // The oldest record commits last: make it fail after the others went through.
    auto& first = array.m_records.front();
    if (UseTempForNew()) {
        // Taking away the temporary file of a.txt makes its move to the final name impossible. By
        // then the other records have been committed, so Cleanup has to undo them before it
        // returns E_ROLLBACK.
        std::filesystem::rename(first->m_sidePath, m_stage.Path() + "/lost");
        ASSERT_EQ(array.Cleanup(), cavo::E_ROLLBACK);
        ExpectTree(m_root.Path(), kOld);
    } else {
        // Set-aside records do not commit; every commit succeeds with this strategy.
        EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
        ExpectTree(m_root.Path(), kNew);
    }
}

// A build of thousands of new files in many folders, beside a replaced file: the commit leaves exactly the
// new tree, and a commit that fails at one file in the middle of the list, after files before and after it
// went in, leaves exactly the old tree.
TEST_P(PostWorkTest, ManyFilesCommitOrRollBackWhole) {
    // Of the 2000 new files just d7/f3.bin has a predecessor, so one commit mixes many additions
    // with a replacement.
    const Tree oldTree = {{"keep.txt", "keep"}, {"d7/f3.bin", "old f3"}};
    Tree newTree = {{"keep.txt", "keep"}};
    // Each file holds its own number, for example 7 * 50 + 3 = 353 for d7/f3.bin, so two files
    // that changed places would show in the comparison.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 50; ++f)
            newTree["d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin"] = std::to_string(d * 50 + f);
    for (const bool commit : {true, false}) {
        if (!commit && !UseTempForNew()) continue;  // the other strategy's commit has nothing to fail
        SCOPED_TRACE(commit ? "cleanup" : "failed commit");
        std::filesystem::remove_all(m_root.Path());
        std::filesystem::create_directories(m_root.Path());
        WriteTree(m_root.Path(), oldTree);
        PostWorkArray array(m_root.Path(), m_root.Path(), UseTempForNew(), false, nullptr);
        for (const auto& [name, content] : newTree) {
            if (name == "keep.txt") continue;
            ASSERT_EQ(array.MakeDirectories(In(name).c_str()), cavo::E_SUCCESS);
            // The old path is given even where no such file exists, so PlaceFile has to treat a
            // missing predecessor as an addition.
            ASSERT_EQ(array.PlaceFile(In(name), In(name), Staged(content)), cavo::E_SUCCESS);
        }
        if (commit) {
            EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
            ExpectTree(m_root.Path(), newTree);
            continue;
        }
        // The map hands out names in text order, which puts d20/f25.bin between other records on
        // both sides. m_path is the final name, and m_sidePath is where the new content waits.
        const auto middle = std::find_if(array.m_records.begin(), array.m_records.end(),
                                         [this](const auto& r) { return r->m_path == In("d20/f25.bin"); });
        ASSERT_NE(middle, array.m_records.end());
        std::filesystem::rename((*middle)->m_sidePath, m_stage.Path() + "/lost");
        vtltest::DiagCapture capture;
        EXPECT_EQ(array.Cleanup(), cavo::E_ROLLBACK);
        ExpectTree(m_root.Path(), oldTree);
    }
}

// A file that becomes a folder (x) and a folder that becomes a file (y), in the order the update runs them:
// removals first, then each new file's folders and the file. In place and over a stray file of a fresh
// install, the clean-up leaves exactly the new tree and the rollback exactly the old one.
TEST_P(PostWorkTest, PathsThatChangeKind) {
    const Tree oldTree = {{"x", "old x"}, {"y/z.txt", "old z"}, {"keep.txt", "keep"}};
    const Tree newTree = {{"x/inner.txt", "new inner"}, {"y", "new y"}, {"keep.txt", "keep"}};
    for (const bool inPlace : {true, false}) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(inPlace ? "in place" : "fresh over a stray file") +
                         (commit ? ", cleanup" : ", rollback"));
            std::filesystem::remove_all(m_root.Path());
            std::filesystem::create_directories(m_root.Path());
            // Stays empty and serves as the source of the fresh install, so that x in the target
            // is a stray file and not part of an old build.
            testkit::TempDir elsewhere;
            const std::string source = inPlace ? m_root.Path() : elsewhere.Path();
            const Tree before = inPlace ? oldTree : Tree{{"x", "stray"}};
            WriteTree(m_root.Path(), before);
            PostWorkArray array(source, m_root.Path(), UseTempForNew(), false, nullptr);
            // A fresh install has no old files to remove. There the stray x has to give way when
            // the folder of x/inner.txt is made, and a rollback has to bring it back.
            if (inPlace) {
                // The removals come first because x must stop being a file before a folder takes
                // its name, and y must lose z.txt before a file can.
                ASSERT_EQ(array.AddRemoval(In("x")), cavo::E_SUCCESS);
                ASSERT_EQ(array.AddRemoval(In("y/z.txt")), cavo::E_SUCCESS);
            }
            ASSERT_EQ(array.MakeDirectories(In("x/inner.txt").c_str()), cavo::E_SUCCESS);
            ASSERT_EQ(array.PlaceFile(source + "/x/inner.txt", In("x/inner.txt"), Staged("new inner")),
                      cavo::E_SUCCESS);
            if (inPlace) {
                // MakeDirectories takes the path of a file and makes the folders above it. For y
                // that is the root alone, so y itself stays free for the new file.
                ASSERT_EQ(array.MakeDirectories(In("y").c_str()), cavo::E_SUCCESS);
                ASSERT_EQ(array.PlaceFile(In("y"), In("y"), Staged("new y")), cavo::E_SUCCESS);
            }
            if (commit) {
                vtltest::DiagCapture capture;
                EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
                ExpectTree(m_root.Path(), inPlace ? newTree : Tree{{"x/inner.txt", "new inner"}});
                // The tree comparison cannot show a deletion that was tried and failed along the
                // way, so the log is checked for it too.
                EXPECT_FALSE(capture.Contains("Couldn't delete")) << capture.All();
            } else {
                EXPECT_EQ(array.Rollback(), cavo::E_ROLLBACK);
                ExpectTree(m_root.Path(), before);
            }
        }
    }
}

// The names replace the index in the test output, so a failure says which strategy it belongs to.
INSTANTIATE_TEST_SUITE_P(Strategies, PostWorkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TempForNew" : "TempForOld"; });

TEST(PostWork, RemovalOfAMissingFileRecordsNothingToUndo) {
    testkit::TempDir root;
    for (const bool useTempForNew : {true, false}) {
        PostWorkArray array(root.Path(), root.Path(), useTempForNew, false, nullptr);
        // A file that is already gone counts as removed, so this is a success and leaves nothing
        // for the commit to do.
        ASSERT_EQ(array.AddRemoval(root.Path() + "/missing"), cavo::E_SUCCESS);
        EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
        ExpectTree(root.Path(), {});
    }
}

TEST(PostWork, ForeignTemporaryNamesSurviveTheCleanup) {
    testkit::TempDir root;
    // The name has the temporary form, but its last number is not the id of this process, so the
    // file belongs to another run.
    const std::string foreign = root.Path() + "/.x.1.1.temp";
    testkit::WriteFile(foreign, "other run");
    PostWorkArray array(root.Path(), root.Path(), true, false, nullptr);
    // The record is made by hand, since PlaceFile would choose a name with the id of this process
    // and the case could not arise.
    array.m_records.push_back(array.m_prototype->Create("", foreign, false));
    EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
    EXPECT_EQ(testkit::ReadFile(foreign), "other run");
}

TEST(PostWork, FoldersThatStillHoldFilesStay) {
    testkit::TempDir root;
    WriteTree(root.Path(), {{"d/e/old.bin", "old"}, {"d/other", "x"}});
    PostWorkArray array(root.Path(), root.Path(), false, false, nullptr);
    ASSERT_EQ(array.AddRemoval(root.Path() + "/d/e/old.bin"), cavo::E_SUCCESS);
    EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
    // d/e is empty once old.bin is gone and has to disappear, while d still holds another file and
    // has to stay. diff would report d/e if it were left.
    ExpectTree(root.Path(), {{"d/other", "x"}});
}

TEST(PostWork, CleanupStaysInsideTheInstallFolderByWholeComponents) {
    // "<root>x/..." starts with the text of "<root>" but is not inside it: no folder outside is touched.
    testkit::TempDir parent;
    const std::string root = parent.Path() + "/game";
    const std::string sibling = parent.Path() + "/games";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(sibling + "/empty");
    // The name carries the extension of this process, so the file is not spared as foreign, and
    // the folder around it becomes a candidate for removal.
    const std::string side = sibling + "/empty/.f." + std::to_string(1) + TempExt();
    testkit::WriteFile(side, "x");
    // Contract reports are swallowed while the cleanup handles a record outside the install
    // folder. The handler is global, so the previous one is put back afterwards for the tests that
    // follow.
    cavo::ContractHandler old = cavo::SetContractHandler([](const char*, const char*, int) {});
    PostWorkArray array(root, root, false, false, nullptr);
    array.m_records.push_back(array.m_prototype->Create(sibling + "/empty/f", side, false));
    EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
    cavo::SetContractHandler(old);
    EXPECT_TRUE(std::filesystem::is_directory(sibling + "/empty"));
}

TEST(TemporaryNames, FormAndRecognition) {
    char name[cavo::PathOps::kMaxPath];
    // "Data/file.bin" becomes "Data/.file.bin." followed by a number, the process id and ".temp".
    // The folder stays the same, and just the last component gets the leading dot.
    ASSERT_TRUE(MakeTempName(name, "Data/file.bin"));
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(TempExt(), "." + pid + ".temp");
    const std::string made = name;
    EXPECT_EQ(made.rfind("Data/.file.bin.", 0), 0u) << made;
    EXPECT_TRUE(HasOwnTempExt(made));
    EXPECT_TRUE(IsTempName(made.c_str()));
    ASSERT_TRUE(MakeTempName(name, "plain"));
    EXPECT_EQ(std::string(name).rfind(".plain.", 0), 0u);

    // The last component must start with a dot and end in two parts of digits and ".temp".
    // ".f.1x.2.temp" fails on the x, ".a.temp" has no numbers, and "..1.2.temp" passes although
    // nothing stands between the dot and the first number.
    const struct {
        const char* text;
        bool temporary;
    } cases[] = {{".a.b.1.99.temp", true}, {"a.b.1.99.temp", false},    {".a.temp", false},
                 {"d/.x..temp", false},    {"dir/.f.12.34.temp", true}, {".f.1x.2.temp", false},
                 {".f.1.2.tmp", false},    {"..1.2.temp", true}};
    for (const auto& c : cases) EXPECT_EQ(IsTempName(c.text), c.temporary) << c.text;
    // The form alone does not make a name our own: the last number must also be the id of this
    // process.
    EXPECT_FALSE(HasOwnTempExt(".a.b.1.1.temp"));
}

TEST(TemporaryNames, OverLongNameIsAnError) {
    // The path has kMaxPath - 6 characters and would fit by itself. The added dot, the two numbers
    // and ".temp" take at least ten more, so the temporary name does not fit.
    const std::string longName = "d/" + std::string(cavo::PathOps::kMaxPath - 8, 'n');
    char name[cavo::PathOps::kMaxPath];
    EXPECT_FALSE(MakeTempName(name, longName.c_str()));
    testkit::TempDir root;
    PostWorkArray array(root.Path(), root.Path(), true, false, nullptr);
    testkit::WriteFile(root.Path() + "/staged", "x");
    cavo::FileBufferHandler handler(root.Path() + "/staged", false, false);
    // The failure to form a temporary name comes back as an error code, and the name is not
    // shortened to make it fit.
    EXPECT_EQ(array.PlaceFile("", longName, handler), cavo::E_INVALID_PATH);
}

TEST(Sweep, RemovesLeftoversAndNeverFollowsLinks) {
    testkit::TempDir root;
    testkit::TempDir outside;
    WriteTree(outside.Path(), {{"precious", "keep me"}, {"inner/also", "keep"}});
    // Leftovers are recognised by name: files in the temporary form, and folders called .incomp or
    // in that form together with their content. The near misses must survive.
    WriteTree(root.Path(), {{".a.b.1.99.temp", "leftover"},
                            {"a.b.1.99.temp", "no dot"},
                            {".a.temp", "short"},
                            {"data/.incomp/part", "partial"},
                            {"data/.dir.1.2.temp/x", "in a temporary folder"},
                            {"data/real.bin", "real"}});
    // This link has a name the sweep removes, so the link itself must go while the folder it
    // points to keeps its files.
    std::filesystem::create_directory_symlink(outside.Path(), root.Path() + "/.incomp");
    std::filesystem::create_directory_symlink(outside.Path() + "/inner", root.Path() + "/data/linked");
    SweepTemporaryFiles(root.Path().c_str());
    EXPECT_FALSE(std::filesystem::is_symlink(root.Path() + "/.incomp"));
    ExpectTree(outside.Path(), {{"precious", "keep me"}, {"inner/also", "keep"}});
    // The link that qualifies for nothing stays a link; diff would follow it, so check and drop it.
    EXPECT_TRUE(std::filesystem::is_symlink(root.Path() + "/data/linked"));
    std::filesystem::remove(root.Path() + "/data/linked");
    ExpectTree(root.Path(), {{"a.b.1.99.temp", "no dot"}, {".a.temp", "short"}, {"data/real.bin", "real"}});
}

TEST(Marker, WholeFileHoldsExactlyItsText) {
    testkit::TempDir root;
    const std::string marker = root.Path() + "/cleanup.marker";
    ASSERT_TRUE(WriteWholeFile(marker.c_str(), "Rollback", 8));
    // The second text is shorter on purpose. Writing over the first without cutting the file would
    // leave "Cleanupk".
    ASSERT_TRUE(WriteWholeFile(marker.c_str(), "Cleanup", 7));
    EXPECT_EQ(testkit::ReadFile(marker), "Cleanup");
    // The folders above the file are not created, so a missing parent makes the call return false.
    EXPECT_FALSE(WriteWholeFile((root.Path() + "/no/such/folder").c_str(), "x", 1));
}

TEST(DeletePath, LinksGoAsLinks) {
    testkit::TempDir root;
    testkit::TempDir outside;
    WriteTree(outside.Path(), {{"f", "x"}});
    const std::string link = root.Path() + "/link";
    std::filesystem::create_directory_symlink(outside.Path(), link);
    EXPECT_TRUE(DeletePath(link.c_str()));
    // symlink_status looks at the link itself. A plain exists() would follow it and so say
    // something about the target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    ExpectTree(outside.Path(), {{"f", "x"}});
    // A missing path counts as deleted, so a caller may repeat the call. A folder with content is
    // refused and not emptied.
    EXPECT_TRUE(DeletePath((root.Path() + "/missing").c_str()));
    WriteTree(root.Path(), {{"full/f", "x"}});
    EXPECT_FALSE(DeletePath((root.Path() + "/full").c_str()));
}

}  // namespace

namespace {

TEST(UpdateParams, ConstructorDefaults) {
    const cavo::ContainerLessUpdateParams params;
    EXPECT_TRUE(params.useTempForNew);
    // This is the largest 64-bit value, so no amount of extra bytes exceeds the default.
    EXPECT_EQ(params.maxExtraBytes, ~uint64_t{0});
    for (const bool flag : {params.rollbackOnFailure, params.earlyCleanup, params.quickCheck,
                            params.trustUnchanged, params.downloaderOption})
        EXPECT_FALSE(flag);
    EXPECT_EQ(params.reporter, nullptr);
    EXPECT_EQ(params.installationInfo, nullptr);
    EXPECT_EQ(params.oldBuildConfig.size, 0u);
}

}  // namespace

namespace {

TEST(PostWork, OldFileThatCannotBeDeletedIsReportedAndTheCleanupSucceeds) {
    // Collects the reported paths, so that the test can check both which path was reported and how
    // often.
    struct Reporter : cavo::ContainerlessReporter {
        void OnCleanupWarning(const char* path) override { warned.push_back(path); }
        std::vector<std::string> warned;
    } reporter;
    vtltest::DiagCapture diag;
    testkit::TempDir root;
    // A set-aside folder goes with its content, but not with a name that the path rules read as another
    // path (a backslash is a separator to them): the folder cannot be emptied, so not removed.
    const std::string side = root.Path() + "/.stuck.1" + cavo_ContainerlessUpdate::TempExt();
    std::filesystem::create_directories(side);
    testkit::WriteFile(side + "/in\\side", "x");
    cavo_ContainerlessUpdate::PostWorkArray array(root.Path(), root.Path(), false, false, &reporter);
    array.m_records.push_back(array.m_prototype->Create(root.Path() + "/stuck", side, false));
    // The new tree is already in place at this point, so an old item that cannot be deleted leads
    // to a warning and not to a rollback.
    EXPECT_EQ(array.Cleanup(), cavo::E_SUCCESS);
    // Exactly one warning is expected, and it names the set-aside folder and not the file inside
    // that blocked the deletion.
    EXPECT_EQ(reporter.warned, std::vector<std::string>{side});
    EXPECT_TRUE(diag.Contains("Cleanup: Couldn't delete the old file - " + side));
}

}  // namespace
