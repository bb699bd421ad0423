/*
 * Finds the highest-numbered version folder beside an executable, and reads or formats four-part
 * file versions. FindVersionedExecutable cuts the path into folder and base name, then walks the
 * folder with VisitEntry, which filters entries by type, channel and the presence of the
 * executable before ParseVersionSuffix yields a number. The search state travels through the walk
 * as the entry's user pointer, and the winner gathers in search.best.
 */
#include "FileVersion.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Regex.h"
#include "base/String.h"
#include "platform/ascii.h"
#include "platform/fileversion.h"

namespace Bootstrapper {

namespace {

struct Visit {
    VersionSearch* m_search;
    int32_t m_mask;
};

int32_t ChannelOf(const char* name, const std::string& baseName) {
    // The narrower prefixes come first because the retail one matches them too: "Agent.beta.1300"
    // also starts with "Agent.". Another middle word counts as retail, so "Agent.foo.12" is a
    // retail folder numbered 12.
    if (platform::StartsWithNoCase(name, baseName + ".beta.")) return VERSION_CHANNEL_BETA;
    if (platform::StartsWithNoCase(name, baseName + ".ptr.")) return VERSION_CHANNEL_PTR;
    if (platform::StartsWithNoCase(name, baseName + ".")) return VERSION_CHANNEL_RETAIL;
    return 0;
}

bool VisitEntry(const Quillmar::File::DirEntry& entry) {
    Visit* visit = static_cast<Visit*>(entry.m_user);
    VersionSearch& search = *visit->m_search;
    if (!entry.m_isDirectory) return true;
    const int32_t mask = visit->m_mask == 0 ? VERSION_CHANNEL_RETAIL : visit->m_mask;
    if ((ChannelOf(entry.m_name, search.baseName) & mask) == 0) return true;

    char folder[Quillmar::File::kMaxPath];
    char candidate[Quillmar::File::kMaxPath];
    Quillmar::String::JoinPath(folder, sizeof folder, entry.m_directory, entry.m_name);
    std::string executable = std::string(search.baseName) + ".exe";
    Quillmar::String::JoinPath(candidate, sizeof candidate, folder, executable.c_str());
    if (std::strlen(candidate) >= sizeof candidate - 1) return true;  // may have been cut
    if (Quillmar::File::GetFileType(candidate) != Quillmar::File::FILE_TYPE_FILE) return true;

    int number =
        ParseVersionSuffix(search.baseName, entry.m_name, static_cast<int>(std::strlen(entry.m_name)));
    if (number < 0) return true;
    VersionSearchResult& best = *search.best;
    // Strictly greater, so of two folders with the same number the one visited first stays. The
    // initial -1 lets a folder numbered 0 win.
    if (number > best.version && std::strlen(candidate) < static_cast<size_t>(Quillmar::File::kMaxPath) - 1) {
        best.version = number;
        Quillmar::String::Copy(best.path, candidate, sizeof best.path);
    }
    return true;
}

// baseName with every character that is not a letter or digit escaped, so it matches only itself.
std::string EscapePattern(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

}  // namespace

std::unique_ptr<VersionSearch> CreateVersionSearch(int32_t channelMask) {
    auto search = std::make_unique<VersionSearch>();
    search->channelMask = channelMask;
    search->best = std::make_unique<VersionSearchResult>();
    return search;
}

void FindVersionedExecutable(VersionSearch& search, const char* exePath) {
    if (!search.best) search.best = std::make_unique<VersionSearchResult>();
    char folder[Quillmar::File::kMaxPath];
    char name[Quillmar::File::kMaxPath];
    Quillmar::String::SplitPath(exePath, folder, sizeof folder, name, sizeof name);
    char* dot = std::strrchr(name, '.');
    // Cuts only the last extension, so "My.App.exe" gives "My.App"; a name whose only dot comes
    // first, such as ".exe", stays whole.
    if (dot && dot != name) *dot = '\0';
    Quillmar::String::Copy(search.baseName, name, sizeof search.baseName);
    // An empty folder part means the working folder.
    const char* directory = folder[0] ? folder : ".";

    Visit visit{&search, search.channelMask};
    Quillmar::File::EnumerateDirectory(directory, &visit, VisitEntry, false);
    if (search.best->version < 0) {
        // The widened mask is stored in the search as well, so a later call with the same object
        // starts with all channels.
        search.channelMask = VERSION_CHANNEL_ALL;
        visit.m_mask = VERSION_CHANNEL_ALL;
        Quillmar::File::EnumerateDirectory(directory, &visit, VisitEntry, false);
    }
}

int ParseVersionSuffix(const char* baseName, const char* entryName, int length) {
    if (!baseName || !entryName || length < 0) return -1;
    // Nine digits at most, so the number always fits.
    const std::string pattern =
        std::string("^").append(EscapePattern(baseName)) + "\\.(?:\\w+\\.)?(\\d{0,9})$";
    size_t available = std::strlen(entryName);
    // The smaller of the two keeps the match inside entryName when length is larger than the name.
    size_t size = static_cast<size_t>(length) < available ? static_cast<size_t>(length) : available;
    std::vector<std::string> groups;
    if (!FirstMatch(pattern.c_str(), entryName, size, groups)) return -1;
    return groups[1].empty() ? 0 : std::atoi(groups[1].c_str());
}

bool ReadFileVersionInfo(const char* path, int32_t parts[4]) {
    for (int i = 0; i < 4; ++i) parts[i] = 0;
    if (!path || Quillmar::File::GetFileType(path) != Quillmar::File::FILE_TYPE_FILE) return false;
    return platform::ReadVersionNote(path, parts);
}

bool GetFileVersion(const std::string& path, FileVersion* out) {
    if (path.empty()) return false;
    // ReadFileVersionInfo zeroes its array before it checks the path, so a local one keeps out
    // unchanged on failure.
    int32_t parts[4];
    if (!ReadFileVersionInfo(path.c_str(), parts)) return false;
    for (int i = 0; i < 4; ++i) out->parts[i] = parts[i];
    return true;
}

std::string FormatFileVersion(const int32_t parts[4]) {
    // Four ints of at most 11 characters, three dots and the NUL come to 48, so nothing is cut.
    char text[64];
    Quillmar::String::Printf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

}  // namespace Bootstrapper
