// The certificate table of a program file: the attribute certificate table of a PE executable, or the
// signature table appended to our other executables. The program's own embedded data lives in an entry
// of it. Base64 turns such data into text for a command line.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace Bootstrapper {

enum CertificateType : uint16_t {
    CERTIFICATE_TYPE_X509 = 1,
    CERTIFICATE_TYPE_PKCS7_SIGNED_DATA = 2,
    CERTIFICATE_TYPE_EMBEDDED_DATA = 5,
};

struct CertificateEntry {
    uint64_t fileOffset = 0;  // of the data, just behind the entry's 8-byte header
    uint32_t size = 0;        // the header's length minus 8
    uint16_t certificateType = 0;
    std::string data;
};

// Never throws: each failure is one line on the log stream (when one is given) and a false result;
// entries read before a failure stay, and then the result is true.
class CertificateTableReader {
public:
    explicit CertificateTableReader(std::ostream* log = nullptr) : m_log(log) {}

    // True when at least one entry was read.
    bool ReadFromFile(const char* path);
    // The same over an open stream of the file's bytes.
    bool ReadFromStream(std::istream& in);

    std::vector<CertificateEntry> m_entries;
    std::ostream* m_log;

private:
    void Log(const std::string& line);
    bool ReadEntries(std::istream& in, uint64_t fileSize, uint64_t tableOffset, uint64_t tableSize);
};

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks, no NUL). *outLength is out's
// capacity on entry; below 4 * ((size + 2) / 3) nothing is written and the result is false.
bool Base64Encode(char* out, uint32_t* outLength, const uint8_t* data, uint32_t size);

}  // namespace Bootstrapper
