// The streaming file-system layer and the process-wide streaming operations.
#include "archive/streaming/StreamingLayer.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "archive/streaming/Manifest.h"
#include "archive/streaming/Transport.h"
#include "base/Error.h"
#include "base/Memory.h"
#include "base/Storage.h"

namespace Quillmar::Streaming {

namespace {

using File::LayerRef;
using File::Request;
using File::StreamRecord;

// The open streamed records by file key; made on first use, destroyed by the layer's Shutdown.
struct OpenRegistry {
    // Guards the records and their open counts; g_registryGuard below covers only the pointer to
    // the registry.
    Lock::CriticalSection lock;
    std::map<int32_t, StreamRecord*> records;
};
std::mutex g_registryGuard;
OpenRegistry* g_registry = nullptr;

OpenRegistry& Registry() {
    std::lock_guard<std::mutex> guard(g_registryGuard);
    if (!g_registry) g_registry = new OpenRegistry();
    return *g_registry;
}

// Hands the request to the next layer down. It fills the slots this layer does not handle, and the
// handlers fall back on it for records and paths that are not streamed.
bool Forward(LayerRef* self, Request* request) { return File::Dispatch(self->Get()->m_next, request); }

// The record and its path share one block, with the path behind the record, so m_path lives
// exactly as long as the record. The state is a separate object; if it cannot be made, the block
// is undone and null returned.
StreamRecord* NewRecord(const char* path) {
    const size_t length = std::strlen(path);
    void* block = Memory::AllocateEx(sizeof(StreamRecord) + length + 1, Memory::FLAG_ZERO, "");
    if (!block) return nullptr;
    auto* record = new (block) StreamRecord;
    std::memcpy(record->Name(), path, length + 1);
    record->m_path = record->Name();
    auto* state = new (std::nothrow) StreamingState();
    if (!state) {
        record->~StreamRecord();
        Memory::Free(block);
        return nullptr;
    }
    record->m_layerData = state;
    return record;
}

// Counterpart of NewRecord: the record was built by placement new, so its destructor is called by
// hand before the block is freed.
void FreeRecord(StreamRecord* record) {
    delete GetStreamingState(record);
    record->m_layerData = nullptr;
    record->~StreamRecord();
    Memory::Free(record);
}

// A size of 0 marks a directory throughout this layer. The path is only pointed at, so it must
// outlive the info.
void FillEntryInfo(File::FileInfo* info, const char* path, uint64_t size) {
    *info = File::FileInfo{};
    info->m_path = path;
    info->m_size = size;
    info->m_attributes = File::ATTRIBUTE_NORMAL;
    info->m_isNormal = true;
    info->m_type = size == 0 ? File::FILE_TYPE_DIRECTORY : File::FILE_TYPE_FILE;
}

// Connects a record to its unit and makes sure the unit has a fitting backing file. The unit is
// changed only after the new file has opened, so a failed open leaves it as it was.
bool StreamingOpen(Manifests::FileItem* entry, const LayerRef& below, Request* request, int32_t key,
                   Storage::StorageUnit* unit, StreamRecord* record) {
    Storage::PartialFileBase* backing = unit->m_backing;
    // An earlier backing is kept if path, size and tag still match; if one differs, a new backing,
    // cache and remote source take the place of the old ones.
    if (!backing || !backing->Matches(request->m_path, entry->m_size, entry->m_tag)) {
        LayerRef stack = below;
        backing = (request->m_flags & 0x8000)
                      ? Storage::SplitPartialFile::Open(stack, request->m_path, entry->m_size, entry->m_tag,
                                                        request->m_preallocate)
                      : Storage::PartialFile::Open(stack, request->m_path, entry->m_size, entry->m_tag,
                                                   request->m_preallocate);
        if (!backing) {
            Error::SetError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                            Error::CATEGORY_STREAMING);
            return false;
        }
        unit->m_size = entry->m_size;
        unit->SetBacking(backing);
        unit->SetCache(new Storage::CacheSource());
        unit->SetRemote(new Storage::HttpSource(key, entry->m_size));
    }
    StreamingState* state = GetStreamingState(record);
    state->m_unit = Storage::UnitRef(unit);
    state->m_key = key;
    // Counting starts at zero because OpenShared adds the first open itself.
    state->m_openCount = 0;
    state->m_savedInfo = record->m_info;
    FillEntryInfo(&record->m_info, record->m_path, entry->m_size);
    record->m_infoValid = true;
    return true;
}

// Keeps one record per file key: a second open returns the same record with a higher count. The
// registry lock is held throughout, so two simultaneous first opens cannot create two records for
// one file.
bool OpenShared(ContextRef& context, Manifests::FileItem* entry, int32_t key, LayerRef* self,
                Request* request) {
    OpenRegistry& registry = Registry();
    Lock::SectionGuard guard(registry.lock);
    if (auto it = registry.records.find(key); it != registry.records.end()) {
        ++GetStreamingState(it->second)->m_openCount;
        request->m_file = it->second;
        return true;
    }
    StreamRecord* record = NewRecord(request->m_path);
    if (!record) return false;
    Storage::UnitRef unit = context->m_tracker.GetUnit(key);
    if (!StreamingOpen(entry, self->Get()->m_next, request, key, unit.Get(), record)) {
        unit.Reset();
        FreeRecord(record);
        return false;
    }
    // Registered only once the open has succeeded, so the map holds no half-built record.
    registry.records[key] = record;
    ++GetStreamingState(record)->m_openCount;
    request->m_file = record;
    return true;
}

// The entry of a path, with the context that holds it.
Manifests::FileItem* EntryOf(const char* path, ContextRef* context, int32_t* key) {
    // The entry points into the context, so the caller must keep its ContextRef for as long as it
    // uses the entry.
    if (!path) return nullptr;
    *context = GetContext();
    if (!*context) return nullptr;
    *key = (*context)->m_nameIndex.Lookup(path);
    return (*context)->FindFileEntry(*key);
}

bool SlotOpen(LayerRef* self, Request* request) {
    ContextRef context;
    int32_t key = -1;
    Manifests::FileItem* entry = EntryOf(request->m_path, &context, &key);
    // A directory entry has no data to stream: it is opened, if at all, below.
    if (!entry || entry->m_size == 0) return Forward(self, request);
    return OpenShared(context, entry, key, self, request);
}

// Undoes one open. After two opens the first close only lowers the count to 1; the second removes
// the record from the registry and frees it.
bool SlotClose(LayerRef* self, Request* request) {
    StreamRecord* record = request->m_file;
    StreamingState* state = GetStreamingState(record);
    if (!state) return Forward(self, request);
    File::Flush(record);
    if (state->m_unit) {
        OpenRegistry& registry = Registry();
        Lock::SectionGuard guard(registry.lock);
        if (--state->m_openCount > 0) return true;
        // Removed while the lock is held, so OpenShared cannot hand out the record that is about
        // to be freed.
        registry.records.erase(state->m_key);
        state->m_unit.Reset();
    }
    FreeRecord(record);
    return true;
}

bool SlotRead(LayerRef* self, Request* request) {
    StreamingState* state = GetStreamingState(request->m_file);
    if (!state) return Forward(self, request);
    // A record with a unit refuses this request; its data is read by offset through SlotReadAt.
    return !state->m_unit && Forward(self, request);
}

// For a file of 1000 bytes, 300 asked at offset 900 deliver 100, offset 1000 succeeds with 0, and
// offset 1001 fails in FetchData.
bool SlotReadAt(LayerRef* self, Request* request) {
    StreamingState* state = GetStreamingState(request->m_file);
    if (!state) return Forward(self, request);
    if (!state->m_unit || request->m_value < 0) return false;
    // At the very end a read delivers nothing and succeeds, as the OS layer's do.
    if (uint64_t(request->m_value) == state->m_unit->m_size) {
        request->m_size = 0;
        return true;
    }
    // FetchData works with 64-bit sizes and only ever lowers this one, so the result fits the
    // request's 32-bit field again.
    uint64_t size = request->m_size;
    if (!state->m_unit->FetchData(uint64_t(request->m_value), &size, request->m_buffer)) return false;
    request->m_size = uint32_t(size);
    return true;
}

bool SlotWriteAt(LayerRef* self, Request* request) {
    StreamingState* state = GetStreamingState(request->m_file);
    if (!state) return Forward(self, request);
    if (!g_streamingWrites || !state->m_unit || !state->m_unit->m_backing) return false;
    Storage::PartialFileBase* backing = state->m_unit->m_backing;
    // The size is passed on as int32_t, so a larger one would turn negative.
    if (request->m_size > uint32_t(INT32_MAX)) return false;
    // In this mode the range is only marked as written and the caller's data is not stored here.
    if (g_markOnlyWrites) {
        backing->MarkWritten(request->m_value, int32_t(request->m_size));
        return true;
    }
    return backing->WriteRange(request->m_buffer, request->m_value, int32_t(request->m_size));
}

// Streamed records flush themselves through their partial file; every other record is flushed below.
bool SlotFlush(LayerRef* self, Request* request) {
    if (GetStreamingState(request->m_file)) return true;
    return Forward(self, request);
}

bool SlotGetAttributes(LayerRef* self, Request* request) {
    // A request without a path succeeds with type none.
    if (!request->m_path) {
        if (request->m_info) request->m_info->m_type = File::FILE_TYPE_NONE;
        request->m_infoStorage.m_type = File::FILE_TYPE_NONE;
        return true;
    }
    ContextRef context;
    int32_t key = -1;
    Manifests::FileItem* entry = EntryOf(request->m_path, &context, &key);
    if (!entry) return Forward(self, request);
    const int32_t type = entry->m_size == 0 ? File::FILE_TYPE_DIRECTORY : File::FILE_TYPE_FILE;
    // Both places are set, since the caller may have supplied no info of its own.
    if (request->m_info) request->m_info->m_type = type;
    request->m_infoStorage.m_type = type;
    return true;
}

// Without a path the request concerns an open record, and with one a manifest entry. In both cases
// a missing m_info is replaced by a pointer, to the record's own info or to the request's storage,
// valid only as long as its owner.
bool SlotGetFileInfo(LayerRef* self, Request* request) {
    if (!request->m_path) {
        StreamRecord* record = request->m_file;
        StreamingState* state = GetStreamingState(record);
        if (!state) return Forward(self, request);
        ContextRef context = GetContext();
        // The size is read from the manifest each time, so a changed entry shows in records that
        // are already open.
        if (Manifests::FileItem* entry = context ? context->FindFileEntry(state->m_key) : nullptr)
            record->m_info.m_size = entry->m_size;
        if (request->m_info) {
            *request->m_info = record->m_info;
        } else {
            request->m_info = &record->m_info;
        }
        return true;
    }
    ContextRef context;
    int32_t key = -1;
    Manifests::FileItem* entry = EntryOf(request->m_path, &context, &key);
    if (!entry) return Forward(self, request);
    File::FileInfo* info = request->m_info ? request->m_info : &request->m_infoStorage;
    request->m_info = info;
    // Filled before asking below, so the answer is complete even if no copy exists on disk; that
    // is also why the result of Forward is ignored.
    FillEntryInfo(info, request->m_path, entry->m_size);
    Forward(self, request);
    // The copy on disk may be a partial file with its bitfield behind the data: the size is the entry's.
    info->m_size = entry->m_size;
    info->m_type = entry->m_size == 0 ? File::FILE_TYPE_DIRECTORY : File::FILE_TYPE_FILE;
    return true;
}

// A streamed path is deleted with its partial copy and companions, or the delete fails: an open
// streamed file cannot be deleted.
bool SlotDelete(LayerRef* self, Request* request) {
    // Also true when streaming is inactive: such a path is then deleted like an ordinary one.
    if (!IsStreamingFile(request->m_path)) return Forward(self, request);
    ContextRef context;
    int32_t key = -1;
    if (!EntryOf(request->m_path, &context, &key)) return Forward(self, request);
    {
        OpenRegistry& registry = Registry();
        Lock::SectionGuard guard(registry.lock);
        if (registry.records.count(key)) {
            Error::SetError(0, "FileStack_Streaming::Delete - the streamed file is open",
                            Error::CATEGORY_STREAMING);
            return false;
        }
    }
    const LayerRef& below = self->Get()->m_next;
    const std::string meta = std::string(request->m_path) + ".meta";
    // The companion goes first: if it cannot be deleted, the data file is left in place. A missing
    // companion is no failure.
    if (File::GetFileTypeInStack(below, meta.c_str()) == File::FILE_TYPE_FILE &&
        !File::DeleteInStack(below, meta.c_str()))
        return false;
    // A file known only to the manifest has nothing on disk, so there is nothing left to delete.
    if (File::GetFileTypeInStack(below, request->m_path) == File::FILE_TYPE_NONE) return true;
    return Forward(self, request);
}

// Merges the names from disk and manifest. The map reports each name once and in sorted order.
struct Listing {
    std::map<std::string, bool> entries;
};

// Emplace keeps the first entry of a name; the disk is listed first, so its entry wins over the
// manifest's.
bool Collect(const File::DirEntry& entry) {
    static_cast<Listing*>(entry.m_user)->entries.emplace(entry.m_name, entry.m_isDirectory);
    return true;
}

bool SlotEnumerateDirectory(LayerRef* self, Request* request) {
    Listing listing;
    // The layers below get a copy with its own visitor, so the caller's visitor runs only on the
    // merged list.
    Request copy = *request;
    copy.m_user = &listing;
    copy.m_visitor = &Collect;
    // The result is ignored because the directory may exist only in the manifest.
    Forward(self, &copy);
    ContextRef context = GetContext();
    if (context && request->m_path) {
        for (const std::string& name : context->ListFiles(request->m_path))
            listing.entries.emplace(name, false);
        for (std::string dir : context->ListSubdirectories(request->m_path)) {
            // Disk names arrive without the trailing separator in the usual case, so "sub\"
            // becomes "sub" to fall together with them.
            if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
            listing.entries.emplace(dir, true);
        }
    }
    if (!request->m_visitor) return true;
    for (const auto& [name, isDirectory] : listing.entries) {
        if (!request->m_visitor(File::DirEntry{request->m_path, name.c_str(), request->m_user, isDirectory}))
            return false;
    }
    return true;
}

// Frees the records still registered, whatever their open count, so no streamed record may be used
// afterwards. Shutdown may itself reach SlotShutdown and delete the registry, which is why the
// pointer is read only after it.
void ShutdownCore() {
    Shutdown();
    OpenRegistry* registry;
    {
        std::lock_guard<std::mutex> guard(g_registryGuard);
        registry = g_registry;
    }
    if (!registry) return;
    Lock::SectionGuard guard(registry->lock);
    for (auto& [key, record] : registry->records) FreeRecord(record);
    registry->records.clear();
}

// The pointer is taken and cleared under the guard before the delete, so a later call of Registry
// makes a fresh one instead of finding freed memory.
bool SlotShutdown(LayerRef* self, Request* request) {
    ShutdownCore();
    OpenRegistry* registry;
    {
        std::lock_guard<std::mutex> guard(g_registryGuard);
        registry = g_registry;
        g_registry = nullptr;
    }
    delete registry;
    return Forward(self, request);
}

constexpr File::LayerTable MakeTable() {
    File::LayerTable t{};
    // Every slot starts as Forward, so an operation not listed below passes through unchanged. An
    // operation code divided by four is its slot index.
    for (auto& slot : t.m_slots) slot = &Forward;
    t.m_slots[File::OP_CLOSE / 4] = &SlotClose;
    t.m_slots[File::OP_ENUMERATE_DIRECTORY / 4] = &SlotEnumerateDirectory;
    t.m_slots[File::OP_GET_ATTRIBUTES / 4] = &SlotGetAttributes;
    t.m_slots[File::OP_FLUSH / 4] = &SlotFlush;
    t.m_slots[File::OP_GET_FILE_INFO / 4] = &SlotGetFileInfo;
    t.m_slots[File::OP_OPEN / 4] = &SlotOpen;
    t.m_slots[File::OP_READ / 4] = &SlotRead;
    t.m_slots[File::OP_READ_AT / 4] = &SlotReadAt;
    t.m_slots[File::OP_DELETE / 4] = &SlotDelete;
    t.m_slots[File::OP_WRITE_AT / 4] = &SlotWriteAt;
    t.m_slots[File::OP_SHUTDOWN / 4] = &SlotShutdown;
    return t;
}

}  // namespace

// Tells whether a record belongs to this layer: the magic value separates its state from other
// data in m_layerData. Null makes the handlers above forward the request.
StreamingState* GetStreamingState(File::StreamRecord* record) {
    if (!record || !record->m_layerData) return nullptr;
    auto* state = static_cast<StreamingState*>(record->m_layerData);
    return state->m_magic == StreamingState::kMagic ? state : nullptr;
}

bool IsStreamingFile(const char* path) {
    // Tested before EntryOf, which would otherwise create the context merely to answer the
    // question.
    if (!Storage::IsStreamingActive || !path) return false;
    ContextRef context;
    int32_t key = -1;
    return EntryOf(path, &context, &key) != nullptr;
}

// Returns 1 when there is nothing to wait for: streaming is off, the range is empty or the file is
// not streamed. Otherwise the unit decides.
int32_t IsStreamedRangeLocal(File::StreamRecord* file, uint64_t offset, uint64_t size) {
    if (!Storage::IsStreamingActive || size == 0) return 1;
    StreamingState* state = GetStreamingState(file);
    if (!state || !state->m_unit) return 1;
    return state->m_unit->IsLocal(offset, size) ? 1 : 0;
}

bool MarkStreamedRangeMissing(File::StreamRecord* file, uint64_t offset, uint64_t size) {
    StreamingState* state = GetStreamingState(file);
    if (!state || !state->m_unit || !state->m_unit->m_backing) return false;
    return state->m_unit->m_backing->MarkMissing(offset, size);
}

// Runs once: the exchange lets only the first caller through. The request sent to the fresh node
// can reach SlotShutdown, whose ShutdownCore calls back here; that inner call returns at once and
// goes on to free the open records.
void Shutdown() {
    if (!Storage::IsStreamingActive.exchange(false)) return;
    // Keeps the context alive until the end. The records freed below hold units, and a unit's
    // Release uses the tracker inside the context.
    ContextRef own = GetContext();
    DropContext();
    if (File::PopLayer(&File::FileStack_Streaming)) {
        // The popped layer is wrapped in a new node, so that it can still be sent its shutdown
        // request.
        File::StackNode* node = File::StackNode::Create(&File::FileStack_Streaming);
        if (node) {
            LayerRef fresh(node);
            Request request;
            request.m_op = File::OP_SHUTDOWN;
            File::Dispatch(fresh, &request);
        }
    }
    own.Reset();
}

// Counts files, not opens: a file opened twice has one record.
size_t OpenStreamedRecordCount() {
    OpenRegistry& registry = Registry();
    Lock::SectionGuard guard(registry.lock);
    return registry.records.size();
}

}  // namespace Quillmar::Streaming

namespace Quillmar::Storage {

// Takes its own reference, so the unit survives the closing of the record. A record that is not
// streamed yields no unit.
UnitRef::UnitRef(File::StreamRecord* record) {
    Streaming::StreamingState* state = Streaming::GetStreamingState(record);
    if (state && state->m_unit) {
        m_unit = state->m_unit.Get();
        m_unit->AddRef();
    }
}

}  // namespace Quillmar::Storage

namespace Quillmar::File {
// A const object at namespace scope would be private to this file; extern gives it the external
// linkage other files need.
extern const LayerTable FileStack_Streaming = Streaming::MakeTable();
}
