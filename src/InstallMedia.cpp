// The locator's install media: a disc, an installer tome, the setup archive and the medium's Setup.db.
#include <memory>

#include "CommandLine.h"
#include "FileText.h"
#include "Locator.h"
#include "Regex.h"
#include "base/File.h"
#include "base/Log.h"
#include "base/Memory.h"
#include "base/String.h"
#include "platform/ascii.h"

namespace Bootstrapper {

namespace File = Quillmar::File;

namespace {

constexpr uint32_t kArchivePriority = 1;
constexpr uint32_t kArchiveFlags = ZFILE_ARCHIVE_LOAD_TABLES;
// A medium's Setup.db is a few lines; more is not read.
constexpr uint32_t kMaxSetupDbBytes = 1 << 20;

}  // namespace

bool Locator::IsDiscInstall(const std::string& folder) { return IsFile(CombinePath(folder, kDiscIdName)); }

// If both names exist in the folder, kTomeEName wins. On failure path is empty and kind is
// TOME_KIND_NONE, whatever the caller passed in.
bool Locator::FindTome(const std::string& folder, std::string& path, int32_t& kind) {
    kind = TOME_KIND_NONE;
    path.clear();
    const std::string tomeE = CombinePath(folder, kTomeEName);
    const std::string tome = CombinePath(folder, kTomeName);
    if (IsFile(tomeE)) {
        kind = TOME_KIND_E;
        path = tomeE;
    } else if (IsFile(tome)) {
        kind = TOME_KIND_PLAIN;
        path = tome;
    } else {
        return false;
    }
    return true;
}

// Runs its checks once; m_mediaDetected makes later calls return at once, so m_mediaFolder and
// m_requestedTomePath have to be set before the first call. A disc takes precedence over a tome,
// even one that was requested.
void Locator::DetectInstallMedia() {
    if (m_mediaDetected) return;
    m_tomeKind = TOME_KIND_PLAIN;
    m_installSource = INSTALL_SOURCE_NONE;
    if (m_mediaFolder.empty()) m_mediaFolder = BaseFolder();
    if (IsDiscInstall(m_mediaFolder)) {
        m_installSource = INSTALL_SOURCE_MEDIA;
        m_discInstall = true;
    } else if (m_requestedTomePath.empty()) {
        // The search writes its result into m_requestedTomePath, so GetTomePath later returns the
        // found tome without another search. If nothing is found, the kind changes from the
        // default TOME_KIND_PLAIN to TOME_KIND_NONE.
        if (FindTome(m_mediaFolder, m_requestedTomePath, m_tomeKind)) m_installSource = INSTALL_SOURCE_MEDIA;
    } else if (IsFile(m_requestedTomePath)) {
        m_installSource = INSTALL_SOURCE_MEDIA;
        const std::string name = Quillmar::String::FindFileName(m_requestedTomePath.c_str());
        // A requested tome may have any file name; only kTomeEName, compared without regard to
        // case, selects TOME_KIND_E.
        m_tomeKind = platform::EqualNoCase(name, std::string(kTomeEName)) ? TOME_KIND_E : TOME_KIND_PLAIN;
    }
    m_mediaDetected = true;
}

std::string Locator::LocateTome() {
    if (m_tomePath.empty()) {
        if (!m_requestedTomePath.empty() && IsFile(m_requestedTomePath)) {
            m_tomePath = m_requestedTomePath;
        } else {
            int32_t kind = TOME_KIND_NONE;
            // Looks in BaseFolder(), not m_mediaFolder. A failed search leaves m_tomePath empty,
            // so the next call tries again.
            FindTome(BaseFolder(), m_tomePath, kind);
        }
    }
    return m_tomePath;
}

std::string Locator::GetTomePath() {
    // A requested path is returned as given, without checking that the file exists; only the
    // fallback looks at the disk.
    return m_requestedTomePath.empty() ? LocateTome() : m_requestedTomePath;
}

// On failure the handle is reset to 0 and openedPath keeps its value, so several candidates can be
// tried in a row on the same two variables.
bool Locator::TryOpenSetupArchive(const std::string& path, ZFileArchiveHandle& handle,
                                  std::string& openedPath) {
    if (!ZFileOpenArchive(path.c_str(), kArchivePriority, kArchiveFlags, &handle)) {
        handle = 0;
        return false;
    }
    openedPath = path;
    return true;
}

// Opens the setup archive stored as a file inside a tome. On success openedPath names the tome,
// since the inner archive has no path of its own on disk.
bool Locator::TryOpenSetupArchiveWithin(const std::string& tomePath, ZFileArchiveHandle& handle,
                                        std::string& openedPath) {
    ZFileArchiveHandle tome = 0;
    if (!ZFileOpenArchive(tomePath.c_str(), kArchivePriority, kArchiveFlags, &tome)) return false;
    ZFileFileHandle inner = nullptr;
    bool opened = false;
    if (ZFileOpenFileEx(kSetupArchiveName, 0, tome, &inner) != 0) {
        opened = ZFileOpenArchiveFromFile(&inner->file, kSetupArchiveName, kArchivePriority, kArchiveFlags,
                                          &handle);
        if (opened) openedPath = tomePath;
        ZFileCloseFile(inner);
    }
    ZFileCloseArchive(tome);
    return opened;
}

// Returns the first setup archive that opens and keeps it for later calls. With a process path the
// order is the archive in the process folder, the process file itself, then the tome in that
// folder; the program folder and program file come last. The result is 0 when none opens, and the
// next call searches again.
ZFileArchiveHandle Locator::GetSetupArchive() {
    if (m_setupArchive != 0 && !m_setupArchivePath.empty()) return m_setupArchive;
    if (m_tomeSetupArchive != 0) return m_tomeSetupArchive;
    bool found = false;
    if (m_processPathGiven) {
        found = TryOpenSetupArchive(CombinePath(m_processFolder, kSetupArchiveName), m_setupArchive,
                                    m_setupArchivePath) ||
                TryOpenSetupArchive(m_processPath, m_setupArchive, m_setupArchivePath);
        if (!found) {
            const std::string tome = CombinePath(m_processFolder, kTomeName);
            std::string openedFrom;
            // The path goes into a local so that m_setupArchivePath stays empty: that member
            // describes m_setupArchive only, and later calls find this archive through
            // m_tomeSetupArchive.
            if (TryOpenSetupArchiveWithin(tome, m_tomeSetupArchive, openedFrom)) {
                VORN_LOG(GetMainLogSource(), vorn::log::Info)
                    << "Setup archive (" << kSetupArchiveName << ") opened from within " << openedFrom;
                return m_tomeSetupArchive;
            }
        }
    }
    if (!found) {
        found = TryOpenSetupArchive(CombinePath(m_programFolder, kSetupArchiveName), m_setupArchive,
                                    m_setupArchivePath) ||
                TryOpenSetupArchive(m_programPath, m_setupArchive, m_setupArchivePath);
    }
    if (!m_setupArchivePath.empty()) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Setup archive (" << kSetupArchiveName << ") opened at " << m_setupArchivePath;
    }
    return m_setupArchive;
}

bool Locator::ReadLauncherDbFromArchive(ZFileArchiveHandle archive, std::string& text) {
    void* buffer = nullptr;
    if (!ZFileLoadFile(kLauncherDbName, &buffer, archive, nullptr, 1)) return false;
    // The assignment copies up to the first zero byte, so the loaded buffer can be freed right
    // after it.
    text = static_cast<const char*>(buffer);
    Quillmar::Memory::Free(buffer);
    return true;
}

// True as soon as one live file or directory turns up under kPlatformName; the entry's name
// doesn't matter.
bool Locator::SetupArchiveHasPlatformFolder() {
    const ZFileArchiveHandle archive = GetSetupArchive();
    if (archive == 0) return false;
    Quillmar::Grevo::Enumerator* enumerator = nullptr;
    if (!ZFileOpenArchiveEnumerator(kPlatformName,
                                    Quillmar::Grevo::ENUM_FILES | Quillmar::Grevo::ENUM_DIRECTORIES, archive,
                                    &enumerator))
        return false;
    // Closes the enumerator on every return from the loop below.
    std::unique_ptr<Quillmar::Grevo::Enumerator, bool (*)(Quillmar::Grevo::Enumerator*)> guard(
        enumerator, &ZFileCloseArchiveEnumerator);
    char name[File::kMaxPath];
    for (;;) {
        const int result = enumerator->Next(name, sizeof name);
        if (result == Quillmar::Grevo::ENUM_FILE || result == Quillmar::Grevo::ENUM_DIRECTORY) return true;
        // Deleted entries are skipped, so a folder holding nothing else counts as absent; any
        // other result ends the search.
        if (result != Quillmar::Grevo::ENUM_DELETED_FILE) return false;
    }
}

// The value is cached once it is non-empty. An empty m_mediaFolder, an unreadable file or a text
// without a match gives an empty string, and the next call tries again.
std::string Locator::GetMajorInstallVersion() {
    if (!m_majorInstallVersion.empty() || m_mediaFolder.empty()) return m_majorInstallVersion;
    std::string text;
    if (!ReadFileText(CombinePath(m_mediaFolder, kSetupDbName), kMaxSetupDbBytes, text))
        return m_majorInstallVersion;
    std::vector<std::string> groups;
    // Group 0 is the whole match, group 1 the key and group 2 the value: "expansion = 3" gives
    // "3". Either key is accepted, and the first match in the text decides.
    if (FirstMatch("(expansion|majorinstallver)\\s*=\\s*(.*)", text.data(), text.size(), groups) &&
        groups.size() >= 3)
        m_majorInstallVersion = groups[2];
    return m_majorInstallVersion;
}

}  // namespace Bootstrapper
