// The Agent transport's collection of one reply as it comes in pieces: the pipe's dispatcher joining a
// status word and a body, and the HTTP side taking body pieces, both under the same body limit. Input:
// the limit (one byte), a seed for the piece sizes, whether the HTTP reply announces its length, then
// the pipe message. Whatever the pieces, each keeps exactly the body sent (the pipe without one trailing
// NUL) or refuses it as too large, never holds more than the limit, the pipe's status is its first four
// bytes, and both transports agree on what fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/Transport.h"

namespace {

// The message cut into pieces of 1 to 32 bytes, as the seed has it.
std::vector<std::string> Pieces(const std::string& message, uint8_t seed) {
    std::vector<std::string> pieces;
    for (size_t at = 0, i = 1; at < message.size(); ++i) {
        const size_t size = 1 + ((seed * i * 2654435761u) >> 11) % 32;
        pieces.push_back(message.substr(at, size));
        at += size;
    }
    return pieces;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t limit = data[0];
    const uint8_t seed = data[1];
    const bool announced = data[2] & 1;
    const std::string message(reinterpret_cast<const char*>(data) + 3, size - 3);

    Transport::TransportLimits limits;
    limits.m_maxReplyBytes = limit;
    Agent::Response response;
    Transport::ClientDispatcher pipe("request", &response, "pipe", 0, limits);
    Check(pipe.GetMaxReplySize() == limit + 5);
    const std::vector<std::string> pieces = Pieces(message, seed);
    if (pieces.empty()) pipe.OnRead("", 0, true);
    for (size_t i = 0; i < pieces.size(); ++i)
        pipe.OnRead(pieces[i].data(), static_cast<uint32_t>(pieces[i].size()), i + 1 == pieces.size());
    Check(!pipe.ShouldContinue());
    bool pipeFits = false;
    if (message.size() < 4) {
        Check(!pipe.Succeeded() && pipe.Malformed() && !pipe.ReplyRefused());
    } else {
        std::string body = message.substr(4);
        if (!body.empty() && body.back() == '\0') body.pop_back();
        pipeFits = body.size() <= limit;
        Check(pipe.Succeeded() == pipeFits && pipe.ReplyRefused() == !pipeFits && !pipe.Malformed());
        if (pipeFits) {
            const auto* b = reinterpret_cast<const unsigned char*>(message.data());
            Check(response.m_status ==
                  (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24));
            Check(response.BodyText() == body);
        }
    }

    // The same bytes after the status word as an HTTP body.
    const std::string sent = message.size() < 4 ? message : message.substr(4);
    std::string body;
    bool tooLarge = false;
    bool taken = true;
    for (const std::string& piece : Pieces(sent, seed)) {
        if (Transport::CollectHttpPiece(body, piece.data(), piece.size(), limit,
                                        announced ? static_cast<int64_t>(sent.size()) : -1,
                                        &tooLarge) != piece.size()) {
            taken = false;
            break;
        }
        Check(body.size() <= limit);
    }
    const bool httpFits = sent.size() <= limit;
    Check(taken == httpFits && tooLarge == !httpFits);
    if (taken) Check(body == sent);
    if (message.size() >= 4 && (sent.empty() || sent.back() != '\0')) Check(pipeFits == httpFits);
    return 0;
}
