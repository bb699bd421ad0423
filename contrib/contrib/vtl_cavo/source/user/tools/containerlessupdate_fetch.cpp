// The containerless update's fetch steps: one retried download routine that decodes and checks what it
// receives, and the typed fetches of configurations, tables, manifests, archive indexes, files and patches.
#include <cstdlib>
#include <cstring>

#include "cavo/buildconfig.h"
#include "cavo/cdnconfig.h"
#include "cavo/containerlessupdate.h"
#include "cavo/containerlessupdate_datasink.h"
#include "cavo/decoder.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/md5.h"
#include "vtl/standard_downloader.h"

namespace cavo {

using cavo_ContainerlessUpdate::DownloadDataSink;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";
constexpr size_t kChunk = 4096;

// A heap block taken with std::malloc, freed unless released.
struct Block {
    uint8_t* data = nullptr;
    ~Block() { std::free(data); }
    uint8_t* Release() { return std::exchange(data, nullptr); }
};

std::string RangeText(uint64_t value) {
    return value == ~uint64_t{0} ? "ULONGLONG_MAX" : std::to_string(value);
}
}  // namespace

ResultCode ContainerLessClientUpdateImpl::RequestDownload(vtl::Downloader* downloader, DownloadDataSink* sink,
                                                          bool retry, const Span* range) {
    vtl::DownloadRequest request;
    request.path = sink->m_url;
    if (range != nullptr) {
        request.offset = range->offset;
        request.size = range->size;
    }
    const std::string path = request.path.ToString();
    if (retry) {
        request.flags |= vtl::DOWNLOAD_FLAG_RETRY;
        CAVO_LOG(LOG_ERROR, kCategory, "Retry request: '%s' (%s, %s)", path.c_str(),
                 RangeText(request.offset).c_str(), RangeText(request.size).c_str());
    }
    bool canceled = false;
    if (downloader == nullptr || cavo_ContainerlessUpdate::StartDownload(downloader, request, sink) == 0 ||
        !sink->WaitForCompletion(&canceled)) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to download data for '%s'", path.c_str());
        return E_FAILURE;
    }
    return canceled ? E_CANCEL : E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchObject(const Key& key, const Key& checkKey,
                                                      FileBufferHandler* target, uint8_t** buffer,
                                                      uint64_t* size, const char* kind, bool decode,
                                                      int progressCode, const char* suffix, const Span* range,
                                                      const EncodedObject* expected) {
    ResultCode result = E_SUCCESS;
    const bool sizeKnown = *size != 0;
    for (int attempt = 0;; ++attempt) {
        if (m_cancelling) return E_CANCEL;
        if (attempt >= kMaxAttempts) return result;
        auto sink = qmr::make_intrusive<DownloadDataSink>(m_scutelleCoder.get(), key);
        // Memory mode with decode receives the encoded bytes into a block of its own.
        Block received;
        sink->m_buffer = target != nullptr ? nullptr : decode ? &received.data : buffer;
        sink->m_reporter = m_reporter;
        cavo_ContainerlessUpdate::MakeContentUrl(&sink->m_url, m_cdnPath.c_str(), kind, key, suffix);
        sink->m_progressCode = progressCode;
        sink->m_file = target;
        if (RequestDownload(m_downloader.get(), sink.get(), attempt > 0, range) != E_SUCCESS) {
            if (result == E_SUCCESS) result = E_NOT_AVAILABLE;
            continue;
        }
        if (!sizeKnown) *size = sink->GetDownloadedSize();
        result = ProcessDownload(sink.get(), size, decode, checkKey, sizeKnown, expected, buffer);
        if (result == E_SUCCESS || result == E_MISSING_CRYPTKEY) return result;
    }
}

ResultCode ContainerLessClientUpdateImpl::ProcessDownload(DownloadDataSink* sink, uint64_t* size, bool decode,
                                                          const Key& checkKey, bool sizeKnown,
                                                          const EncodedObject* expected, uint8_t** slot) {
    Decoder decoder(&m_keyRing, nullptr);
    if (decode && expected != nullptr && expected->eKey.size == 16 && expected->encodedSize != 0) {
        if (const ResultCode set =
                decoder.SetEKey(expected->eKey, expected->encodedSize, expected->decodedSize);
            set != E_SUCCESS)
            return set;
    }
    const bool check = checkKey.size != 0;
    vtl::MD5 md5;
    FileBufferHandler* target = sink->m_file;
    HandlerRef<FileBufferHandler> decoded;
    if (decode && target != nullptr) {
        std::string temp;
        if (!cavo_ContainerlessUpdate::MakeTempName(&temp, target->GetPath())) return E_INVALID_PATH;
        decoded = MakeHandler<FileBufferHandler>(temp, false, true);
    }
    Block output;
    const uint64_t limit = *size;
    uint64_t produced = 0;
    const uint64_t total = sink->m_written;
    uint64_t readOffset = 0;
    uint8_t input[kChunk];
    uint8_t out[kChunk];
    size_t held = 0;
    for (;;) {
        const size_t fill = static_cast<size_t>(std::min<uint64_t>(kChunk - held, total - readOffset));
        if (fill != 0) {
            if (const ResultCode read = sink->Read(input + held, readOffset, static_cast<uint32_t>(fill));
                read != E_SUCCESS)
                return read;
            readOffset += fill;
            held += fill;
        }
        if (!decode) {
            if (check) md5.Update(input, held);
            produced += held;
            held = 0;
            if (fill == 0) break;
            continue;
        }
        size_t consumed = held;
        size_t made = kChunk;
        const uint32_t flags = uint32_t{DECODE_VERIFY} | (readOffset == total ? uint32_t{DECODE_FINAL} : 0u);
        if (const ResultCode rc = decoder.Decode(input, &consumed, out, &made, flags); rc != E_SUCCESS)
            return rc;
        if (made != 0) {
            // The expected size bounds the output: more is damaged data, never written past the block.
            if (sizeKnown && made > limit - std::min(limit, produced)) {
                CAVO_LOG(LOG_ERROR, kCategory, "decoded data exceeds its expected size %d", limit);
                return E_DATA_ERROR;
            }
            if (check) md5.Update(out, made);
            if (decoded) {
                QueryParams params;
                params.flags = QueryParams::FLAG_WRITE;
                params.span = Span{produced, made};
                params.buffer = out;
                QueryResult written;
                decoded->Execute(&written, params);
                if (written.code != E_SUCCESS) return static_cast<ResultCode>(written.code);
            } else {
                if (!sizeKnown) return E_DATA_ERROR;  // memory mode decodes into a block of known size
                if (output.data == nullptr) {
                    output.data = static_cast<uint8_t*>(std::malloc(limit == 0 ? 1 : limit));
                    if (output.data == nullptr) return E_INSUFFICIENT_CAPACITY;
                }
                std::memcpy(output.data + produced, out, made);
            }
            produced += made;
        }
        std::memmove(input, input + consumed, held - consumed);
        held -= consumed;
        if (consumed == 0 && made == 0 && fill == 0) break;
    }
    if (decode && held != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "encoded data left over after decoding: %d bytes", uint64_t{held});
        return E_DATA_ERROR;
    }
    if (check) {
        uint8_t digest[vtl::MD5::kDigestSize];
        md5.Final(digest);
        if (std::memcmp(digest, checkKey.data, std::min<uint32_t>(16, checkKey.size)) != 0)
            return E_DATA_ERROR;
    }
    if (decode && target != nullptr) {
        // An empty output was never written: both names must exist for the swap.
        if ((!decoded->IsOpen() && !decoded->Open()) || (!target->IsOpen() && !target->Open()))
            return E_IO_ERROR;
        decoded->Close(false);
        target->Close(false);
        if (!target->SwapName(*decoded)) return E_IO_ERROR;
    } else if (decode) {
        if (output.data == nullptr) output.data = static_cast<uint8_t*>(std::malloc(1));
        std::free(*slot);
        *slot = output.Release();
    }
    *size = produced;
    return E_SUCCESS;
}

// A configuration text, checked against its key; parse turns it into the record.
template <class Parse>
static ResultCode FetchConfig(ContainerLessClientUpdateImpl& update, const Key& key, int code,
                              const Parse& parse) {
    Block data;
    uint64_t size = 0;
    const ResultCode fetched = update.FetchObject(key, key, nullptr, &data.data, &size, "config", false, code,
                                                  nullptr, nullptr, nullptr);
    if (fetched != E_SUCCESS) return fetched;
    if (size > UINT32_MAX || !parse(reinterpret_cast<const char*>(data.data), static_cast<uint32_t>(size)))
        return E_FAILURE;
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchBuildConfig(BuildConfig* out, const Key& key) {
    return FetchConfig(*this, key, clupdater::PROGRESS_INIT,
                       [&](const char* text, uint32_t length) { return out->Parse(text, length, key); });
}

ResultCode ContainerLessClientUpdateImpl::FetchCdnConfig(CdnConfig* out, const Key& key) {
    out->key = key;
    return FetchConfig(*this, key, clupdater::PROGRESS_CDN_CONFIG,
                       [&](const char* text, uint32_t length) { return out->Parse(text, length); });
}

ResultCode ContainerLessClientUpdateImpl::FetchPatchManifest(PatchManifestHolder* out, const Key& key) {
    Block data;
    uint64_t size = 0;
    const ResultCode fetched = FetchObject(key, Key(), nullptr, &data.data, &size, "patch", false,
                                           clupdater::PROGRESS_PATCH_MANIFEST, nullptr, nullptr, nullptr);
    if (fetched != E_SUCCESS) return fetched;
    auto handler = MakeHandler<MemoryBufferHandler>(data.Release(), size);
    ClientPatchManifest* manifest = ClientPatchManifest::Load(handler.get(), key);
    if (manifest == nullptr) return E_FAILURE;
    out->manifest.reset();
    out->manifest = qmr::intrusive_ptr<ClientPatchManifest>(manifest);
    out->handler = std::move(handler);
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchEncodingTable(EncodingTableHolder* out,
                                                             const BuildConfig& config) {
    // The decoded table must be the one the build configuration names by its content key.
    const Key& cKey = config.encodingKeys[0];
    EncodedObject expected{config.encodingKeys[1], config.encodingSizes[1],
                           config.encodingSizes[0] != 0 ? config.encodingSizes[0] : ~uint64_t{0}};
    Block data;
    uint64_t size = config.encodingSizes[0];
    const ResultCode fetched =
        FetchObject(config.encodingKeys[1], cKey, nullptr, &data.data, &size, "data", true,
                    clupdater::PROGRESS_ENCODING_TABLE, nullptr, nullptr, &expected);
    if (fetched != E_SUCCESS) return fetched;
    auto handler = MakeHandler<MemoryBufferHandler>(data.Release(), size);
    EncodingTable* table = nullptr;
    const ResultCode created = EncodingTable::Create(&table, handler.get(), cKey, config.encodingKeys[1]);
    if (created != E_SUCCESS) return created;
    out->table.reset(table);
    out->handler = std::move(handler);
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchInstallManifest(InstallManifestHolder* out,
                                                               const BuildConfig& config,
                                                               EncodingTable* table) {
    if (table == nullptr) return E_INVALID_ARGUMENT;
    const Key& cKey = config.installKeys[0];
    EncodedObject expected;
    uint64_t contentSize = 0;
    uint32_t count = 0;
    if (const ResultCode found = table->GetEKeys(cKey, &contentSize, &expected.eKey, 1, &count);
        found != E_SUCCESS)
        return found;
    if (count == 0) return E_NOT_FOUND;
    if (const ResultCode found = table->GetEncodedSize(expected.eKey, &expected.encodedSize);
        found != E_SUCCESS)
        return found;
    // The buffer is sized from the content size the table gives, not guessed from the encoded size.
    expected.decodedSize = contentSize;
    Block data;
    uint64_t size = contentSize;
    const ResultCode fetched = FetchObject(expected.eKey, cKey, nullptr, &data.data, &size, "data", true,
                                           clupdater::PROGRESS_INSTALL_MANIFEST, nullptr, nullptr, &expected);
    if (fetched != E_SUCCESS) return fetched;
    auto handler = MakeHandler<MemoryBufferHandler>(data.Release(), size);
    auto manifest = std::make_unique<InstallManifest>();
    if (manifest->Parse(handler->Buffer(), handler->Size()) == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to validate Install manifest");
        return E_FAILURE;
    }
    for (uint32_t i = 0; i < manifest->m_numEntries; ++i) {
        InstallEntry& entry = manifest->m_entries[i];
        if (ContainerlessWork::GetEKey(table, entry.ckey, &entry.ekey) != E_SUCCESS ||
            table->GetEncodedSize(entry.ekey, &entry.esize) != E_SUCCESS) {
            CAVO_LOG(LOG_WARNING, kCategory, "Failed to get eKey[%s] or eSize[%d] of %s", entry.ekey,
                     entry.esize, entry.ckey);
        }
    }
    out->manifest = std::move(manifest);
    out->handler = std::move(handler);
    return E_SUCCESS;
}

namespace {
struct GroupFetch {
    const std::vector<Key>& archives;
    const Key& groupKey;
    const char* kind;
    int code;
};
}  // namespace

static ResultCode MakeGroup(ContainerLessClientUpdateImpl& update,
                            qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const GroupFetch& what) {
    const uint32_t count = static_cast<uint32_t>(what.archives.size());
    std::unique_ptr<StaticArchiveIndex[]> indexes(new StaticArchiveIndex[count == 0 ? 1 : count]);
    for (uint32_t i = 0; i < count; ++i) {
        if (update.m_reporter != nullptr &&
            !update.m_reporter->OnProgress(what.code, "", i + 1, count, 0, 0, 0))
            return E_CANCEL;
        Block data;
        uint64_t size = 0;
        const ResultCode fetched =
            update.FetchObject(what.archives[i], Key(), nullptr, &data.data, &size, what.kind, false,
                               what.code, ".index", nullptr, nullptr);
        if (fetched != E_SUCCESS) return fetched;
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
        if (size != 0) std::memcpy(bytes.get(), data.data, size);
        if (const ResultCode opened = indexes[i].OpenFromMemory(std::move(bytes), size, what.archives[i]);
            opened != E_SUCCESS)
            return opened;
    }
    StaticArchiveIndexGroup* group = nullptr;
    const ResultCode created =
        StaticArchiveIndexGroup::Create(&group, what.groupKey, what.archives.data(), count, indexes.get());
    if (created != E_SUCCESS) return created;
    *out = qmr::intrusive_ptr<StaticArchiveIndexGroup>(group);
    group->Release();  // Create handed over one reference; the pointer holds its own
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::MakeCdnArchiveGroup(
    qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const CdnConfig& config) {
    return MakeGroup(*this, out,
                     {config.archives, config.archiveGroup, "data", clupdater::PROGRESS_CDN_ARCHIVES});
}

ResultCode ContainerLessClientUpdateImpl::MakePatchArchiveGroup(
    qmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const CdnConfig& config) {
    return MakeGroup(
        *this, out,
        {config.patchArchives, config.patchArchiveGroup, "patch", clupdater::PROGRESS_PATCH_ARCHIVES});
}

// Encoded key and size of a file as the encoding table gives them.
static ResultCode Encoded(EncodingTable* table, const InstallEntry& entry, EncodedObject* out) {
    if (table == nullptr) return E_INVALID_ARGUMENT;
    if (const ResultCode found = ContainerlessWork::GetEKey(table, entry.ckey, &out->eKey);
        found != E_SUCCESS)
        return found;
    if (table->GetEncodedSize(out->eKey, &out->encodedSize) != E_SUCCESS) out->encodedSize = 0;
    out->decodedSize = entry.csize;
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchFromArchives(const InstallEntry& entry,
                                                            StaticArchiveIndexGroup* group,
                                                            EncodingTable* table, FileBufferHandler* target) {
    EncodedObject expected;
    if (const ResultCode found = Encoded(table, entry, &expected); found != E_SUCCESS) return found;
    if (group == nullptr) return E_NOT_FOUND;
    Span span;
    Key archive;
    if (const ResultCode found = group->Find(&span, &archive, expected.eKey); found != E_SUCCESS)
        return found;
    expected.encodedSize = span.size;
    uint64_t size = entry.csize;
    return FetchObject(archive, entry.ckey, target, nullptr, &size, "data", true,
                       clupdater::PROGRESS_FILE_DOWNLOAD, nullptr, &span, &expected);
}

ResultCode ContainerLessClientUpdateImpl::FetchLooseFile(const InstallEntry& entry, EncodingTable* table,
                                                         FileBufferHandler* target) {
    EncodedObject expected;
    if (const ResultCode found = Encoded(table, entry, &expected); found != E_SUCCESS) return found;
    uint64_t size = entry.csize;
    return FetchObject(expected.eKey, entry.ckey, target, nullptr, &size, "data", true,
                       clupdater::PROGRESS_FILE_DOWNLOAD, nullptr, nullptr, &expected);
}

ResultCode ContainerLessClientUpdateImpl::FetchPatch(const Key& patchKey, StaticArchiveIndexGroup* group,
                                                     uint8_t** buffer, uint64_t* size) {
    Span span{0, *size};
    Key archive = patchKey;
    if (group != nullptr) {
        const ResultCode found = group->Find(&span, &archive, patchKey);
        if (found == E_NOT_FOUND) {
            span = Span{0, *size};
            archive = patchKey;
        } else if (found != E_SUCCESS) {
            return found;
        }
    }
    return FetchObject(archive, patchKey, nullptr, buffer, size, "patch", false,
                       clupdater::PROGRESS_FILE_DOWNLOAD, nullptr, &span, nullptr);
}

const char* ContainerLessClientUpdateImpl::MakeEntryPath(const char* root, const InstallEntry& entry,
                                                         char* out) {
    if (entry.name.empty()) return nullptr;
    return PathOps::Combine(out, root, entry.name.c_str());
}

}  // namespace cavo
