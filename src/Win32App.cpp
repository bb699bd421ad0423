#include "Win32App.h"

#include <chrono>
#include <thread>

#include "Bootstrap.h"
#include "base/Log.h"
#include "base/Thread.h"

namespace Bootstrapper {

void Win32App::Run() {
    if (!Quillmar::Thread::Create(&BootstrapThreadProc, m_bootstrap.get(), &m_bootstrap->m_thread,
                                  "Bootstrapper", 0)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to start the Bootstrapper thread";
        m_exitCode = 1;
        return;
    }
    while (!Update()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_exitCode = 0;
}

}  // namespace Bootstrapper
