// A log parser whose callback keeps a copy of each message it is handed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cavo/TelemetryLogParser.h"

namespace telemetrytest {

struct Sent {
    std::string type;
    std::string bytes;

    template <typename T>
    T As() const {
        T message;
        EXPECT_EQ(type, message.GetTypeName());
        EXPECT_TRUE(message.ParseFromString(bytes));
        return message;
    }
};

class Collecting {
public:
    explicit Collecting(const std::string& defaults = "product=bts")
        : parser(
              [this](const google::protobuf::MessageLite& m) {
                  sent.push_back({m.GetTypeName(), m.SerializeAsString()});
              },
              defaults) {}
    std::vector<Sent> sent;
    cavo::TelemetryLogParser parser;
};

}  // namespace telemetrytest
