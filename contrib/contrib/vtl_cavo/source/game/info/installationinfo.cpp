/*
 * Keeps the list of installed branches: binds the table's columns to the entry fields, looks
 * entries up, replaces or appends them and switches the active one. The lookups return pointers
 * into m_entries and not copies, so changes made through them change the list itself. Null means
 * that no entry matched.
 */
#include "cavo/installationinfo.h"

#include <cstring>
#include <ctime>

#include "cavo/cdninfo.h"

namespace cavo {

namespace {

// The length is compared first, so a name that is only a prefix of the other does not match. The
// second argument must not be null.
bool SameText(const std::string& text, const char* other) {
    const size_t length = std::strlen(other);
    return text.size() == length && std::memcmp(text.data(), other, length) == 0;
}

}  // namespace

void InstallationInfo::RegisterFields() {
    m_reader.AddField("Branch", &InstallInfoEntry::branch, PSV_FIELD_REQUIRED);
    m_reader.AddField("Active", &InstallInfoEntry::active, PSV_FIELD_STORE_DEFAULTS);
    m_reader.AddField("Build Key", &InstallInfoEntry::buildKey, PSV_FIELD_REQUIRED);
    m_reader.AddField("CDN Key", &InstallInfoEntry::cdnKey, PSV_FIELD_REQUIRED);
    m_reader.AddField("Install Key", &InstallInfoEntry::installKey, PSV_FIELD_COLUMN_REQUIRED);
    m_reader.AddField("CDN Path", &InstallInfoEntry::cdnPath, PSV_FIELD_COLUMN_REQUIRED);
    m_reader.AddField("CDN Hosts", &InstallInfoEntry::cdnHosts, 0);
    m_reader.AddField("CDN Servers", &InstallInfoEntry::cdnServers, 0);
    m_reader.AddField("Tags", &InstallInfoEntry::tags, PSV_FIELD_COLUMN_REQUIRED);
    m_reader.AddField("Scutelle", &InstallInfoEntry::scutelle, PSV_FIELD_COLUMN_REQUIRED);
    m_reader.AddField("Last Activated", &InstallInfoEntry::lastActivated, PSV_FIELD_COLUMN_REQUIRED);
    m_reader.AddField("Version", &InstallInfoEntry::version, 0);
    m_reader.AddField("Keyring", &InstallInfoEntry::keyRing, 0);
    m_reader.AddField("KeyService", &InstallInfoEntry::keyService, 0);
}

std::vector<std::string> InstallInfoEntry::GetCdnUrls() const {
    return BuildCdnUrls(cdnServers, cdnHosts, "InstallationInfo", branch);
}

InstallInfoEntry* InstallationInfo::FindBranch(const char* branch) {
    // No name means the active branch, so a caller without a choice of its own gets the current
    // one.
    if (branch == nullptr || branch[0] == '\0') return FindActiveEntry();
    return FindEntry(branch);
}

InstallInfoEntry* InstallationInfo::FindActiveEntry() {
    for (InstallInfoEntry& entry : m_entries) {
        if (entry.active) return &entry;
    }
    return nullptr;
}

void InstallationInfo::AddOrReplaceEntry(const InstallInfoEntry& entry) {
    // An entry without a branch name skips the lookup, because FindBranch would answer an empty
    // name with the active entry and that entry would be overwritten.
    if (!entry.branch.empty()) {
        if (InstallInfoEntry* existing = FindBranch(entry.branch.c_str())) {
            *existing = entry;
            return;
        }
    }
    m_entries.push_back(entry);
}

void InstallationInfo::MarkBranchActive(const char* branch) {
    MarkBranchActive(branch, static_cast<int64_t>(std::time(nullptr)));
}

void InstallationInfo::MarkBranchActive(const char* branch, int64_t nowSeconds) {
    for (InstallInfoEntry& entry : m_entries) {
        // Assigned on each pass, so the same walk clears the previous active entry. A null or
        // unknown branch leaves no entry active.
        entry.active = branch != nullptr && SameText(entry.branch, branch);
        if (entry.active) {
            char text[21];
            // Only the matching entry gets a new time; the others keep the time of their own last
            // activation.
            entry.lastActivated = FormatUtcTime(text, nowSeconds);
        }
    }
}

}  // namespace cavo
