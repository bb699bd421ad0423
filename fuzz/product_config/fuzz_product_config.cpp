// The product configuration downloaded for the Agent: parsing and both lookups never throw or crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ProductConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bootstrapper::JsonProductConfigParser parser;
    parser.Parse(std::string(reinterpret_cast<const char*>(data), size));
    parser.GetTags();
    parser.GetUpdateMethod();
    return 0;
}
