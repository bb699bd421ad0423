/*
 * Turns a list of encoded files into finished files in a folder on several threads, checking an
 * MD5 for each frame and again over each whole file. For every entry, ObjectReader loads the
 * encoded bytes, ReadHead and ForEachFrame walk the frame table, and FrameDecoder writes each
 * frame at its own offset in the output buffer. Entries with '4' frames need LearnLz4Blocks to
 * have run first, or a list holding its results, since Decode takes each block's encoded length
 * from there. Errors travel as exceptions; workers share a counter and the first exception, which
 * DecodeAll rethrows after joining them.
 */
#include "decode_floor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// Learning the blocks' lengths takes liblz4's unchecked decoder, which tells how much input a block took.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

namespace benchfloor {

namespace {

// Big-endian. Each byte is widened to unsigned before its shift, as a promoted int would overflow
// for a first byte of 0x80 or more. The bytes 00 01 00 02 give 65538.
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

void Md5(const uint8_t* data, size_t size, uint8_t out[16]) {
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw std::runtime_error("MD5 failed");
}

// Lowercase, because DecodeAll compares the result with contentKey as plain text.
std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One frame of a container: its table entry and its bytes.
struct Frame {
    // A 24-byte table record; this pointer and the next point into the caller's buffer, which must
    // outlive the frame.
    const uint8_t* record;  // encoded size, decoded size, MD5
    const uint8_t* bytes;   // the type byte first
    uint32_t encoded;
    uint32_t decoded;
    uint64_t at;  // its decoded offset
};

// A container's head: its size, its frame count and what it decodes to.
struct Head {
    uint32_t size;
    uint32_t count;
    uint64_t total;
};

// Checks the head and its table before a record is used; ForEachFrame relies on that and does not
// repeat it.
Head ReadHead(const uint8_t* data, size_t size) {
    if (size < 8 || std::memcmp(data, "VFRM", 4) != 0) throw std::runtime_error("not a container");
    Head head{Be32(data + 4), 0, 0};
    if (head.size == 0) throw std::runtime_error("containers without a frame table are not published");
    // Bounding head.size between 12 and the bytes at hand makes the reads of bytes 9 to 11 below
    // valid.
    if (head.size > size || head.size < 12) throw std::runtime_error("container head");
    head.count = uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 | data[11];
    // The head must be exactly 12 bytes plus 24 per frame: three frames need a size of 84. With
    // head.size already within the data, every record is then readable.
    if (12 + uint64_t{head.count} * 24 != head.size) throw std::runtime_error("frame table");
    for (uint32_t i = 0; i < head.count; ++i) head.total += Be32(data + 12 + 24 * i + 4);
    return head;
}

// Calls each(frame) for the frames of a whole container in order.
void ForEachFrame(const uint8_t* data, size_t size, const Head& head,
                  const std::function<void(const Frame&)>& each) {
    // Encoded frames follow the head without gaps, so both offsets are running sums of the table's
    // sizes.
    uint64_t at = head.size;
    uint64_t produced = 0;
    for (uint32_t i = 0; i < head.count; ++i) {
        const uint8_t* record = data + 12 + 24 * i;
        const Frame frame{record, data + at, Be32(record), Be32(record + 4), produced};
        // A frame holds at least its type byte, which Decode and Lz4Body read and subtract from
        // the size. The sum is 64-bit, so a large encoded size cannot wrap past the check.
        if (frame.encoded == 0 || at + frame.encoded > size)
            throw std::runtime_error("frame beyond the container");
        each(frame);
        at += frame.encoded;
        produced += frame.decoded;
    }
}

// The body of a '4' frame: its block size and blocks, checked against the decoded size it claims.
struct Lz4Body {
    // Reads a ten-byte head after the type byte: a 1, the decoded size in eight bytes, then the
    // block size as a power of two. The length is tested first so that these reads stay inside the
    // frame.
    Lz4Body(const Frame& frame) {
        const uint8_t* data = frame.bytes + 1;
        const size_t dataSize = frame.encoded - 1;
        if (dataSize < 10 || data[0] != 1 || Be64(data + 1) != frame.decoded)
            throw std::runtime_error("LZ4 frame head");
        // A byte of 16 gives blocks of 65536 decoded bytes.
        blockSize = size_t{1} << data[9];
        blocks = reinterpret_cast<const char*>(data + 10);
        end = reinterpret_cast<const char*>(data + dataSize);
    }
    size_t blockSize;
    const char* blocks;
    const char* end;
};

// Keeps one inflate state for all its frames, so each thread needs its own decoder.
class FrameDecoder {
public:
    FrameDecoder() {
        // Null allocator fields make zlib use its default allocation.
        std::memset(&m_zlib, 0, sizeof m_zlib);
        if (inflateInit(&m_zlib) != Z_OK) throw std::runtime_error("inflateInit failed");
    }
    ~FrameDecoder() { inflateEnd(&m_zlib); }

    // One frame into exactly frame.decoded bytes at out; *lz4Blocks steps over its blocks' lengths.
    void Decode(const Frame& frame, uint8_t* out, const uint32_t** lz4Blocks, const uint32_t* lz4End) {
        const uint8_t* data = frame.bytes + 1;
        const size_t dataSize = frame.encoded - 1;
        const size_t size = frame.decoded;
        switch (frame.bytes[0]) {
            case 'N':
                if (dataSize != size) throw std::runtime_error("plain frame of the wrong size");
                std::memcpy(out, data, size);
                return;
            case 'Z': {
                // Clears the end-of-stream state of the frame before; without it the next inflate
                // would report the end at once and produce nothing.
                inflateReset(&m_zlib);
                m_zlib.next_in = const_cast<uint8_t*>(data);
                m_zlib.avail_in = static_cast<uInt>(dataSize);
                m_zlib.next_out = out;
                m_zlib.avail_out = static_cast<uInt>(size);
                // Needs both: a stream longer than the claimed size does not reach its end, and a
                // shorter one leaves output space unused.
                if (inflate(&m_zlib, Z_FINISH) != Z_STREAM_END || m_zlib.avail_out != 0)
                    throw std::runtime_error("zlib frame does not decode");
                return;
            }
            case '4': {
                const Lz4Body body(frame);
                const char* in = body.blocks;
                char* to = reinterpret_cast<char*>(out);
                // With 65536-byte blocks, a frame of 150000 bytes decodes as 65536, 65536 and
                // 18928, with dictionaries of 0, 65536 and 65536 bytes.
                for (size_t done = 0; done < size;) {
                    // The caller's cursor moves on across frames, as the list holds the lengths of
                    // all '4' frames of the file in one run.
                    if (*lz4Blocks == lz4End) throw std::runtime_error("LZ4 block lengths run short");
                    const int length = static_cast<int>(*(*lz4Blocks)++);
                    const int n = static_cast<int>(std::min(body.blockSize, size - done));
                    // Each block may refer into the block before it, which sits just before it in out.
                    const int dictSize = done == 0 ? 0 : static_cast<int>(std::min(body.blockSize, done));
                    if (length > body.end - in ||
                        LZ4_decompress_safe_usingDict(in, to + done, length, n, to + done - dictSize,
                                                      dictSize) != n)
                        throw std::runtime_error("LZ4 block does not decode");
                    in += length;
                    done += static_cast<size_t>(n);
                }
                // The lengths must use up the body exactly, so lengths that belong to other data
                // are refused.
                if (in != body.end) throw std::runtime_error("LZ4 frame has bytes over");
                return;
            }
            default:
                throw std::runtime_error(std::string("frame kind the floor does not decode: ") +
                                         static_cast<char>(frame.bytes[0]));
        }
    }

    // A whole container into out, every frame's checksum verified.
    void Container(const uint8_t* data, size_t size, const std::vector<uint32_t>& lz4Blocks,
                   std::vector<uint8_t>* out) {
        const Head head = ReadHead(data, size);
        out->resize(head.total);
        // Declared outside the lambda so that the position lasts from one frame to the next.
        const uint32_t* blocks = lz4Blocks.data();
        const uint32_t* blocksEnd = blocks + lz4Blocks.size();
        ForEachFrame(data, size, head, [&](const Frame& frame) {
            uint8_t digest[16];
            // The checksum covers the encoded bytes with the type byte, so it is checked before
            // decoding.
            Md5(frame.bytes, frame.encoded, digest);
            if (std::memcmp(digest, frame.record + 8, 16) != 0) throw std::runtime_error("frame checksum");
            // frame.at sums the same decoded sizes as head.total, so each frame's output lies
            // within the buffer.
            Decode(frame, out->data() + frame.at, &blocks, blocksEnd);
        });
    }

private:
    z_stream m_zlib;
};

// The encoded bytes of an entry from the fetched objects; objects stay open for the thread's next entries.
class ObjectReader {
public:
    explicit ObjectReader(const std::string& fetched) : m_fetched(fetched) {}
    ~ObjectReader() {
        for (const auto& [name, fd] : m_objects)
            if (fd >= 0) close(fd);
    }
    void Read(const FloorEntry& e, std::vector<uint8_t>* encoded) {
        // Inserts -1 only for a name not seen before; a failed open stays recorded as -1 and
        // throws again on the next request.
        auto [object, added] = m_objects.emplace(e.object, -1);
        if (added) object->second = open((m_fetched + "/" + e.object).c_str(), O_RDONLY | O_CLOEXEC);
        if (object->second < 0) throw std::runtime_error("cannot open " + e.object);
        encoded->resize(e.size);
        // Reads at an explicit offset, so entries of one object can come in any order without
        // seeking.
        if (pread(object->second, encoded->data(), e.size, static_cast<off_t>(e.offset)) !=
            static_cast<ssize_t>(e.size))
            throw std::runtime_error("short read of " + e.object);
    }

private:
    const std::string m_fetched;
    std::map<std::string, int> m_objects;
};

}  // namespace

std::vector<FloorEntry> ReadFloorList(const std::string& path) {
    std::ifstream in(path);
    std::vector<FloorEntry> entries;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        FloorEntry e;
        std::string blocks;
        fields >> e.object >> e.offset >> e.size >> e.contentKey >> blocks;
        // Takes the rest of the line after the blanks, which keeps blanks inside a name.
        std::getline(fields >> std::ws, e.name);
        if (e.name.empty() || blocks.empty()) throw std::runtime_error("bad floor line: " + line);
        if (blocks != "-") {
            std::istringstream lengths(blocks);
            for (std::string n; std::getline(lengths, n, ',');) e.lz4Blocks.push_back(std::stoul(n));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

void WriteFloorList(const std::vector<FloorEntry>& entries, const std::string& path) {
    std::ofstream out(path);
    for (const FloorEntry& e : entries) {
        out << e.object << ' ' << e.offset << ' ' << e.size << ' ' << e.contentKey << ' ';
        // The dash holds the field's place; without it the reader would take the name for the
        // block lengths.
        if (e.lz4Blocks.empty()) out << '-';
        for (size_t i = 0; i < e.lz4Blocks.size(); ++i) out << (i == 0 ? "" : ",") << e.lz4Blocks[i];
        out << ' ' << e.name << '\n';
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

void LearnLz4Blocks(std::vector<FloorEntry>& entries, const std::string& fetched) {
    ObjectReader reader(fetched);
    std::vector<uint8_t> encoded;
    std::vector<char> out;
    for (FloorEntry& e : entries) {
        reader.Read(e, &encoded);
        // Learning again replaces the lengths instead of appending to them.
        e.lz4Blocks.clear();
        const Head head = ReadHead(encoded.data(), encoded.size());
        ForEachFrame(encoded.data(), encoded.size(), head, [&](const Frame& frame) {
            if (frame.bytes[0] != '4') return;
            const Lz4Body body(frame);
            // The output is needed although only lengths are kept, because a block may refer to
            // the decoded bytes before it.
            out.resize(frame.decoded);
            const char* in = body.blocks;
            for (size_t done = 0; done < frame.decoded;) {
                const int n = static_cast<int>(std::min<size_t>(body.blockSize, frame.decoded - done));
                const int dictSize = done == 0 ? 0 : static_cast<int>(std::min(body.blockSize, done));
                // Given the decoded size, this decoder returns how many input bytes it consumed,
                // which is the block's encoded length. Block split and dictionary must match those
                // in FrameDecoder::Decode, which consumes the lengths in this order.
                const int read = LZ4_decompress_fast_usingDict(in, out.data() + done, n,
                                                               out.data() + done - dictSize, dictSize);
                if (read <= 0 || read > body.end - in) throw std::runtime_error("LZ4 block does not decode");
                e.lz4Blocks.push_back(static_cast<uint32_t>(read));
                in += read;
                done += static_cast<size_t>(n);
            }
        });
    }
}

void DecodeAll(const std::vector<FloorEntry>& entries, const std::string& fetched, const std::string& output,
               unsigned threads) {
    // The folders first, once each, as the install learns them once per run.
    std::set<std::string> folders;
    for (const FloorEntry& e : entries) {
        const std::string path = output + "/" + e.name;
        // The slash added above guarantees a match: output "out" and name "a/b.bin" give "out/a".
        // Folders must exist before the workers start, as open does not create them.
        const std::string folder = path.substr(0, path.rfind('/'));
        if (folders.insert(folder).second) std::filesystem::create_directories(folder);
    }
    std::atomic<size_t> next{0};
    std::mutex failedLock;
    std::exception_ptr failed;
    auto work = [&] {
        ObjectReader reader(fetched);
        FrameDecoder decoder;
        std::vector<uint8_t> encoded, decoded;
        try {
            // Each fetch_add hands an index to one worker; an index past the end stops it.
            for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
                const FloorEntry& e = entries[i];
                reader.Read(e, &encoded);
                decoder.Container(encoded.data(), encoded.size(), e.lz4Blocks, &decoded);
                uint8_t digest[16];
                Md5(decoded.data(), decoded.size(), digest);
                if (Hex(digest, 16) != e.contentKey) throw std::runtime_error("content key of " + e.name);
                const std::string path = output + "/" + e.name;
                // Truncates, so a longer file left under this name does not keep its tail.
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 ||
                    write(fd, decoded.data(), decoded.size()) != static_cast<ssize_t>(decoded.size()))
                    throw std::runtime_error("cannot write " + path);
                close(fd);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failedLock);
            if (!failed) failed = std::current_exception();
            // Moves the counter to the end, so other workers finish their current file and take no
            // more.
            next = entries.size();
        }
    };
    std::vector<std::thread> workers;
    // The calling thread works too, so 4 threads start 3 here, and 0 or 1 start none.
    for (unsigned t = 1; t < std::max(1u, threads); ++t) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    // Read without the lock, since every worker has been joined.
    if (failed) std::rethrow_exception(failed);
}

}  // namespace benchfloor
