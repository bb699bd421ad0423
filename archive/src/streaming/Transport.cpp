// The streaming transport.
#include "archive/streaming/Transport.h"

#include <algorithm>
#include <cstring>

#include "base/ChannelLog.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"

namespace Quillmar::Streaming {

// Reads byte ranges of remote or local files and checks block digests on the way.
// HttpSource::Fetch cuts a read into pieces and hands each to DownloadByScheme, which sends file
// URLs to ReadLocalFile and web URLs to DownloadURL. DownloadURL turns the data range into one or
// more server ranges, fetches each with retries, lets VerifyAndStrip remove the digests and copies
// the wanted bytes out. The scheme and root checks sit in front of the transfer, so callers should
// enter through DownloadByScheme. Settings, cookie and rate history are shared through
// GetSettings.
std::atomic<bool> g_streamingWrites{false};
std::atomic<bool> g_markOnlyWrites{false};
// While this is set, DownloadByScheme fails at once for all schemes, local files included, and
// records no error of its own.
std::atomic<bool> g_transportRefuses{false};

}  // namespace Quillmar::Streaming

namespace Quillmar::Streaming::Transport {

namespace {

// An MD5 digest is 16 bytes, stored as 32 hex characters after each block. The server offset
// arithmetic and VerifyAndStrip both depend on this length.
constexpr uint64_t kDigestChars = 32;

bool HasScheme(const std::string& url, const char* scheme) { return platform::StartsWithNoCase(url, scheme); }

// The fixed 0 fills the place where DownloadURL's error text carries the HTTP status, as no
// request was made.
void Refuse(const char* message, const std::string& url) {
    char text[String::kPrintfBufferSize];
    String::Printf(text, "%s - %s (%d)", message, url.c_str(), 0);
    Error::SetError(URL::URL_ERR_FORBIDDEN, text, Error::CATEGORY_URL_CLIENT);
}

// The caller must guarantee 32 readable characters, because no terminator is looked for.
bool IsHex(const char* s) {
    for (int i = 0; i < 32; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The local path of a "file://" URL when it lies inside one of the roots after normalisation.
bool LocalPathUnderRoots(const std::string& url, const std::vector<std::string>* roots, std::string* out) {
    if (!roots) return false;
    char absolute[File::kMaxPath];
    if (!File::MakeAbsolutePath(url.c_str() + 7, absolute, sizeof(absolute))) return false;
    const std::string path = absolute;
    // The root test below compares plain text, so a dot segment left in the path could lead out of
    // a root that it appears to be in.
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
    for (const std::string& r : *roots) {
        char root[File::kMaxPath];
        if (!File::MakeAbsolutePath(r.c_str(), root, sizeof(root))) continue;
        // With the separator added, root "/data/a" matches "/data/a/x" but not "/data/ab/x". The
        // length test then rules out the root itself.
        String::AddTrailingSeparator(root, sizeof(root), '/');
        if (path.compare(0, std::strlen(root), root) == 0 && path.size() > std::strlen(root)) {
            *out = path;
            return true;
        }
    }
    return false;
}

// Stores bytes per second for one transfer and refreshes the average. For example, 3000000 bytes
// in 1.5 s give 2000000.
void RecordRate(uint64_t copied, int64_t startNs) {
    TransportSettings& s = GetSettings();
    const int64_t elapsed = Time::Now() - startNs;
    const double seconds = elapsed > 0 ? double(elapsed) / 1e9 : 0.0;
    const int32_t rate = seconds > 0 ? int32_t(std::min<double>(double(copied) / seconds, INT32_MAX)) : 0;
    std::lock_guard<std::mutex> guard(s.m_lock);
    // The last 20 rates form a ring: with a count of 23 the new rate replaces slot 3. Until 20
    // have been stored, the average covers just the filled slots.
    s.m_history[s.m_historyCount % 20] = rate;
    ++s.m_historyCount;
    const int32_t n = std::min(s.m_historyCount, 20);
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += s.m_history[i];
    s.m_averageRate = int32_t(sum / n);
}

}  // namespace

void TransportBuffer::Reserve(uint64_t size) {
    // Above 64 MiB nothing is reserved and the string grows as data arrives.
    if (size <= (64u << 20)) m_target->reserve(size);
}

bool TransportBuffer::Append(const void* data, uint32_t size) {
    m_target->append(static_cast<const char*>(data), size);
    // Counts what was received, so digests and attempts that are later rejected are included.
    GetSettings().m_bytesReceived += int32_t(size);
    return true;
}

TransportSettings& GetSettings() {
    static TransportSettings settings;
    return settings;
}

// Checks a run of blocks, each followed by its hex digest, and packs the data to the front in
// place. The string keeps its old length, so the caller must work out how much is data. With
// blockSize 4, a 70-byte input is 4+32+2+32 and leaves 6 data bytes at the front. After a failure
// the content may be partly packed.
bool VerifyAndStrip(std::string& data, int32_t blockSize) {
    if (blockSize <= 0) return false;
    uint64_t in = 0, out = 0;
    while (in < data.size()) {
        const uint64_t left = data.size() - in;
        // A block needs at least one data byte before its digest. This also keeps the subtraction
        // below from wrapping and leaves 32 characters for IsHex to read.
        if (left <= kDigestChars) return false;
        const uint64_t n = std::min<uint64_t>(uint64_t(blockSize), left - kDigestChars);
        uint8_t actual[16], expected[16];
        Hash::ComputeMD5(actual, data.data() + in, n);
        const char* hex = data.data() + in + n;
        if (!IsHex(hex)) return false;
        String::HexToDigest(expected, hex);
        if (std::memcmp(actual, expected, 16) != 0) return false;
        // The target is never ahead of the source but may overlap it, hence memmove.
        std::memmove(data.data() + out, data.data() + in, n);
        out += n;
        in += n + kDigestChars;
    }
    return true;
}

// Widens an inclusive data range to whole blocks, since a digest can only be checked against its
// full block, and shifts it by the digests stored before it. With blockSize 1024 and size 10000,
// bytes 1500 to 2500 become data 1024 to 3071, server range 1056 to 3167 and skip 476. Both
// blockSize and size must be above zero.
void MapToBlockedRange(uint64_t first, uint64_t last, uint64_t blockSize, uint64_t size,
                       uint64_t* serverFirst, uint64_t* serverLast, uint64_t* skip) {
    const uint64_t a = first - first % blockSize;
    const uint64_t e = (last / blockSize + 1) * blockSize;
    // The last block of a file may be short, so the end stops at the final data byte; its digest
    // is still counted through e.
    const uint64_t end = std::min(e - 1, size - 1);
    *serverFirst = a + (a / blockSize) * kDigestChars;
    *serverLast = end + (e / blockSize) * kDigestChars;
    *skip = first - a;
}

// Pieces hold partSize data bytes each (a multiple of the block size), piece n named "%s.%d"; a part
// covers the blocks of its piece that the range touches, in the piece's own server offsets.
std::vector<DownloadPart> BuildSplitParts(const std::string& path, uint64_t offset, uint64_t size,
                                          uint64_t blockSize, uint64_t partSize, uint64_t fileSize) {
    std::vector<DownloadPart> parts;
    // An empty list tells DownloadURL that the layout or range cannot be served. A block must not
    // straddle two pieces, hence the multiple.
    if (size == 0 || blockSize == 0 || partSize == 0 || partSize % blockSize != 0) return parts;
    const uint64_t lastByte = offset + size - 1;
    // With partSize 4096, offset 4000 and size 200 touch piece 0 at 4000 to 4095 (96 bytes) and
    // piece 1 at 0 to 103 (104 bytes).
    for (uint64_t n = offset / partSize; n <= lastByte / partSize; ++n) {
        const uint64_t pieceStart = n * partSize;
        const uint64_t pieceSize = std::min(partSize, fileSize - pieceStart);
        const uint64_t from = std::max(offset, pieceStart) - pieceStart;
        const uint64_t to = std::min(lastByte, pieceStart + pieceSize - 1) - pieceStart;
        uint64_t first = 0, last = 0, skip = 0;
        MapToBlockedRange(from, to, blockSize, pieceSize, &first, &last, &skip);
        char name[String::kPrintfBufferSize];
        String::Printf(name, "%s.%d", path.c_str(), int(n));
        parts.push_back(DownloadPart{name, first, last, int32_t(to - from + 1), skip});
    }
    return parts;
}

bool ReadLocalFile(RemoteFile& file, void* buffer, uint64_t, uint64_t offset, int32_t size) {
    std::string local;
    if (!LocalPathUnderRoots(file.url, file.fileRoots, &local)) {
        Refuse("ReadLocalFile refused - outside the configured roots", file.url);
        return false;
    }
    File::StreamRecord* f = nullptr;
    if (!File::Open(local.c_str(), 0x1005, 0, &f) || !f) return false;
    // A negative size would turn into a huge unsigned count, so it fails before the read.
    const bool ok = size < 0 ? false : File::ReadAt(f, buffer, offset, uint32_t(size));
    File::Close(f);
    return ok;
}

bool DownloadByScheme(RemoteFile& file, void* buffer, uint64_t fileSize, uint64_t offset, int32_t size) {
    if (g_transportRefuses) return false;
    if (HasScheme(file.url, "file://")) return ReadLocalFile(file, buffer, fileSize, offset, size);
    // Over plain http only the block digests vouch for the bytes.
    const bool https = HasScheme(file.url, "https://");
    if (!https && !HasScheme(file.url, "http://")) return false;
    if (!https && !file.layout) {
        Refuse("DownloadURL refused - plain http without block digests", file.url);
        return false;
    }
    // DownloadURL requests file.path, not file.url, so a path that is itself a full URL must pass
    // the same scheme rule.
    if (file.path.find("://") != std::string::npos && !HasScheme(file.path, "https://") &&
        !(file.layout && HasScheme(file.path, "http://"))) {
        Refuse("DownloadURL refused - plain http without block digests", file.path);
        return false;
    }
    return DownloadURL(file, buffer, fileSize, offset, size);
}

// Fills buffer with exactly size bytes or returns false. On failure the buffer may already hold
// the data of earlier parts.
bool DownloadURL(RemoteFile& file, void* buffer, uint64_t fileSize, uint64_t offset, int32_t size) {
    TransportSettings& settings = GetSettings();
    // A zero-length read succeeds without a request; a negative size or a range beyond the file
    // fails. Testing offset first keeps fileSize - offset from wrapping.
    if (size <= 0 || offset >= fileSize || uint64_t(size) > fileSize - offset) return size == 0;
    std::string target;
    auto cb =
        URL::MakeGetCallback(uint32_t(settings.m_timeoutMs), std::make_shared<TransportBuffer>(&target));

    std::vector<DownloadPart> parts;
    const BlockLayout* layout = file.layout;
    const uint64_t last = offset + uint64_t(size) - 1;
    if (!layout) {
        parts.push_back(DownloadPart{file.path, offset, last, size, 0});
    } else if (layout->blockSize <= 0) {
        return false;
    } else if (layout->partSize > 0) {
        parts = BuildSplitParts(file.path, offset, uint64_t(size), uint64_t(layout->blockSize),
                                uint64_t(layout->partSize), fileSize);
    } else {
        uint64_t first = 0, serverLast = 0, skip = 0;
        MapToBlockedRange(offset, last, uint64_t(layout->blockSize), fileSize, &first, &serverLast, &skip);
        parts.push_back(DownloadPart{file.path, first, serverLast, size, skip});
    }

    const int64_t start = Time::Now();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    // Kind -1 means no failure and 0 means no parts could be built; the switch below gives the
    // text for the others.
    int kind = parts.empty() ? 0 : -1;
    for (const DownloadPart& part : parts) {
        // One callback serves all parts and attempts, so its flags and buffer must be cleared
        // before each request.
        cb->Reset();
        cb->m_range = URL::Range{int64_t(part.first), int64_t(part.last)};
        if (!settings.m_cookieName.empty() && !settings.m_cookieData.empty())
            cb->m_cookie = URL::Cookie{settings.m_cookieName.c_str(), settings.m_cookieData.c_str()};
        if (file.servers) file.servers->ClearTried();
        bool partOk = false;
        for (int32_t attempt = 0; attempt < file.maxRetry && !partOk; ++attempt) {
            if (attempt > 0) cb->Reset();
            if (!URL::Download(file.servers, part.url.c_str(), cb)) {
                kind = 1;
                Storage::StorageSleep(10);
            } else if (cb->m_result != URL::URL_OK && cb->m_result != URL::URL_STOPPED) {
                // URL_STOPPED does not land here: a stopped transfer may still have delivered the
                // full range, which the size test below decides.
                kind = 3;
                Storage::StorageSleep(10);
            } else if (target.size() != part.last - part.first + 1) {
                // The callback clips anything beyond the range, so a mismatch means too few bytes.
                kind = 2;
            } else if (layout && !VerifyAndStrip(target, layout->blockSize)) {
                kind = 4;
            } else {
                partOk = true;
            }
        }
        if (!partOk) break;
        // VerifyAndStrip leaves the length unchanged, so the digests are subtracted here, with the
        // block count rounded up. For 2112 bytes and blockSize 1024 that is 2 blocks, leaving 2048
        // data bytes.
        const uint64_t dataBytes =
            layout ? target.size() - ((target.size() + layout->blockSize + kDigestChars - 1) /
                                      (uint64_t(layout->blockSize) + kDigestChars)) *
                                         kDigestChars
                   : target.size();
        // Limits the copy to the room left in the buffer, the part's share and the data that
        // remains after skip.
        uint64_t n = std::min<uint64_t>(uint64_t(size) - copied, uint64_t(part.size));
        if (part.skip > dataBytes) n = 0;
        n = std::min(n, dataBytes - std::min(part.skip, dataBytes));
        std::memcpy(out + copied, target.data() + part.skip, n);
        copied += n;
        // Forgets the failure of an earlier attempt that a retry made good.
        kind = -1;
    }
    bool ok = kind == -1;
    // Also catches a maxRetry of zero, where no attempt ran and kind is still -1.
    if (ok && copied != uint64_t(size)) {
        kind = 5;
        ok = false;
    }
    if (!ok) {
        const char* message = "Unknown error";
        switch (kind) {
            case 1:
                message = "DownloadURL failed with no error";
                break;
            case 2:
                message = "Downloaded smaller than expected";
                break;
            case 3:
                message = cb->m_result == URL::URL_ERR_TIMEOUT     ? "DownloadURL failed - Timed out"
                          : cb->m_result == URL::URL_ERR_NOT_FOUND ? "DownloadURL failed - File not found"
                                                                   : "DownloadURL failed";
                break;
            case 4:
                message = "MD5 check failed";
                break;
            case 5:
                message = "Copied smaller than expected";
                break;
        }
        Log::Printf(5, "Logs/Streaming.log", "    ERROR: %d (%d) - %s - %s\n", int(cb->m_result),
                    int(cb->m_statusCode), message, file.url.c_str());
        char text[String::kPrintfBufferSize];
        String::Printf(text, "%s - %s (%d)", message, file.url.c_str(), int(cb->m_statusCode));
        Error::SetError(int32_t(cb->m_result), text, Error::CATEGORY_URL_CLIENT);
    }
    // Parts copied before a failure count too, and the time includes retries and sleeps.
    if (copied > 0) RecordRate(copied, start);
    return ok;
}

}  // namespace Quillmar::Streaming::Transport

namespace Quillmar::Storage {

bool HttpSource::Fetch(void* buffer, uint64_t offset, uint64_t size) {
    Streaming::ContextRef context = Streaming::GetContext();
    Streaming::Manifests::FileItem* entry = context ? context->FindFileEntry(m_fileKey) : nullptr;
    if (!entry) return false;
    Streaming::Transport::RemoteFile file;
    // The layout, server list and roots are borrowed pointers, so context has to stay held until
    // the loop ends.
    file.layout = entry->m_layout.get();
    file.url = context->GetServerLocation(m_fileKey);
    file.path = entry->m_base + entry->m_relativePath;
    file.maxRetry = context->GetMaxRetry(file.url, m_fileKey);
    file.servers = context->m_serverList;
    file.fileRoots = &context->m_fileRoots;
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // The transport takes a signed 32-bit size, so larger reads go in pieces of 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        const int32_t piece = int32_t(std::min<uint64_t>(size, 1u << 30));
        if (!Streaming::Transport::DownloadByScheme(file, out, m_fileSize, offset, piece)) {
            context->DeactivateServers(file.url, m_fileKey);
            return false;
        }
        out += piece;
        offset += piece;
        size -= uint64_t(piece);
    }
    return true;
}

}  // namespace Quillmar::Storage
