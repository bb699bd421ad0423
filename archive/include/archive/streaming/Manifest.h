// The streaming context: which files are streamed, from which servers (weights by time of day, retries,
// deactivation), how any form of a path maps to a file key, and the storage tracker of the streamed
// files. Its manifest entries read themselves from key and value pairs and write themselves as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/storage/StorageTracker.h"
#include "archive/url/MultiServer.h"
#include "archive/url/UrlClient.h"
#include "base/DownloadBuffer.h"
#include "base/Lock.h"

namespace Quillmar::Streaming::Transport {
// The block layout of a server copy: B data bytes then 32 hex digits of their MD5, per block; P > 0
// cuts the copy into numbered pieces of P data bytes.
struct BlockLayout {
    int32_t blockSize;
    int32_t partSize;
};
}  // namespace Quillmar::Streaming::Transport

namespace Quillmar::Streaming::Manifests {

class ManifestItem {
public:
    virtual ~ManifestItem() = default;
    virtual bool Parse(const char*, const char*) { return false; }
    virtual void Dump(char*, uint32_t) {}

    std::string m_name;
};

class ServerItem : public ManifestItem {
public:
    struct Slot {
        int64_t start;  // time of day as a time on 2000-01-01 UTC
        int32_t weight;
    };

    ServerItem();
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    bool Parse(const char* key, const char* value) override;
    void Dump(char* buffer, uint32_t size) override;
    int32_t GetWeight(int64_t timeOfDay) const;

    std::string m_location;
    std::vector<std::string> m_timeslotIds;
    std::vector<Slot> m_schedule;
    std::atomic<int32_t> m_useCount{0};
    int32_t m_canDeactivate = 0;
    int32_t m_maxRetry = 10;
    std::atomic<bool> m_active{true};
};

class FileItem : public ManifestItem {
public:
    std::string m_relativePath;
    std::string m_base;
    std::string m_localPath;  // absolute, '\' separators
    uint64_t m_size = 0;      // 0: a directory
    std::shared_ptr<Transport::BlockLayout> m_layout;
    bool m_valid = true;
    int32_t m_tag = 0;
    std::vector<std::string> m_servers;  // empty: any server
};

}  // namespace Quillmar::Streaming::Manifests

namespace Quillmar::Streaming {

// 0 to 32767 mod n from the process's generator; tests replace the source.
class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    virtual int32_t Next(int32_t n);
};

class ManifestInfo : public Lock::RefCounted {
public:
    // The name index: every form of a path (case, separators, a trailing separator) to one file key.
    // Hashes are 64-bit FNV-1a over the upper-cased bytes. Guarded by m_lock.
    struct NameIndex {
        struct Alias {
            uint64_t canonicalHash;
            std::string canonicalPath;
        };
        Lock::CriticalSection m_lock;
        std::map<uint64_t, Alias> m_aliases;
        std::map<uint64_t, int32_t> m_keys;
        int32_t m_defaultKey = 0;
        bool m_frozen = false;

        int32_t Lookup(const char* path);
        // Enters the canonical form of path with key; false when the path cannot be made absolute.
        bool Add(const char* path, int32_t key);
    };

    ManifestInfo();
    ~ManifestInfo() override;

    Manifests::FileItem* FindFileEntry(int32_t key);
    std::string PickServer(const std::vector<std::string>& candidates);
    std::string GetServerLocation(int32_t key);
    int32_t GetMaxRetry(const std::string& url, int32_t key);
    void DeactivateServers(const std::string& url, int32_t key);
    std::vector<std::string> ListFiles(const char* directory);
    std::vector<std::string> ListSubdirectories(const char* directory);
    Storage::UnitRef GetUnitForPath(const char* path);
    // Enters a streamed file under key: its local path in the index and its entry in the table.
    bool AddFile(int32_t key, const Manifests::FileItem& item);

    std::map<std::string, Manifests::ServerItem> m_servers;
    std::map<int32_t, Manifests::FileItem> m_files;
    URL::ServerList* m_serverList;
    NameIndex m_nameIndex;
    Storage::StorageTracker m_tracker;
    std::unique_ptr<ManifestRandomNumberGenerator> m_random;
    std::shared_ptr<URL::IDownloadBuffer> m_textBuffer;
    std::shared_ptr<URL::HttpCallback> m_getCallback;
    // The folders under which "file://" sources may lie ('/' separators); none: no local sources.
    std::vector<std::string> m_fileRoots;
    // The wall clock the server schedules read; tests replace it.
    int64_t (*m_now)() = nullptr;
};

// A counted pointer to the context.
class ContextRef {
public:
    ContextRef() = default;
    explicit ContextRef(ManifestInfo* info) : m_info(info) {
        if (m_info) m_info->AddRef();
    }
    ContextRef(const ContextRef& other) : ContextRef(other.m_info) {}
    ContextRef& operator=(const ContextRef& other);
    ~ContextRef() { Reset(); }
    void Reset();
    ManifestInfo* Get() const { return m_info; }
    ManifestInfo* operator->() const { return m_info; }
    explicit operator bool() const { return m_info != nullptr; }

private:
    ManifestInfo* m_info = nullptr;
};

// The process-wide context, made on first use (again after Shutdown has dropped it).
ContextRef GetContext();
// Drops the process-wide reference (Shutdown of the streaming storage).
void DropContext();

// "%d:%d" read as hour and minute, as a time on 2000-01-01 UTC.
int64_t TimeOfDayFromText(const char* text);
// The wall-clock time t reduced to hours and minutes on 2000-01-01 UTC.
int64_t TimeOfDay(int64_t t);

}  // namespace Quillmar::Streaming
