/*
 * Drives the setup window: the UI state picks the screen, and button and link callbacks turn
 * clicks into calls on the bootstrap machine. Update is the heartbeat: it applies a pending state,
 * tests for quit, error and finished work, then runs queued events and redraws the active screen.
 * PostEvent and its callers leave work in the queue for that pass, so what an event sets is acted
 * on by the next Update. m_lock guards the install form against the redraw. Screens are loaded
 * once by GetScreen and live until the destructor.
 */
#include "GuiController.h"

#include <boost/format.hpp>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "ErrorCodes.h"
#include "ResolveText.h"
#include "Settings.h"
#include "StringTable.h"
#include "SystemQueries.h"
#include "archive/url/Browser.h"
#include "base/Log.h"
#include "platform/ascii.h"
#include "ui/ScreenLoader.h"
#include "ui/Widgets.h"

namespace Bootstrapper {

namespace {

// Neighbouring entries bound one zone: zone n runs from entry n - 1 to entry n, so zone 2 covers
// 0.05 to 0.25. The entries that fall back to 0.0 restart the bar for another sequence, where zone
// 7 covers 0.0 to 0.2 and zone 8 goes on to 1.0.
const float kZoneBounds[13] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                               0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

const char* ZoneNameText(int32_t zone) {
    // Indexed by the zone number, so the entries must stay in the order of the zone values.
    static const char* const names[] = {"ZONE_NONE",
                                        "ZONE_VERSIONCHECK",
                                        "ZONE_REPLACESETUP",
                                        " ZONE_INSTALLAGENT",
                                        "ZONE_UPDATEAGENT",
                                        "ZONE_UPDATECLIENT",
                                        "ZONE_INSTALLCLIENT_DISC_START",
                                        "ZONE_INSTALLCLIENT_DISC",
                                        "ZONE_UPDATECLIENT_DISC",
                                        "ZONE_INSTALLCLIENT_WEB_START",
                                        "ZONE_INSTALLCLIENT_WEB",
                                        "ZONE_UPDATECLIENT_WEB",
                                        "ZONE_DONE"};
    return zone >= 0 && zone <= ZONE_DONE ? names[zone] : "Unknown";
}

template <typename T>
T* Find(ui::Screen& screen, const char* id) {
    // A missing element and one of another type both give null, since dynamic_cast passes null
    // through; callers need a single test.
    return dynamic_cast<T*>(screen.FindElement(id));
}

void SetLabelText(ui::Screen& screen, const char* id, const std::string& text) {
    if (auto* label = Find<ui::Label>(screen, id)) label->text = text;
}

void SetVisible(ui::Screen& screen, const char* id, bool visible) {
    if (ui::Layer* layer = screen.FindElement(id)) layer->visible = visible;
}

enum class FormKind { VALID, LOCATION, SPACE, OTHER };

FormKind KindOf(uint32_t code) {
    switch (code) {
        case 0:
            return FormKind::VALID;
        case AGT_MEDIA_SPACE:
            return FormKind::SPACE;
        case AGT_MEDIA_800:
        case AGT_MEDIA_804:
        case AGT_MEDIA_FOLDER_EXISTS:
        case AGT_MEDIA_806:
        case AGT_MEDIA_FOLDER_NAME:
            return FormKind::LOCATION;
        default:
            return FormKind::OTHER;
    }
}

const char* NoticeKey(uint32_t code) {
    switch (code) {
        case AGT_MEDIA_SPACE:
            return "Notice_InsufficientSpace";
        case AGT_MEDIA_FOLDER_NAME:
            return "Notice_InvalidFolderName";
        // Called only for codes KindOf puts under SPACE or LOCATION, so this covers the remaining
        // folder codes.
        default:
            return "Notice_InvalidInstallFolder";
    }
}

bool IsSetupMode(const StateMachine* machine) { return machine && !machine->IsLauncherMode(); }

}  // namespace

// The hooks belong to the toolkit, not to a controller, and capture nothing, so they stay valid
// after the controller that installed them is gone.
void BindToolkitToProgram() {
    ui::TextResolver = [](const std::string& in) { return ResolveText(in); };
    ui::AssetResolver = [](const std::string& in) { return ResolveText(in); };
    ui::UrlOpener = [](const std::string& url) { Quillmar::URL::OpenInBrowser(url.c_str()); };
    ui::CurrentLocaleFontFace = [] { return GetFontForLocale(GetStringTable().GetCurrentLocale()); };
    ui::LanguageSource = [] {
        std::vector<ui::Language> languages;
        const StringTable& table = GetStringTable();
        for (const std::string& locale : table.GetLocaleNames())
            languages.push_back({locale, table.GetNativeName(locale), GetFontForLocale(locale)});
        return languages;
    };
    ui::UpdateDefaultFontFace();
}

const char* ZoneStatusKey(int32_t zone) {
    // Indexed without a range check: callers must pass 0 to ZONE_DONE, as UpdateStatusText
    // ensures. An empty key means the zone shows no status text.
    static const char* const keys[] = {"",
                                       "Checking_Version",
                                       "Downloading_Setup",
                                       "Updating_Agent",
                                       "Updating_Agent",
                                       "Updating_Client",
                                       "",
                                       "Installing_Client",
                                       "Updating_Client",
                                       "",
                                       "Installing_Client",
                                       "Updating_Client",
                                       "Launching_Client"};
    return keys[zone];
}

std::ostream& ZoneName(std::ostream& out, int32_t zone) { return out << ZoneNameText(zone); }

std::ostream& UiStateName(std::ostream& out, int32_t state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
            return out << "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP:
            return out << "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL:
            return out << "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT:
            return out << "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return out << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR:
            return out << "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN:
            return out << "UISTATE_SHUTDOWN";
        default:
            return out << "Unknown";
    }
}

// Both ends are 0.0 for zone 0 and out-of-range zones, so SetProgress then yields 0.0 whatever the
// fraction.
float ZoneStart(int32_t zone) { return zone >= 1 && zone <= ZONE_DONE ? kZoneBounds[zone - 1] : 0.0f; }
float ZoneEnd(int32_t zone) { return zone >= 1 && zone <= ZONE_DONE ? kZoneBounds[zone] : 0.0f; }

bool IsKoreanLocale(const std::string& locale) { return platform::EqualNoCase(locale, "koKR"); }

ControllerClock SystemControllerClock() {
    ControllerClock clock;
    clock.now = [] {
        using namespace std::chrono;
        // Counts 100-nanosecond units, which is why Update multiplies milliseconds by 10000.
        return static_cast<int64_t>(
            duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
    };
    clock.tickCount = [] {
        using namespace std::chrono;
        // Cut to 32 bits, the count wraps about every 49.7 days; only unsigned differences stay
        // meaningful across a wrap.
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    return clock;
}

GuiController::GuiController(StateMachineFactory factory, ControllerClock clock,
                             std::shared_ptr<ScreenAnalytics> analytics)
    : m_openUrl(&Quillmar::URL::OpenInBrowser),
      m_clock(std::move(clock)),
      m_analytics(analytics ? std::move(analytics) : MakeProgramScreenAnalytics()) {
    const ControllerClock system = SystemControllerClock();
    // Either function of a caller's clock may be left out; the system one fills the gap before
    // m_startTime is read below.
    if (!m_clock.now) m_clock.now = system.now;
    if (!m_clock.tickCount) m_clock.tickCount = system.tickCount;
    m_screens.reserve(8);
    m_startTime = m_clock.now();
    // The machine receives this while the constructor is still running: the clock, analytics and
    // start time are set by now, but m_invisibleDelay and m_statusText are not, so the factory
    // must not rely on them.
    m_bootstrap = factory ? factory(this) : MakeBootstrapStateMachine(this);

    BindToolkitToProgram();

    // In launcher mode, work that finishes within 1500 ms ends without showing the bootstrap
    // screen; otherwise the delay is 0.
    m_invisibleDelay = m_bootstrap && m_bootstrap->IsLauncherMode() ? 1500 : 0;
    m_statusText = LookupString("Initializing");
}

GuiController::~GuiController() {
    // Screens go first because their callbacks hold this and call into the machine; the machine
    // goes while the members it can reach through its controller pointer still exist.
    m_screens.clear();
    m_activeScreen = nullptr;
    m_bootstrap.reset();
}

void GuiController::SetWakeHook(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_wake = std::move(wake);
}

void GuiController::PostEvent(const std::function<void()>& item) {
    // Queued before the wake call, so a thread that wakes finds the item. The hook runs under
    // m_wakeLock and must not call PostEvent or SetWakeHook, which lock the same mutex.
    m_events.Push(item);
    std::lock_guard<std::mutex> guard(m_wakeLock);
    if (m_wake) m_wake();
}

// The arguments are copied into the event, so the error fields change only when the queue is run.
// Update recognises an error by a non-empty m_errorCode, so an empty code raises no error screen.
void GuiController::PostError(const std::string& code, const std::string& message, bool native) {
    PostEvent([this, code, message, native] {
        m_errorCode = code;
        m_errorMessage = message;
        m_errorNative = native;
    });
}

void GuiController::PostWorkDone() {
    // Set through the queue, so the flag turns true during ProcessEvents and not between Update's
    // tests.
    PostEvent([this] { m_workDone.exchange(true); });
}

void GuiController::SetProgress(int32_t zone, float fraction) {
    // exchange returns the former zone, so a change is logged once however often progress arrives.
    if (m_progressZone.exchange(zone) != zone) {
        std::ostringstream name;
        ZoneName(name, zone);
        VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Progress zone changed to: " << name.str();
    }
    // Scales fraction, expected between 0 and 1 and not clamped, into the zone's span: zone 2 at
    // 0.5 gives 0.05 + 0.20 * 0.5 = 0.15.
    m_progress = ZoneStart(zone) + (ZoneEnd(zone) - ZoneStart(zone)) * fraction;
}

void GuiController::SetUiState(int32_t state) {
    if (state == m_uiState) return;
    std::ostringstream name;
    UiStateName(name, state);
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "UI State changed to: " << name.str();
    m_uiState = state;
    // Keeps the pending state in step; otherwise the next Update would switch back to the older
    // pending one.
    m_pendingUiState = state;
    switch (state) {
        case UISTATE_SELECT_LANGUAGE:
            ShowScreen("language");
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            ShowScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            ShowScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            ShowScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            m_progress = 0.0f;
            m_progressZone = ZONE_VERSIONCHECK;
            ShowScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            ShowErrorState();
            break;
        default:
            break;
    }
    ReportUiState(state);
}

void GuiController::Update() {
    // OnInstallLocationRequested and ShowInstallForm only set the pending state; the switch itself
    // happens here, on the thread that calls Update.
    if (m_pendingUiState != m_uiState) SetUiState(m_pendingUiState);
    const int64_t now = m_clock.now();
    const int64_t msUnit = 10000;
    // Sampled once per pass, before the queue runs, so an error posted now takes effect on the
    // next call.
    const bool error = !m_errorCode.empty();
    switch (m_uiState) {
        case UISTATE_RUNNING_INVISIBLE:
            // Error is tested before finished work, so a run that ends with an error shows the
            // error screen instead of closing. Both are tested before m_stayHidden, which holds
            // back only the timed switch to the bootstrap screen.
            if (error)
                SetUiState(UISTATE_RUNNING_ERROR);
            else if (m_workDone)
                SetUiState(UISTATE_SHUTDOWN);
            else if (m_stayHidden)
                break;
            else if (now >= m_startTime + m_invisibleDelay * msUnit)
                SetUiState(UISTATE_RUNNING_BOOTSTRAP);
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // A quit here waits 1000 ms from m_quitTime, and until then an error or finished work
            // still decides the next state.
            if (m_quitRequested && now >= m_quitTime + 1000 * msUnit)
                SetUiState(UISTATE_SHUTDOWN);
            else if (error)
                SetUiState(UISTATE_RUNNING_ERROR);
            else if (m_workDone)
                SetUiState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (m_quitRequested)
                SetUiState(UISTATE_SHUTDOWN);
            else if (error)
                SetUiState(UISTATE_RUNNING_ERROR);
            else if (m_workDone)
                SetUiState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_ERROR:
            // Finished work does not close this state; only a quit does.
            if (m_quitRequested) SetUiState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_SHUTDOWN:
            FinishShutdown();
            break;
        default:
            // The language, interstitial and install-form screens land here; they wait for the
            // user, so m_workDone is not tested.
            if (m_quitRequested)
                SetUiState(UISTATE_SHUTDOWN);
            else if (error)
                SetUiState(UISTATE_RUNNING_ERROR);
            break;
    }
    ProcessEvents();
}

void GuiController::ProcessEvents() {
    // Taking the whole queue first separates it from the running batch: whatever an item posts
    // lands in m_events and waits for the next pass.
    m_events.Swap(m_eventBatch);
    for (auto& item : m_eventBatch)
        if (item) item();
    m_eventBatch.clear();
    UpdateStatusText();
    RefreshScreen();
}

void GuiController::UpdateStatusText() {
    if (m_quitRequested) {
        m_statusText = LookupString("Close_Waiting");
    } else if (m_waitingForUpdate) {
        m_statusText = LookupString("Updating_Wait");
    } else {
        const int32_t zone = m_progressZone;
        // An out-of-range zone keeps the previous text and stays away from the unchecked table
        // lookup.
        if (zone < 0 || zone > ZONE_DONE) return;
        const char* key = ZoneStatusKey(zone);
        m_statusText = *key ? LookupString(key) : std::string();
    }
}

void GuiController::RefreshScreen() {
    // Does not wait: when another thread holds m_lock, this pass skips the redraw and a later one
    // catches up. Each path below must reach Leave, so a return added in between would keep the
    // lock held.
    if (!Quillmar::Lock::TryEnterCriticalSection(&m_lock)) return;
    if (m_activeScreenName == "bootstrap") {
        UpdateBootstrapScreen();
    } else if (m_uiState == UISTATE_RUNNING_ERROR) {
        ShowErrorScreen();
    } else if (m_uiState == UISTATE_RUNNING_INSTALL_PROGRESS && m_activeScreen) {
        ui::Screen& screen = *m_activeScreen;
        auto* bar = Find<ui::Progress>(screen, "install_progress");
        const float progress = m_progress;
        if (bar) bar->percent = progress;
        if (m_progressZone == ZONE_DONE) {
            if (bar) bar->visible = false;
            SetLabelText(screen, "install_zone_text", "");
            SetLabelText(screen, "install_progress_text", LookupString("Launching_Client"));
        } else {
            SetLabelText(screen, "install_zone_text", m_statusText);
            // The percentage is truncated, so 0.999 shows as 99.
            SetLabelText(
                screen, "install_progress_text",
                FormatLocalizedText(LookupString("Installing_App"), static_cast<int>(progress * 100)));
        }
    }
    Redraw();
    m_lock.Leave();
}

void GuiController::FinishShutdown() {
    if (!m_bootstrap) {
        CloseWindow();
        return;
    }
    // Asked again on every pass while the machine still runs, so RequestExit must tolerate
    // repeated calls. Returning instead of waiting keeps the window alive until the machine has
    // stopped.
    m_bootstrap->RequestExit();
    if (m_bootstrap->IsRunning()) return;
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Bootstrapper is now ready to shutdown";
    CloseWindow();
}

void GuiController::RequestQuit() {
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "The user has asked bootstrapper to quit";
    // Stored before the flag, because Update measures the one-second wait from this time once it
    // sees the flag.
    m_quitTime = m_clock.now();
    m_quitRequested.exchange(true);
    if (m_bootstrap) m_bootstrap->CancelUpdates();
}

void GuiController::ShowErrorState() {
    ShowScreen("error");
    // A native error uses a message box, and the quit request after it makes the next Update leave
    // the error state for shutdown.
    if (m_errorNative) {
        ShowMessageBox();
        RequestQuit();
    }
}

ui::Screen* GuiController::GetScreen(const std::string& name) {
    // One lock shared by all controllers, recursive so that the same thread may ask for a screen
    // while another is being loaded.
    static std::recursive_mutex loading;
    std::lock_guard<std::recursive_mutex> guard(loading);
    // The map holds screens through pointers and no entry is erased before the destructor, so the
    // raw pointer returned stays valid when further screens are added.
    auto found = m_screens.find(name);
    if (found != m_screens.end()) return found->second.get();
    auto inserted = m_screens.emplace(name, ui::LoadScreen(name));
    if (!inserted.second || !inserted.first->second)
        throw std::runtime_error((boost::format("missing screen: %s") % name).str());
    ui::Screen& screen = *inserted.first->second;
    if (name == "language")
        if (ui::RadioButtonPanel* panel = screen.GetPanel())
            panel->group.onChange = [this](ui::Selectable* item) { OnLanguageSelected(item); };
    RegisterCallbacks(screen);
    return &screen;
}

void GuiController::ShowScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    if (name == "language" || name == "splash") PrepareScreen(name, *screen);
    SetVisible(*screen, "mac_close_button", false);
    SetVisible(*screen, "mac_minimize_button", false);
    for (auto& layer : screen->elements) layer->RefreshText();
    m_activeScreenName = name;
    m_activeScreen = screen;
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Active screen changed: " << name;
    if (name == "language" && m_analytics) m_analytics->ReportPageView("/install/language-selection/");
    FitWindowToScreen();
}

void GuiController::RegisterCallbacks(ui::Screen& screen) {
    for (auto& element : screen.elements) {
        ui::Layer* layer = element.get();
        auto* button = dynamic_cast<ui::Button*>(layer);
        auto* link = dynamic_cast<ui::Link*>(layer);
        // The action text is hashed so it can drive a switch; the case labels are computed at
        // compile time. An element whose type does not fit its action is left without a handler.
        switch (Fnv1a32(layer->action.c_str())) {
            case Fnv1a32("drag"):
                if (auto* frame = dynamic_cast<ui::Frame*>(layer))
                    frame->onDrag = [this](float x, float y) { DragWindow(x, y); };
                break;
            case Fnv1a32("exit"):
                if (button) button->onClick = [this](ui::Button*) { RequestQuit(); };
                break;
            case Fnv1a32("minimize"):
                if (button) button->onClick = [this](ui::Button*) { MinimizeWindow(); };
                break;
            case Fnv1a32("install"):
                if (button) button->onClick = [this](ui::Button*) { OnInstallClicked(); };
                break;
            case Fnv1a32("selected_language"):
                if (button) button->onClick = [this](ui::Button*) { OnLanguageConfirmed(); };
                break;
            case Fnv1a32("continue_install"):
                if (button) button->onClick = [this](ui::Button*) { OnContinueInstall(); };
                break;
            case Fnv1a32("change_vorn"):
                if (link) link->onClick = [this](ui::Link*) { OnChangeFolderClicked(); };
                break;
            case Fnv1a32("click_error_link"):
                if (link) link->onClick = [this](ui::Link*) { OnErrorLinkClicked(); };
                break;
            case Fnv1a32("link_learn_more"):
                if (link) link->onClick = [this](ui::Link*) { OnLearnMoreClicked(); };
                break;
            case Fnv1a32("change_language"):
                if (auto* selectable = dynamic_cast<ui::Selectable*>(layer))
                    selectable->onChange = [this](ui::Selectable* item) { OnLanguageSelected(item); };
                break;
            default:
                break;
        }
    }
}

void GuiController::ReportUiState(int32_t state) {
    if (!m_analytics) return;
    switch (state) {
        case UISTATE_RUNNING_INTERSTITIAL:
            if (GetSettings().IsSuperstrapper)
                m_analytics->ReportInstallStep("install-conversion-interstitial",
                                               "install/conversion/interstitial", -1, -1);
            m_analytics->ReportInstallStep("install-vorn", "install/vorn", -1, -1);
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            m_analytics->ReportInstallStep("install-landing", "install/landing",
                                           m_bootstrap ? m_bootstrap->GetInstalledAgentVersion(1) : -1,
                                           m_bootstrap ? m_bootstrap->GetInstalledAgentVersion(2) : -1);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            m_analytics->ReportInstallStep("install-vorn", "install/vorn", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR:
            m_analytics->ReportError(ScreenAnalytics::Impression, m_errorCode, "");
            break;
        case UISTATE_SHUTDOWN:
            m_analytics->EndSession();
            break;
        default:
            break;
    }
}

void GuiController::OnInstallLocationRequested(const InstallLocationInfo& info) {
    InitSettings();
    // While an interstitial is due, the form is parked with a copy of info and shown by
    // OnContinueInstall; a newer request replaces the parked one.
    if (HasInterstitialScreenResource() && !m_interstitialDone) {
        Quillmar::Lock::SectionGuard guard(m_lock);
        m_deferredInstallForm = [this, info] { ShowInstallForm(info); };
        // States are compared by value, so the UI only moves forward here and a late request does
        // not pull it back.
        if (m_uiState < UISTATE_RUNNING_INTERSTITIAL) m_pendingUiState = UISTATE_RUNNING_INTERSTITIAL;
        return;
    }
    ShowInstallForm(info);
}

void GuiController::OnContinueInstall() {
    // Set first, so later location requests go straight to the form.
    m_interstitialDone = true;
    std::function<void()> deferred;
    {
        Quillmar::Lock::SectionGuard guard(m_lock);
        deferred = m_deferredInstallForm;
    }
    // Run from a copy after the guard ends, since ShowInstallForm takes m_lock itself.
    if (deferred) deferred();
}

void GuiController::ShowInstallForm(const InstallLocationInfo& info) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    m_installFolderName = info.dirName;
    UpdateInstallStatus(*GetScreen("splash"), info, IsSetupMode(m_bootstrap.get()));
    // An empty folder name still fills the form but leaves the current screen up.
    if (!m_installFolderName.empty() && m_uiState < UISTATE_RUNNING_INSTALL_INIT)
        m_pendingUiState = UISTATE_RUNNING_INSTALL_INIT;
}

void GuiController::UpdateInstallStatus(ui::Screen& screen, const InstallLocationInfo& info,
                                        bool showRequiredSpace) {
    SetLabelText(screen, "vorn_install_location", info.defaultGameDir);
    SetLabelText(
        screen, "vorn_install_space",
        FormatLocalizedText(LookupString("Install_Space_Requirements"), FormatByteSize(info.requiredSpace),
                            FormatByteSize(GetFreeSpaceForPath(info.gameDir))));
    ApplyInstallFormResult(screen, info.error, showRequiredSpace);
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "UpdateInstallStatus";
}

void GuiController::ApplyInstallFormResult(ui::Screen& screen, uint32_t code, bool showRequiredSpace) {
    const FormKind kind = KindOf(code);
    // Codes of kind OTHER get no notice text, yet still disable the install button below.
    const bool notice = kind == FormKind::SPACE || kind == FormKind::LOCATION;
    if (notice) SetLabelText(screen, "install_form_error", LookupString(NoticeKey(code)));
    if (auto* space = Find<ui::Status>(screen, "vorn_install_space"))
        space->alternate = kind == FormKind::SPACE;
    if (auto* location = Find<ui::Status>(screen, "vorn_install_location"))
        location->alternate = kind == FormKind::LOCATION;
    SetVisible(screen, "install_form_error", notice);
    const Settings& settings = GetSettings();
    SetVisible(screen, "game_required_space_description",
               code == 0 && showRequiredSpace && !settings.IsCindralTool && !settings.IsSuperstrapper);
    if (auto* button = Find<ui::Button>(screen, "install_button")) {
        // Only a disabled button is put back to up, so refreshing a valid form leaves a button in
        // another state as it is.
        if (code != 0)
            button->state = ui::Button::STATE_DISABLED;
        else if (button->state == ui::Button::STATE_DISABLED)
            button->state = ui::Button::STATE_UP;
    }
}

void GuiController::OnChangeFolderClicked() {
    // Each guard covers one read and ends before ChooseFolder, so these guards do not hold m_lock
    // while the user picks a folder, and the redraw can go on.
    std::string path;
    {
        Quillmar::Lock::SectionGuard guard(m_lock);
        if (auto* location = Find<ui::Label>(*GetScreen("splash"), "vorn_install_location"))
            path = location->text;
    }
    std::string leaf;
    {
        Quillmar::Lock::SectionGuard guard(m_lock);
        leaf = m_installFolderName;
    }
    if (ChooseFolder(path, leaf) && m_bootstrap && m_bootstrap->HasInstallContext())
        m_bootstrap->SetInstallLocation(path);
}

void GuiController::OnInstallClicked() {
    auto* checkbox = Find<ui::Checkbox>(*GetScreen("splash"), "vorn_shortcut_checkbox");
    const bool shortcuts = checkbox != nullptr && checkbox->selected;
    if (!m_bootstrap) return;
    if (m_bootstrap->HasInstallContext()) m_bootstrap->SetShortcuts(shortcuts);
    m_bootstrap->FinishInstallConfiguration();
}

void GuiController::PrepareScreen(const std::string& name, ui::Screen& screen) {
    if (name == "splash") {
        // Can only hide the note: the old value is part of the condition, so a note hidden by
        // ApplyInstallFormResult stays hidden.
        if (ui::Layer* note = screen.FindElement("game_required_space_description"))
            note->visible = note->visible && IsSetupMode(m_bootstrap.get()) && !GetSettings().IsCindralTool;
        const bool korean = IsKoreanLocale(GetStringTable().GetCurrentLocale());
        SetVisible(screen, "uninstall_instructions_header", korean);
        SetVisible(screen, "uninstall_instructions_border", korean);
        SetVisible(screen, "uninstall_instructions_description", korean);
        if (korean)
            SetLabelText(screen, "uninstall_instructions_description",
                         LookupString("Uninstall_Description_Win"));
    } else if (name == "language") {
        // Radio buttons are looked up with the locale name as their id; a locale without a button
        // leaves the selection alone.
        if (auto* button = Find<ui::RadioButton>(screen, GetStringTable().GetCurrentLocale().c_str()))
            button->SetSelected(true);
    }
}

void GuiController::OnLanguageSelected(ui::Selectable* item) {
    // Also ends the call for a button that just lost its selection, so only the newly chosen one
    // switches the locale.
    if (item == nullptr || !item->selected) return;
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Selected language: " << item->value;
    // The locale changes first because the font and the refreshed texts are looked up by it.
    SetStringTableLocale(item->value.c_str());
    ui::UpdateDefaultFontFace();
    SetWindowTitle();
    if (m_activeScreen)
        for (auto& layer : m_activeScreen->elements) layer->RefreshText();
}

void GuiController::OnLanguageConfirmed() {
    SetUiState(UISTATE_RUNNING_BOOTSTRAP);
    const std::string locale = GetStringTable().GetCurrentLocale();
    WriteUserRegistryString("Launcher", "Locale", locale);
    if (!m_bootstrap) return;
    // The locale must be set before the restart so that the machine's first state already runs
    // with it.
    m_bootstrap->SetLocale(locale);
    m_bootstrap->RestartFromFirstState();
}

void GuiController::OnErrorLinkClicked() {
    ui::Link* link = GetScreen("error")->GetErrorLink();
    if (link == nullptr) return;
    if (m_analytics) m_analytics->ReportError(ScreenAnalytics::ClickThrough, m_errorCode, "");
    if (!m_errorCode.empty() && !link->url.empty() && m_openUrl) m_openUrl(link->url.c_str());
}

void GuiController::OnLearnMoreClicked() {
    const std::string locale = m_bootstrap ? m_bootstrap->GetLocale() : GetStringTable().GetCurrentLocale();
    const std::string url =
        "https://" + g_redirectServiceHost + FormatLocalizedText("/App/%s/setup/app", locale);
    if (m_openUrl) m_openUrl(url.c_str());
}

void GuiController::OnEnterKey() {
    if (m_activeScreen == nullptr) return;
    switch (Fnv1a32(m_activeScreenName.c_str())) {
        case Fnv1a32("error"):
            RequestQuit();
            break;
        case Fnv1a32("splash"): {
            auto* button = Find<ui::Button>(*m_activeScreen, "install_button");
            // A disabled button means the form holds an error, so Enter must not get past it.
            if (button && button->state != ui::Button::STATE_DISABLED) OnInstallClicked();
            break;
        }
        default:
            break;
    }
}

}  // namespace Bootstrapper
