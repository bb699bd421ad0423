/*
 * Checks that a program file carries a CMS signature by the expected publisher, and can hand back
 * a sealed in-memory copy of the bytes that passed. The signature sits at the end of the file: a
 * fixed trailer gives the size of a table of entries just before it, and all bytes before that
 * table are the signed content. Each check first builds an OpenSSL store from the policy's trust
 * anchors, then locates, parses and verifies, and ends by comparing the signer's organization with
 * the publisher. The sealed route copies and seals before it verifies, so the bytes checked and
 * the bytes later run are the same.
 */
#include "platform/codesign.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr size_t kMaxOrganizationBytes = 512;
// A signature table larger than this is not one of ours.
constexpr uint32_t kMaxTableSize = 16u << 20;

// The operands are promoted to int before the shift, so the high byte is not lost; bytes 02 01
// give 0x0102.
uint16_t ReadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Deleters {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    // Frees only the stack, not the certificates in it: CMS_get0_signers lends certificates that
    // still belong to the CMS object.
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleters>;

// The signed bytes mapped for the time of the check.
class Mapping {
public:
    // Size 0 is not mapped, since mmap refuses an empty length; Data() then answers null just as
    // after a failed mmap.
    Mapping(int fd, uint64_t size) : m_size(size) {
        if (size > 0) m_data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ~Mapping() {
        if (m_data != MAP_FAILED) munmap(m_data, m_size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const void* Data() const { return m_data == MAP_FAILED ? nullptr : m_data; }

private:
    // MAP_FAILED, not null, marks "nothing mapped", the value mmap itself returns on failure, so
    // the destructor needs one test for both cases.
    void* m_data = MAP_FAILED;
    uint64_t m_size;
};

// Builds a result and empties OpenSSL's error queue, so that no old error is reported by a later
// check. The library error must be read before the queue is cleared; masking the top bit keeps it
// non-negative as an int32_t. Callers pass errno as an argument, so it is read before the calls in
// here can change it.
CodeSignatureCheck Status(int32_t status, bool withLibraryError = false, int systemError = 0) {
    CodeSignatureCheck check;
    check.status = status;
    if (withLibraryError) check.libraryError = static_cast<int32_t>(ERR_peek_last_error() & 0x7FFFFFFF);
    check.systemError = systemError;
    ERR_clear_error();
    return check;
}

// A folder is searched by OpenSSL's hashed subject names when a certificate is needed, while a
// file is read at once as a bundle of PEM certificates.
bool LoadTrustAnchors(X509_STORE* store, const std::string& anchors) {
    struct stat info;
    if (stat(anchors.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return X509_STORE_load_path(store, anchors.c_str()) == 1;
    return X509_STORE_load_file(store, anchors.c_str()) == 1;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    size_t n = a.size() < kMaxOrganizationBytes ? a.size() : kMaxOrganizationBytes;
    size_t m = b.size() < kMaxOrganizationBytes ? b.size() : kMaxOrganizationBytes;
    if (n != m) return false;
    // tolower is defined only for unsigned char values and EOF, hence the casts for bytes above
    // 0x7F.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Answers 1 with *out set, 0 when the file has no trailer, -1 when the trailer's numbers are
// impossible and -2 when reading failed; *out is untouched unless the answer is 1. With 1000 bytes
// before the trailer and a table size of 200, tableOffset becomes 800.
int LocateSignatureTable(int fd, uint64_t fileSize, SignatureTableLocation* out) {
    if (fileSize < kSignatureTrailerSize) return 0;
    unsigned char trailer[kSignatureTrailerSize];
    if (!detail::ReadFullyAt(fd, trailer, sizeof trailer, fileSize - kSignatureTrailerSize)) return -2;
    if (std::memcmp(trailer, kSignatureTrailerMagic, sizeof kSignatureTrailerMagic) != 0) return 0;
    uint32_t size = detail::LoadLe32(trailer + 8);
    // The first test of fileSize keeps this subtraction from wrapping, and the size limit bounds
    // the buffer that VerifyWithStore allocates for the table.
    if (detail::LoadLe32(trailer + 12) != 0 || size > kMaxTableSize ||
        size > fileSize - kSignatureTrailerSize)
        return -1;
    out->tableSize = size;
    out->tableOffset = fileSize - kSignatureTrailerSize - size;
    return 1;
}

// Splits the table into entries, each a 32-bit length that counts its own header, a 16-bit
// revision, a 16-bit type and the data. On false, the entries parsed before the bad one remain in
// out.
bool ParseSignatureEntries(const std::string& table, std::vector<SignatureEntry>& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.data());
    size_t position = 0;
    while (position < table.size()) {
        if (table.size() - position < kSignatureEntryHeaderSize) return false;
        uint32_t length = detail::LoadLe32(bytes + position);
        // A length below the header size would make the data length wrap around, and a length of 0
        // would never advance the position.
        if (length < kSignatureEntryHeaderSize || length > table.size() - position) return false;
        SignatureEntry entry;
        entry.revision = ReadLe16(bytes + position + 4);
        entry.type = ReadLe16(bytes + position + 6);
        entry.data.assign(table, position + kSignatureEntryHeaderSize, length - kSignatureEntryHeaderSize);
        out.push_back(std::move(entry));
        // Entries start at multiples of 8: a length of 13 advances by 16. The last entry may lack
        // its padding, as a position past the end just ends the loop.
        size_t next = position + ((static_cast<size_t>(length) + 7) & ~size_t(7));
        position = next;
    }
    return true;
}

namespace {

// The trust anchors as a store, or the check's failure.
bool MakeStore(const CodeSignaturePolicy& policy, Owned<X509_STORE>& store, CodeSignatureCheck& failure) {
    store.reset(X509_STORE_new());
    if (!store) {
        failure = Status(CODE_SIGNATURE_CHECK_FAILED, true, ENOMEM);
        return false;
    }
    // No anchors means that nobody can be trusted, which is reported as an untrusted signature and
    // not as a failed check.
    if (policy.trustAnchors.empty()) {
        failure = Status(CODE_SIGNATURE_UNTRUSTED);
        return false;
    }
    if (!LoadTrustAnchors(store.get(), policy.trustAnchors)) {
        // OpenSSL can fail without setting errno, for instance on a file with no certificate in
        // it, so ENOENT stands in for 0.
        failure = Status(CODE_SIGNATURE_CHECK_FAILED, true, errno ? errno : ENOENT);
        failure.failedFile = policy.trustAnchors;
        return false;
    }
    // Key usage is checked below for code signing; the store's default purpose is for mail.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return true;
}

// Runs the whole check on an open file, using positioned reads and a mapping, so the descriptor's
// own offset does not matter. The order sets the status: a missing or malformed table is reported
// before any cryptography, and the publisher is compared only once the signature and its chain
// have been accepted.
CodeSignatureCheck VerifyWithStore(int fd, X509_STORE* store, const std::string& publisher) {
    ERR_clear_error();
    struct stat info;
    if (fstat(fd, &info) != 0) return Status(CODE_SIGNATURE_CHECK_FAILED, false, errno);
    if (!S_ISREG(info.st_mode)) return Status(CODE_SIGNATURE_CHECK_FAILED, false, EINVAL);
    SignatureTableLocation location;
    int found = LocateSignatureTable(fd, static_cast<uint64_t>(info.st_size), &location);
    if (found == 0) return Status(CODE_SIGNATURE_MISSING);
    if (found == -2) return Status(CODE_SIGNATURE_CHECK_FAILED, false, errno ? errno : EIO);
    if (found < 0) return Status(CODE_SIGNATURE_MALFORMED);

    std::string table(location.tableSize, '\0');
    if (!detail::ReadFullyAt(fd, table.data(), table.size(), location.tableOffset))
        return Status(CODE_SIGNATURE_CHECK_FAILED, false, errno ? errno : EIO);
    std::vector<SignatureEntry> entries;
    if (!ParseSignatureEntries(table, entries)) return Status(CODE_SIGNATURE_MALFORMED);
    const SignatureEntry* signature = nullptr;
    // The first signed-data entry decides; later ones are not tried when it fails.
    for (const SignatureEntry& entry : entries) {
        if (entry.type == SIGNATURE_ENTRY_SIGNED_DATA) {
            signature = &entry;
            break;
        }
    }
    if (!signature) return Status(CODE_SIGNATURE_MISSING);

    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature->data.data());
    // d2i_CMS_ContentInfo advances the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der;
    if (signature->data.size() > LONG_MAX) return Status(CODE_SIGNATURE_MALFORMED);
    Owned<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature->data.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return Status(CODE_SIGNATURE_MALFORMED, true);

    // An offset of 0 would leave no signed content, and BIO_new_mem_buf takes its length as an
    // int.
    if (location.tableOffset == 0 || location.tableOffset > INT_MAX) return Status(CODE_SIGNATURE_MALFORMED);
    Mapping content(fd, location.tableOffset);
    if (!content.Data()) return Status(CODE_SIGNATURE_CHECK_FAILED, false, errno);
    Owned<BIO> contentBio(BIO_new_mem_buf(content.Data(), static_cast<int>(location.tableOffset)));
    if (!contentBio) return Status(CODE_SIGNATURE_CHECK_FAILED, true, ENOMEM);
    // The signature is detached, so the content comes from contentBio. CMS_BINARY keeps OpenSSL
    // from translating line endings, which would change the digest of a binary file.
    if (CMS_verify(cms.get(), nullptr, store, contentBio.get(), nullptr, CMS_BINARY) != 1)
        return Status(CODE_SIGNATURE_UNTRUSTED, true);

    Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
    X509* signer = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (!signer) return Status(CODE_SIGNATURE_UNTRUSTED, true);
    // The store accepts any purpose, so code signing is tested here, for a signer whose
    // certificate carries the extended key usage extension.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return Status(CODE_SIGNATURE_UNTRUSTED);

    X509_NAME* subject = X509_get_subject_name(signer);
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
    X509_NAME_ENTRY* field = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
    unsigned char* text = nullptr;
    // ASN1_STRING_to_UTF8 allocates text, whatever the string type in the certificate, so it is
    // freed on both paths below; OPENSSL_free accepts null.
    int length = field ? ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(field)) : -1;
    if (length <= 0) {
        OPENSSL_free(text);
        return Status(CODE_SIGNATURE_NO_ORGANIZATION);
    }
    std::string organization(reinterpret_cast<char*>(text), static_cast<size_t>(length));
    OPENSSL_free(text);
    return Status(EqualNoCase(organization, publisher) ? CODE_SIGNATURE_OK
                                                       : CODE_SIGNATURE_OTHER_ORGANIZATION);
}

// A memory file that can be executed; MFD_EXEC is unknown to kernels before 6.3.
int CreateMemoryFile(const std::string& name) {
#ifdef MFD_EXEC
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // EINVAL is how an older kernel rejects the unknown flag, and only then is the call repeated
    // without it; any other error is final.
    if (fd >= 0 || errno != EINVAL) return fd;
#endif
    return memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// Copies size bytes of source into memory; a source that ends early (it shrank meanwhile) is EIO.
bool CopyAll(int source, int target, uint64_t size) {
    char buffer[1 << 16];
    uint64_t done = 0;
    while (done < size) {
        // A size of 100000 is read as 65536 and then 34464 bytes. Bytes added to the source after
        // its size was taken are not copied.
        const size_t want = size - done < sizeof buffer ? static_cast<size_t>(size - done) : sizeof buffer;
        ssize_t got = pread(source, buffer, want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {
            errno = EIO;
            return false;
        }
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t put = 0; put < got;) {
            ssize_t n = write(target, buffer + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            put += n;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// The last path component, cut to 200 bytes: "/opt/app/launcher" gives "launcher", while a path
// ending in '/' gives "program".
std::string FileName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    // The kernel allows 249 bytes; /proc shows the name as "/memfd:NAME".
    if (name.size() > 200) name.resize(200);
    return name.empty() ? "program" : name;
}

}  // namespace

// Checks the file in place, without a copy; fd stays open and remains the caller's.
CodeSignatureCheck VerifyCodeSignature(int fd, const CodeSignaturePolicy& policy) {
    Owned<X509_STORE> store;
    CodeSignatureCheck failure;
    if (!MakeStore(policy, store, failure)) return failure;
    return VerifyWithStore(fd, store.get(), policy.publisher);
}

CodeSignatureCheck VerifySealedCopy(const char* path, const CodeSignaturePolicy& policy, int* sealed) {
    *sealed = -1;
    if (!path || !*path) return Status(CODE_SIGNATURE_CHECK_FAILED);
    UniqueFd file(OpenForExecution(path));
    if (!file) {
        CodeSignatureCheck check = Status(CODE_SIGNATURE_CHECK_FAILED, false, errno ? errno : EIO);
        check.failedFile = path;
        return check;
    }
    return VerifySealedCopyOf(file.Get(), path, policy, sealed);
}

// Leaves file open for its owner. *sealed is a descriptor the caller must close when the status is
// CODE_SIGNATURE_OK, and -1 in every other case.
CodeSignatureCheck VerifySealedCopyOf(int file, const char* name, const CodeSignaturePolicy& policy,
                                      int* sealed) {
    *sealed = -1;
    Owned<X509_STORE> store;
    CodeSignatureCheck failure;
    if (!MakeStore(policy, store, failure)) return failure;
    auto failed = [name](int error) {
        CodeSignatureCheck check = Status(CODE_SIGNATURE_CHECK_FAILED, false, error ? error : EIO);
        check.failedFile = name;
        return check;
    };
    struct stat info;
    if (fstat(file, &info) != 0) return failed(errno);
    if (!S_ISREG(info.st_mode)) return failed(EISDIR);
    UniqueFd copy(CreateMemoryFile(FileName(name)));
    if (!copy) return failed(errno);
    if (!CopyAll(file, copy.Get(), static_cast<uint64_t>(info.st_size))) return failed(errno);
    // Sealing comes before the check, so the content can no longer change once it is read for
    // verification; F_SEAL_SEAL also fixes the set of seals itself.
    if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return failed(errno);
    CodeSignatureCheck check = VerifyWithStore(copy.Get(), store.get(), policy.publisher);
    // Release keeps the descriptor open past this scope; a copy that did not pass is closed, and
    // its memory freed, by UniqueFd.
    if (check.status == CODE_SIGNATURE_OK) *sealed = copy.Release();
    return check;
}

int OpenForExecution(const char* path) {
    // Beneath its confined folder when it lies in one; a FIFO or a device is refused, never waited on.
    const int fd = OpenFile(path, O_RDONLY, 0);
    // Gives the same errno that VerifySealedCopyOf reports for anything but a regular file.
    if (fd < 0 && errno == ENXIO) errno = EISDIR;
    return fd;
}

// The temporary owner closes fd as it goes out of scope; a negative fd does nothing.
void CloseFile(int fd) { UniqueFd owned(fd); }

}  // namespace platform
