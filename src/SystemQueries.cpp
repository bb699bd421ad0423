/*
 * Answers the bootstrapper's questions about the registry, its own executable, the disk and code
 * signatures by calling the platform and base layers. The functions are independent and share no
 * mutable state, so no order of calls is needed. Registry strings leave as UTF-16 through ToUtf16
 * and come back as UTF-8 through FromUtf16, with the current user's keys built by UserKey. The
 * session hash and a newly made user id both start from NewUpperUuid.
 */
#include "SystemQueries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "CertificateTable.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Log.h"
#include "base/Process.h"
#include "base/Registry.h"
#include "base/String.h"
#include "platform/ascii.h"
#include "platform/identity.h"
#include "platform/registry.h"

const char kSecondaryLogonKey[] = "System\\CurrentControlSet\\Services\\seclogon";
const char kAgentExecutionOptionsKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";

namespace {

using platform::RegistryRoot;

constexpr uint32_t kServiceDisabled = 4;
constexpr size_t kUserStringBuffer = 512;

std::string UserKey(const std::string& subkey) { return "Software\\Quillmar\\" + subkey; }

// A new UUID with its letters upper-cased, at most 64 characters.
std::string NewUpperUuid() { return platform::UpperAscii(platform::CreateUuidText().substr(0, 64)); }

// The units of text without a terminator: counting stops at the first zero unit or at the end of
// the buffer, whichever comes first.
std::vector<uint16_t> ToUtf16(const std::string& text) {
    Quillmar::String::WideBuffer wide(text.c_str());
    const uint16_t* units = wide.Data();
    uint32_t count = 0;
    while (count < wide.Count() && units[count] != 0) ++count;
    return std::vector<uint16_t>(units, units + count);
}

// The text of UTF-16 bytes up to their first zero unit.
std::string FromUtf16(const std::vector<uint8_t>& bytes) {
    // The extra zero unit ends the text for the conversion below, which is given -1 for a length,
    // even when the stored value has no terminator. An odd last byte is dropped: 5 bytes give 3
    // units, of which 2 are copied and the third stays zero.
    std::vector<uint16_t> units(bytes.size() / 2 + 1, 0);
    if (bytes.size() >= 2) std::memcpy(units.data(), bytes.data(), bytes.size() / 2 * 2);
    // Three bytes for each unit are enough: a single unit takes at most 3 bytes in UTF-8, and a
    // surrogate pair takes 4 for its two units. The last byte is for the terminator.
    std::string text(units.size() * 3 + 1, '\0');
    int written = 0;
    Quillmar::String::Utf16ToUtf8(text.data(), text.size(), units.data(), -1, &written);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

bool IsSecondaryLogonEnabled() {
    uint32_t type = 0;
    uint32_t start = 0;
    // Goes in as the room in start and is compared afterwards as the stored length.
    uint32_t size = sizeof start;
    int error = platform::RegistryQueryValue(RegistryRoot::LOCAL_MACHINE, kSecondaryLogonKey, "Start", &type,
                                             &start, &size);
    if (error == ENOENT) return true;
    // Unlike a missing value, one that cannot be read or is not a four-byte DWORD counts as not
    // enabled, since start could not be trusted to hold a start type.
    if (error || type != platform::REG_DWORD || size != sizeof start) return false;
    return start != kServiceDisabled;
}

bool RemoveAgentDebuggerValue() {
    uint32_t size = 0;
    // Only asks whether the value exists, so neither type nor data is fetched. An error other than
    // ENOENT does not end the function: the delete is still tried and its result decides.
    int error = platform::RegistryQueryValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey,
                                             "Debugger", nullptr, nullptr, &size);
    if (error == ENOENT) return true;
    return platform::RegistryDeleteValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey,
                                         "Debugger") == 0;
}

// The largest 64-bit value has 20 digits, so an out of 21 bytes holds any hash with its
// terminator.
void MakeSessionHash(char* out, size_t outSize) {
    std::string text = NewUpperUuid();
    uint64_t hash = Quillmar::Hash::FNV1a64NoCase(text.data(), text.size());
    Quillmar::String::Printf(out, outSize, "%llu", static_cast<unsigned long long>(hash));
}

std::string ReadEmbeddedText() {
    char path[Quillmar::File::kMaxPath];
    if (!Quillmar::Process::GetExecutablePath(path, sizeof path)) return "";
    return ReadEmbeddedTextFrom(path);
}

std::string ReadEmbeddedTextFrom(const char* path) {
    std::ostringstream reason;
    Bootstrapper::CertificateTableReader reader(&reason);
    if (!reader.ReadFromFile(path)) {
        // The reader writes its reason into the stream; line ends at its tail are dropped so that
        // the log entry ends with the text.
        std::string text = reason.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        VORN_LOG(GetMainLogSource(), vorn::log::Debug)
            << "Failed to extract certificate information. reason=" << text;
        return "";
    }
    // The first entry of the type decides, even if its text is empty. Without a zero byte find
    // gives npos, and substr then takes the whole data.
    for (const Bootstrapper::CertificateEntry& entry : reader.m_entries)
        if (entry.certificateType == Bootstrapper::CERTIFICATE_TYPE_EMBEDDED_DATA)
            return entry.data.substr(0, entry.data.find('\0'));
    return "";
}

bool GetProcessUserSid(uint32_t pid, std::string& sid) {
    return platform::GetProcessUserSid(static_cast<int>(pid), &sid);
}

std::string GetCurrentUserSid() { return platform::CurrentUserSid(); }

std::string GetOrCreateUserUUID() {
    char id[64] = {};
    // A failed read may have left something in the buffer, so it is emptied; a failed read and an
    // empty stored id then both lead to a new id.
    if (!Quillmar::Registry::GetUserUUID(id, sizeof id)) id[0] = '\0';
    if (id[0]) return id;
    std::string created = NewUpperUuid();
    Quillmar::Registry::SetUserUUID(created.c_str());
    return created;
}

void WriteUserRegistryString(const std::string& subkey, const std::string& valueName,
                             const std::string& value) {
    std::string key = UserKey(subkey);
    // Creating is tried only after opening has failed, so an existing key is used as it is.
    if (platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, key) != 0 &&
        platform::RegistryCreateKey(RegistryRoot::CURRENT_USER, key) != 0) {
        return;
    }
    std::vector<uint16_t> units = ToUtf16(value);
    // The size counts bytes, two for each unit, and includes no terminator: "abc" is stored as 6
    // bytes. FromUtf16 adds its own zero when such a value is read back.
    platform::RegistrySetValue(RegistryRoot::CURRENT_USER, key, valueName, platform::REG_SZ, units.data(),
                               static_cast<uint32_t>(units.size() * 2));
}

bool ReadUserRegistryString(const std::string& subkey, const std::string& valueName, std::string& out) {
    std::string key = UserKey(subkey);
    if (platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, key) != 0) return false;
    uint32_t type = 0;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    // The first query has no buffer and only learns the size; the second one fills a buffer of
    // that size, which is then resized to the length the second query reports.
    int error =
        platform::RegistryQueryValue(RegistryRoot::CURRENT_USER, key, valueName, &type, nullptr, &size);
    if (!error) {
        data.resize(size);
        error = platform::RegistryQueryValue(RegistryRoot::CURRENT_USER, key, valueName, &type, data.data(),
                                             &size);
        data.resize(size);
    }
    std::string text;
    if (!error) {
        if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
            text = FromUtf16(data);
        } else {
            // A value of another type is taken as plain bytes up to the first zero.
            text.assign(data.begin(), std::find(data.begin(), data.end(), uint8_t{0}));
        }
        // The value must fit the 512-byte buffer with its terminator.
        if (text.size() > kUserStringBuffer - 1) error = EOVERFLOW;
    }
    // Reached by each path that found the key, so out never keeps an old text there; only a
    // missing key leaves it untouched.
    out = error ? "" : text;
    return error == 0;
}

// Climbs from path towards the root until a folder exists. With only "/opt" present,
// "/opt/new/app" is cut to "/opt/new", then to "/opt", and the space is asked for "/opt/".
uint64_t GetFreeSpaceForPath(const std::string& path) {
    std::string folder = path;
    while (!folder.empty()) {
        while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
        if (Quillmar::File::GetFileType(folder.c_str()) == 2)
            return Quillmar::File::GetFreeSpace((folder.back() == '/' ? folder : folder + "/").c_str());
        const size_t cut = folder.find_last_of("/\\");
        // A name without a separator has no parent to try. The root must stop here too: cutting
        // "/" would leave "/" and the loop would not end.
        if (cut == std::string::npos || folder.size() == 1) break;
        // A separator at position 0 is kept, so "/opt" becomes "/" and not an empty string, and
        // the root is still tried.
        folder.erase(cut == 0 ? 1 : cut);
    }
    return 0;
}

bool VerifyLaunchSignature(vorn::log::Source& source, const std::string& path,
                           Quillmar::Process::ExecutableFile& executable) {
    const Quillmar::Process::SignatureCheckResult check =
        Quillmar::Process::VerifyCodeSignature(path.c_str(), &executable);
    if (check.m_status == Quillmar::Process::SIGNATURE_OK) return true;
    VORN_LOG(source, vorn::log::Error)
        << "Quillmar code signature check failed on '" << path << "', not launching. Error=" << check.m_status
        << " OS err details1=" << check.m_osError1 << " OS err details2=" << check.m_osError2;
    // Set when a file could not be read during the check; m_osError2 is then taken as an errno
    // value and spelled out in a second line.
    if (!check.m_failedFile.empty()) {
        VORN_LOG(source, vorn::log::Error) << "Could not read '" << check.m_failedFile
                                           << "' for the signature check: " << std::strerror(check.m_osError2);
    }
    return false;
}
