// Code signatures of our executables. A signed file carries a signature table appended to it: entries
// of an 8-byte header (length with the header, revision, type, all little-endian) and their bytes, each
// starting on an 8-byte boundary of the table, then a 16-byte trailer (the magic, the table's length,
// zero). The SIGNED_DATA entry is a detached CMS SignedData over every byte before the table; the check
// verifies it against trust anchors and compares the signer's organisation (O=) with the publisher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr char kSignatureTrailerMagic[8] = {'Q', 'M', 'R', 'S', 'I', 'G', 'T', '1'};
constexpr uint32_t kSignatureTrailerSize = 16;
constexpr uint32_t kSignatureEntryHeaderSize = 8;

enum SignatureEntryType : uint16_t {
    SIGNATURE_ENTRY_X509 = 1,
    SIGNATURE_ENTRY_SIGNED_DATA = 2,
    SIGNATURE_ENTRY_EMBEDDED_DATA = 5,
};

// Where the table of a file lies; the signed content is everything before tableOffset.
struct SignatureTableLocation {
    uint64_t tableOffset = 0;
    uint32_t tableSize = 0;
};

// Reads the trailer of an opened file of fileSize bytes. 1: a table (its place bounded by the file),
// 0: no trailer, -1: a trailer whose table does not fit the file, -2: the file could not be read.
int LocateSignatureTable(int fd, uint64_t fileSize, SignatureTableLocation* out);

struct SignatureEntry {
    uint16_t revision = 0;
    uint16_t type = 0;
    std::string data;
};

// Splits a table's bytes into entries; false at an entry shorter than its header or longer than the
// rest of the table (the entries before it stay in out).
bool ParseSignatureEntries(const std::string& table, std::vector<SignatureEntry>& out);

enum CodeSignatureStatus : int32_t {
    CODE_SIGNATURE_OK = 0,
    CODE_SIGNATURE_MISSING = 1,
    CODE_SIGNATURE_MALFORMED = 2,
    CODE_SIGNATURE_UNTRUSTED = 3,
    CODE_SIGNATURE_CHECK_FAILED = 4,
    CODE_SIGNATURE_NO_ORGANIZATION = 5,
    CODE_SIGNATURE_OTHER_ORGANIZATION = 6,
};

struct CodeSignaturePolicy {
    std::string trustAnchors;  // a PEM file of certificates, or a folder of hashed ones; empty trusts none
    std::string publisher;     // the organisation the signer certificate must name
};

struct CodeSignatureCheck {
    int32_t status = CODE_SIGNATURE_CHECK_FAILED;
    int32_t libraryError = 0;  // the crypto library's error code
    int32_t systemError = 0;   // errno
    std::string failedFile;    // the file that could not be read (the program or the trust anchors)
};

// Checks the opened file; it reads through its own offsets, so fd's position does not matter. The file
// must not change meanwhile: use it on a sealed copy.
CodeSignatureCheck VerifyCodeSignature(int fd, const CodeSignaturePolicy& policy);

// Copies the file at path once into a sealed memory file (no write, growth, shrinking or further seals)
// and checks that copy, so that whoever can write the file cannot change the bytes between the check and
// the launch. With CODE_SIGNATURE_OK *sealed receives the copy (close-on-exec) to run with fexecve; else
// -1. A file that shrinks while it is copied is CODE_SIGNATURE_CHECK_FAILED (EIO), never a signal.
CodeSignatureCheck VerifySealedCopy(const char* path, const CodeSignaturePolicy& policy, int* sealed);
// The same for a file the caller has opened already (read from its start); name names the copy and, on a
// failure, the file.
CodeSignatureCheck VerifySealedCopyOf(int file, const char* name, const CodeSignaturePolicy& policy,
                                      int* sealed);

// An existing regular file opened read-only to be checked and then run (-1 and errno on failure): beneath
// its confined folder when it lies in one (no link followed there); anything that is not a regular file (a
// FIFO, a socket, a device, a folder) is refused at once with EISDIR, never waited on.
int OpenForExecution(const char* path);
void CloseFile(int fd);

}  // namespace platform
