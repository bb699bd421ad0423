// Helpers of the block-frame decoder tests: containers made by the publisher's frame writer or built by
// hand, and a feeding loop that hands a decoder its input and output in pieces of chosen sizes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cavo/decoder.h"
#include "cavo/keyring.h"
#include "testkit/testkit.h"
#include "vtl/md5.h"

namespace cavo_test {

inline std::string Md5(const std::string& data) {
    uint8_t digest[16];
    vtl::MD5::Compute(digest, data.data(), data.size());
    return std::string(reinterpret_cast<char*>(digest), 16);
}

inline cavo::Key KeyOf(const std::string& bytes) {
    return cavo::Key(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One container written by tools/cdn/frames.py: its encoded and decoded bytes, E-key and frame records.
struct Container {
    std::string encoded;
    std::string plain;
    std::string eKey;
    uint32_t headerSize = 0;
    struct Frame {
        uint64_t inputBase, outputBase, encodedSize, decodedSize;
    };
    std::vector<Frame> frames;
};

// Runs the frame writer over a spec of {"containers": [...]} and reads back every container it wrote.
class FrameWriter {
public:
    explicit FrameWriter(const std::string& containersJson) {
        const std::string spec = m_dir / "spec.json";
        testkit::WriteFile(spec, "{\"containers\": " + containersJson + "}");
        m_result = testkit::Run({testkit::Python(), std::string(VORN_SOURCE_DIR) + "/tools/cdn/frames.py",
                                 "--out", m_dir / "out", "--spec", spec});
    }
    bool Ok() const { return m_result.status == 0; }
    const std::string& Output() const { return m_result.output; }

    Container Get(const std::string& name) const {
        Container c;
        const std::string base = m_dir.Path() + "/out/" + name;
        c.encoded = testkit::ReadFile(base);
        c.plain = testkit::ReadFile(base + ".plain");
        const std::string text = testkit::ReadFile(base + ".txt");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name_ = line.substr(0, eq), value = line.substr(eq + 1);
            if (name_ == "ekey") c.eKey = FromHex(value);
            if (name_ == "header") c.headerSize = static_cast<uint32_t>(std::stoul(value));
            if (name_ == "frame") {
                Container::Frame f{};
                unsigned long long index, a, b, d, e;
                std::sscanf(value.c_str(), "%llu,%llu,%llu,%llu,%llu", &index, &a, &b, &d, &e);
                f = {a, b, d, e};
                c.frames.push_back(f);
            }
        }
        return c;
    }

private:
    testkit::TempDir m_dir;
    testkit::CommandResult m_result;
};

struct DecodeRun {
    cavo::ResultCode result = cavo::E_SUCCESS;
    std::string output;
    size_t consumed = 0;  // input taken, from the first byte fed
};

// Feeds input[from...] in pieces of at most feed bytes (DECODE_FINAL with the piece that ends it) and
// collects output through a buffer of outCap bytes, until the decoder has nothing more to give.
inline DecodeRun Feed(cavo::Decoder& decoder, const std::string& input, size_t feed, size_t outCap,
                      uint64_t from = 0, uint32_t extraFlags = 0) {
    DecodeRun run;
    std::vector<uint8_t> buffer(std::max<size_t>(outCap, 1));
    size_t pos = static_cast<size_t>(from);
    for (size_t idle = 0; idle < 3;) {
        size_t in = std::min(feed, input.size() - pos);
        const bool last = pos + in == input.size();
        size_t out = outCap;
        run.result = decoder.Decode(reinterpret_cast<const uint8_t*>(input.data()) + pos, &in, buffer.data(),
                                    &out, (last ? cavo::DECODE_FINAL : 0u) | extraFlags);
        pos += in;
        run.output.append(reinterpret_cast<char*>(buffer.data()), out);
        if (run.result != cavo::E_SUCCESS) break;
        idle = in == 0 && out == 0 ? idle + 1 : 0;
    }
    run.consumed = pos - static_cast<size_t>(from);
    return run;
}

inline void PutBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A container with a frame table over the given encoded frames (type byte included) and decoded sizes.
inline std::string BuildContainer(const std::vector<std::pair<std::string, uint32_t>>& frames) {
    std::string out = "VFRM";
    PutBE32(out, static_cast<uint32_t>(12 + 24 * frames.size()));
    out += '\x0f';
    const uint32_t n = static_cast<uint32_t>(frames.size());
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    for (const auto& [body, decoded] : frames) {
        PutBE32(out, static_cast<uint32_t>(body.size()));
        PutBE32(out, decoded);
        out += Md5(body);
    }
    for (const auto& frame : frames) out += frame.first;
    return out;
}

inline std::string HeaderlessContainer(const std::string& frame) {
    return std::string("VFRM\0\0\0\0", 8) + frame;
}

}  // namespace cavo_test
