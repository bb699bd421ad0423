// The data embedded in the program file: reading it, its expiry and its members never crash; the one
// failure it reports is an "expires_at" that is not a decimal integer, as a std::exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "EmbeddedData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        Bootstrapper::EmbeddedData embedded(std::string(reinterpret_cast<const char*>(data), size));
        embedded.GetString("session");
        embedded.GetString("client_id");
        embedded.GetEncoded();
    } catch (const std::exception&) {
    }
    return 0;
}
