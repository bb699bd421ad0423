/*
 * Builds each analytics hit in a short-lived logger, closes it with the common fields and lets the
 * end of the logger's scope send it. One process-wide record under a recursive lock holds the
 * session header, game UID, setup flag, current step and state name. StartSession fills most of
 * that record and has to run before the other reports if they are to carry the session's values.
 * The reports set the current step after their own hits are closed, so an error sent later names
 * the last step reported.
 */
#include "BootstrapperAnalytics.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "Settings.h"
#include "SystemQueries.h"
#include "analytics/AnalyticsManager.h"
#include "base/Log.h"
#include "base/Time.h"

namespace BootstrapperAnalytics {

namespace {

using oxa::analytics::BoolParam;
using oxa::analytics::Int32Param;
using oxa::analytics::Logger;
using oxa::analytics::StringParam;

// Microseconds from 1970-01-01 to 2000-01-01, the base clock's epoch.
constexpr int64_t kMicrosecondsTo2000 = 946684800LL * 1000000;

// The defaults are what hits carry before StartSession. The initial session number, 4294967295
// (2^32 - 1), differs from the -1 that an unreadable session text gives, so the two cases can be
// told apart in the data.
struct State {
    oxa::analytics::SessionHeader header;
    std::string step = "Unknown";
    std::string gameUid = "Unknown";
    bool setup = true;
    std::string stateName;
    State() { header.sessionId = 4294967295LL; }
};

// The analytics lock; recursive because an error event, sent whole under it, reads the header.
std::recursive_mutex g_lock;
State g_state;  // under g_lock

// A value outside the three kinds gives an empty text, not null, so the result can go straight
// into a string parameter.
const char* ErrorKindText(ErrorKind kind) {
    switch (kind) {
        case ERROR_IMPRESSION:
            return "bootstrapper error-impression";
        case ERROR_CLICK_THROUGH:
            return "bootstrapper error-click-through";
        case ERROR_INVISIBLE:
            return "bootstrapper error-invisible";
    }
    return "";
}

void SetStep(const std::string& step) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_state.step = step;
}

bool SetupFlag() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_state.setup;
}

// Every hit ends alike: the session header, the time stamp and the custom variables, then the
// logger's end dispatches it.
void Close(Logger& logger) {
    // GetSessionHeader returns a copy made under the lock, so one hit cannot mix an old header
    // with a new one.
    logger.SetSessionHeader(GetSessionHeader())
        .SetInt64Param(MakeTimestampParam())
        .SetCustomVariables(MakeCustomVariables());
}

void SendWebPageview(const std::string& page) {
    Logger logger;
    // The page name is wrapped in slashes to look like a site path: "setup-start" is sent as
    // "/setup-start/".
    logger.AddSinkType("GA").SetHitType("pageview").SetStringParam({"pageview", "/" + page + "/"});
    Close(logger);
}

int64_t ParseSessionNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll saturates at the int64 limits instead of overflowing.
    const long long value = std::strtoll(begin, &end, 10);
    // Only a text without a leading number leaves end at begin, so "0" gives 0 and not -1. A text
    // of twenty nines saturates to 9223372036854775807.
    return end == begin ? -1 : value;
}

}  // namespace

void InitSessionHeader(const std::string& gameLocale, const std::string& geoCountry,
                       const std::string& sessionText, bool igrMode) {
    // One hold covers all the fields, so no reader sees a half-written header. The client id is
    // not touched, so SetClientId may come before or after this call.
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_state.header.version = oxa::analytics::kVersionText;
    g_state.header.gameLocale = gameLocale;
    g_state.header.geoCountry = geoCountry;
    g_state.header.sessionId = ParseSessionNumber(sessionText);
    g_state.header.igrMode = igrMode;
}

void SetClientId(const std::string& id) {
    // The UUID is fetched before the lock is taken, so other reporters do not wait while it is
    // looked up or created.
    const std::string clientId = id.empty() ? GetOrCreateUserUUID() : id;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_state.header.clientId = clientId;
}

oxa::analytics::SessionHeader GetSessionHeader() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_state.header;
}

oxa::analytics::CustomVariablesParam MakeCustomVariables() {
    oxa::analytics::CustomVariablesParam param;
    param.values.push_back({3, "BootstrapperVersion", 2, oxa::analytics::kVersionText});
    return param;
}

oxa::analytics::Int64Param MakeTimestampParam() {
    // The clock's value is divided by 1000 to turn nanoseconds into microseconds before the epoch
    // shift. One second into 2000 it is 1000000000, which gives 1000000 + 946684800000000 =
    // 946684801000000.
    return {"timestamp", Quillmar::Time::Now() / 1000 + kMicrosecondsTo2000};
}

std::string MakePageName(const std::string& suffix) {
    Bootstrapper::Settings& settings = Bootstrapper::GetSettings();
    // The prefix depends on IsSuperstrapper, so the settings have to be loaded before it is read.
    if (!settings.Initialized) settings.Init();
    // The superstrapper flag outranks the setup flag: with both set, "start" becomes
    // "conversion-start", not "setup-start".
    const char* prefix = settings.IsSuperstrapper ? "conversion" : SetupFlag() ? "setup" : "launcher";
    return std::string(prefix) + "-" + suffix;
}

void StartSession(bool sendSessionGenerate, const std::string& gameLocale, const std::string& geoCountry,
                  const std::string& sessionText, bool igrMode, bool setup, const std::string& gameUid) {
    // The header, game UID and setup flag are stored before the first hit, because Close and
    // MakePageName read them back from the shared record.
    InitSessionHeader(gameLocale, geoCountry, sessionText, igrMode);
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        g_state.gameUid = gameUid;
        g_state.setup = setup;
    }
    if (sendSessionGenerate) {
        Logger logger;
        // This logger ends with the if block, so SessionGenerate is handed over before the start
        // pageview.
        logger.AddSinkType("BI")
            .SetHitType("SessionGenerate")
            .SetStringParam({"uuid", GetOrCreateUserUUID()});
        Close(logger);
    }
    ReportPageview(igrMode, setup, MakePageName("start"), gameUid, gameLocale);
}

void EndSession() {
    // Ends the session with the values StartSession stored. Without a start, the game UID goes out
    // as "Unknown" and the setup flag as true.
    const oxa::analytics::SessionHeader header = GetSessionHeader();
    std::string gameUid;
    bool setup;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        gameUid = g_state.gameUid;
        setup = g_state.setup;
    }
    ReportPageview(header.igrMode, setup, MakePageName("stop"), gameUid, header.gameLocale);
}

void ReportPageview(bool igrMode, bool setup, const std::string& page, const std::string& gameUid,
                    const std::string& gameLocale) {
    // The web hit goes out for setup runs only; the BI message below goes out either way and
    // carries the flag.
    if (setup) SendWebPageview(page);
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetHitType("BootstrapperSession")
            .SetStringParam({"step", page})
            .SetStringParam({"uuid", GetOrCreateUserUUID()})
            .SetStringParam({"game_uid", gameUid})
            .SetStringParam({"game_locale", gameLocale})
            .SetInt32Param({"bootstrapper_version", oxa::analytics::kBuildNumber})
            .SetBoolParam({"is_bootstrapper_setup", setup})
            .SetBoolParam({"is_igr_mode", igrMode});
        Close(logger);
    }
    // The full page name becomes the current step, so an error after the start page carries
    // "setup-start" and not "start".
    SetStep(page);
}

void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetHitType("BootstrapperInstallReport")
            .SetStringParam({"step", step})
            .SetInt32Param({"retail_agent_version", retailAgentVersion})
            .SetInt32Param({"beta_agent_version", betaAgentVersion})
            .SetBoolParam({"is_bootstapper_setup", SetupFlag()});
        Close(logger);
    }
    // The web hit takes the page while the BI message and the current step take the step name.
    // Unlike ReportPageview, this sends the web hit whatever the setup flag says.
    SendWebPageview(page);
    SetStep(step);
}

void ReportSelfPatch(int32_t newVersion) {
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetHitType("BootstrapperSelfPatch")
            .SetInt32Param({"new_version", newVersion})
            .SetInt32Param({"old_version", oxa::analytics::kBuildNumber});
        Close(logger);
    }
    // Errors that follow, such as a failed self-patch, are attributed to this step until another
    // report replaces it.
    SetStep("selfupdate");
}

void ReportError(ErrorKind kind, const std::string& error, const std::string& additionalInfo) {
    // The log line is written even for an empty error string, which SendErrorEvent then drops
    // without sending.
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Reporting error string: " << error << " additionalInfo: " << additionalInfo;
    SendErrorEvent(kind, error, additionalInfo);
}

void SendErrorEvent(ErrorKind kind, const std::string& error, const std::string& context) {
    if (error.empty()) return;
    // Sending only queues, so holding the lock costs no network wait.
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // The step and the state name are copied in the same hold of the lock, so they describe the
    // same moment.
    const std::string step = g_state.step;
    const std::string stateName = g_state.stateName;
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetHitType("BootstrapperError")
            .SetStringParam({"step", step})
            .SetStringParam({"error_type", ErrorKindText(kind)})
            .SetStringParam({"error_message", error})
            .SetStringParam({"context", context})
            .SetInt32Param({"bootstrapper_version", oxa::analytics::kBuildNumber})
            .SetStringParam({"bootstrapper_state", stateName});
        Close(logger);
    }
    // Only an impression is also sent as a web event; it has the error text as its label and
    // leaves out the context.
    if (kind == ERROR_IMPRESSION) {
        Logger logger;
        logger.AddSinkType("GA")
            .SetHitType("event")
            .SetStringParam({"category", "App_Error"})
            .SetStringParam({"action", "error-impression"})
            .SetStringParam({"label", error});
        Close(logger);
    }
}

void SetCurrentStateName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_state.stateName = name;
}

std::string GetCurrentStep() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_state.step;
}

void ResetSessionState() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // Assigning a fresh record also drops the client id, so SetClientId has to be called again
    // before hits carry one.
    g_state = State();
}

}  // namespace BootstrapperAnalytics
