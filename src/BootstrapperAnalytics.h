// The program's analytics events: the moments the Bootstrapper thread and the window report (session
// start and end, install-screen steps, self-patch, errors), each sent as a BI message and for some also
// as a web-analytics hit, and the process-wide session state every hit carries.
//
// The analytics lock guards the session number and IGR flag of the header, the current step
// and the current state name; the header's texts, the game UID and the setup flag are written once at
// start-up, before any install screen.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/Sink.h"

namespace BootstrapperAnalytics {

enum ErrorKind : int32_t {
    ERROR_IMPRESSION = 0,     // "bootstrapper error-impression"
    ERROR_CLICK_THROUGH = 1,  // "bootstrapper error-click-through"
    ERROR_INVISIBLE = 2,      // "bootstrapper error-invisible"
};

// The session text is read as a signed decimal (leading white space skipped, up to the first character
// that cannot continue it; saturating); -1 when nothing can be read.
//   "123" => 123   "12ab" => 12   "ab" => -1   "" => -1
void InitSessionHeader(const std::string& gameLocale, const std::string& geoCountry,
                       const std::string& sessionText, bool igrMode);
// An empty id takes the user's analytics UUID.
void SetClientId(const std::string& id);
oxa::analytics::SessionHeader GetSessionHeader();

oxa::analytics::CustomVariablesParam MakeCustomVariables();
// {"timestamp", microseconds since 1970-01-01 00:00:00 UTC}
oxa::analytics::Int64Param MakeTimestampParam();
// "conversion-", "setup-" or "launcher-" + suffix.
std::string MakePageName(const std::string& suffix);

void StartSession(bool sendSessionGenerate, const std::string& gameLocale, const std::string& geoCountry,
                  const std::string& sessionText, bool igrMode, bool setup, const std::string& gameUid);
void EndSession();
void ReportPageview(bool igrMode, bool setup, const std::string& page, const std::string& gameUid,
                    const std::string& gameLocale);
void ReportInstallStep(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
void ReportSelfPatch(int32_t newVersion);
void ReportError(ErrorKind kind, const std::string& error, const std::string& additionalInfo);
void SendErrorEvent(ErrorKind kind, const std::string& error, const std::string& context);

// The state machine names each state it enters; error events carry it.
void SetCurrentStateName(const std::string& name);
// The step the next error event carries.
std::string GetCurrentStep();

// Back to the state before the first session start (tests).
void ResetSessionState();

}  // namespace BootstrapperAnalytics
