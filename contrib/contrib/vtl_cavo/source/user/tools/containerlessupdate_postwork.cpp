#include "cavo/containerlessupdate_postwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cavo/containerlessupdate_params.h"
#include "cavo/containerlessupdate_worklist.h"
#include "cavo/contract.h"
#include "cavo/inparallel.h"
#include "cavo/log.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/pathops.h"
#include "vtl/file.h"
#include "vtl/unique_fd.h"

namespace cavo_ContainerlessUpdate {

using namespace cavo;

namespace {

constexpr const char* kCategory = "ContainerlessUpdate";
// Renames one commit thread takes at least: fewer are not worth a thread's start.
constexpr size_t kMinPerThread = 256;

// Appended piece by piece: g++ 12 at -O2 misreads "literal" + std::string as an overlapping copy.
std::string MakeTempExt() {
    std::string ext = ".";
    ext += std::to_string(static_cast<long long>(::getpid()));
    ext += ".temp";
    return ext;
}

// Built by the static initialisers, before any update runs.
const std::string g_tempExt = MakeTempExt();
std::atomic<uint32_t> g_tempCounter{0};

// Below the install folder every path resolves beneath the folder held, never by its name from '/'.
bool Exists(const std::string& path) {
    struct stat record;
    return platform::StatNoFollow(path.c_str(), &record) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat record;
    return platform::StatNoFollow(path.c_str(), &record) == 0 && S_ISDIR(record.st_mode);
}

// Where paths are now after the moves that records made, in the order they made them: a name under a folder
// that a move set aside went with it. A lookup costs the depth of the path, not the number of moves.
class MoveIndex {
public:
    // The next move in order; records that moved nothing count as well. move outlives the index, and its
    // m_path does not change.
    void Add(const IPostWork* move) {
        const size_t index = m_count++;
        if (move->m_created || move->m_sidePath.empty() || move->m_path.empty()) return;
        m_moves[move->m_path].emplace_back(index, move);
    }
    // path after the moves from number first on: repeatedly the earliest later move of a folder above it.
    std::string Locate(std::string path, size_t first) const {
        if (m_moves.empty()) return path;
        for (;;) {
            const IPostWork* found = nullptr;
            size_t foundIndex = 0;
            for (size_t slash = path.find('/'); slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                const auto moves = m_moves.find(std::string_view(path).substr(0, slash));
                if (moves == m_moves.end()) continue;
                const auto later = std::lower_bound(moves->second.begin(), moves->second.end(), first,
                                                    [](const std::pair<size_t, const IPostWork*>& move,
                                                       size_t at) { return move.first < at; });
                if (later != moves->second.end() && (found == nullptr || later->first < foundIndex)) {
                    found = later->second;
                    foundIndex = later->first;
                }
            }
            if (found == nullptr) return path;
            path = found->m_sidePath + path.substr(found->m_path.size());
            first = foundIndex + 1;
        }
    }

private:
    // By the name moved: the moves of that name with their numbers, in order.
    std::unordered_map<std::string_view, std::vector<std::pair<size_t, const IPostWork*>>> m_moves;
    size_t m_count = 0;
};

// The temporary name of path, or a logged E_INVALID_PATH when it does not fit.
ResultCode TempNameOf(const std::string& path, std::string* out) {
    if (MakeTempName(out, path)) return E_SUCCESS;
    CAVO_LOG(LOG_ERROR, kCategory, "Temporary name too long - %s", path.c_str());
    return E_INVALID_PATH;
}

// Moves path to a fresh temporary name, stored in temporary.
ResultCode MoveToTempName(const std::string& path, std::string* temporary) {
    if (const ResultCode rc = TempNameOf(path, temporary); rc != E_SUCCESS) return rc;
    if (vtl_rename(path.c_str(), temporary->c_str()) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't rename the old name into the temp old name - %s",
                 path.c_str());
        return E_FAILURE;
    }
    return E_SUCCESS;
}

}  // namespace

const std::string& TempExt() { return g_tempExt; }

bool MakeTempName(std::string* out, const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    const uint32_t number = g_tempCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    char digits[16];
    const size_t digitCount =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
    const size_t length = path.size() + 2 + digitCount + g_tempExt.size();
    if (length + 1 > PathOps::kMaxPath) {
        out->clear();
        return false;
    }
    out->reserve(length);
    out->assign(path, 0, folderLength);
    *out += '.';
    out->append(path, folderLength);
    *out += '.';
    out->append(digits, digitCount);
    *out += g_tempExt;
    return true;
}

bool MakeTempName(char* out, const char* path) {
    std::string name;
    if (!MakeTempName(&name, path)) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

bool IsTempName(const char* name) {
    const size_t length = std::strlen(name);
    if (length < 9) return false;
    const char* slash = std::strrchr(name, '/');
    const char* last = slash ? slash + 1 : name;
    if (*last != '.') return false;
    if (std::strcmp(name + length - 5, ".temp") != 0) return false;
    int dots = 0;
    // The first character of the text is never examined.
    for (size_t i = length - 5; i-- > 1;) {
        const char c = name[i];
        if (c >= '0' && c <= '9') continue;
        if (c != '.') return false;
        if (++dots == 2) return true;
    }
    return false;
}

bool IsOwnTempNameOf(const std::string& temporary, const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t folder = slash == std::string::npos ? 0 : slash + 1;
    // The folder part, then "." + the last component + ".".
    if (temporary.size() <= path.size() + 2 || temporary.compare(0, folder, path, 0, folder) != 0 ||
        temporary[folder] != '.' || temporary.compare(folder + 1, path.size() - folder, path, folder) != 0 ||
        temporary[path.size() + 1] != '.' || temporary.find('/', folder) != std::string::npos)
        return false;
    return IsTempName(temporary.c_str()) && HasOwnTempExt(temporary);
}

bool HasOwnTempExt(const std::string& name) {
    if (!CAVO_CHECK(!g_tempExt.empty())) return false;
    return name.size() >= g_tempExt.size() &&
           name.compare(name.size() - g_tempExt.size(), g_tempExt.size(), g_tempExt) == 0;
}

bool DeletePath(const char* path) {
    struct stat record;
    if (platform::StatNoFollow(path, &record) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't delete the file - %s", path);
        return false;
    }
    if (S_ISDIR(record.st_mode)) {
        if (vtl_rmdir(path) != 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "Couldn't delete the folder - %s", path);
            return false;
        }
        return true;
    }
    if (vtl_unlink(path) != 0 && errno != ENOENT) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't delete the file - %s", path);
        return false;
    }
    return true;
}

namespace {

// What a sweep removes: the files and links, folder by folder, and then the folders, each after what it held.
struct SweepPlan {
    std::vector<std::pair<std::string, std::vector<std::string>>> files;  // a folder and names in it
    std::vector<std::string> folders;
};

// The listing tells folders from the rest, so that only what lists as a folder has its status read (a link
// to a folder lists as one outside a confined folder, and is never followed). A path that meets one of
// spared (a file of the build, or a folder on its way) is not a leftover, whatever its name: it stays, and a
// folder among them is swept as any other.
void PlanSweep(const char* folder, bool removeAll, const EntryNameSet* spared, SweepPlan* plan) {
    vtl_DIR* dir = vtl_opendir(folder);
    if (dir == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;  // name, listed as a folder
    while (vtl_dirent* entry = vtl_readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
    }
    vtl_closedir(dir);
    std::vector<char> path(PathOps::kMaxPath);
    std::vector<std::string> files;
    for (const auto& [name, listedAsFolder] : entries) {
        const bool temporary = IsTempName(name.c_str());
        if (!listedAsFolder && !removeAll && !temporary && name != ".incomp") continue;
        if (!PathOps::Combine(path.data(), folder, name.c_str())) continue;
        // A name that the path rules would reinterpret ("a\.." and the like) is not this entry's path.
        const size_t pathLength = std::strlen(path.data());
        if (pathLength <= name.size() || path[pathLength - name.size() - 1] != '/' ||
            name.compare(0, std::string::npos, path.data() + pathLength - name.size()) != 0)
            continue;
        const bool listed = !removeAll && spared != nullptr && spared->Meets(path.data());
        bool isFolder = false, isLink = false;
        if (listedAsFolder || (name == ".incomp" && !removeAll && !temporary)) {
            struct stat record;
            if (platform::StatNoFollow(path.data(), &record) != 0) continue;
            isFolder = S_ISDIR(record.st_mode);
            isLink = S_ISLNK(record.st_mode);
        }
        if (isFolder) {
            const bool whole = !listed && (removeAll || temporary || name == ".incomp");
            PlanSweep(path.data(), whole, spared, plan);
            if (whole) plan->folders.emplace_back(path.data());
        } else if (!listed && (removeAll || temporary || (isLink && name == ".incomp"))) {
            // Files, and links of any kind: the link goes, what it points to stays.
            files.push_back(name);
        }
    }
    if (!files.empty()) plan->files.emplace_back(folder, std::move(files));
}

// Removes below folder what PlanSweep finds: the files on several threads, each thread a folder at a time
// (a removal takes its folder's lock); then the folders, in the order found, every one after its content.
void Sweep(const char* folder, bool removeAll, const EntryNameSet* spared = nullptr) {
    SweepPlan plan;
    PlanSweep(folder, removeAll, spared, &plan);
    size_t count = 0;
    for (const auto& group : plan.files) count += group.second.size();
    InParallel(plan.files.size(),
               std::min<size_t>(cavo::DefaultFilesInFlight(), (count + kMinPerThread - 1) / kMinPerThread),
               [&plan](size_t g) {
                   const auto& [in, names] = plan.files[g];
                   std::vector<char> path(PathOps::kMaxPath);
                   for (const std::string& name : names) {
                       if (PathOps::Combine(path.data(), in.c_str(), name.c_str())) vtl_unlink(path.data());
                   }
               });
    for (const std::string& gone : plan.folders) vtl_rmdir(gone.c_str());
}

}  // namespace

void SweepTemporaryFiles(const char* folder, const EntryNameSet* spared) { Sweep(folder, false, spared); }

bool SweepWouldTake(std::string_view relative) {
    for (size_t start = 0; start < relative.size();) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string component(relative.substr(start, end - start));
        if (component == ".incomp" || IsTempName(component.c_str())) return true;
        start = end + 1;
    }
    return false;
}

bool WriteWholeFile(const char* path, const void* data, uint64_t size) {
    return vtl::WriteNewFile(path, data, size);
}

// ---- records

std::unique_ptr<IPostWork> IPostWork::Create(const std::string& path, const std::string& sidePath,
                                             bool created) const {
    std::unique_ptr<IPostWork> record = Clone();
    record->m_path = path;
    record->m_sidePath = sidePath;
    record->m_created = created;
    return record;
}

bool IPostWork::Rollback() {
    if (m_created) {
        if (!DeletePath(m_sidePath.c_str())) {
            CAVO_LOG(LOG_ERROR, kCategory, "Rollback: Couldn't delete - %s", m_sidePath.c_str());
            return false;
        }
        return true;
    }
    if (!m_sidePath.empty() && vtl_rename(m_sidePath.c_str(), m_path.c_str()) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Rollback: Couldn't rename %s > %s", m_sidePath.c_str(),
                 m_path.c_str());
        return false;
    }
    return true;
}

ResultCode IPostWork::Swap(PostWorkList& undo) {
    if (m_path.empty()) return E_SUCCESS;
    // A removal names an old file; a folder there now was made by this run where the file was set aside.
    if (m_sidePath.empty() && IsFolder(m_path)) return E_SUCCESS;
    // Most targets are new: a rename that refuses to replace answers whether one is there, and any failure
    // of it leaves the files as they were for the steps below.
    if (m_inPlace && !m_sidePath.empty() && vtl_rename_new(m_sidePath.c_str(), m_path.c_str()) == 0) {
        undo.push_back(Create(m_sidePath, m_path, false));
        return E_SUCCESS;
    }
    if (m_inPlace && Exists(m_path)) {
        std::string temporary;
        if (const ResultCode rc = MoveToTempName(m_path, &temporary); rc != E_SUCCESS) return rc;
        undo.push_back(Create(m_path, temporary, false));
    }
    if (!m_sidePath.empty()) {
        if (vtl_rename(m_sidePath.c_str(), m_path.c_str()) != 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "Couldn't rename the new name into the original name - %s",
                     m_sidePath.c_str());
            return E_FAILURE;
        }
        undo.push_back(Create(m_sidePath, m_path, false));
    }
    return E_SUCCESS;
}

std::unique_ptr<IPostWork> StrategyUseTempForNew::Clone() const {
    auto record = std::make_unique<StrategyUseTempForNew>();
    record->m_inPlace = m_inPlace;
    return record;
}

ResultCode StrategyUseTempForNew::PrepareHandler(FileBufferHandler& handler, const std::string& name,
                                                 std::string* writeName, PostWorkList& undo, bool* moved) {
    return Prepare(handler.GetPath(), name, writeName, undo, moved);
}

ResultCode StrategyUseTempForNew::Prepare(const std::string&, const std::string& name, std::string* writeName,
                                          PostWorkList&, bool* moved) {
    *moved = false;
    writeName->clear();
    if (name.empty()) return E_SUCCESS;
    return TempNameOf(name, writeName);
}

ResultCode StrategyUseTempForNew::Commit(PostWorkList& undo) { return Swap(undo); }

ResultCode StrategyUseTempForNew::EarlyCleanup(bool* done) {
    *done = false;
    if (m_path.empty() || !HasOwnTempExt(m_sidePath) || !m_inPlace) return E_SUCCESS;
    DeletePath(m_path.c_str());
    if (vtl_rename(m_sidePath.c_str(), m_path.c_str()) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "Couldn't rename the temp new name into the old name(early cleanup) - %s", m_path.c_str());
        return E_FAILURE;
    }
    *done = true;
    return E_SUCCESS;
}

std::unique_ptr<IPostWork> StrategyUseTempForOld::Clone() const {
    auto record = std::make_unique<StrategyUseTempForOld>();
    record->m_inPlace = m_inPlace;
    return record;
}

ResultCode StrategyUseTempForOld::PrepareHandler(FileBufferHandler& handler, const std::string& name,
                                                 std::string* writeName, PostWorkList& undo, bool* moved) {
    *moved = false;
    if (m_inPlace) {
        const std::string former = handler.GetPath();
        std::string temporary;
        if (const ResultCode rc = TempNameOf(former, &temporary); rc != E_SUCCESS) return rc;
        if (!handler.Rename(temporary.c_str())) {
            CAVO_LOG(LOG_ERROR, kCategory, "Couldn't rename the old name into the temp old name - %s",
                     former.c_str());
            return E_FAILURE;
        }
        undo.push_back(Create(former, temporary, false));
        *moved = true;
    }
    *writeName = name;
    return E_SUCCESS;
}

ResultCode StrategyUseTempForOld::Prepare(const std::string& oldPath, const std::string& name,
                                          std::string* writeName, PostWorkList& undo, bool* moved) {
    *moved = false;
    if (!oldPath.empty() && m_inPlace && Exists(oldPath)) {
        std::string temporary;
        if (const ResultCode rc = MoveToTempName(oldPath, &temporary); rc != E_SUCCESS) return rc;
        undo.push_back(Create(oldPath, temporary, false));
        *moved = true;
    }
    *writeName = name;
    return E_SUCCESS;
}

ResultCode StrategyUseTempForOld::Commit(PostWorkList&) { return E_SUCCESS; }

ResultCode StrategyUseTempForOld::EarlyCleanup(bool* done) {
    *done = false;
    if (m_sidePath.empty() || !HasOwnTempExt(m_sidePath) || !m_inPlace) return E_SUCCESS;
    if (!DeletePath(m_sidePath.c_str())) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't delete the file(early cleanup) - %s", m_path.c_str());
        return E_FAILURE;
    }
    *done = true;
    return E_SUCCESS;
}

// ---- array

PostWorkArray::PostWorkArray(std::string sourcePath, std::string installPath, bool useTempForNew,
                             bool earlyCleanup, ContainerlessReporter* reporter)
    : m_sourcePath(std::move(sourcePath)),
      m_installPath(std::move(installPath)),
      m_inPlace(m_sourcePath == m_installPath),
      m_useTempForNew(useTempForNew),
      m_earlyCleanup(earlyCleanup),
      m_reporter(reporter),
      m_held(m_installPath) {
    if (m_useTempForNew)
        m_prototype = std::make_unique<StrategyUseTempForNew>();
    else
        m_prototype = std::make_unique<StrategyUseTempForOld>();
    m_prototype->m_inPlace = m_inPlace;
    char root[PathOps::kMaxPath];
    if (PathOps::Combine(root, m_installPath.c_str(), "") != nullptr) {
        m_rootPrefix = root;
        if (m_rootPrefix.empty() || m_rootPrefix.back() != '/') m_rootPrefix += '/';
    }
}

PostWorkArray::~PostWorkArray() = default;

ResultCode PostWorkArray::MakeDirectories(const char* path) {
    if (path == nullptr || *path == '\0') return E_INVALID_ARGUMENT;
    const size_t length = std::strlen(path);
    if (length >= PathOps::kMaxPath) return E_INVALID_PATH;
    // The install folder is held and the folders above it are none of the update's business: only folders
    // below it are looked at or made, beneath its descriptor.
    if (m_rootPrefix.empty() || length <= m_rootPrefix.size() ||
        std::memcmp(path, m_rootPrefix.data(), m_rootPrefix.size()) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Not a path in the install folder - %s", path);
        return E_INVALID_PATH;
    }
    const size_t start = m_rootPrefix.size();
    const std::string_view whole(path, length);
    // A folder joins the set only after every folder above it: a known parent answers for them all.
    if (const size_t slash = whole.rfind('/');
        slash != std::string_view::npos && slash >= start && slash != 0) {
        if (m_folders.count(whole.substr(0, slash)) != 0) return E_SUCCESS;
    }
    for (size_t i = start; i < length; ++i) {
        if (path[i] != '/' || path[i - 1] == '/') continue;
        if (m_folders.count(whole.substr(0, i)) != 0) continue;
        const std::string folder(path, i);
        struct stat record;
        if (vtl_stat(folder.c_str(), &record) == 0) {
            if (S_ISDIR(record.st_mode)) {
                if (const ResultCode rc = NoteFileSystem(folder, record.st_dev); rc != E_SUCCESS) return rc;
                m_folders.insert(folder);
                continue;
            }
            if (const ResultCode rc = SetAside(folder); rc != E_SUCCESS) return rc;
        }
        if (vtl_mkdir(folder.c_str()) != 0) {
            const int error = errno;
            if (error != EEXIST) {
                CAVO_LOG(LOG_ERROR, kCategory, "Couldn't create the folder - %s: %s", folder.c_str(),
                         std::strerror(error));
                return LocalFailureCode(error);
            }
        } else {
            m_records.push_back(m_prototype->Create("", folder, true));
        }
        m_folders.insert(folder);
    }
    return E_SUCCESS;
}

ResultCode PostWorkArray::NoteFileSystem(const std::string& folder, dev_t device) {
    if (!m_rootDeviceKnown) {
        struct stat root;
        if (vtl_stat(m_installPath.c_str(), &root) != 0) return LocalFailureCode(errno);
        m_rootDevice = root.st_dev;
        m_rootDeviceKnown = true;
    }
    if (device == m_rootDevice) return E_SUCCESS;
    for (const auto& [known, held] : m_otherFileSystems)
        if (known == device) return E_SUCCESS;
    // Kept even when it cannot be opened: the commit's flush of it then fails, before anything is renamed.
    m_otherFileSystems.emplace_back(
        device, platform::UniqueFd(vtl_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)));
    return E_SUCCESS;
}

ResultCode PostWorkArray::SetAside(const std::string& path) {
    std::string temporary;
    if (const ResultCode rc = MoveToTempName(path, &temporary); rc != E_SUCCESS) return rc;
    std::unique_ptr<IPostWork> record = m_prototype->Create(path, temporary, false);
    record->m_setAside = true;
    m_records.push_back(std::move(record));
    return E_SUCCESS;
}

ResultCode PostWorkArray::RunEarlyCleanup() {
    bool done = false;
    if (const ResultCode rc = m_records.back()->EarlyCleanup(&done); rc != E_SUCCESS) return rc;
    if (done) {
        m_records.pop_back();
        m_finishedEarly = true;
    }
    return E_SUCCESS;
}

ResultCode PostWorkArray::PlaceFile(const std::string& oldPath, const std::string& newPath,
                                    FileBufferHandler& handler) {
    // A file whose close failed may lack some of what was written to it.
    if (!handler.Close(false)) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to write the file - %s", handler.GetPath().c_str());
        return handler.LastError() != E_SUCCESS ? handler.LastError() : E_IO_ERROR;
    }
    std::string writeName;
    bool moved = false;
    // New content already under a temporary name of its own beside the target is written there: no rename.
    if (m_useTempForNew && IsOwnTempNameOf(handler.GetPath(), newPath)) {
        writeName = handler.GetPath();
    } else {
        if (const ResultCode rc = m_prototype->Prepare(oldPath, newPath, &writeName, m_records, &moved);
            rc != E_SUCCESS)
            return rc;
    }
    if (const ResultCode rc = MakeDirectories(writeName.c_str()); rc != E_SUCCESS) return rc;
    if (writeName != handler.GetPath() && !handler.Rename(writeName.c_str())) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to create file - %s", writeName.c_str());
        return handler.LastError() != E_SUCCESS ? handler.LastError() : E_IO_ERROR;
    }
    if (!(m_earlyCleanup && writeName == newPath)) {
        m_records.push_back(m_prototype->Create(newPath, writeName, true));
        moved = true;
    }
    if (moved && m_earlyCleanup && !m_records.empty()) return RunEarlyCleanup();
    return E_SUCCESS;
}

ResultCode PostWorkArray::PlaceExistingFile(FileBufferHandler& handler, const std::string& newPath) {
    std::string writeName;
    bool moved = false;
    if (const ResultCode rc = m_prototype->PrepareHandler(handler, newPath, &writeName, m_records, &moved);
        rc != E_SUCCESS)
        return rc;
    if (const ResultCode rc = MakeDirectories(writeName.c_str()); rc != E_SUCCESS) return rc;
    if (!handler.WriteToFile(writeName.c_str())) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to create file - %s", writeName.c_str());
        return handler.LastError() != E_SUCCESS ? handler.LastError() : E_IO_ERROR;
    }
    m_records.push_back(m_prototype->Create(newPath, writeName, true));
    return E_SUCCESS;
}

ResultCode PostWorkArray::AddRemoval(const std::string& oldPath) {
    std::string writeName;
    bool moved = false;
    if (const ResultCode rc = m_prototype->Prepare(oldPath, "", &writeName, m_records, &moved);
        rc != E_SUCCESS)
        return rc;
    if (moved && m_earlyCleanup) {
        if (const ResultCode rc = RunEarlyCleanup(); rc != E_SUCCESS) return rc;
    }
    m_records.push_back(m_prototype->Create(oldPath, "", false));
    return E_SUCCESS;
}

// Most records of a build are new files waiting under temporary names beside targets that no other record
// names, below folders that no record moves: whether such a rename succeeds does not depend on the others or
// on the order, so these run first, on several threads, each a rename that refuses to replace. Whatever is
// left (a target there now, any failure) takes the ordered steps after them, and a rollback undoes those
// steps first and these renames after.
void PostWorkArray::CommitIndependentFiles() {
    if (!m_useTempForNew || !m_inPlace) return;
    std::unordered_map<std::string_view, uint32_t> named;  // every name a record concerns => its records
    named.reserve(m_records.size());
    for (const auto& record : m_records)
        if (!record->m_path.empty()) ++named[record->m_path];
    // Records name only what lies inside the install folder, by its tidied path.
    const size_t inside = m_rootPrefix.size();
    const auto movesAFolderAtOrAbove = [&named, inside](std::string_view folder) {
        for (size_t slash = folder.find('/', inside); slash != std::string_view::npos;
             slash = folder.find('/', slash + 1)) {
            if (named.count(folder.substr(0, slash)) != 0) return true;
        }
        return named.count(folder) != 0;
    };
    const auto independent = [&named](const IPostWork& r) {
        return !r.m_setAside && r.m_created && !r.m_path.empty() && named.find(r.m_path)->second == 1 &&
               IsOwnTempNameOf(r.m_sidePath, r.m_path);
    };
    // A rename takes its folder's lock: each thread takes the records of one folder at a time (neighbours
    // in the list share one), picks the independent ones and renames them by name within the folder it
    // opened, confined like every path of the run; a descriptor per rename would have the threads queue on
    // the process's descriptor table.
    const auto folderOf = [](const IPostWork& r) {
        const size_t slash = r.m_path.rfind('/');
        return std::string_view(r.m_path).substr(0, slash == std::string::npos ? 0 : slash);
    };
    // Where each folder's records begin in m_records, and the end. A folder made while its neighbours'
    // files waited to be placed sits among their records; it does not split their group, which would have
    // two threads renaming in one folder at once.
    std::vector<size_t> groups;
    const IPostWork* last = nullptr;  // the last record that names a file
    for (size_t i = 0; i < m_records.size(); ++i) {
        const IPostWork& r = *m_records[i];
        if (r.m_path.empty()) {
            if (groups.empty()) groups.push_back(i);
            continue;
        }
        if (last == nullptr || folderOf(r) != folderOf(*last)) groups.push_back(i);
        last = &r;
    }
    groups.push_back(m_records.size());
    std::vector<std::unique_ptr<IPostWork>> undo(m_records.size());  // each rename's undo step
    const auto work = [&](size_t g) {
        const std::string_view folder = folderOf(*m_records[groups[g]]);
        if (folder.empty() || movesAFolderAtOrAbove(folder)) return;
        vtl::UniqueFd opened;
        for (size_t i = groups[g]; i < groups[g + 1]; ++i) {
            IPostWork& r = *m_records[i];
            if (!independent(r)) continue;
            if (!opened)
                opened.Reset(vtl_open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
            if (!opened) break;
            r.m_committed = vtl_rename_new_within(opened.Get(), r.m_sidePath.c_str() + folder.size() + 1,
                                                  r.m_path.c_str() + folder.size() + 1) == 0;
            if (r.m_committed) undo[i] = r.Create(r.m_sidePath, r.m_path, false);
        }
    };
    InParallel(groups.size() - 1,
               std::min<size_t>(cavo::DefaultFilesInFlight(),
                                (m_records.size() + kMinPerThread - 1) / kMinPerThread),
               work);
    // Their undo steps in the order the ordered commit would have made them.
    for (size_t i = m_records.size(); i-- > 0;) {
        if (undo[i]) m_commitRecords.push_back(std::move(undo[i]));
    }
}

// A power cut must not leave a file renamed into place before its data is on the disk, nor an old copy
// removed before the renames that replace it are: one flush of each file system at each point (the install
// folder's, and any mounted below it) costs about what the write-back of the files costs anyway, where a
// flush of each file and folder would wait on the disk once per file. The folder must still be the install
// folder, too: one moved away meanwhile is no longer the install, and what was done in it is undone.
ResultCode PostWorkArray::Settle() {
    int error = platform::FlushFileSystem(m_held) == 0 ? 0 : errno;
    for (const auto& [device, folder] : m_otherFileSystems)
        if (error == 0 && platform::FlushFileSystem(folder.Get()) != 0) error = errno;
    if (error != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't write the install folder out to its disk - %s: %s",
                 m_installPath.c_str(), std::strerror(error));
        return LocalFailureCode(error);
    }
    if (!m_held.IsAtItsPath()) {
        CAVO_LOG(LOG_ERROR, kCategory, "The install folder was moved away during the commit - %s",
                 m_installPath.c_str());
        return E_BUSY;
    }
    return E_SUCCESS;
}

ResultCode PostWorkArray::Abandon(ResultCode why) {
    Rollback(&m_commitRecords);
    CAVO_LOG(LOG_INFO, kCategory, "Enforced Rollback");
    const ResultCode undone = Rollback(&m_records);
    return undone == E_ROLLBACK && why == E_BUSY ? E_BUSY : undone;
}

ResultCode PostWorkArray::Cleanup() {
    if (m_records.empty()) return E_SUCCESS;
    if (const ResultCode settled = Settle(); settled != E_SUCCESS) return Abandon(settled);
    CommitIndependentFiles();
    MoveIndex moves;  // the commit's steps so far
    size_t indexed = 0;
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        IPostWork& record = **it;
        if (record.m_setAside || record.m_committed) continue;
        // A removal under a folder that an earlier commit set aside follows it there.
        if (record.m_sidePath.empty() && !record.m_path.empty()) {
            while (indexed < m_commitRecords.size()) moves.Add(m_commitRecords[indexed++].get());
            record.m_path = moves.Locate(record.m_path, 0);
        }
        if (record.Commit(m_commitRecords) == E_SUCCESS) continue;
        return Abandon(E_FAILURE);
    }
    if (const ResultCode settled = Settle(); settled != E_SUCCESS) return Abandon(settled);
    RemoveOldFiles();
    return E_SUCCESS;
}

void PostWorkArray::RemoveOldFiles() {
    // The steps in the order they happened: the file phase's, then the commit's. Files set aside for a
    // folder stay in m_records whatever the strategy.
    std::vector<const IPostWork*> steps;
    for (const auto& record : m_records)
        if (m_commitRecords.empty() || record->m_setAside) steps.push_back(record.get());
    for (const auto& record : m_commitRecords) steps.push_back(record.get());
    // Each set-aside name where it is now (a later step may have moved its folder). A fresh install sets
    // nothing aside: its steps are not indexed then.
    std::vector<size_t> setAside;  // the steps that set a name aside, latest first
    for (size_t i = steps.size(); i-- > 0;) {
        const std::string& side = steps[i]->m_sidePath;
        if (!side.empty() && HasOwnTempExt(side)) setAside.push_back(i);
    }
    MoveIndex moves;
    if (!setAside.empty())
        for (const IPostWork* step : steps) moves.Add(step);
    // Inside the install folder only by whole path components ("/games/x" is not inside "/game"), as the
    // tidied paths name it: the prefix is the tidied root with its '/'.
    const std::string& prefix = m_rootPrefix;
    const auto isInside = [&prefix](const std::string& side) {
        return !prefix.empty() && side.size() > prefix.size() && side.compare(0, prefix.size(), prefix) == 0;
    };
    std::vector<std::string> sides;
    sides.reserve(setAside.size());
    for (const size_t i : setAside) {
        std::string side = moves.Locate(steps[i]->m_sidePath, i + 1);
        if (CAVO_CHECK(isInside(side))) sides.push_back(std::move(side));
    }
    // Files go first, on several threads, each thread a folder at a time (a removal takes its folder's
    // lock); a set-aside folder waits until they are gone, and then goes with what it holds, deeper folders
    // first (links inside are removed as links, never followed).
    const auto folderOf = [](const std::string& path) {
        return std::string_view(path).substr(0, std::min(path.size(), path.rfind('/')));
    };
    std::vector<size_t> order(sides.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return folderOf(sides[a]) < folderOf(sides[b]); });
    std::vector<size_t> groups;  // where each folder's names begin in order, and the end
    for (size_t k = 0; k < order.size(); ++k)
        if (k == 0 || folderOf(sides[order[k]]) != folderOf(sides[order[k - 1]])) groups.push_back(k);
    groups.push_back(order.size());
    std::vector<char> removed(sides.size(), 0), isFolder(sides.size(), 0);
    InParallel(
        groups.size() - 1,
        std::min<size_t>(cavo::DefaultFilesInFlight(), (sides.size() + kMinPerThread - 1) / kMinPerThread),
        [&](size_t g) {
            for (size_t k = groups[g]; k < groups[g + 1]; ++k) {
                const std::string& side = sides[order[k]];
                isFolder[order[k]] = IsFolder(side);
                if (!isFolder[order[k]]) removed[order[k]] = DeletePath(side.c_str());
            }
        });
    std::vector<size_t> setAsideFolders;
    for (size_t i = 0; i < sides.size(); ++i)
        if (isFolder[i]) setAsideFolders.push_back(i);
    std::stable_sort(setAsideFolders.begin(), setAsideFolders.end(),
                     [&](size_t a, size_t b) { return sides[a].size() > sides[b].size(); });
    for (const size_t i : setAsideFolders) {
        Sweep(sides[i].c_str(), true);
        removed[i] = DeletePath(sides[i].c_str());
    }
    std::set<std::string> folders;
    for (size_t i = 0; i < sides.size(); ++i) {
        const std::string& side = sides[i];
        if (!removed[i]) {
            CAVO_LOG(LOG_WARNING, kCategory, "Cleanup: Couldn't delete the old file - %s", side.c_str());
            if (m_reporter != nullptr) m_reporter->OnCleanupWarning(side.c_str());
            continue;
        }
        const size_t relativeStart = prefix.size();
        const size_t lastSlash = side.rfind('/');
        if (lastSlash == std::string::npos || lastSlash < relativeStart) continue;
        folders.insert(side.substr(relativeStart, lastSlash + 1 - relativeStart));
    }
    std::vector<char> full(PathOps::kMaxPath);
    for (const std::string& folder : folders) {
        std::string relative = folder;
        while (!relative.empty()) {
            while (!relative.empty() && relative.back() == '/') relative.pop_back();
            if (relative.empty()) break;
            if (PathOps::Combine(full.data(), m_installPath.c_str(), relative.c_str()))
                vtl_rmdir(full.data());
            const size_t slash = relative.rfind('/');
            relative.resize(slash == std::string::npos ? 0 : slash);
        }
    }
}

ResultCode PostWorkArray::Rollback(PostWorkList* list) {
    PostWorkList& records = list ? *list : m_records;
    while (!records.empty()) {
        if (!records.back()->Rollback()) {
            CAVO_LOG(LOG_ERROR, kCategory, "Critical error happened while reverting, need to run 'Repair'");
            return E_FAILURE;
        }
        records.pop_back();
    }
    return E_ROLLBACK;
}

}  // namespace cavo_ContainerlessUpdate
