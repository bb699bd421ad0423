/*
 * Connects the switch names of the client's command line to the fields of m_values. Each option is
 * made with its name and the address of its field, kept in a member for direct access, and
 * registered with the CommandLine base.
 */
#include "AppCommandLine.h"

namespace Bootstrapper {

// The body runs after every member is constructed, so the field addresses are valid although
// m_values is declared last.
AppCommandLine::AppCommandLine() {
    Values& v = m_values;
    // The inner assignment stores the pointer before the call, so the member and the registration
    // refer to the same option.
    RegisterOption(m_gamepathOption = MakeStringOption("gamepath", &v.m_gamepath));
    RegisterOption(m_gameOption = MakeStringOption("game", &v.m_game));
    RegisterOption(m_installlocaleOption = MakeStringOption("installlocale", &v.m_installlocale));
    RegisterOption(m_installregionOption = MakeStringOption("installregion", &v.m_installregion));
    RegisterOption(m_majorinstallverOption = MakeStringOption("majorinstallver", &v.m_majorinstallver));
    RegisterOption(m_diskinstallOption = MakeOption("diskinstall", &v.m_diskinstall));
    RegisterOption(m_encryptedOption = MakeOption("encrypted", &v.m_encrypted));
    RegisterOption(m_installOption = MakeOption("install", &v.m_install));
    RegisterOption(m_torrentinstallOption = MakeOption("torrentinstall", &v.m_torrentinstall));
    RegisterOption(m_setlanguageOption = MakeStringOption("setlanguage", &v.m_setlanguage));
    RegisterOption(m_setregionOption = MakeStringOption("setregion", &v.m_setregion));
    RegisterOption(m_detectedRegionOption = MakeStringOption("detected-region", &v.m_detectedRegion));
    RegisterOption(m_detectedCountryOption = MakeStringOption("detected-country", &v.m_detectedCountry));
    RegisterOption(m_tomepathOption = MakeStringOption("tomepath", &v.m_tomepath));
}

}  // namespace Bootstrapper
