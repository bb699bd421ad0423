/*
 * Fills one crash-report configuration from the program's own path and file version and hands it
 * to the base library. Without a path or a complete version it returns before anything is
 * configured. The last step installs the handler or, where one is already in place, passes on just
 * the reporter path.
 */
#include "CrashReporting.h"

#include "FileVersion.h"
#include "base/Debug.h"
#include "base/Process.h"
#include "base/String.h"

namespace Bootstrapper {

namespace Debug = Quillmar::Debug;
namespace String = Quillmar::String;

void SetUpCrashReporting(const std::string& reporterFolder, int buildNumber) {
    char program[Quillmar::File::kMaxPath];
    if (!Quillmar::Process::GetExecutablePath(program, sizeof program)) return;
    FileVersion version;
    // A part still at -1 after the call was not read, and one such part ends the setup. Zero
    // passes as a valid part.
    for (int32_t& part : version.parts) part = -1;
    GetFileVersion(program, &version);
    for (int32_t part : version.parts) {
        if (part < 0) return;
    }

    Debug::CrashReportConfig config;
    Debug::InitReportConfig(&config, 19150001, buildNumber);
    config.m_projectId = 127;
    const std::string buildText = "Bootstrapper " + FormatFileVersion(version.parts);
    String::Copy(config.m_buildText, buildText.c_str(), sizeof config.m_buildText);
    String::Copy(config.m_module, "Bootstrapper", sizeof config.m_module);
    String::Copy(config.m_platform, "All PC", sizeof config.m_platform);
    String::Copy(config.m_priority, "None", sizeof config.m_priority);
    String::Copy(config.m_applicationKey, "Bootstrapper", sizeof config.m_applicationKey);
    Debug::RecordThreadStartAddresses();

    // The 2 in the call below is the number of entries here and must change with them.
    static const char* const kReporters[] = {"QuillmarError.exe", "../QuillmarError.exe"};
    Debug::FindReporter(config.m_reporterPath, kReporters, 2, reporterFolder.c_str());
    if (!Debug::IsCrashHandlerInstalled())
        Debug::InstallCrashHandler(&config);
    else
        Debug::SetReporterPath(config.m_reporterPath);
}

}  // namespace Bootstrapper
