/*
 * Spreads one analytics event over several sinks. Sinks are added first, chained setters then pass
 * each value to the sinks present at that moment, and the destructor dispatches them. A sink added
 * late therefore misses the values set before it, and nothing is sent while the Logger is alive.
 */
#include "analytics/AnalyticsManager.h"
#include "analytics/Log.h"
#include "analytics/Sink.h"

namespace oxa::analytics {

namespace {

template <typename F>
void ForEachSink(std::vector<std::shared_ptr<Sink>>& sinks, F&& call) {
    for (const std::shared_ptr<Sink>& sink : sinks)
        if (sink) call(*sink);
}

}  // namespace

Logger::~Logger() {
    if (m_sinks.empty()) {
        VORN_LOG(AnalyticsLog(), vorn::log::Warning) << "No sinks available for dispatch";
        return;
    }
    // The processor belongs to the Analytics instance; without an instance the sinks are dropped
    // unsent.
    if (Analytics* instance = Analytics::Instance())
        ForEachSink(m_sinks, [instance](Sink& sink) { sink.Dispatch(instance->m_processor); });
    m_sinks.clear();
}

Logger& Logger::AddSinkType(const std::string& type) {
    Analytics* instance = Analytics::Instance();
    if (!instance) return *this;
    std::shared_ptr<Sink> sink = instance->m_sinkTypes->Create(type);
    if (!sink) {
        VORN_LOG(AnalyticsLog(), vorn::log::Error)
            << "Unable to set sink type on logger, sink type unknown. type=" << type;
        // The chain goes on without this sink, so the calls that follow still work for the others.
        return *this;
    }
    return AddSink(sink);
}

Logger& Logger::AddSink(const std::shared_ptr<Sink>& sink) {
    // The options go in before any parameter, since SinkBI hands its options on when the hit type
    // is set. A null sink is stored too, which is why ForEachSink tests each pointer.
    if (Analytics* instance = Analytics::Instance(); instance && sink) sink->SetOptions(instance->m_options);
    m_sinks.push_back(sink);
    return *this;
}

Logger& Logger::SetHitType(const std::string& type) {
    // Call this before the parameter setters: SinkBI creates its inner sink here and drops values
    // that come earlier.
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetHitType(type); });
    return *this;
}

Logger& Logger::SetInt32Param(const Int32Param& param) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetInt32Param(param); });
    return *this;
}

Logger& Logger::SetInt64Param(const Int64Param& param) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetInt64Param(param); });
    return *this;
}

Logger& Logger::SetBoolParam(const BoolParam& param) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetBoolParam(param); });
    return *this;
}

Logger& Logger::SetStringParam(const StringParam& param) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetStringParam(param); });
    return *this;
}

Logger& Logger::SetCustomVariables(const CustomVariablesParam& param) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetCustomVariables(param); });
    return *this;
}

Logger& Logger::SetSessionHeader(const SessionHeader& header) {
    ForEachSink(m_sinks, [&](Sink& sink) { sink.SetSessionHeader(header); });
    return *this;
}

}  // namespace oxa::analytics
