#include "Bootstrap.h"

#include <sstream>

#include "ErrorCodes.h"
#include "GuiController.h"
#include "InstallerCommandLine.h"
#include "Settings.h"
#include "StringTable.h"
#include "base/Log.h"
#include "base/Thread.h"

namespace Bootstrapper {

namespace {

const char* const kStateNames[] = {
    "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
    "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",     "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_INSTALL_CLIENT",    "STATE_SELECT_LANGUAGE",
    "STATE_TRIGGER_RESTART",   "STATE_EXITING",
};

}  // namespace

std::ostream& StateName(std::ostream& out, int32_t state) {
    if (state == Bootstrap::STATE_INVALID_PROGRESS_STATE) return out << "STATE_INVALID_PROGRESS_STATE";
    if (state >= 0 && state <= Bootstrap::STATE_EXITING) return out << kStateNames[state];
    return out << "Unknown";
}

Bootstrap::Bootstrap(GuiController* controller) : m_controller(controller) {
    InitSettings();
    InitErrorTables();
    const std::string& lang = g_installerCommandLine.m_values.m_lang;
    if (!lang.empty()) {
        SetStringTableLocale(lang.c_str());
        SetLocale(GetStringTable().GetCurrentLocale());
    }
    m_nextState = STATE_EXITING;
}

Bootstrap::~Bootstrap() {
    if (m_thread) {
        Quillmar::Thread::Wait(m_thread);
        Quillmar::Thread::Release(m_thread);
    }
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Bootstrapper work completed. Shutting down.";
    FreeErrorTables();
}

void Bootstrap::SetLocale(const std::string& locale) { SelectErrorLocale(locale); }

void Bootstrap::RunMainLoop() {
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Entering main loop.";
    while (!m_controller->m_quitRequested) {
        const int32_t next = m_nextState;
        if (next == m_currentState) continue;
        m_currentState = next;
        std::ostringstream name;
        StateName(name, next);
        VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Bootstrapper State: " << name.str();
        if (next == STATE_EXITING) return;
        m_nextState = STATE_EXITING;  // no state has a handler here
    }
}

uint32_t BootstrapThreadProc(void* param) {
    Bootstrap* bootstrap = static_cast<Bootstrap*>(param);
    bootstrap->m_threadRunning = true;
    bootstrap->RunMainLoop();
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Bootstrapper thread completed";
    bootstrap->m_threadRunning = false;
    bootstrap->m_controller->m_workDone = true;
    return 0;
}

}  // namespace Bootstrapper
