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
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The LZ4 frames' blocks carry no lengths: the fast decoder tells how much input a block took.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

namespace benchfloor {

namespace {

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

void Md5(const uint8_t* data, size_t size, uint8_t out[16]) {
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw std::runtime_error("MD5 failed");
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

class FrameDecoder {
public:
    FrameDecoder() {
        std::memset(&m_zlib, 0, sizeof m_zlib);
        if (inflateInit(&m_zlib) != Z_OK) throw std::runtime_error("inflateInit failed");
    }
    ~FrameDecoder() { inflateEnd(&m_zlib); }

    // One frame's body (its type byte first) into exactly size bytes at out.
    void Frame(const uint8_t* body, size_t bodySize, uint8_t* out, size_t size) {
        if (bodySize == 0) throw std::runtime_error("empty frame");
        const uint8_t* data = body + 1;
        const size_t dataSize = bodySize - 1;
        switch (body[0]) {
            case 'N':
                if (dataSize != size) throw std::runtime_error("plain frame of the wrong size");
                std::memcpy(out, data, size);
                return;
            case 'Z': {
                inflateReset(&m_zlib);
                m_zlib.next_in = const_cast<uint8_t*>(data);
                m_zlib.avail_in = static_cast<uInt>(dataSize);
                m_zlib.next_out = out;
                m_zlib.avail_out = static_cast<uInt>(size);
                if (inflate(&m_zlib, Z_FINISH) != Z_STREAM_END || m_zlib.avail_out != 0)
                    throw std::runtime_error("zlib frame does not decode");
                return;
            }
            case '4': {
                if (dataSize < 10 || data[0] != 1 || Be64(data + 1) != size)
                    throw std::runtime_error("LZ4 frame head");
                const size_t blockSize = size_t{1} << data[9];
                const char* in = reinterpret_cast<const char*>(data + 10);
                const char* end = reinterpret_cast<const char*>(data + dataSize);
                char* to = reinterpret_cast<char*>(out);
                for (size_t done = 0; done < size;) {
                    const int n = static_cast<int>(std::min(blockSize, size - done));
                    // Each block may refer into the block before it, which sits just before it in out.
                    const int dictSize = done == 0 ? 0 : static_cast<int>(std::min(blockSize, done));
                    const int read =
                        LZ4_decompress_fast_usingDict(in, to + done, n, to + done - dictSize, dictSize);
                    if (read <= 0 || read > end - in) throw std::runtime_error("LZ4 block does not decode");
                    in += read;
                    done += static_cast<size_t>(n);
                }
                if (in != end) throw std::runtime_error("LZ4 frame has bytes over");
                return;
            }
            default:
                throw std::runtime_error(std::string("frame kind the floor does not decode: ") +
                                         static_cast<char>(body[0]));
        }
    }

    // A whole container into out, every frame's checksum verified.
    void Container(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
        if (size < 8 || std::memcmp(data, "VFRM", 4) != 0) throw std::runtime_error("not a container");
        const uint32_t headerSize = Be32(data + 4);
        if (headerSize == 0) throw std::runtime_error("containers without a frame table are not published");
        if (headerSize > size || headerSize < 12) throw std::runtime_error("container head");
        const uint32_t count = uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 | data[11];
        if (12 + uint64_t{count} * 24 != headerSize) throw std::runtime_error("frame table");
        uint64_t total = 0;
        for (uint32_t i = 0; i < count; ++i) total += Be32(data + 12 + 24 * i + 4);
        out->resize(total);
        uint64_t at = headerSize;
        uint64_t produced = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* record = data + 12 + 24 * i;
            const uint32_t encoded = Be32(record);
            const uint32_t decoded = Be32(record + 4);
            if (at + encoded > size) throw std::runtime_error("frame beyond the container");
            uint8_t digest[16];
            Md5(data + at, encoded, digest);
            if (std::memcmp(digest, record + 8, 16) != 0) throw std::runtime_error("frame checksum");
            Frame(data + at, encoded, out->data() + produced, decoded);
            at += encoded;
            produced += decoded;
        }
    }

private:
    z_stream m_zlib;
};

}  // namespace

std::vector<FloorEntry> ReadFloorList(const std::string& path) {
    std::ifstream in(path);
    std::vector<FloorEntry> entries;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        FloorEntry e;
        fields >> e.object >> e.offset >> e.size >> e.contentKey;
        std::getline(fields >> std::ws, e.name);
        if (e.name.empty()) throw std::runtime_error("bad floor line: " + line);
        entries.push_back(std::move(e));
    }
    return entries;
}

void DecodeAll(const std::vector<FloorEntry>& entries, const std::string& fetched, const std::string& output,
               unsigned threads) {
    // The folders first, once each, as the install learns them once per run.
    std::set<std::string> folders;
    for (const FloorEntry& e : entries) {
        const std::string path = output + "/" + e.name;
        const std::string folder = path.substr(0, path.rfind('/'));
        if (folders.insert(folder).second) std::filesystem::create_directories(folder);
    }
    std::atomic<size_t> next{0};
    std::mutex failedLock;
    std::exception_ptr failed;
    auto work = [&] {
        std::map<std::string, int> objects;
        FrameDecoder decoder;
        std::vector<uint8_t> encoded, decoded;
        try {
            for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
                const FloorEntry& e = entries[i];
                auto [object, added] = objects.emplace(e.object, -1);
                if (added) object->second = open((fetched + "/" + e.object).c_str(), O_RDONLY | O_CLOEXEC);
                if (object->second < 0) throw std::runtime_error("cannot open " + e.object);
                encoded.resize(e.size);
                if (pread(object->second, encoded.data(), e.size, static_cast<off_t>(e.offset)) !=
                    static_cast<ssize_t>(e.size))
                    throw std::runtime_error("short read of " + e.object);
                decoder.Container(encoded.data(), encoded.size(), &decoded);
                uint8_t digest[16];
                Md5(decoded.data(), decoded.size(), digest);
                if (Hex(digest, 16) != e.contentKey) throw std::runtime_error("content key of " + e.name);
                const std::string path = output + "/" + e.name;
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 ||
                    write(fd, decoded.data(), decoded.size()) != static_cast<ssize_t>(decoded.size()))
                    throw std::runtime_error("cannot write " + path);
                close(fd);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failedLock);
            if (!failed) failed = std::current_exception();
            next = entries.size();
        }
        for (const auto& [name, fd] : objects)
            if (fd >= 0) close(fd);
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < std::max(1u, threads); ++t) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace benchfloor
