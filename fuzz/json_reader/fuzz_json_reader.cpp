// Raw bytes into the JSON reader; what it reads must write and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json::Object object;
    try {
        json::Reader::Read(object, std::string(reinterpret_cast<const char*>(data), size));
    } catch (const json::Exception&) {
        return 0;
    }
    std::string text;
    json::Writer writer(text);
    writer.Write_i(object);
    json::Object again;
    try {
        json::Reader::Read(again, text);
    } catch (const json::Exception&) {
        abort();  // the writer made text its own reader refuses
    }
    return 0;
}
