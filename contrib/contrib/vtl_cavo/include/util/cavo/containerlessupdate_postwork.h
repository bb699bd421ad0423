// The post-work of the containerless update: every change to the install folder goes through temporary names
// and is recorded, so that the whole update is committed (cleanup) or undone (rollback) at the end. Also the
// temporary-name rules, the sweep of leftovers of earlier runs and the whole-file writer of the marker.
// One array belongs to the update thread; the temporary-name counter is atomic, the extension read-only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cavo/key.h"
#include "cavo/stringset.h"
#include "platform/confined_folder.h"

namespace cavo {
class ContainerlessReporter;
class EntryNameSet;
class FileBufferHandler;
}  // namespace cavo

namespace cavo_ContainerlessUpdate {

// "." + the process id + ".temp", fixed for the life of the process.
const std::string& TempExt();

// Forms the next temporary name of path into out (cavo::PathOps::kMaxPath bytes):
//   "Data/file.bin" => "Data/.file.bin.3.4242.temp" (third name in process 4242)
// False when the name would not fit (nothing usable in out then).
bool MakeTempName(char* out, const char* path);
bool MakeTempName(std::string* out, const std::string& path);

// A temporary name of any run: at least 9 characters, a last component that begins with '.', and an end of
// "." digits "." digits ".temp".   ".a.b.1.99.temp" => true   "a.b.1.99.temp" => false   ".a.temp" => false
bool IsTempName(const char* name);
// Ends with this process's own extension.
bool HasOwnTempExt(const std::string& name);
// A temporary name of path made by this process, in path's folder:
//   (".../d/.f.3.4242.temp", ".../d/f") => true in process 4242   (".../.f.3.4242.temp", ".../d/f") => false
bool IsOwnTempNameOf(const std::string& temporary, const std::string& path);

// Removes a file, a symbolic link (never what it points to) or an empty folder; a missing path is success.
bool DeletePath(const char* path);
// Removes temporary leftovers below folder: files and folders with temporary names and every ".incomp"
// folder, with their content. Symbolic links are removed as links when their name qualifies, never followed.
// A path that spared meets (paths formed with cavo::PathOps::Combine from folder: the build's files) is
// never a leftover, and a folder on the way to one is swept as any other.
void SweepTemporaryFiles(const char* folder, const cavo::EntryNameSet* spared = nullptr);
// Whether the sweep would take a file at relative (a path below the swept folder) for a leftover: one of its
// components is a temporary name or ".incomp".   "d/.x.1.2.temp" => true   "d/x.bin" => false
bool SweepWouldTake(std::string_view relative);
// Creates or truncates path and writes size bytes; true when all were written.
bool WriteWholeFile(const char* path, const void* data, uint64_t size);

class IPostWork;
// A deque: one pointer a record where a list node would add two, for every file of the build.
using PostWorkList = std::deque<std::unique_ptr<IPostWork>>;

// One recorded step. m_path: the name the step concerns (empty for a created folder); m_sidePath: the name
// written to, the name an old file was moved to, or a created folder.
class IPostWork {
public:
    virtual ~IPostWork() = default;

    std::unique_ptr<IPostWork> Create(const std::string& path, const std::string& sidePath,
                                      bool created) const;
    virtual std::unique_ptr<IPostWork> Clone() const = 0;
    // handler holds an existing file with the right content; name is its target name.
    virtual cavo::ResultCode PrepareHandler(cavo::FileBufferHandler& handler, const std::string& name,
                                            std::string* writeName, PostWorkList& undo, bool* moved) = 0;
    virtual cavo::ResultCode Prepare(const std::string& oldPath, const std::string& name,
                                     std::string* writeName, PostWorkList& undo, bool* moved) = 0;
    virtual cavo::ResultCode Commit(PostWorkList& undo) = 0;
    virtual cavo::ResultCode EarlyCleanup(bool* done) = 0;
    virtual bool Rollback();
    // Sets an existing m_path aside (in place) and moves m_sidePath onto it.
    virtual cavo::ResultCode Swap(PostWorkList& undo);

    std::string m_path;
    std::string m_sidePath;
    bool m_created = false;
    bool m_inPlace = false;
    // An old file moved out of the way of a folder the new build needs: nothing to commit, deleted by the
    // clean-up, moved back by a rollback, whatever the strategy.
    bool m_setAside = false;
    // Committed ahead of the ordered steps, with the renames that depend on nothing else.
    bool m_committed = false;
};

// New files are written under temporary names and swapped in by the commit.
class StrategyUseTempForNew : public IPostWork {
public:
    std::unique_ptr<IPostWork> Clone() const override;
    cavo::ResultCode PrepareHandler(cavo::FileBufferHandler& handler, const std::string& name,
                                    std::string* writeName, PostWorkList& undo, bool* moved) override;
    cavo::ResultCode Prepare(const std::string& oldPath, const std::string& name, std::string* writeName,
                             PostWorkList& undo, bool* moved) override;
    cavo::ResultCode Commit(PostWorkList& undo) override;
    cavo::ResultCode EarlyCleanup(bool* done) override;
};

// Old files are set aside under temporary names first; new files are written under their final names.
class StrategyUseTempForOld : public IPostWork {
public:
    std::unique_ptr<IPostWork> Clone() const override;
    cavo::ResultCode PrepareHandler(cavo::FileBufferHandler& handler, const std::string& name,
                                    std::string* writeName, PostWorkList& undo, bool* moved) override;
    cavo::ResultCode Prepare(const std::string& oldPath, const std::string& name, std::string* writeName,
                             PostWorkList& undo, bool* moved) override;
    cavo::ResultCode Commit(PostWorkList& undo) override;
    cavo::ResultCode EarlyCleanup(bool* done) override;
};

class PostWorkArray {
public:
    PostWorkArray(std::string sourcePath, std::string installPath, bool useTempForNew, bool earlyCleanup,
                  cavo::ContainerlessReporter* reporter);
    // Destroys the records without undoing them.
    virtual ~PostWorkArray();
    PostWorkArray(const PostWorkArray&) = delete;
    PostWorkArray& operator=(const PostWorkArray&) = delete;

    // Creates the missing folders on the way to the file path (never its last component) below the install
    // folder, which is never looked at itself, nor anything above it (E_INVALID_PATH for a path elsewhere);
    // a file where a folder is needed is set aside first. A folder made or seen once is not asked for again
    // in the run. A failure to create one gives its LocalFailureCode.
    cavo::ResultCode MakeDirectories(const char* path);
    // Puts the handler's file in place as newPath, replacing oldPath (may be empty).
    cavo::ResultCode PlaceFile(const std::string& oldPath, const std::string& newPath,
                               cavo::FileBufferHandler& handler);
    // Copies the handler's file, which already has the right content, to newPath.
    cavo::ResultCode PlaceExistingFile(cavo::FileBufferHandler& handler, const std::string& newPath);
    cavo::ResultCode AddRemoval(const std::string& oldPath);
    // Commits every record and deletes the set-aside old files; a failed commit rolls everything back. The
    // new files' data reaches the disk before the first rename, and the renames before the first removal;
    // a flush that fails, or an install folder moved away from its path meanwhile, rolls everything back as
    // well (E_BUSY for the move once undone).
    cavo::ResultCode Cleanup();
    // Undoes list (m_records when null), newest first: E_ROLLBACK, or E_FAILURE when a step failed.
    cavo::ResultCode Rollback(PostWorkList* list = nullptr);
    // Some file was finished by the early clean-up: no rollback brings the folder back as it was.
    bool FinishedEarly() const { return m_finishedEarly; }

    PostWorkList m_records;
    PostWorkList m_commitRecords;
    std::string m_sourcePath;
    std::string m_installPath;
    bool m_inPlace;
    bool m_useTempForNew;
    bool m_earlyCleanup;
    cavo::ContainerlessReporter* m_reporter;
    std::unique_ptr<IPostWork> m_prototype;
    // Folders that exist, as this run made or saw them.
    cavo::StringSet m_folders;

private:
    bool m_finishedEarly = false;
    // The install folder, held while the array lives: every path of it resolves beneath this descriptor.
    platform::ConfinedFolder m_held;
    // The install folder as cavo::PathOps::Combine forms the paths in it, with its '/'.
    std::string m_rootPrefix;
    // The install folder's device, and one folder open on each other file system mounted below it that
    // holds folders of the build: the commit flushes them all.
    dev_t m_rootDevice = 0;
    bool m_rootDeviceKnown = false;
    std::vector<std::pair<dev_t, platform::UniqueFd>> m_otherFileSystems;

    // Notes the file system of folder, one of the install folder's, for the commit's flushes.
    cavo::ResultCode NoteFileSystem(const std::string& folder, dev_t device);
    // Flushes the install folder's file systems and checks that the folder is still at its path.
    cavo::ResultCode Settle();
    // Undoes the commit's steps and then the records after a failure (why); E_BUSY for a moved folder undone.
    cavo::ResultCode Abandon(cavo::ResultCode why);
    cavo::ResultCode RunEarlyCleanup();
    cavo::ResultCode SetAside(const std::string& path);
    void CommitIndependentFiles();
    void RemoveOldFiles();
};

}  // namespace cavo_ContainerlessUpdate
