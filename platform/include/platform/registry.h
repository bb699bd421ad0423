// The registry: typed values under named keys in two roots (the current user's and the machine's),
// kept as one file per root under a root folder. Each change rewrites its root's file atomically (a
// temporary file renamed over it) under an exclusive lock of the root, so concurrent writers of one or
// several processes never lose each other's values and readers never see half a file.
//
// Key paths use '\\' between their parts ("Software\\Quillmar\\Launcher"); keys and value names compare
// without regard to ASCII case and keep the case they were created with. Value data are bytes, kept as
// given; the program's string values (REG_SZ and its kin) hold UTF-16LE units, the form in which every
// reader and writer of them (Quillmar::Registry, the system queries, the analytics switch) keeps text.
// Every status is 0 or an errno value: ENOENT (no such key or value), EOVERFLOW (the buffer is too small;
// the size is set to the size needed), EINVAL (a bad argument, or a store file that cannot be read as
// one), EACCES, EIO ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryRoot { CURRENT_USER, LOCAL_MACHINE };

enum RegistryType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// The folder that holds the roots' files: the one set last, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/Quillmar/registry.
std::string RegistryFolder();
// Points every later call at folder (tests); an empty text restores the default.
void SetRegistryFolder(const std::string& folder);

// 0 when the key exists.
int RegistryOpenKey(RegistryRoot root, const std::string& key);
// Creates the key and its parents when missing; 0 when it exists afterwards.
int RegistryCreateKey(RegistryRoot root, const std::string& key);
// Reads a value of an existing key. data may be null to learn the size and type; *size is the buffer's
// size on entry and the value's size on return (also with EOVERFLOW). type may be null.
int RegistryQueryValue(RegistryRoot root, const std::string& key, const std::string& name, uint32_t* type,
                       void* data, uint32_t* size);
// Sets a value of an existing key.
int RegistrySetValue(RegistryRoot root, const std::string& key, const std::string& name, uint32_t type,
                     const void* data, uint32_t size);
int RegistryDeleteValue(RegistryRoot root, const std::string& key, const std::string& name);

// The file format of one root, exposed for its tests and fuzzer. One line per key, then one line per
// value of it, fields split by tabs, names escaped as %XX for bytes below 0x21, '%' and 0x7F:
//   QREG1
//   K<TAB>Software\Quillmar\Launcher
//   V<TAB>Locale<TAB>1<TAB>65006e005500530000
// where the value line gives the name, the type in decimal and the data in hexadecimal.
struct RegistryNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
struct RegistryValue {
    std::string m_name;  // as created
    uint32_t m_type = REG_NONE;
    std::vector<uint8_t> m_data;
};
struct RegistryKey {
    std::string m_name;  // as created
    std::map<std::string, RegistryValue, RegistryNameLess> m_values;
};
using RegistryKeys = std::map<std::string, RegistryKey, RegistryNameLess>;

// False (keys untouched) for a text that is not a well-formed store.
bool ParseRegistryStore(std::string_view text, RegistryKeys* keys);
std::string FormatRegistryStore(const RegistryKeys& keys);

}  // namespace platform
