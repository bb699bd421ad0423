/*
 * Collects the certificate entries of a program file and encodes bytes as Base64. ReadFromFile
 * opens the file and hands it to ReadFromStream, which looks at the first bytes to choose how the
 * table is found: through the PE headers, or through a trailer at the very end. Both ways end in
 * ReadEntries, which appends to m_entries, so a reader used twice keeps the entries of both files.
 * Offsets and lengths taken from the file are compared with its size before they are used to read.
 */
#include "CertificateTable.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codesign.h"

namespace Bootstrapper {

namespace {

constexpr uint64_t kDosHeaderSize = 64;
// 4 signature bytes, the 20-byte file header and the 224-byte optional header.
constexpr uint64_t kNtHeadersSize = 248;
// 24 bytes of signature and file header, 96 of optional header before the directories, then four
// directories of 8 bytes: 24 + 96 + 32 = 152.
constexpr uint64_t kSecurityDirectoryOffset = 152;  // within the 32-bit NT headers
constexpr uint32_t kEntryHeaderSize = 8;

// Assembled byte by byte, so the host's byte order and alignment don't matter: 50 45 00 00 gives
// 0x4550.
uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads exactly size bytes at offset of a stream of fileSize bytes.
bool ReadAt(std::istream& in, uint64_t fileSize, uint64_t offset, void* buffer, uint64_t size) {
    // Subtracting avoids the sum of offset and size, which could wrap; the first test keeps the
    // subtraction from going below zero.
    if (offset > fileSize || size > fileSize - offset) return false;
    // An earlier read may have left the stream failed, and a seek on a failed stream does nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return in.good() || (in.eof() && static_cast<uint64_t>(in.gcount()) == size);
}

std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace

void CertificateTableReader::Log(const std::string& line) {
    if (m_log) *m_log << line << "\n";
}

bool CertificateTableReader::ReadFromFile(const char* path) {
    // A null path becomes an empty name, which fails to open and is logged like a missing file.
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in.is_open()) {
        Log(std::string("Failed to open file for read. file=") + (path ? path : "") +
            ", error=" + std::to_string(errno));
        return false;
    }
    return ReadFromStream(in);
}

bool CertificateTableReader::ReadFromStream(std::istream& in) {
    // The size comes from seeking to the end, so the stream must be seekable; tellg answers -1
    // when it is not.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) {
        Log("Failed to read DOS header in file");
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(end);

    unsigned char dos[kDosHeaderSize];
    const bool isPe = ReadAt(in, fileSize, 0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z';
    if (!isPe) {
        // Not a PE file: the signature table appended to it, found through its trailer.
        unsigned char trailer[platform::kSignatureTrailerSize];
        // The size test has to come first: for a file shorter than the trailer the subtraction in
        // the next test would wrap.
        if (fileSize < sizeof trailer ||
            !ReadAt(in, fileSize, fileSize - sizeof trailer, trailer, sizeof trailer) ||
            std::memcmp(trailer, platform::kSignatureTrailerMagic, sizeof platform::kSignatureTrailerMagic) !=
                0) {
            Log(fileSize < kDosHeaderSize ? "Failed to read DOS header in file"
                                          : "File does not contain any certificates");
            return false;
        }
        // The table ends where the trailer begins, so its start is counted back from there by the
        // length stored at byte 8 of the trailer. The bound below keeps that subtraction from
        // wrapping.
        const uint64_t tableSize = Le32(trailer + 8);
        if (tableSize == 0 || tableSize > fileSize - sizeof trailer) {
            Log(tableSize == 0 ? "File does not contain any certificates"
                               : "Failed to seek to certificate data directory in file");
            return false;
        }
        return ReadEntries(in, fileSize, fileSize - sizeof trailer - tableSize, tableSize);
    }

    // Taken as signed, so an offset of 0x80000000 or more turns negative and is refused.
    const int32_t ntOffset = static_cast<int32_t>(Le32(dos + 60));
    if (ntOffset < 0 || static_cast<uint64_t>(ntOffset) > fileSize) {
        Log("Failed to seek to NT header section");
        return false;
    }
    unsigned char nt[kNtHeadersSize];
    if (!ReadAt(in, fileSize, static_cast<uint64_t>(ntOffset), nt, sizeof nt)) {
        Log("Failed to read NT header from file");
        return false;
    }
    const uint32_t signature = Le32(nt);
    if (signature != 0x4550) {
        Log("Header signature doesn't match expected value (expected: 0x4550, got: " + Hex(signature) + ")");
        return false;
    }
    // Unlike the other data directories, this one holds a plain file offset and not a memory
    // address, so no section mapping is needed.
    const uint32_t tableOffset = Le32(nt + kSecurityDirectoryOffset);
    const uint32_t tableSize = Le32(nt + kSecurityDirectoryOffset + 4);
    if (tableOffset == 0 || tableSize == 0) {
        Log("File does not contain any certificates");
        return false;
    }
    // ReadEntries subtracts tableOffset from fileSize, so an offset past the end must stop here. A
    // size that runs past the end is let through and cut off there.
    if (tableOffset > fileSize) {
        Log("Failed to seek to certificate data directory in file");
        return false;
    }
    return ReadEntries(in, fileSize, tableOffset, tableSize);
}

// Needs tableOffset <= fileSize. A bad entry ends the walk, because the next position depends on
// its length. The result tells whether this call added an entry, whatever m_entries held before.
bool CertificateTableReader::ReadEntries(std::istream& in, uint64_t fileSize, uint64_t tableOffset,
                                         uint64_t tableSize) {
    // Entries never reach past the table nor past the file.
    const uint64_t tableEnd = tableSize > fileSize - tableOffset ? fileSize : tableOffset + tableSize;
    const size_t before = m_entries.size();
    uint64_t position = 0;
    while (position < tableSize) {
        const uint64_t headerOffset = tableOffset + position;
        unsigned char header[kEntryHeaderSize];
        if (headerOffset > tableEnd || tableEnd - headerOffset < sizeof header ||
            !ReadAt(in, fileSize, headerOffset, header, sizeof header)) {
            Log("Failed to read certificate header from file");
            break;
        }
        const uint32_t length = Le32(header);
        // The length counts the header itself. A length of 0 would also leave position where it
        // is, and the loop would not end.
        if (length < kEntryHeaderSize) {
            Log("Certificate data is present, but invalid. Executable contents may have been modified after "
                "certificates were embedded. offset=" +
                std::to_string(headerOffset) + ", expected header size=" + std::to_string(kEntryHeaderSize) +
                ", parsed header size=" + std::to_string(length));
            break;
        }
        CertificateEntry entry;
        entry.fileOffset = headerOffset + sizeof header;
        entry.size = length - kEntryHeaderSize;
        entry.certificateType = Le16(header + 6);
        // Checked before the resize, so a false length cannot ask for more memory than the table
        // has bytes.
        if (entry.size > tableEnd - entry.fileOffset) {
            Log("Failed to read certificate data from file at offset " + Hex(entry.fileOffset));
            break;
        }
        entry.data.resize(entry.size);
        if (!ReadAt(in, fileSize, entry.fileOffset, entry.data.data(), entry.size)) {
            Log("Failed to read certificate data from file at offset " + Hex(entry.fileOffset));
            break;
        }
        m_entries.push_back(std::move(entry));
        // Entries start at multiples of 8 from the table's start: length 13 means 5 data bytes and
        // a step of 16. Widening first keeps a length near the 32-bit limit from wrapping to 0.
        position += (uint64_t(length) + 7) & ~uint64_t(7);
    }
    return m_entries.size() > before;
}

bool Base64Encode(char* out, uint32_t* outLength, const uint8_t* data, uint32_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters for each started group of three bytes, so 4 bytes need 8. The 64-bit type
    // matters because the result can exceed 32 bits.
    const uint64_t needed = 4 * ((uint64_t(size) + 2) / 3);
    if (!outLength || *outLength < needed || (size > 0 && (!out || !data))) return false;
    uint32_t written = 0;
    uint32_t i = 0;
    for (; size - i >= 3; i += 3) {
        const uint32_t triple = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out[written++] = kAlphabet[triple >> 18];
        out[written++] = kAlphabet[(triple >> 12) & 63];
        out[written++] = kAlphabet[(triple >> 6) & 63];
        out[written++] = kAlphabet[triple & 63];
    }
    // One byte left gives 6 + 2 bits and two pads ("M" => "TQ=="); two bytes left give 6 + 6 + 4
    // bits and one pad ("Ma" => "TWE=").
    if (size - i == 1) {
        out[written++] = kAlphabet[data[i] >> 2];
        out[written++] = kAlphabet[(data[i] & 3) << 4];
        out[written++] = '=';
        out[written++] = '=';
    } else if (size - i == 2) {
        out[written++] = kAlphabet[data[i] >> 2];
        out[written++] = kAlphabet[(data[i] & 3) << 4 | data[i + 1] >> 4];
        out[written++] = kAlphabet[(data[i + 1] & 15) << 2];
        out[written++] = '=';
    }
    *outLength = written;
    return true;
}

}  // namespace Bootstrapper
