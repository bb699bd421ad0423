// The MD5 of a local file, as a digest or as a 16-byte content key.
#pragma once

#include <cstdint>

#include "cavo/key.h"

namespace cavo {

namespace MD5Util {

// Hashes path in reads of bufferSize bytes. E_FAILURE when the file cannot be opened (no message) or a read
// fails (logged); E_CANCEL when *cancel was seen true between reads (digest holds the part hashed so far).
// cancel may be null, and may be set from another thread.
ResultCode GetFileMD5(uint8_t digest[16], const char* path, uint32_t bufferSize, const volatile bool* cancel);

// GetFileMD5 in 64 KiB reads; on success out becomes the 16-byte key, on failure it is left alone.
ResultCode GetFileKey(Key* out, const char* path);

}  // namespace MD5Util

}  // namespace cavo
