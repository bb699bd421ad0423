// The decode-alone floor of a published build: every file decoded from the archives and loose objects that
// the download fetched, straight through system zlib, liblz4 and OpenSSL's MD5, each frame's checksum and
// each file's content key verified, and the file written, on as many threads as the install decodes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchfloor {

// One file of the build: where its encoded bytes lie and what they decode to.
struct FloorEntry {
    std::string object;  // the archive or loose object's file name in the fetched folder
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string contentKey;  // lowercase hex
    std::string name;        // '/'-separated below the output folder
};

// Lines "object offset size ckey name" (the name last, it may hold blanks).
std::vector<FloorEntry> ReadFloorList(const std::string& path);

// Decodes every entry from fetched into output, the files shared out among threads; throws on the first file
// that does not decode or verify.
void DecodeAll(const std::vector<FloorEntry>& entries, const std::string& fetched, const std::string& output,
               unsigned threads);

}  // namespace benchfloor
