// Versioned executables and file versions: the newest installed version folder of an executable
// ("Agent.1200", "Agent.beta.1300", "Agent.ptr.1400" beside Agent.exe, each holding Agent.exe), and the
// four-part file version an executable carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/File.h"

namespace Bootstrapper {

enum VersionChannel : int32_t {
    VERSION_CHANNEL_RETAIL = 1,
    VERSION_CHANNEL_BETA = 2,
    VERSION_CHANNEL_PTR = 4,  // the test realm
    VERSION_CHANNEL_ALL = -1,
};

struct VersionSearchResult {
    int32_t version = -1;  // -1: none found
    char path[Quillmar::File::kMaxPath] = {};
};

struct VersionSearch {
    char baseName[Quillmar::File::kMaxPath] = {};  // the executable's file name without its extension
    int32_t channelMask = VERSION_CHANNEL_RETAIL;  // VersionChannel bits; 0 reads as retail
    std::unique_ptr<VersionSearchResult> best;
};

std::unique_ptr<VersionSearch> CreateVersionSearch(int32_t channelMask);

// Fills search.best with the highest-numbered folder of an accepted channel beside exePath that holds
// baseName.exe; when none is found every channel is tried once more.
void FindVersionedExecutable(VersionSearch& search, const char* exePath);

// The build number of a version folder's name (its first length bytes): baseName, a dot, optionally
// one word and a dot, then up to nine digits (none reads as 0). -1 when the name does not match.
//   ("Agent", "Agent.beta.1300") => 1300, ("Agent", "agent.") => 0, ("Agent", "Agent.x.y.12") => -1
int ParseVersionSuffix(const char* baseName, const char* entryName, int length);

struct FileVersion {
    int32_t parts[4] = {};              // major, minor, build part, revision part
    std::unique_ptr<std::string> text;  // cached text, made by the caller
};

// parts are zeroed first; false when path is not an existing regular file carrying a file version.
bool ReadFileVersionInfo(const char* path, int32_t parts[4]);
// false for an empty path or no version; out's parts change only on success (its text never).
bool GetFileVersion(const std::string& path, FileVersion* out);
//   {1, 16, 1, 2943} => "1.16.1.2943"
std::string FormatFileVersion(const int32_t parts[4]);

}  // namespace Bootstrapper
