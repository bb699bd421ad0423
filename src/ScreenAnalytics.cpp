// The screens' reports as the program sends them: through the bootstrapper's analytics events.
#include "BootstrapperAnalytics.h"
#include "StateMachine.h"
#include "analytics/Sink.h"

namespace Bootstrapper {

namespace {

// Holds no state of its own: install steps, errors and the session's end go straight to
// BootstrapperAnalytics, while page views are built here with a logger.
class ProgramScreenAnalytics : public ScreenAnalytics {
public:
    void ReportInstallStep(const std::string& step, const std::string& page, int retailAgentVersion,
                           int betaAgentVersion) override {
        BootstrapperAnalytics::ReportInstallStep(step, page, retailAgentVersion, betaAgentVersion);
    }
    void ReportError(ErrorKind kind, const std::string& error, const std::string& info) override {
        // The interface's kinds are translated to the event's own; any kind other than Impression
        // is sent as a click-through.
        BootstrapperAnalytics::ReportError(kind == Impression ? BootstrapperAnalytics::ERROR_IMPRESSION
                                                              : BootstrapperAnalytics::ERROR_CLICK_THROUGH,
                                           error, info);
    }
    void EndSession() override { BootstrapperAnalytics::EndSession(); }
    void ReportPageView(const std::string& page) override {
        // The session header, timestamp and custom variables come from BootstrapperAnalytics, so a
        // page view carries the same session details as that class supplies, though it is
        // assembled here.
        oxa::analytics::Logger logger;
        logger.AddSinkType("GA")
            .SetHitType("pageview")
            .SetStringParam({"pageview", page})
            .SetSessionHeader(BootstrapperAnalytics::GetSessionHeader())
            .SetInt64Param(BootstrapperAnalytics::MakeTimestampParam())
            .SetCustomVariables(BootstrapperAnalytics::MakeCustomVariables());
    }
};

}  // namespace

// Each call makes a new object; as the class has no members, separate instances behave alike.
std::shared_ptr<ScreenAnalytics> MakeProgramScreenAnalytics() {
    return std::make_shared<ProgramScreenAnalytics>();
}

}  // namespace Bootstrapper
