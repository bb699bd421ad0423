// The installation info: one row per branch of an installed product (its build keys, where its content
// comes from, its tags, which branch is active). Built in memory by the update-client driver.
#pragma once

#include <string>
#include <vector>

#include "cavo/key.h"
#include "cavo/simplemanifest.h"

namespace cavo {

struct InstallInfoEntry {
    std::string branch;
    bool active = false;
    Key buildKey;
    Key cdnKey;
    Key installKey;
    Key keyRing;
    std::string cdnPath;
    std::vector<std::string> cdnHosts;
    std::vector<std::string> cdnServers;
    std::string tags;
    std::string scutelle;
    std::string lastActivated;
    std::string version;
    std::string keyService;

    const std::string& FirstField() const { return branch; }
    std::vector<std::string> GetCdnUrls() const;
};

class InstallationInfo : public SimpleManifest<InstallInfoEntry> {
public:
    InstallationInfo() { RegisterFields(); }

    // The row of that branch; a null or empty branch gives the active row. Null when none.
    InstallInfoEntry* FindBranch(const char* branch);
    InstallInfoEntry* FindActiveEntry();
    // Overwrites the row of the entry's branch in place, or appends (always for an empty branch).
    void AddOrReplaceEntry(const InstallInfoEntry& entry);
    // Activates the rows of that branch (stamping "Last Activated" with now) and deactivates the rest.
    void MarkBranchActive(const char* branch);
    // The same with the time given, for callers that have their own clock.
    void MarkBranchActive(const char* branch, int64_t nowSeconds);

private:
    void RegisterFields();
};

}  // namespace cavo
