// The registry store: one text file per root, rewritten whole under a lock for every change.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ascii.h"
#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// 64 MiB. LoadFrom answers EINVAL for a larger file instead of gathering it all in memory.
constexpr size_t kMaxStoreSize = 64u << 20;
// The first line of every store; ParseRegistryStore refuses text that begins with another line.
constexpr const char* kMagic = "QREG1";

std::mutex g_folderMutex;  // guards g_folder
std::string g_folder;

// These names are also the store's file names (see NamesOf), so changing one would leave existing
// stores unread.
const char* RootName(RegistryRoot root) {
    return root == RegistryRoot::CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// "\\Software\\\\Quillmar\\" -> "Software\\Quillmar"
std::string NormalizeKey(const std::string& key) {
    std::string out;
    for (char c : key) {
        // Drops a backslash at the start or after another one, so at most one is left at the end
        // for the check below. A normalized name passes through unchanged, which
        // ParseRegistryStore relies on to recognize one.
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// Escapes control characters, space, '%' and DEL, so that no tab or line feed inside a name can be
// taken for a separator of the store: "a b%" becomes "a%20b%25". Bytes from 0x80 up, as in UTF-8,
// go through unchanged.
void Escape(const std::string& text, std::string* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c < 0x21 || c == '%' || c == 0x7F) {
            *out += '%';
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        } else {
            *out += static_cast<char>(c);
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reverse of Escape. After false, out may hold the part decoded so far.
bool Unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Escape would have encoded these bytes, so a raw one means the text did not come from it.
        if (c < 0x21 || c == 0x7F) return false;
        if (c != '%') {
            *out += static_cast<char>(c);
            continue;
        }
        // Both digits must lie inside the text: in "a%2" the '%' is at 1 and 1 + 2 reaches the
        // size 3, so it is refused.
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]);
        int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Keeps empty fields and returns at least one field, so callers may read fields[0] even for an
// empty line. A value with no name and no data still splits into four. The views point into the
// caller's text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// The registry folder, made when missing. It lies in the user's own configuration, which may be reached
// through a link; the files in it are reached through this descriptor alone, never through a link.
int OpenRegistryFolder(const std::string& folder, bool create) {
    if (create) {
        // Makes each parent in turn: for "/a/b", first "/a", then "/a/b". Starting at 1 passes
        // over the leading slash, and a part that already exists is no error.
        for (size_t at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/') continue;
            std::string part = folder.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads the root's file from the registry folder; a missing file is an empty store.
int LoadFrom(int folder, const std::string& name, RegistryKeys* keys) {
    UniqueFd fd(OpenInFolder(folder, name.c_str(), O_RDONLY, 0));
    // With a missing file keys is left as the caller passed it, so callers start with an empty
    // one.
    if (!fd) return errno == ENOENT ? 0 : errno;
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        if (text.size() + static_cast<size_t>(got) > kMaxStoreSize) return EINVAL;
        text.append(buffer, static_cast<size_t>(got));
    }
    return ParseRegistryStore(text, keys) ? 0 : EINVAL;
}

// write may take fewer bytes than asked, so this goes on from where the last call stopped. Returns
// 0 or an errno value.
int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        done += static_cast<size_t>(put);
    }
    return 0;
}

// The file names of a root, in the registry folder.
struct RootNames {
    std::string m_store;
    std::string m_lock;
    std::string m_temporary;
};

RootNames NamesOf(RegistryRoot root) {
    RootNames names;
    names.m_store = RootName(root);
    names.m_lock = names.m_store + ".lock";
    names.m_temporary = names.m_store + ".tmp";
    return names;
}

// Runs change on the root's keys under the root's lock and stores the result when change answers 0.
// A store that cannot be read is never overwritten. Every file is reached through one descriptor of the
// registry folder, and none through a link: the temporary is made anew (O_EXCL) after whatever stood at its
// name was removed.
template <typename Change>
int Modify(RegistryRoot root, Change change) {
    // The order matters: the lock is taken before the store is read, so no other writer's change
    // falls between the read and the rename and gets lost. It also leaves the fixed temporary name
    // to one writer at a time.
    const RootNames names = NamesOf(root);
    UniqueFd folder(OpenRegistryFolder(RegistryFolder(), true));
    if (!folder) return errno;
    UniqueFd lock(OpenInFolder(folder.Get(), names.m_lock.c_str(), O_RDWR | O_CREAT, 0600));
    if (!lock) return errno;
    while (flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    RegistryKeys keys;
    // An error here or from change returns before anything is written, so the stored file stays as
    // it was.
    if (int error = LoadFrom(folder.Get(), names.m_store, &keys)) return error;
    bool changed = false;
    if (int error = change(keys, &changed)) return error;
    // A change that found nothing to do costs no rewrite.
    if (!changed) return 0;
    std::string text = FormatRegistryStore(keys);
    if (unlinkat(folder.Get(), names.m_temporary.c_str(), 0) != 0 && errno != ENOENT) return errno;
    UniqueFd out(OpenInFolder(folder.Get(), names.m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!out) return errno;
    int error = WriteAll(out.Get(), text);
    // The data must reach the disk before the rename; otherwise a crash could leave the store's
    // name on an incomplete file.
    if (!error && fsync(out.Get()) != 0) error = errno;
    out.Reset();
    // The rename swaps the whole file in one step. LoadRoot takes no lock and depends on this: it
    // opens either the old store or the new one, never a half-written one.
    if (!error && renameat(folder.Get(), names.m_temporary.c_str(), folder.Get(), names.m_store.c_str()) != 0)
        error = errno;
    // After a failure the store is still the old one, and just the temporary is cleared away.
    if (error) unlinkat(folder.Get(), names.m_temporary.c_str(), 0);
    return error;
}

// Reads without the lock and without making the folder; a missing folder counts as an empty store,
// like a missing file.
int LoadRoot(RegistryRoot root, RegistryKeys* keys) {
    UniqueFd folder(OpenRegistryFolder(RegistryFolder(), false));
    if (!folder) return errno == ENOENT ? 0 : errno;
    return LoadFrom(folder.Get(), NamesOf(root).m_store, keys);
}

}  // namespace

// Orders names without regard to ASCII case, so "Software" and "SOFTWARE" are equivalent. When one
// name is the beginning of the other, the shorter comes first.
bool RegistryNameLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char x = LowerAscii(a[i]);
        char y = LowerAscii(b[i]);
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

// A folder given to SetRegistryFolder wins, then XDG_CONFIG_HOME, then .config under HOME or,
// failing that, under the home directory of the user database. The answer is worked out on each
// call, so a changed environment takes effect at once.
std::string RegistryFolder() {
    {
        std::lock_guard<std::mutex> guard(g_folderMutex);
        if (!g_folder.empty()) return g_folder;
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative path is ignored, since it would make the store depend on the current directory.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* user = getpwuid(geteuid());
            home = user && user->pw_dir ? user->pw_dir : "";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/Quillmar/registry";
}

void SetRegistryFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folderMutex);
    g_folder = folder;
}

int RegistryOpenKey(RegistryRoot root, const std::string& key) {
    std::string name = NormalizeKey(key);
    // The root itself counts as existing, and the store is not read for it.
    if (name.empty()) return 0;
    RegistryKeys keys;
    if (int error = LoadRoot(root, &keys)) return error;
    return keys.count(name) ? 0 : ENOENT;
}

int RegistryCreateKey(RegistryRoot root, const std::string& key) {
    std::string name = NormalizeKey(key);
    if (name.empty()) return 0;
    // Spares the lock and the folder's creation when the key is already there. The answer may be
    // out of date by the time Modify holds the lock, so the change looks at each part again.
    if (RegistryOpenKey(root, name) == 0) return 0;
    return Modify(root, [&](RegistryKeys& keys, bool* changed) {
        // Adds each missing ancestor before the key: "A\B\C" gives "A", "A\B" and "A\B\C".
        // Ancestors already present keep their values.
        for (size_t at = 1; at <= name.size(); ++at) {
            if (at != name.size() && name[at] != '\\') continue;
            std::string part = name.substr(0, at);
            if (keys.count(part)) continue;
            keys[part].m_name = part;
            *changed = true;
        }
        return 0;
    });
}

// size carries the room in and the value's length out. For a 12-byte value and a room of 8 it is
// set to 12, the answer is EOVERFLOW and data is untouched; type is set even then. With null data
// the call just reports type and length and returns 0.
int RegistryQueryValue(RegistryRoot root, const std::string& key, const std::string& name, uint32_t* type,
                       void* data, uint32_t* size) {
    if (data && !size) return EINVAL;
    RegistryKeys keys;
    if (int error = LoadRoot(root, &keys)) return error;
    auto k = keys.find(NormalizeKey(key));
    if (k == keys.end()) return ENOENT;
    auto v = k->second.m_values.find(name);
    if (v == k->second.m_values.end()) return ENOENT;
    const std::vector<uint8_t>& bytes = v->second.m_data;
    if (type) *type = v->second.m_type;
    // Taken before the next line overwrites *size with the length.
    uint32_t room = size ? *size : 0;
    if (size) *size = static_cast<uint32_t>(bytes.size());
    if (!data) return 0;
    if (room < bytes.size()) return EOVERFLOW;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return 0;
}

// Replaces or adds a value. The key must already exist, except the root, whose entry is made when
// its first value is set.
int RegistrySetValue(RegistryRoot root, const std::string& key, const std::string& name, uint32_t type,
                     const void* data, uint32_t size) {
    if (size && !data) return EINVAL;
    std::string keyName = NormalizeKey(key);
    return Modify(root, [&](RegistryKeys& keys, bool* changed) {
        auto k = keys.find(keyName);
        if (k == keys.end()) {
            if (!keyName.empty()) return ENOENT;
            k = keys.emplace(keyName, RegistryKey{}).first;
        }
        RegistryValue& value = k->second.m_values[name];
        // A value already present keeps the spelling it was first stored under.
        if (value.m_name.empty()) value.m_name = name;
        value.m_type = type;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Copies the bytes; with size 0, where data may be null, the value becomes empty.
        value.m_data.assign(bytes, bytes + size);
        *changed = true;
        return 0;
    });
}

int RegistryDeleteValue(RegistryRoot root, const std::string& key, const std::string& name) {
    std::string keyName = NormalizeKey(key);
    return Modify(root, [&](RegistryKeys& keys, bool* changed) {
        auto k = keys.find(keyName);
        if (k == keys.end()) return ENOENT;
        // ENOENT makes Modify return before it writes, so deleting a value that is not there
        // leaves the file alone.
        if (k->second.m_values.erase(name) == 0) return ENOENT;
        *changed = true;
        return 0;
    });
}

// Accepts the whole text or nothing: the keys are built in parsed and moved to the caller at the
// end, so a false return leaves *keys unchanged. A line of any unexpected form refuses the store,
// and Modify then will not overwrite it.
bool ParseRegistryStore(std::string_view text, RegistryKeys* keys) {
    RegistryKeys parsed;
    RegistryKey* current = nullptr;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return false;  // every line ends in a line feed
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kMagic) return false;
            first = false;
            continue;
        }
        std::vector<std::string_view> fields = SplitTabs(line);
        if (fields[0] == "K" && fields.size() == 2) {
            std::string name;
            // Only normalized names are accepted, because lookups use normalized names and would
            // never find another form.
            if (!Unescape(fields[1], &name) || NormalizeKey(name) != name) return false;
            if (parsed.count(name)) return false;
            // The V lines that follow belong to this key, until the next K line.
            current = &parsed[name];
            current->m_name = name;
        } else if (fields[0] == "V" && fields.size() == 4 && current) {
            RegistryValue value;
            if (!Unescape(fields[1], &value.m_name)) return false;
            std::string_view type = fields[2];
            // UINT32_MAX, 4294967295, has 10 digits. The length limit keeps number far below the
            // range of uint64_t, so the comparison after the loop is exact.
            if (type.empty() || type.size() > 10) return false;
            uint64_t number = 0;
            for (char c : type) {
                if (c < '0' || c > '9') return false;
                number = number * 10 + static_cast<uint64_t>(c - '0');
            }
            if (number > UINT32_MAX) return false;
            value.m_type = static_cast<uint32_t>(number);
            std::string_view hex = fields[3];
            if (hex.size() % 2 != 0) return false;
            value.m_data.reserve(hex.size() / 2);
            for (size_t i = 0; i < hex.size(); i += 2) {
                int high = HexDigit(hex[i]);
                int low = HexDigit(hex[i + 1]);
                if (high < 0 || low < 0) return false;
                value.m_data.push_back(static_cast<uint8_t>(high * 16 + low));
            }
            if (current->m_values.count(value.m_name)) return false;
            // The map key needs its own copy of the name, as value is moved away in the same call.
            std::string name = value.m_name;
            current->m_values.emplace(name, std::move(value));
        } else {
            return false;
        }
    }
    // Empty text lacks the first line and is refused, unlike a missing file, which LoadFrom takes
    // as an empty store.
    if (first) return false;
    *keys = std::move(parsed);
    return true;
}

// Writes what ParseRegistryStore reads, and the two must change together. A value "a b" of type 4
// with the bytes 1 and 0 becomes a line of the tab-separated fields V, a%20b, 4 and 0100. Each
// key's line comes before those of its values, and a key without values still gets its line.
std::string FormatRegistryStore(const RegistryKeys& keys) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = std::string(kMagic) + "\n";
    for (const auto& [unused, key] : keys) {
        out += "K\t";
        Escape(key.m_name, &out);
        out += '\n';
        for (const auto& [unusedName, value] : key.m_values) {
            out += "V\t";
            Escape(value.m_name, &out);
            out += '\t';
            out += std::to_string(value.m_type);
            out += '\t';
            for (uint8_t b : value.m_data) {
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace platform
