/*
 * Runs the archive calls against real folders below a temporary directory, from opening a folder
 * as an archive through loading and enumerating files to closing the handle. A test first writes
 * its tree with Write, then opens an archive and passes the handle to the load or enumeration
 * calls. Failures are checked twice, by the return value with its cleared outputs and by the
 * newest error record that LastError reads. Buffers that a load returns belong to the caller and
 * go back through Quillmar::Memory::Free, while handles and enumerators have their own close
 * calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ArchiveFolders.h"
#include "base/Error.h"
#include "base/Memory.h"
#include "testkit/testkit.h"

namespace {

// The newest error record of this thread: its code and message.
std::pair<int32_t, std::string> LastError() {
    // With no record at all the result is code 0 and an empty text, so a comparison fails cleanly
    // instead of reading through a null pointer.
    const Quillmar::Error::ErrorRecord* record = Quillmar::Error::GetRecords();
    return record ? std::make_pair(record->m_code, std::string(record->m_message))
                  : std::make_pair(0, std::string());
}

class ArchiveFolders : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& text) {
        // The parents are made first because names such as "a/Lumenhall/b/c.txt" lie several
        // folders deep.
        std::filesystem::create_directories(std::filesystem::path(m_dir / name).parent_path());
        testkit::WriteFile(m_dir / name, text);
    }

    testkit::TempDir m_dir;
};

TEST_F(ArchiveFolders, AFolderOpensAndAnythingElseIsRefused) {
    Write("a/x.txt", "x");
    // A start value other than 0 shows that the refused open itself clears the handle.
    ZFileArchiveHandle handle = 7;
    EXPECT_FALSE(ZFileOpenArchive((m_dir / "missing").c_str(), 1, 0x800, &handle));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(LastError(),
              std::make_pair(2, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - " + (m_dir / "missing")));
    EXPECT_FALSE(ZFileOpenArchive((m_dir / "a/x.txt").c_str(), 1, 0x800, &handle));
    // A path that exists but is a plain file gets 2012, apart from the 2 of a missing path.
    EXPECT_EQ(LastError(), std::make_pair(2012, "ZFileOpenArchive - Open Failed - " + (m_dir / "a/x.txt")));

    ASSERT_TRUE(ZFileOpenArchive((m_dir / "a").c_str(), 1, 0x800, &handle));
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(handle >> 48, 1u);  // the priority leads
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // A handle is good for one close; the second is refused with code 6.
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_EQ(LastError().first, 6);
    EXPECT_EQ(Quillmar::Error::GetCode(), 6);
}

TEST_F(ArchiveFolders, FilesLoadWholeWithTheirExtraBytes) {
    Write("a/Launcher.db", "deDE");
    Write("a/empty", "");
    Write("secret", "s");
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive((m_dir / "a").c_str(), 1, 0x800, &archive));
    void* buffer = nullptr;
    uint32_t size = 0;
    // The last argument asks for one byte beyond the content. It is not counted in size: "deDE"
    // reports 4, yet five bytes can be read and the fifth is NUL.
    ASSERT_TRUE(ZFileLoadFile("Launcher.db", &buffer, archive, &size, 1));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), 5), std::string("deDE\0", 5));
    Quillmar::Memory::Free(buffer);
    ASSERT_TRUE(ZFileLoadFile("empty", &buffer, archive, &size, 1));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<char*>(buffer)[0], '\0');
    Quillmar::Memory::Free(buffer);

    // "secret" does exist beside the archive folder, so a lookup that followed ".." with either
    // kind of slash would succeed. Setting size to 9 before each call shows that the failure
    // resets it.
    for (const char* name : {"missing", "../secret", "x/../../secret", "..\\secret", "/etc/hostname", ""}) {
        size = 9;
        EXPECT_FALSE(ZFileLoadFile(name, &buffer, archive, &size, 0)) << name;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // The empty name came last in the list, yet the newest record still names /etc/hostname: its
    // refusal adds no newer record.
    EXPECT_EQ(LastError(), std::make_pair(104, std::string("ZFileOpenFileEx - /etc/hostname")));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(ArchiveFolders, AnArchiveWithinAnotherOutlivesIt) {
    Write("tome/SetupWin.grv/Launcher.db", "koKR");
    ZFileArchiveHandle tome = 0;
    ASSERT_TRUE(ZFileOpenArchive((m_dir / "tome").c_str(), 1, 0x800, &tome));
    ZFileFileHandle inner = nullptr;
    ASSERT_EQ(ZFileOpenFileEx("SetupWin.grv", 0, tome, &inner), 2);
    ZFileArchiveHandle setup = 0;
    ASSERT_TRUE(ZFileOpenArchiveFromFile(inner, "SetupWin.grv", 1, 0x800, &setup));
    // Both the inner file and the outer archive are closed before the load, so setup has to work
    // without them.
    EXPECT_TRUE(ZFileCloseFile(inner));
    EXPECT_TRUE(ZFileCloseArchive(tome));
    void* buffer = nullptr;
    ASSERT_TRUE(ZFileLoadFile("Launcher.db", &buffer, setup, nullptr, 1));
    EXPECT_STREQ(static_cast<char*>(buffer), "koKR");
    Quillmar::Memory::Free(buffer);
    // Handle 0 searches every open archive.
    ASSERT_TRUE(ZFileLoadFile("Launcher.db", &buffer, 0, nullptr, 1));
    Quillmar::Memory::Free(buffer);
    EXPECT_TRUE(ZFileCloseArchive(setup));
    EXPECT_TRUE(ZFileCloseFile(nullptr));
}

TEST_F(ArchiveFolders, EnumeratorsReportFilesThenFolders) {
    Write("a/Lumenhall/b/c.txt", "");
    Write("a/Lumenhall/d.txt", "");
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive((m_dir / "a").c_str(), 1, 0, &archive));
    // Joins each result code and name, 2 for a file and 3 for a folder, as in "3b". Any code but
    // 2, 3 or 6 ends the loop, and an enumerator that does not open gives an empty list.
    auto names = [&](uint32_t flags, uint32_t size) {
        std::vector<std::string> seen;
        Quillmar::Grevo::Enumerator* enumerator = nullptr;
        if (!ZFileOpenArchiveEnumerator("Lumenhall", flags, archive, &enumerator)) return seen;
        char name[64];
        for (int result; (result = enumerator->Next(name, size)) == 2 || result == 3 || result == 6;)
            seen.push_back(result == 6 ? "<too long>" : std::to_string(result) + name);
        EXPECT_TRUE(ZFileCloseArchiveEnumerator(enumerator));
        return seen;
    };
    // Dropping bit 1 (7 to 6) loses the nested "b\c.txt", and dropping bit 4 (7 to 3) loses the
    // folder "b".
    EXPECT_EQ(names(7, 64), (std::vector<std::string>{"2d.txt", "3b", "2b\\c.txt"}));
    EXPECT_EQ(names(6, 64), (std::vector<std::string>{"2d.txt", "3b"}));
    EXPECT_EQ(names(3, 64), (std::vector<std::string>{"2d.txt", "2b\\c.txt"}));
    EXPECT_EQ(names(7, 5), (std::vector<std::string>{"<too long>"}));  // "d.txt" needs 6 with its NUL
    Quillmar::Grevo::Enumerator* enumerator = nullptr;
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("Lumenhall", 1, archive, &enumerator));
    EXPECT_EQ(LastError().second, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("missing", 6, archive, &enumerator));
    EXPECT_FALSE(ZFileOpenArchiveEnumerator("..", 6, archive, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(nullptr));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
