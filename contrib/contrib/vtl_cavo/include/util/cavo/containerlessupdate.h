// The containerless client update: installs one build of a product into a plain folder, or updates the build
// there, on a thread of its own; fetches the configurations, indexes, tables and manifests, brings every file
// of the work list into the folder and commits or rolls back the whole.
// Threads: the caller's (creation, Start, Cancel, IsRunning, Prepare, destruction), the update thread (Run
// and everything it calls) and the downloader's network thread (the data sinks). The state record says which
// fields are shared; the holders and the work list belong to the thread that runs the run or preparation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cavo/clientpatchmanifest.h"
#include "cavo/containerlessupdate_datasink.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/containerlessupdate_postwork.h"
#include "cavo/containerlessupdate_state.h"
#include "cavo/encodingtable.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/taggedmanifest.h"
#include "vtl/file.h"

namespace cavo {

struct CdnConfig;
class FramePool;

// Null on failure (logged; the cause reported through the reporter where the codes say so). The caller owns
// the update and destroys it through the interface.
IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessUpdateParams& params);

// A heap query handler with its creator's reference, given back when the pointer goes.
struct ReleaseHandler {
    void operator()(IQueryHandler* handler) const { handler->Release(); }
};
template <class T>
using HandlerRef = std::unique_ptr<T, ReleaseHandler>;
template <class T, class... Args>
HandlerRef<T> MakeHandler(Args&&... args) {
    T* handler = new T(std::forward<Args>(args)...);
    handler->AddRef();
    return HandlerRef<T>(handler);
}

// An object with the memory handler that owns its bytes; the object is destroyed first, also by Reset.
struct EncodingTableHolder {
    HandlerRef<MemoryBufferHandler> handler;
    std::unique_ptr<EncodingTable> table;
    void Reset() {
        table.reset();
        handler.reset();
    }
};
// The parsed manifest copies all it keeps, so its bytes are not held.
struct InstallManifestHolder {
    std::unique_ptr<InstallManifest> manifest;
    void Reset() { manifest.reset(); }
};
struct PatchManifestHolder {
    HandlerRef<MemoryBufferHandler> handler;
    qmr::intrusive_ptr<ClientPatchManifest> manifest;
    void Reset() {
        manifest.reset();
        handler.reset();
    }
};

// What is known of an encoded object before it arrives; given to its decoder.
struct EncodedObject {
    Key eKey;
    uint64_t encodedSize = 0;
    uint64_t decodedSize = ~uint64_t{0};
};

// Bytes on the heap taken with std::malloc (the data sink and the memory handler speak malloc), freed unless
// released. Move-only.
class HeapBlock {
public:
    HeapBlock() = default;
    // Takes a block from std::malloc.
    explicit HeapBlock(uint8_t* data) : m_data(data) {}
    ~HeapBlock() { std::free(m_data); }
    HeapBlock(HeapBlock&& other) noexcept : m_data(other.Release()) {}
    HeapBlock& operator=(HeapBlock&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    uint8_t* Data() const { return m_data; }
    // The slot a data sink allocates into; what it holds stays owned by the block.
    uint8_t** Slot() { return &m_data; }
    uint8_t* Release() { return std::exchange(m_data, nullptr); }
    void Reset(uint8_t* data = nullptr) { std::free(std::exchange(m_data, data)); }

private:
    uint8_t* m_data = nullptr;
};

// Where a file's content comes from, found on the update thread so that the fetch can run on another:
// its span in an archive when one holds it, else its loose object.
struct FileSource {
    bool inArchive = false;
    Key archive;
    Span span;
    EncodedObject archived;  // the span's container
    EncodedObject loose;     // the loose object, by the encoding table
};

// A file fetched ahead of its turn. Its content goes to a temporary name beside its target (its folders
// are made when it is checked) and is placed at its turn, in the work list's order.
struct AheadFile {
    const InstallEntry* entry = nullptr;
    std::string target;
    std::string source;
    bool accepted = false;         // counted present by its size: the total is raised at its turn
    ResultCode early = E_SUCCESS;  // failed before its folders were asked for
    ResultCode late = E_SUCCESS;   // fails after its folders were made
    FileSource from;
    HandlerRef<FileBufferHandler> handler;
    ResultCode fetched = E_SUCCESS;  // the fetch's result, once done
    // Under the workers' mutex: the file's place in the list and the state of its fetch.
    uint64_t order = 0;
    bool submitted = false;
    bool done = false;
    bool waitingToRetry = false;
};

// Paces fetches that run at once (the file phase's); both calls come from the fetching thread.
class FetchPacer {
public:
    virtual ~FetchPacer() = default;
    // The fetch's first decoded bytes: its content decodes.
    virtual void Decoding() = 0;
    // Before a repeated attempt: returns once the fetch may go on alone, true; false when the fetch is to
    // give up (a file before it failed).
    virtual bool Retrying() = 0;
};

// A check of an object held in memory beyond its key (an archive index's blocks). A failure is the serving
// host's: it sets bad to the bytes found wrong, the hosts that delivered them are penalised and the object
// is fetched again, like an object that fails its key.
using ContentCheck = std::function<ResultCode(const uint8_t* data, uint64_t size, Span* bad)>;

// One object to fetch from the CDN. The defaults: the whole object, not decoded, not checked.
struct FetchSpec {
    FetchSpec(const Key& objectKey, const char* folder, int code)
        : key(objectKey), kind(folder), progressCode(code) {}

    Key key;                                  // the object's name on the CDN
    Key checkKey;                             // MD5 of what is kept; empty: no check
    const char* kind;                         // the CDN folder: "config", "data" or "patch"
    bool decode = false;                      // decode the received container
    int progressCode;                         // reported with the download's progress
    const char* suffix = nullptr;             // appended to the object's name (".index")
    const Span* range = nullptr;              // null: the whole object
    const EncodedObject* expected = nullptr;  // null: nothing known ahead
    FetchPacer* pacer = nullptr;              // null: a fetch alone
    // Set: the first attempt was made already (within a merged range request) and gave this.
    const ResultCode* firstAttempt = nullptr;
    const ContentCheck* check = nullptr;  // memory mode only
    FramePool* frames = nullptr;          // a decoded file's frames are decoded on these threads
};

// A file whose span follows the one before it in the same archive, fetched with the others in one range
// request; result receives what that attempt gave the file (E_SUCCESS: decoded, checked and committed).
struct RunFile {
    const InstallEntry* entry = nullptr;
    const FileSource* from = nullptr;
    FileBufferHandler* target = nullptr;
    ResultCode result = E_SUCCESS;
};

// The stream of one range request over several files' adjacent spans (RunFile, in order): the bytes are
// cut at the spans' bounds and each file's part streams through its own decoder into its target, its
// frames fanned out over frames when given. A part that fails drops the rest of its bytes; the parts after
// it go on. pacer hears of the first decoded bytes.
class RunStream : public cavo_ContainerlessUpdate::ContentStream {
public:
    // After the download (received: it delivered every byte): each file's result, its part checked and
    // committed.
    virtual void Finish(bool received) = 0;
};
std::unique_ptr<RunStream> MakeRunStream(cavo_ContainerlessUpdate::DownloadDataSink* sink, IKeyService* keys,
                                         RunFile* files, size_t count, FetchPacer* pacer, FramePool* frames);

class ContainerLessClientUpdateImpl : public IContainerLessClientUpdate,
                                      public ContainerLessClientUpdateState {
public:
    static constexpr int kMaxAttempts = 6;

    explicit ContainerLessClientUpdateImpl(const ContainerLessUpdateParams& params);
    ~ContainerLessClientUpdateImpl() override;
    ContainerLessClientUpdateImpl(const ContainerLessClientUpdateImpl&) = delete;
    ContainerLessClientUpdateImpl& operator=(const ContainerLessClientUpdateImpl&) = delete;

    bool Initialize(const ContainerLessUpdateParams& params);

    bool Start() override;
    void Cancel() override;
    bool IsRunning(bool* succeeded) override;
    bool Prepare() override;
    void Stop() override;
    vtl::Downloader* GetDownloader() override;

    static void ThreadMain(ContainerLessClientUpdateImpl* update);

    // The driver.
    ResultCode Run();
    ResultCode RunPrepare();
    ResultCode ScanInstalledBuild(cavo_ContainerlessUpdate::PostWorkArray& postWork,
                                  InstallManifest& installed, EncodingTable* installedTable);
    bool IsCaseSensitiveFileSystem();
    EntryOrdering MakeEntryLess();
    ResultCode FinishPostWork(cavo_ContainerlessUpdate::PostWorkArray& postWork, bool cleanup);
    void WriteCleanupMarker(char* path, bool rollback);
    // deleteCorrupt: the manifest is the installed build's, so a corrupt file is deleted to be fetched again.
    ResultCode CheckInstalledFiles(bool deleteCorrupt);
    // Removes the leftovers of earlier runs below the install folder, sparing the files that the work list
    // (and installed, in place) names, also where their names look like leftovers.
    void SweepLeftovers(const InstallManifest* installed);
    ResultCode InitScutelleKey();
    ResultCode FetchCdnStage(CdnConfig* cdnConfig, qmr::intrusive_ptr<StaticArchiveIndexGroup>* group);
    ResultCode FetchBuildStage(const BuildConfig& config, EncodingTableHolder* table,
                               InstallManifestHolder* manifest);

    // The fetch steps. The object goes into target (a file) or, when target is null, into buffer; *size is
    // the expected size (0: unknown) and receives the size kept.
    ResultCode FetchObject(const FetchSpec& spec, FileBufferHandler* target, HeapBlock* buffer,
                           uint64_t* size);
    ResultCode RequestDownload(vtl::Downloader* downloader, cavo_ContainerlessUpdate::DownloadDataSink* sink,
                               bool retry, const Span* range);
    // A completed download held whole by the sink: read back, decoded when asked (memory mode only; a
    // fetch decodes while the bytes arrive), checked against checkKey and committed: into the sink's file,
    // or (decoded) into *slot, a malloc'd block the caller frees.
    ResultCode ProcessDownload(cavo_ContainerlessUpdate::DownloadDataSink* sink, uint64_t* size, bool decode,
                               const Key& checkKey, bool sizeKnown, const EncodedObject* expected,
                               uint8_t** slot);
    ResultCode FetchBuildConfig(BuildConfig* out, const Key& key);
    ResultCode FetchCdnConfig(CdnConfig* out, const Key& key);
    ResultCode FetchPatchManifest(PatchManifestHolder* out, const Key& key);
    ResultCode FetchInstallManifest(InstallManifestHolder* out, const BuildConfig& config,
                                    EncodingTable* table);
    ResultCode FetchEncodingTable(EncodingTableHolder* out, const BuildConfig& config);
    ResultCode MakeCdnArchiveGroup(qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const CdnConfig& config);
    ResultCode MakePatchArchiveGroup(qmr::intrusive_ptr<StaticArchiveIndexGroup>* out,
                                     const CdnConfig& config);
    ResultCode FetchFromArchives(const InstallEntry& entry, StaticArchiveIndexGroup* group,
                                 EncodingTable* table, FileBufferHandler* target);
    ResultCode FetchLooseFile(const InstallEntry& entry, EncodingTable* table, FileBufferHandler* target);
    // The two above in two steps: the lookups (update thread), then the fetch (any thread; a loose
    // object when the archive's fetch answers E_NOT_FOUND).
    ResultCode ResolveFileSource(const InstallEntry& entry, StaticArchiveIndexGroup* group,
                                 EncodingTable* table, FileSource* out);
    // firstAttempt and frames: as FetchSpec's, firstAttempt for the archive's span.
    ResultCode FetchFileSource(const InstallEntry& entry, const FileSource& from, FileBufferHandler* target,
                               FetchPacer* pacer = nullptr, const ResultCode* firstAttempt = nullptr,
                               FramePool* frames = nullptr);
    // One range request over the runs' spans (in one archive, each following the one before); each file's
    // bytes stream through its own decoder into its target, its frames decoded on frames' threads when
    // given. pacer hears of the first decoded bytes. A failed request gives every file E_NOT_AVAILABLE.
    void FetchFileRun(RunFile* files, size_t count, FetchPacer* pacer, FramePool* frames = nullptr);
    ResultCode FetchPatch(const Key& patchKey, StaticArchiveIndexGroup* group, uint8_t** buffer,
                          uint64_t* size);
    static const char* MakeEntryPath(const char* root, const InstallEntry& entry, char* out);

    // The file phase. Its frame pool while it runs (null: none): Cancel ends the pool's waits for budget.
    void SetFramePool(FramePool* frames);
    ResultCode InstallFiles(cavo_ContainerlessUpdate::PostWorkArray& postWork,
                            StaticArchiveIndexGroup* cdnGroup, StaticArchiveIndexGroup* patchGroup,
                            EncodingTable* table, EncodingTable* oldTable,
                            const ClientPatchManifest* patchManifest);
    ResultCode InstallFile(const InstallEntry& entry, cavo_ContainerlessUpdate::PostWorkArray& postWork,
                           StaticArchiveIndexGroup* cdnGroup, StaticArchiveIndexGroup* patchGroup,
                           EncodingTable* table, EncodingTable* oldTable,
                           const ClientPatchManifest* patchManifest, uint64_t* downloaded, uint64_t* extra);
    ResultCode PatchFile(const std::string& target, const std::string& source, const InstallEntry& entry,
                         cavo_ContainerlessUpdate::PostWorkArray& postWork,
                         StaticArchiveIndexGroup* patchGroup, EncodingTable* oldTable,
                         const ClientPatchManifest* patchManifest, uint64_t* downloaded, uint64_t* extra);
    ResultCode FindVolatilePatchSource(const Key& contentKey, const ClientPatchManifest* patchManifest,
                                       std::string* path);
    // How a file of the work list comes into place: already there, by a patch (tried in the list's order,
    // InstallFile), or fetched ahead (a failure of its path is kept in the file for its turn).
    enum class FileWay { IN_PLACE, PATCH, FETCH };
    // missing: the target is known to have no file.
    FileWay CheckFile(const InstallEntry& entry, cavo_ContainerlessUpdate::PostWorkArray& postWork,
                      StaticArchiveIndexGroup* patchGroup, EncodingTable* oldTable,
                      const ClientPatchManifest* patchManifest, bool missing, AheadFile* file);
    // A file fetched ahead, in its turn: the raised total of a file accepted earlier, its folders, then its
    // placing; a failure removes the fetched content.
    ResultCode PlaceFetchedFile(const std::string& target, const std::string& source,
                                const InstallEntry& entry, bool accepted, ResultCode late, ResultCode fetched,
                                FileBufferHandler* handler,
                                cavo_ContainerlessUpdate::PostWorkArray& postWork);
    bool MayPatch(const std::string& source, const InstallEntry& entry, EncodingTable* oldTable,
                  const ClientPatchManifest* patchManifest);
    // A file accepted earlier by its size must be fetched after all: its size joins the total.
    void RaiseTotalForAccepted(const InstallEntry& entry);

    // OnError with a message of at most kMaxErrorMessage characters; nothing without a reporter.
    void ReportError(clupdater::ErrorCode code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // A stage report (text null, numbers zero): false when the reporter asks to stop.
    bool ReportStage(int code);

private:
    // Run's steps: the builds' lookups, the work list, the file phase, the release of the lookups before
    // the commit, and the commit or rollback.
    struct RunLookups;
    // A stage report followed by the cancel check.
    bool RunStage(int code);
    ResultCode LookUpBuilds(RunLookups& found);
    ResultCode MakePatchGroup(RunLookups& found);
    ResultCode FetchOldBuild(RunLookups& found);
    void PrepareWorkList(RunLookups& found);
    ResultCode InstallBuild(cavo_ContainerlessUpdate::PostWorkArray& postWork, RunLookups& found);
    void ReleaseLookups(RunLookups& found);
    ResultCode CommitOrRollBack(cavo_ContainerlessUpdate::PostWorkArray& postWork, ResultCode installed);
    // Fills m_work (made already) with manifest's files that the tags accept; a query that names no known
    // tag, or a refused entry name, fails the run with its report.
    ResultCode BuildWorkList(InstallManifest& manifest);

    // Held by descriptor from the start of a run or preparation: nothing below them is reached by their names.
    vtl::ConfinedFolder m_confinedInstall, m_confinedSource;
    std::atomic<bool> m_cancelOnce{false};                    // Cancel acts once
    std::mutex m_framesLock;                                  // Cancel and SetFramePool
    FramePool* m_frames = nullptr;                            // under m_framesLock
    cavo_ContainerlessUpdate::PieceBlocks m_pieceBlocks;      // for every download's stream
};

}  // namespace cavo
