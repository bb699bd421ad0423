// Installs the base library's crash reporter with the program's identity and version.
#pragma once

#include <string>

namespace Bootstrapper {

// Configures the crash reporter (build number, the program's file version, the report's identity
// sections) and installs it on the first call; later calls only replace the error reporter's path,
// looked up again in reporterFolder. Does nothing when the program's file version cannot be read.
void SetUpCrashReporting(const std::string& reporterFolder, int buildNumber);

}  // namespace Bootstrapper
