/*
 * Binds each option name to a field of the object's own m_values by address, so an option's value
 * lives in the object that registered it. Both constructors do this through RegisterOptions.
 * RefuseOverlongPaths has to run after the arguments are read and before a Locator is built,
 * because the Locator copies the paths out during construction.
 */
#include "InstallerCommandLine.h"

#include "base/Process.h"

namespace Bootstrapper {

InstallerCommandLine g_installerCommandLine;

// The 2 also ends the name of the self-update folder that Locator builds, so another number moves
// that folder.
InstallerCommandLine::InstallerCommandLine() : m_cmdVersion(2) { RegisterOptions(); }

// The base is built fresh instead of copied, because the source's option objects point at the
// source's fields.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other)
    : CommandLine(), m_cmdVersion(2), m_values(other.m_values) {
    RegisterOptions();
    // Presence is copied by name and tied to this object's own option; keeping the source's
    // pointer would leave the copy working on the other object's values.
    for (const auto& present : other.m_present) m_present[present.first] = m_options.at(present.first);
    m_extra = other.m_extra;
}

void InstallerCommandLine::RegisterOptions() {
    Values& v = m_values;
    AddOption("agentdir", &v.m_agentdir);
    AddOption("agenterror", &v.m_agenterror);
    AddOption("vorndir", &v.m_vorndir);
    AddOption("clientdir", &v.m_clientdir);
    AddOption("crashdelay", &v.m_crashdelay);
    AddOption("error", &v.m_error);
    AddOption("forceupdate", &v.m_forceupdate);
    AddOption("game", &v.m_game);
    AddOption("gamepath", &v.m_gamepath);
    AddOption("lang", &v.m_lang);
    AddOption("patchurl", &v.m_patchurl);
    AddOption("setupdir", &v.m_setupdir);
    AddOption("selectlang", &v.m_selectlang);
    AddOption("transport", &v.m_transport);

    RegisterOption(m_cmdverOption = MakeOption("cmdver", &v.m_cmdver));
    RegisterOption(m_elevatedOption = MakeOption("elevated", &v.m_elevated));
    RegisterOption(m_localeOption = MakeStringOption("locale", &v.m_lang));
    RegisterOption(m_mediadirOption = MakeStringOption("mediadir", &v.m_mediadir));
    RegisterOption(m_metadataOption = MakeStringOption("metadata", &v.m_metadata));
    RegisterOption(m_modeOption = MakeStringOption("mode", &v.m_mode));
    RegisterOption(m_processpathOption = MakeStringOption("processpath", &v.m_processpath));
    RegisterOption(m_regionOption = MakeStringOption("region", &v.m_region));
    RegisterOption(m_sessionOption = MakeStringOption("session", &v.m_session));
    RegisterOption(m_tomepathOption = MakeStringOption("tomepath", &v.m_tomepath));
    RegisterOption(m_installpathOption = MakeStringOption("installpath", &v.m_installpath));
}

void InstallerCommandLine::RefuseOverlongPaths() {
    // A new path option needs a row here to be checked. The name must match the registered one, or
    // the erase below finds nothing.
    static const struct {
        const char* name;
        std::string Values::*field;
    } kPaths[] = {
        {"agentdir", &Values::m_agentdir},       {"vorndir", &Values::m_vorndir},
        {"clientdir", &Values::m_clientdir},     {"setupdir", &Values::m_setupdir},
        {"tomepath", &Values::m_tomepath},       {"mediadir", &Values::m_mediadir},
        {"processpath", &Values::m_processpath}, {"gamepath", &Values::m_gamepath},
        {"installpath", &Values::m_installpath},
    };
    for (const auto& path : kPaths) {
        std::string& value = m_values.*path.field;
        if (value.size() <= Quillmar::Process::kMaxArgumentBytes) continue;
        // Built before the clear, which would turn the reported size into 0.
        m_refusedPaths.push_back("Command line argument \"" + std::string(path.name) + "\" refused: " +
                                 std::to_string(value.size()) + " bytes, longer than the path limit of " +
                                 std::to_string(Quillmar::Process::kMaxArgumentBytes));
        value.clear();
        m_present.erase(path.name);
    }
}

}  // namespace Bootstrapper
