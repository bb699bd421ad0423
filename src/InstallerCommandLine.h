// The program's own command line: 25 options over 24 fields (lang and locale share one). The one global
// instance is filled once at start-up and only read afterwards; restarts format a changed copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace Bootstrapper {

class InstallerCommandLine : public CommandLine {
public:
    // The value of each option; the defaults are those of a run without arguments.
    struct Values {
        int m_cmdver = 0;
        std::string m_lang;  // also set by locale
        std::string m_region;
        std::string m_agentdir;
        std::string m_vorndir;
        std::string m_clientdir;
        std::string m_setupdir;
        std::string m_tomepath;
        std::string m_mediadir;
        std::string m_processpath;
        std::string m_patchurl;
        bool m_elevated = false;
        int m_error = 0;
        int m_agenterror = 0;
        bool m_forceupdate = false;
        int m_transport = 2;
        int m_crashdelay = 0;
        std::string m_session;
        std::string m_metadata;
        std::string m_mode;
        std::string m_gamepath;
        std::string m_game;
        bool m_selectlang = false;
        std::string m_installpath;
    };

    InstallerCommandLine();
    // A fresh object bound to its own fields, with the source's values, present options and extras.
    InstallerCommandLine(const InstallerCommandLine& other);
    ~InstallerCommandLine() override = default;

    // The version of this command-line format that the program itself speaks.
    const int m_cmdVersion;

    // Kept so that a restart can set their values with SetOption.
    std::shared_ptr<ArgumentFormatter<int>> m_cmdverOption;
    std::shared_ptr<ArgumentFormatter<bool>> m_elevatedOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_localeOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_regionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_mediadirOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_metadataOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_modeOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_processpathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_sessionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_tomepathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installpathOption;

    Values m_values;

    // A folder or file option longer than one argument carries on (kMaxArgumentBytes) is refused whole,
    // never cut into another path: its value is cleared and the option left absent. m_refusedPaths keeps
    // one line for each, for the log once it is open.
    void RefuseOverlongPaths();
    std::vector<std::string> m_refusedPaths;

private:
    void RegisterOptions();
};

// The program's command line, built before the entry point runs.
extern InstallerCommandLine g_installerCommandLine;

}  // namespace Bootstrapper
