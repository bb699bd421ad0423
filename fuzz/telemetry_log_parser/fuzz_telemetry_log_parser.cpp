// The analytic log-line parsers on any text: the fields are pieces of the line with a key and without
// separators, and every message handed out serializes and parses back to the same bytes, carrying the
// default product.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cavo/TelemetryLogParser.h"
#include "google/protobuf/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (const cavo::Field& field : cavo::TelemetryLogParser::SplitFields(line)) {
        if (field.first.empty() || field.first.find_first_of("|=") != std::string::npos) std::abort();
        if (field.second.find('|') != std::string::npos) std::abort();
        if (line.find(field.first + "=" + field.second) == std::string::npos) std::abort();
    }
    static cavo::TelemetryLogParser parser(
        [](const google::protobuf::MessageLite& message) {
            const std::string bytes = message.SerializeAsString();
            std::unique_ptr<google::protobuf::MessageLite> copy(message.New());
            if (!copy->ParseFromString(bytes) || copy->SerializeAsString() != bytes) std::abort();
            const auto* full = dynamic_cast<const google::protobuf::Message*>(&message);
            if (!full) std::abort();
            const auto* product = full->GetDescriptor()->FindFieldByName("product");
            if (!product || full->GetReflection()->GetString(*full, product) != "bts") std::abort();
        },
        "product=bts");
    parser.ParseLogLine(line);
    return 0;
}
