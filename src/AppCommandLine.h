// The command line handed to the desktop client: its fourteen options, set by the launching code, then
// the program's own arguments that were no options of the program.
#pragma once

#include <memory>
#include <string>

#include "CommandLine.h"

namespace Bootstrapper {

// Keeps the plain values apart from the formatters that work on them. The constructor makes one
// formatter per field of Values, gives it that field's address and registers it with the base, so
// a value and its formatter stay one option.
class AppCommandLine : public CommandLine {
public:
    // Flags start false and strings empty. A new field also needs a formatter member and a
    // registration in the constructor, or no switch is connected to it.
    struct Values {
        std::string m_gamepath;
        std::string m_game;
        std::string m_installlocale;
        std::string m_installregion;
        std::string m_majorinstallver;
        bool m_diskinstall = false;
        bool m_encrypted = false;
        bool m_install = false;
        bool m_torrentinstall = false;
        std::string m_setlanguage;
        std::string m_setregion;
        std::string m_tomepath;
        std::string m_detectedCountry;
        std::string m_detectedRegion;
    };

    AppCommandLine();
    ~AppCommandLine() override = default;

    // Set in the constructor body; text options use the string formatter, flags the bool one.
    std::shared_ptr<ArgumentFormatter<std::string>> m_gamepathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_gameOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installlocaleOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installregionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_majorinstallverOption;
    std::shared_ptr<ArgumentFormatter<bool>> m_diskinstallOption;
    std::shared_ptr<ArgumentFormatter<bool>> m_encryptedOption;
    std::shared_ptr<ArgumentFormatter<bool>> m_installOption;
    std::shared_ptr<ArgumentFormatter<bool>> m_torrentinstallOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_setlanguageOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_setregionOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_tomepathOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_detectedCountryOption;
    std::shared_ptr<ArgumentFormatter<std::string>> m_detectedRegionOption;

    // The constructor hands out addresses inside this member, so the formatters refer to this
    // object's fields.
    Values m_values;
};

}  // namespace Bootstrapper
