/*
 * Reads and writes values below one common prefix in the current user's registry, chiefly a user
 * identifier. GetUserUUID goes through GetUserValue and turns the raw bytes into UTF-8, while
 * SetUserUUID converts text to UTF-16 and passes it to SetUserUUIDValue. Registry errors are
 * stored through Error before false is returned.
 */
#include "base/Registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/File.h"
#include "base/String.h"
#include "platform/registry.h"

namespace Quillmar::Registry {

namespace {

constexpr const char kErrorSubkey[] = "Quillmar Error";
constexpr const char kUserUUID[] = "UserUUID";
constexpr uint32_t kUUIDBufferSize = 8192;

std::string UserKey(const char* subkey) {
    char path[File::kMaxPath];
    String::Copy(path, "Software\\Quillmar\\", sizeof path);
    String::Append(path, subkey, sizeof path);
    return path;
}

bool Fail(int error) {
    Error::StoreOsError(static_cast<uint32_t>(error));
    return false;
}

}  // namespace

// The unnamed int is ignored. If the key cannot be opened, sizeOut is 0 and type is REG_DWORD;
// after a query, sizeOut holds whatever size the query left, even on failure.
bool GetUserValue(const char* subkey, const char* valueName, int, uint32_t* type, void* data,
                  uint32_t bufferSize, uint32_t* sizeOut) {
    if (sizeOut) *sizeOut = 0;
    if (type) *type = platform::REG_DWORD;
    std::string key = UserKey(subkey);
    if (int error = platform::RegistryOpenKey(platform::RegistryRoot::CURRENT_USER, key)) return Fail(error);
    uint32_t size = bufferSize;
    int error = platform::RegistryQueryValue(platform::RegistryRoot::CURRENT_USER, key,
                                             valueName ? valueName : "", type, data, &size);
    if (sizeOut) *sizeOut = size;
    return error ? Fail(error) : true;
}

bool GetUserUUID(char* out, size_t outSize) {
    std::vector<uint8_t> buffer(kUUIDBufferSize);
    uint32_t type = 0;
    uint32_t size = 0;
    if (!GetUserValue(kErrorSubkey, kUserUUID, 0, &type, buffer.data(), kUUIDBufferSize, &size)) return false;
    if (type == platform::REG_SZ) {
        // Only the bytes the value holds, whether or not it ends in a terminator.
        std::vector<uint16_t> units(size / 2 + 1, 0);
        // Copies whole 16-bit units only: 7 bytes give 3 units, and the extra zeroed unit
        // terminates them.
        std::memcpy(units.data(), buffer.data(), size / 2 * 2);
        // Room for the terminator is kept, so a cut text ends on a whole character.
        int written = 0;
        // The outSize test also keeps outSize - 1 from wrapping around at zero.
        if (outSize > 0 && String::Utf16ToUtf8(out, outSize - 1, units.data(), -1, &written) != 0) {
            out[written] = '\0';
        }
    } else if (type == platform::REG_DWORD) {
        uint32_t number = 0;
        // A value shorter than 4 bytes leaves the remaining bytes of number zero.
        std::memcpy(&number, buffer.data(), size < 4 ? size : 4);
        String::Printf(out, outSize, "%u", number);
    }
    return true;
}

bool SetUserUUID(const char* id) {
    String::WideBuffer wide(id);
    // Counts units up to the first zero, bounded by the buffer. "abc" is stored as 6 bytes without
    // a terminator, which GetUserUUID accepts.
    uint32_t units = 0;
    while (units < wide.Count() && wide.Data()[units] != 0) ++units;
    return SetUserUUIDValue(wide.Data(), units * 2);
}

// The size is in bytes and the data is stored as REG_SZ unchecked, so it should be UTF-16. The key
// is created first so that a first write succeeds.
bool SetUserUUIDValue(const void* data, uint32_t size) {
    std::string key = UserKey(kErrorSubkey);
    if (int error = platform::RegistryCreateKey(platform::RegistryRoot::CURRENT_USER, key))
        return Fail(error);
    int error = platform::RegistrySetValue(platform::RegistryRoot::CURRENT_USER, key, kUserUUID,
                                           platform::REG_SZ, data, size);
    return error ? Fail(error) : true;
}

}  // namespace Quillmar::Registry
