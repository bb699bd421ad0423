// The containerless update's file phase: every file of the work list is kept, rebuilt from the installed copy
// with a binary patch, or downloaded whole, always into a temporary name handed to the post-work array.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "cavo/bspatch.h"
#include "cavo/containerlessupdate.h"
#include "cavo/containerlessupdate_postwork.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/file.h"

namespace cavo {

using cavo_ContainerlessUpdate::PostWorkArray;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";
constexpr uint64_t kPatchWindow = 16384;

bool IsAccepted(const std::string& name) { return ContainerlessWork::AcceptedSet().count(name) != 0; }

// Removes a temporary file that a failed step leaves behind.
void Discard(FileBufferHandler& handler) {
    handler.Close(true);
    cavo_ContainerlessUpdate::DeletePath(handler.GetPath().c_str());
}
}  // namespace

ResultCode ContainerLessClientUpdateImpl::InstallFiles(PostWorkArray& postWork,
                                                       StaticArchiveIndexGroup* cdnGroup,
                                                       StaticArchiveIndexGroup* patchGroup,
                                                       EncodingTable* table, EncodingTable* oldTable,
                                                       const ClientPatchManifest* patchManifest) {
    cavo_ContainerlessUpdate::SweepTemporaryFiles(m_installPath.c_str());
    ContainerlessWork& work = *m_work;
    if (m_reporter != nullptr &&
        !m_reporter->OnProgress(clupdater::PROGRESS_FILES, nullptr, work.m_presentBytes, work.m_totalBytes,
                                work.m_downloadBytes, work.m_contentBytes,
                                static_cast<int>(work.m_entries.size())))
        return E_CANCEL;
    if (m_quickCheck && work.m_presentBytes == work.m_totalBytes) return E_SUCCESS;
    uint64_t extraTotal = 0;
    for (const InstallEntry* entry : work.m_entries) {
        if (m_cancelling) return E_CANCEL;
        uint64_t downloaded = 0;
        uint64_t extra = 0;
        const ResultCode installed = InstallFile(*entry, postWork, cdnGroup, patchGroup, table, oldTable,
                                                 patchManifest, &downloaded, &extra);
        if (installed == E_EXISTS) continue;
        if (installed != E_SUCCESS) return m_cancelling ? E_CANCEL : installed;
        work.m_presentBytes += entry->esize;
        work.m_fetchedBytes += downloaded;
        if (extra != 0) {
            extraTotal += extra;
            if (extraTotal > m_maxExtraBytes) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "Too much bytes is downloaded against the expected bytes: %d > %d", extraTotal,
                         m_maxExtraBytes);
                return E_INSUFFICIENT_CAPACITY;
            }
        }
        if (m_reporter != nullptr) {
            ++work.m_filesDone;
            const std::string text = downloaded != entry->esize ? entry->name + " *" : entry->name;
            if (!m_reporter->OnProgress(clupdater::PROGRESS_FILES, text.c_str(), work.m_presentBytes,
                                        work.m_totalBytes, work.m_fetchedBytes, 0,
                                        static_cast<int>(work.m_filesDone)))
                return E_CANCEL;
        }
    }
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::InstallFile(const InstallEntry& entry, PostWorkArray& postWork,
                                                      StaticArchiveIndexGroup* cdnGroup,
                                                      StaticArchiveIndexGroup* patchGroup,
                                                      EncodingTable* table, EncodingTable* oldTable,
                                                      const ClientPatchManifest* patchManifest,
                                                      uint64_t* downloaded, uint64_t* extra) {
    char targetPath[PathOps::kMaxPath];
    if (MakeEntryPath(m_installPath.c_str(), entry, targetPath) == nullptr) return E_INVALID_PATH;
    const std::string target = targetPath;
    std::string source;
    if (FindVolatilePatchSource(entry.ckey, patchManifest, &source) != E_SUCCESS) {
        char sourcePath[PathOps::kMaxPath];
        if (!m_sourcePath.empty() && MakeEntryPath(m_sourcePath.c_str(), entry, sourcePath) != nullptr)
            source = sourcePath;
    }

    struct stat status {};
    if (vtl_stat(target.c_str(), &status) == 0) {
        const bool trusted = m_quickCheck && !ContainerlessWork::IsHashCached(status, target.c_str());
        if (m_work->IsInPlace(status, target.c_str(), entry, trusted)) return E_EXISTS;
    }
    if (IsAccepted(entry.name)) {
        m_work->m_totalBytes += entry.esize;
        if (m_reporter != nullptr) {
            m_reporter->OnProgress(clupdater::PROGRESS_FILES, "", m_work->m_presentBytes,
                                   m_work->m_totalBytes, m_work->m_fetchedBytes, 0,
                                   static_cast<int>(m_work->m_filesDone));
        }
    }
    if (const ResultCode made = postWork.MakeDirectories(target.c_str()); made != E_SUCCESS) return made;

    *downloaded = 0;
    *extra = 0;
    if (!source.empty() && oldTable != nullptr && patchManifest != nullptr && patchGroup != nullptr &&
        PatchFile(target, source, entry, postWork, patchGroup, oldTable, patchManifest, downloaded, extra) ==
            E_SUCCESS)
        return E_SUCCESS;

    std::string temp;
    if (!cavo_ContainerlessUpdate::MakeTempName(&temp, target)) return E_INVALID_PATH;
    HandlerRef<FileBufferHandler> handler = MakeHandler<FileBufferHandler>(temp, false, false);
    ResultCode result = FetchFromArchives(entry, cdnGroup, table, handler.get());
    if (result == E_NOT_FOUND) result = FetchLooseFile(entry, table, handler.get());
    if (result == E_SUCCESS) result = postWork.PlaceFile(source, target, *handler);
    if (result == E_SUCCESS) {
        *downloaded += entry.esize;
        return E_SUCCESS;
    }
    Discard(*handler);
    if (!m_cancelling)
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to fetch file - %s, CKey: %s", entry.name.c_str(), entry.ckey);
    return result;
}

ResultCode ContainerLessClientUpdateImpl::PatchFile(const std::string& target, const std::string& source,
                                                    const InstallEntry& entry, PostWorkArray& postWork,
                                                    StaticArchiveIndexGroup* patchGroup,
                                                    EncodingTable* oldTable,
                                                    const ClientPatchManifest* patchManifest,
                                                    uint64_t* downloaded, uint64_t* extra) {
    struct stat status {};
    if (vtl_stat(source.c_str(), &status) != 0 || status.st_size < 0) return E_NOT_FOUND;
    HandlerRef<FileBufferHandler> sourceHandler = MakeHandler<FileBufferHandler>(source, true, false);
    uint8_t digest[16];
    if (const ResultCode hashed = ContainerlessWork::StatAndHash(source.c_str(), digest); hashed != E_SUCCESS)
        return hashed;
    const Key sourceKey(digest, 16);
    if (std::memcmp(digest, entry.ckey.data, 16) == 0) {
        // The installed copy already holds the new content; only a copy under another name needs writing.
        if (m_inPlace && source == target) return E_SUCCESS;
        return postWork.PlaceExistingFile(*sourceHandler, target);
    }
    Key sourceEKey;
    if (const ResultCode found = ContainerlessWork::GetEKey(oldTable, sourceKey, &sourceEKey);
        found != E_SUCCESS)
        return found;
    Key patchKey;
    uint64_t patchSize = 0;
    if (!ContainerlessWork::FindPatch(patchManifest, &patchKey, &patchSize, entry.ckey, sourceEKey))
        return E_NOT_FOUND;

    uint8_t* patchData = nullptr;
    uint64_t size = patchSize;
    ResultCode result = FetchPatch(patchKey, patchGroup, &patchData, &size);
    const bool fetched = result == E_SUCCESS;
    if (fetched) *downloaded += patchSize;
    if (fetched) {
        std::string temp;
        if (!cavo_ContainerlessUpdate::MakeTempName(&temp, target)) {
            std::free(patchData);
            result = E_INVALID_PATH;
        } else {
            HandlerRef<MemoryBufferHandler> patchHandler = MakeHandler<MemoryBufferHandler>(patchData, size);
            HandlerRef<FileBufferHandler> output = MakeHandler<FileBufferHandler>(temp, false, false);
            QueryParams bound;
            bound.flags = QueryParams::FLAG_MAX_SIZE;
            bound.maxSize = entry.csize;
            QueryResult bounded;
            output->Execute(&bounded, bound);
            QueryResult applied;
            {
                BsPatchReader base(sourceHandler.get(), sourceKey, 0);
                BsPatchReader patch(patchHandler.get(), patchKey, 0);
                BsPatchWriter writer(output.get(), entry.ckey);
                BsPatch(&applied, base, patch, writer, kPatchWindow, kPatchWindow);
            }
            sourceHandler->Close(false);
            result = static_cast<ResultCode>(applied.code);
            if (result == E_SUCCESS && output->GetFileSize() != entry.csize) result = E_DATA_ERROR;
            if (result == E_SUCCESS) {
                result = postWork.PlaceFile(source, target, *output);
                if (result != E_SUCCESS) {
                    CAVO_LOG(LOG_WARNING, kCategory, "Failed to patch file - %s, CKey: %s, PatchKey: %s",
                             entry.name.c_str(), entry.ckey, patchKey);
                }
            }
            if (result != E_SUCCESS) Discard(*output);
        }
    } else {
        std::free(patchData);
    }
    const bool ok = result == E_SUCCESS;
    if (IsAccepted(entry.name)) {
        *extra = *downloaded + (ok ? 0 : entry.esize);
    } else if (ok) {
        *extra = 0;
    } else {
        *extra = fetched ? entry.esize : entry.esize - std::min(entry.esize, patchSize);
    }
    return result;
}

ResultCode ContainerLessClientUpdateImpl::FindVolatilePatchSource(const Key& contentKey,
                                                                  const ClientPatchManifest* patchManifest,
                                                                  std::string* path) {
    if (m_localVolatileFiles.empty() || patchManifest == nullptr) return E_FAILURE;
    for (auto record = patchManifest->begin(); !record.AtEnd(); record.Next()) {
        if (record.TargetKey() != contentKey) continue;
        for (const uint8_t* at = record.PatchEntriesBegin(); at < record.PatchEntriesEnd();
             at += patchManifest->PatchEntrySize()) {
            PatchEntry patch;
            patchManifest->ParsePatchEntry(at, &patch);
            const auto found = m_localVolatileFiles.find(patch.baseKey);
            if (found != m_localVolatileFiles.end()) {
                *path = found->second.path;
                return E_SUCCESS;
            }
        }
    }
    return E_FAILURE;
}

}  // namespace cavo
