// The decode floor of a published build: the install's whole work on every file, straight through system
// zlib, liblz4 and OpenSSL's MD5, on as many threads as the install decodes on: each frame's checksum
// checked, the frames decoded, the file's content key checked and the file written under its final name,
// from the archives and loose objects fetched beforehand. LZ4 blocks carry no lengths: liblz4's safe decoder
// is told each block's, learnt once before the floor is timed.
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
    std::string contentKey;           // lowercase hex
    std::vector<uint32_t> lz4Blocks;  // the encoded size of each block of its '4' frames, in order
    std::string name;                 // '/'-separated below the output folder
};

// Lines "object offset size ckey blocks name" (blocks: the sizes comma-separated, "-" for none; the name
// last, it may hold blanks).
std::vector<FloorEntry> ReadFloorList(const std::string& path);
void WriteFloorList(const std::vector<FloorEntry>& entries, const std::string& path);

// Finds the length of every LZ4 block of the entries, from the objects in fetched.
void LearnLz4Blocks(std::vector<FloorEntry>& entries, const std::string& fetched);

// Decodes every entry from fetched into output, the files shared out among threads; throws on the first file
// that does not decode or verify.
void DecodeAll(const std::vector<FloorEntry>& entries, const std::string& fetched, const std::string& output,
               unsigned threads);

}  // namespace benchfloor
