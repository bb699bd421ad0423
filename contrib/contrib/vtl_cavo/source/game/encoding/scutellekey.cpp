/*
 * Holds a short key in memory and loads it from a ".sk" file inside a key folder. Load refuses
 * names that could lead outside the folder, reads the file into a stack buffer, checks the
 * checksum at its end and only then assigns the key bytes to the object. A failed load therefore
 * leaves the earlier key in place, while an empty name clears it. Key bytes are wiped when an
 * object or the buffer is done with, temporaries included.
 */
#include "cavo/scutellekey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cavo/contract.h"
#include "cavo/keyring.h"
#include "cavo/log.h"
#include "vtl/file.h"
#include "vtl/md5.h"
#include "vtl/unique_fd.h"

namespace cavo {

namespace {
constexpr const char* kCategory = "ScutelleKey";
// Larger than the longest accepted file, so a file of 37 bytes is read as 37 and refused instead
// of being cut to 36.
constexpr size_t kReadLimit = 64;
}  // namespace

ScutelleKey::ScutelleKey(const uint8_t* bytes, size_t size) {
    if (!CAVO_CHECK(IsValidSize(size))) return;
    // memcpy must not be given a null pointer even for zero bytes, so an empty key skips it.
    if (size != 0) std::memcpy(m_data, bytes, size);
    m_size = static_cast<uint32_t>(size);
}

ScutelleKey::~ScutelleKey() { SecureWipe(this, sizeof *this); }

ScutelleKey::ScutelleKey(const ScutelleKey& other) : m_size(other.m_size) {
    std::memcpy(m_data, other.m_data, sizeof m_data);
}

ScutelleKey& ScutelleKey::operator=(const ScutelleKey& other) {
    if (this != &other) {
        // The whole array is copied, not just m_size bytes, so a shorter key leaves no tail of a
        // longer one behind.
        std::memcpy(m_data, other.m_data, sizeof m_data);
        m_size = other.m_size;
    }
    return *this;
}

ResultCode ScutelleKey::Load(const std::string& name, const std::string& folder) {
    if (name.empty()) {
        *this = ScutelleKey();
        return E_SUCCESS;
    }
    // The name picks a file inside the key folder, never one elsewhere.
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) {
        CAVO_LOG(LOG_ERROR, kCategory, "Invalid Scutelle Key name - %s", name.c_str());
        return E_INVALID_SCUTELLEKEY;
    }
    // An empty folder names the key file alone.
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += name;
    path += ".sk";

    vtl::UniqueFd file(vtl_open(path.c_str(), O_RDONLY, 0));
    if (!file) {
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to open Scutelle Key - %s", path.c_str());
        return E_INVALID_SCUTELLEKEY;
    }
    uint8_t buffer[kReadLimit];
    size_t length = 0;
    while (length < sizeof buffer) {
        const ssize_t n = ::read(file.Get(), buffer + length, sizeof buffer - length);
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    file.Close();
    ResultCode result = E_SUCCESS;
    // The file is 16 or 32 key bytes followed by the first 4 bytes of their MD5. For a length of
    // 36 the digest covers bytes 0 to 31 and is compared with bytes 32 to 35.
    if (length != 20 && length != 36) {
        CAVO_LOG(LOG_ERROR, kCategory, "Unsupported Scutelle Key - %s: length %d", path.c_str(), length);
        result = E_INVALID_SCUTELLEKEY;
    } else {
        uint8_t digest[16];
        vtl::MD5::Compute(digest, buffer, length - 4);
        if (std::memcmp(digest, buffer + length - 4, 4) != 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "Broken Scutelle Key - %s", path.c_str());
            result = E_INVALID_SCUTELLEKEY;
        } else {
            *this = ScutelleKey(buffer, length - 4);
        }
    }
    // Both outcomes pass through here, so a return added after the read loop would leave key bytes
    // on the stack.
    SecureWipe(buffer, sizeof buffer);
    return result;
}

}  // namespace cavo
