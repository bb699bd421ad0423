/*
 * Computes the MD5 of a file by reading it in blocks, and wraps the digest as a Key for comparison
 * with manifest keys.
 */
#include "cavo/md5util.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "cavo/log.h"
#include "vtl/file.h"
#include "vtl/md5.h"
#include "vtl/unique_fd.h"

namespace cavo {
namespace MD5Util {

ResultCode GetFileMD5(uint8_t digest[16], const char* path, uint32_t bufferSize,
                      const volatile bool* cancel) {
    const vtl::UniqueFd file(vtl_open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!file) return E_FAILURE;
    // A read of zero bytes returns 0, which would look like the end of the file.
    if (bufferSize == 0) bufferSize = 1;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
    vtl::MD5 md5;
    bool canceled = false;
    int readError = 0;
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer.get(), bufferSize);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readError = errno;
        if (got <= 0) break;
        md5.Update(buffer.get(), static_cast<size_t>(got));
        // Polled after each block, so a cancel can wait for one read to finish.
        if (cancel != nullptr && *cancel) {
            canceled = true;
            break;
        }
    }
    // Runs after errors and cancellation too, so digest is then the hash of a partial file; only
    // E_SUCCESS makes it the file's hash.
    md5.Final(digest);
    if (readError != 0) {
        CAVO_LOG(LOG_ERROR, "MD5Util", "Failed to get MD5 for %s : %s", path, std::strerror(readError));
        return E_FAILURE;
    }
    return canceled ? E_CANCEL : E_SUCCESS;
}

ResultCode GetFileKey(Key* out, const char* path) {
    uint8_t digest[16];
    ResultCode code = GetFileMD5(digest, path, 65536, nullptr);
    // On failure the caller's key is left untouched.
    if (code == E_SUCCESS) *out = Key(digest, sizeof(digest));
    return code;
}

}  // namespace MD5Util
}  // namespace cavo
