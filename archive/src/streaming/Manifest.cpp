// The streaming context and its manifest entries.
#include "archive/streaming/Manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/File.h"
#include "base/Hash.h"
#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"

namespace Quillmar::Streaming {

namespace Manifests {

namespace {

// Null or text without a leading number gives 0, and trailing text is ignored: "12abc" gives 12.
int32_t LeadingInt(const char* value) { return value ? int32_t(std::strtol(value, nullptr, 10)) : 0; }

}  // namespace

// The default slot starts at midnight with weight 100, so a server without a schedule of its own
// can be picked all day.
ServerItem::ServerItem() : m_schedule{{TimeOfDayFromText("0:00"), 100}} {}

ServerItem::ServerItem(const ServerItem& other) : ManifestItem(other) { *this = other; }

// Written out by hand because m_useCount and m_active are read through load(). The fields are
// copied one by one, so the copy as a whole is not atomic.
ServerItem& ServerItem::operator=(const ServerItem& other) {
    m_name = other.m_name;
    m_location = other.m_location;
    m_timeslotIds = other.m_timeslotIds;
    m_schedule = other.m_schedule;
    m_useCount = other.m_useCount.load();
    m_canDeactivate = other.m_canDeactivate;
    m_maxRetry = other.m_maxRetry;
    m_active = other.m_active.load();
    return *this;
}

// Keys match without regard to case. Each timeslotid adds to the list, while the other keys
// overwrite. A null value counts as empty text or 0; false means the key is not one of these.
bool ServerItem::Parse(const char* key, const char* value) {
    if (!key) return false;
    if (platform::EqualNoCase(key, "location")) {
        m_location = value ? value : "";
    } else if (platform::EqualNoCase(key, "timeslotid")) {
        m_timeslotIds.push_back(value ? value : "");
    } else if (platform::EqualNoCase(key, "maxretry")) {
        m_maxRetry = LeadingInt(value);
    } else if (platform::EqualNoCase(key, "candeactivate")) {
        m_canDeactivate = LeadingInt(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Dump(char* buffer, uint32_t size) {
    char line[String::kPrintfBufferSize];
    String::Printf(line, "server=%s\r\n", m_name.c_str());
    String::Append(buffer, line, size);
    String::Printf(line, "\tlocation=%s\r\n", m_location.c_str());
    String::Append(buffer, line, size);
}

// The last slot in list order that has started wins, so the schedule must be sorted by start. With
// 0:00 at 100 and 18:00 at 20, 17:59 gives 100 and 18:30 gives 20. An inactive server weighs 0,
// which keeps PickServer from choosing it.
int32_t ServerItem::GetWeight(int64_t timeOfDay) const {
    if (!m_active) return 0;
    int32_t weight = 0;
    for (const Slot& s : m_schedule) {
        if (s.start <= timeOfDay) weight = s.weight;
    }
    return weight;
}

}  // namespace Manifests

// The result lies in 0 to n - 1; the test also avoids a division by zero.
int32_t ManifestRandomNumberGenerator::Next(int32_t n) { return n > 0 ? std::rand() % n : 0; }

// Puts the time on the fixed day 2000-01-01, as TimeOfDay does, so the two results can be compared
// directly. The minute is optional: "7" means 7:00. Null or unreadable text means midnight.
int64_t TimeOfDayFromText(const char* text) {
    int hour = 0, minute = 0;
    if (!text || std::sscanf(text, "%d:%d", &hour, &minute) < 1) hour = minute = 0;
    Time::CalendarTime c{2000, 1, 1, hour, minute, 0, 0, 0, 0};
    return Time::FromCalendar(c);
}

// Drops the date and the seconds: 9:15:42 on whatever day becomes 9:15 on the fixed day.
int64_t TimeOfDay(int64_t t) {
    Time::CalendarTime c{};
    Time::ToCalendar(&c, t);
    Time::CalendarTime day{2000, 1, 1, c.hour, c.minute, 0, 0, 0, 0};
    return Time::FromCalendar(day);
}

namespace {

// Gives the different spellings of one path the same text: absolute, without a trailing separator,
// in lower case. NameIndex hashes this form, so Add and Lookup must both go through it.
bool Canonical(const char* path, std::string* out) {
    char absolute[File::kMaxPath];
    if (!path || !File::MakeAbsolutePath(path, absolute, sizeof(absolute))) return false;
    String::RemoveTrailingSeparator(absolute);
    String::ToLower(absolute);
    *out = absolute;
    return true;
}

uint64_t HashOf(const std::string& s) { return Hash::FNV1a64NoCase(s.data(), s.size()); }

// The directory made absolute, with a trailing separator and '\' separators.
bool DirectoryKey(const char* directory, std::string* out) {
    char absolute[File::kMaxPath];
    if (!directory || !File::MakeAbsolutePath(directory, absolute, sizeof(absolute))) return false;
    String::AddTrailingSeparator(absolute, sizeof(absolute), '/');
    char slashed[File::kMaxPath];
    String::CopyWithBackslashes(absolute, slashed, sizeof(slashed));
    *out = slashed;
    return true;
}

// An empty prefix matches nothing; otherwise a server without a location would claim every URL.
bool PrefixNoCase(const std::string& prefix, const std::string& text) {
    return !prefix.empty() && platform::StartsWithNoCase(text, prefix);
}

}  // namespace

// Tries the path as given first, then its remembered alias, and only then the costly canonical
// form. Returns -1 for null, for a path that cannot be made absolute, and for an unknown one once
// the index is frozen.
int32_t ManifestInfo::NameIndex::Lookup(const char* path) {
    if (!path) return -1;
    Lock::SectionGuard guard(m_lock);
    const uint64_t h = Hash::FNV1a64NoCase(path, std::strlen(path));
    if (auto it = m_keys.find(h); it != m_keys.end()) return it->second;
    // An alias stores the canonical hash, not the key, so a key changed later by Add is also seen
    // through old aliases.
    if (auto it = m_aliases.find(h); it != m_aliases.end()) return m_keys[it->second.canonicalHash];
    std::string canonical;
    if (!Canonical(path, &canonical)) return -1;
    const uint64_t c = HashOf(canonical);
    int32_t key;
    if (auto it = m_keys.find(c); it != m_keys.end()) {
        key = it->second;
    } else if (m_frozen) {
        return -1;
    } else {
        // Before the freeze an unknown path is entered under the default key, so the next lookup
        // finds it.
        key = m_defaultKey;
        m_keys[c] = key;
    }
    // Spares the next lookup of this spelling the conversion to canonical form.
    m_aliases[h] = Alias{c, canonical};
    return key;
}

bool ManifestInfo::NameIndex::Add(const char* path, int32_t key) {
    std::string canonical;
    if (!Canonical(path, &canonical)) return false;
    Lock::SectionGuard guard(m_lock);
    m_keys[HashOf(canonical)] = key;
    return true;
}

// Seeds the process-wide rand that ManifestRandomNumberGenerator draws from; unseeded, every run
// would repeat the same server choices.
ManifestInfo::ManifestInfo()
    : m_serverList(new URL::ServerList()), m_random(new ManifestRandomNumberGenerator()) {
    m_serverList->AddRef();
    std::srand(unsigned(std::time(nullptr)));
    m_textBuffer = std::make_shared<URL::StringBuffer>();
    m_getCallback = URL::MakeGetCallback(60000, m_textBuffer);
}

// The storage worker is stopped first, so it is no longer running while the callback, the text
// buffer and the server list are taken down.
ManifestInfo::~ManifestInfo() {
    m_tracker.Stop();
    m_getCallback.reset();
    m_textBuffer.reset();
    m_serverList->Release();
}

// The path is indexed first; if it has no canonical form, m_files stays unchanged. An existing
// entry under the key is replaced.
bool ManifestInfo::AddFile(int32_t key, const Manifests::FileItem& item) {
    if (!m_nameIndex.Add(item.m_localPath.c_str(), key)) return false;
    m_files[key] = item;
    return true;
}

// An entry not marked valid counts as absent. The pointer leads into m_files and stays owned by
// it.
Manifests::FileItem* ManifestInfo::FindFileEntry(int32_t key) {
    auto it = m_files.find(key);
    return it != m_files.end() && it->second.m_valid ? &it->second : nullptr;
}

// Weighted random choice by running sums. Weights 100 and 50 give the sums 100 and 150; a draw of
// 120 from 0 to 149 passes the first and takes the second, so the first wins two draws in three.
// An empty candidate list means every server is considered; with no weight at all the result is
// empty.
std::string ManifestInfo::PickServer(const std::vector<std::string>& candidates) {
    const int64_t t = TimeOfDay(m_now ? m_now() : Time::Now());
    struct Entry {
        Manifests::ServerItem* server;
        int32_t runningSum;
    } table[5];
    int count = 0;
    int32_t sum = 0;
    auto consider = [&](Manifests::ServerItem& s) {
        const int32_t w = s.GetWeight(t);
        // Servers of weight 0 take no place in the table; once five are in, the rest are ignored.
        if (w <= 0 || count == 5) return;
        sum += w;
        table[count++] = Entry{&s, sum};
    };
    if (candidates.empty()) {
        for (auto& [name, s] : m_servers) consider(s);
    } else {
        for (const std::string& name : candidates) {
            if (auto it = m_servers.find(name); it != m_servers.end()) consider(it->second);
        }
    }
    if (sum == 0) return {};
    const int32_t r = m_random->Next(sum);
    for (int i = 0; i < count; ++i) {
        if (table[i].runningSum > r) {
            ++table[i].server->m_useCount;
            return table[i].server->m_location;
        }
    }
    return {};
}

// Each call draws a server anew, so repeated calls for one file may name different hosts.
std::string ManifestInfo::GetServerLocation(int32_t key) {
    Manifests::FileItem* f = FindFileEntry(key);
    if (!f) return {};
    return PickServer(f->m_servers) + f->m_relativePath;
}

// The first server whose location begins the URL decides; 10 is the fallback for an unknown file
// or server.
int32_t ManifestInfo::GetMaxRetry(const std::string& url, int32_t key) {
    if (!FindFileEntry(key)) return 10;
    for (auto& [name, s] : m_servers) {
        if (PrefixNoCase(s.m_location, url)) return s.m_maxRetry;
    }
    return 10;
}

// Affects every server whose location begins the URL, provided it allows deactivation. GetWeight
// then returns 0, so PickServer passes it over.
void ManifestInfo::DeactivateServers(const std::string& url, int32_t key) {
    if (!FindFileEntry(key)) return;
    for (auto& [name, s] : m_servers) {
        if (s.m_canDeactivate >= 1 && PrefixNoCase(s.m_location, url)) s.m_active = false;
    }
}

std::vector<std::string> ManifestInfo::ListFiles(const char* directory) {
    std::vector<std::string> names;
    std::string dir;
    if (!DirectoryKey(directory, &dir)) return names;
    for (auto& [key, f] : m_files) {
        if (!f.m_valid || f.m_size == 0) continue;
        const size_t cut = f.m_localPath.find_last_of('\\');
        // Keeps only files directly in the directory. "C:\data\" has 8 characters: "C:\data\a.bin"
        // has its last separator at 7 and fits, "C:\data\sub\b.bin" has it at 11 and is left out.
        // Entries of size 0 are directories and were skipped above.
        if (cut == std::string::npos || cut + 1 != dir.size()) continue;
        if (platform::StartsWithNoCase(f.m_localPath, dir)) names.push_back(f.m_localPath.substr(cut + 1));
    }
    return names;
}

// Directories are derived from the paths of the files in them. Each result is relative and keeps
// its trailing separator; a file deeper down yields its full relative directory, such as
// "sub\deep\".
std::vector<std::string> ManifestInfo::ListSubdirectories(const char* directory) {
    std::vector<std::string> dirs;
    std::string dir;
    if (!DirectoryKey(directory, &dir)) return dirs;
    for (auto& [key, f] : m_files) {
        if (!f.m_valid || f.m_size == 0 || !PrefixNoCase(dir, f.m_localPath)) continue;
        const std::string rest = f.m_localPath.substr(dir.size());
        const size_t cut = rest.find_last_of('\\');
        if (cut == std::string::npos) continue;
        const std::string part = rest.substr(0, cut + 1);
        bool listed = false;
        for (const std::string& d : dirs) listed = listed || d == part;
        if (!listed) dirs.push_back(part);
    }
    return dirs;
}

Storage::UnitRef ManifestInfo::GetUnitForPath(const char* path) {
    return m_tracker.GetUnit(m_nameIndex.Lookup(path));
}

// References the new object before dropping the old, so self-assignment cannot release the last
// reference.
ContextRef& ContextRef::operator=(const ContextRef& other) {
    if (other.m_info) other.m_info->AddRef();
    Reset();
    m_info = other.m_info;
    return *this;
}

void ContextRef::Reset() {
    if (m_info) m_info->Release();
    m_info = nullptr;
}

namespace {

// The storage component's global object: one reference, released at exit when it was made.
std::mutex g_contextLock;
ManifestInfo* g_context = nullptr;

// Defined after the mutex and the pointer, so at exit it is destroyed before them and DropContext
// can still lock.
struct ContextRelease {
    ~ContextRelease() { DropContext(); }
} g_contextRelease;

}  // namespace

// Makes the context on first use, and again after a DropContext. The extra AddRef is the reference
// held by g_context itself; the returned one is built under the lock, so DropContext cannot slip
// in between.
ContextRef GetContext() {
    std::lock_guard<std::mutex> guard(g_contextLock);
    if (!g_context) {
        g_context = new ManifestInfo();
        g_context->AddRef();
    }
    return ContextRef(g_context);
}

void DropContext() {
    ManifestInfo* info;
    {
        std::lock_guard<std::mutex> guard(g_contextLock);
        info = g_context;
        g_context = nullptr;
    }
    // Released outside the lock, because the last reference runs ~ManifestInfo, which waits for
    // the storage worker; meanwhile GetContext would be blocked for other threads.
    if (info) info->Release();
}

}  // namespace Quillmar::Streaming
