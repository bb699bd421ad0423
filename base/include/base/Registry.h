// Values under the maker's key of the current user ("Software\\Quillmar\\" and a subkey) and the
// per-user identifier "UserUUID" that analytics sends. Failures answer false and leave the registry's
// error (an errno value) as the thread's last OS error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quillmar::Registry {

// Reads a value of "Software\\Quillmar\\" + subkey. *type starts as REG_DWORD and *sizeOut as 0; on
// success they hold the value's type and size (string data are UTF-16). bufferSize is data's size.
bool GetUserValue(const char* subkey, const char* valueName, int unused, uint32_t* type, void* data,
                  uint32_t bufferSize, uint32_t* sizeOut);
// The identifier as UTF-8 text (a number value as its decimal text); true and out untouched for a value
// of any other type.
bool GetUserUUID(char* out, size_t outSize);
// Stores the text as UTF-16 without its terminator.
bool SetUserUUID(const char* id);
bool SetUserUUIDValue(const void* data, uint32_t size);

}  // namespace Quillmar::Registry
