/*
 * Looks for signs of a transparent proxy by comparing events that concern the same path, offset
 * and size. OnEvent stamps an event, stores it in a bounded queue and, when enabled, matches it
 * against the older entries. The digests and addresses of a matching pair decide which counter
 * rises, whether the countermeasure is called and whether the pair is reported. One mutex guards
 * the queue and counters, and WriteFallbackSummary works from a copy of the counters.
 */
#include "vtl/event_analyzer.h"

#include "vtl/diag.h"

namespace vtl {

namespace {

bool HasContentAttributes(const StandardEventAnalyzer::Event& event) {
    return event.attributes.count(StandardEventAnalyzer::kAttrAddress) != 0 &&
           event.attributes.count(StandardEventAnalyzer::kAttrDigest) != 0;
}

// The key must be present, since the result of find is dereferenced unchecked; callers test
// HasContentAttributes first.
const std::string& Attribute(const StandardEventAnalyzer::Event& event, int32_t key) {
    return event.attributes.find(key)->second;
}

bool SameRange(const StandardEventAnalyzer::Event& a, const StandardEventAnalyzer::Event& b) {
    return a.path == b.path && a.size == b.size && a.offset == b.offset;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// An empty clock is replaced by SteadyClockNow, so OnEvent can call m_clock without a test.
StandardEventAnalyzer::StandardEventAnalyzer(uint32_t flags, IStandardCountermeasure* countermeasure,
                                             SteadyClock clock)
    : m_flags(flags),
      m_countermeasure(countermeasure),
      m_clock(clock ? std::move(clock) : SteadyClock(SteadyClockNow)) {}

// The caller's event receives the time stamp too, while the queue keeps its own copy. Stamping
// under the lock keeps queue order and clock order the same.
void StandardEventAnalyzer::OnEvent(Event& event, bool hasFallbackServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    event.time = m_clock();
    while (m_events.size() >= kMaxEvents) m_events.pop_front();
    m_events.push_back(event);
    if (m_flags & 1) AnalyzeTransparentProxy(hasFallbackServers);
}

StandardEventAnalyzer::Counters StandardEventAnalyzer::GetCounters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

// Runs with m_mutex held by OnEvent, so nothing called from here may take that mutex again. The
// search goes from oldest to newest and handles at most one partner.
void StandardEventAnalyzer::AnalyzeTransparentProxy(bool hasFallbackServers) {
    Event& newer = m_events.back();
    if (!HasContentAttributes(newer)) return;
    // An event exactly kPairWindow old still pairs.
    const int64_t threshold = newer.time - kPairWindow;
    const std::string& newerAddress = Attribute(newer, kAttrAddress);
    const std::string& newerDigest = Attribute(newer, kAttrDigest);

    for (size_t i = 0; i + 1 < m_events.size(); ++i) {
        Event& earlier = m_events[i];
        if (earlier.time < threshold || earlier.consumed || !HasContentAttributes(earlier) ||
            !SameRange(earlier, newer))
            continue;
        const bool sameDigest = Attribute(earlier, kAttrDigest) == newerDigest;
        const bool sameAddress = Attribute(earlier, kAttrAddress) == newerAddress;

        if (!hasFallbackServers) {
            // Without fallback servers, only the same digest from two different addresses counts;
            // other pairs leave the search running.
            if (sameAddress || !sameDigest) continue;
            ++m_counters.tier1Failed;
            earlier.consumed = true;
            Report(newer, earlier);
            return;
        }
        if (!newer.fallback) {
            // The normal path failed again: later fetches of the resource take the tier-two method.
            ++m_counters.tier1Failed;
            // The earlier event is not consumed here, so a later fallback event can still be
            // judged against it. With normal events A and B, then fallback C, all with one digest:
            // B raises tier1Failed, C pairs with A and raises tier2Failed.
            if (m_countermeasure) m_countermeasure->EnableTierTwoNoCacheMethod(newer.path);
            return;
        }
        bool flag = false;
        if (!earlier.fallback) {
            if (sameDigest) {
                ++m_counters.tier2Failed;
                flag = true;
            } else {
                // The fallback fetch brought a different digest than the normal one, which counts
                // as success.
                ++m_counters.success;
            }
        } else if (sameDigest) {
            if (sameAddress) {
                ++m_counters.sameMD5same;
            } else {
                ++m_counters.sameMD5other;
                flag = true;
            }
        } else if (sameAddress) {
            ++m_counters.diffMD5same;
        } else {
            ++m_counters.diffMD5other;
        }
        earlier.consumed = true;
        if (flag) Report(newer, earlier);
        return;
    }
}

// The first report for a path says FLAGGED, later ones FAILED, whatever their offset and size.
void StandardEventAnalyzer::Report(const Event& newer, const Event& earlier) {
    const char* status = "FLAGGED";
    auto [entry, inserted] = m_flaggedPaths.emplace(newer.path, 0u);
    if (!inserted) {
        entry->second = 1;
        status = "FAILED";
    }
    const char* hostOne = Attribute(newer, kAttrAddress).c_str();
    const char* hostTwo = Attribute(earlier, kAttrAddress).c_str();
    VTL_ANALYTIC(diag::kWarning, "vtl_downloader", "|pattern=transparentProxy%s%s%s%s%s%s%s")
        .PutStringField({"path", newer.path.c_str()})
        .PutUInt64Field({"offset", newer.offset})
        .PutUInt64Field({"size", newer.size})
        .PutStringField({"status", status})
        .PutStringField({"host_one", hostOne})
        .PutStringField({"host_two", hostTwo})
        .PutStringField({"fallback", BoolText(newer.fallback)});
    VTL_LOG(diag::kWarning, "Downloader", "transparent proxy %s: %s %s %s %s", newer.path.c_str(), status,
            hostOne, hostTwo, newer.fallback);
}

void StandardEventAnalyzer::WriteFallbackSummary(uint64_t totalcalls, uint64_t totalbytes) {
    Counters c = GetCounters();
    // With no fallback calls and no tier-one failure there is nothing to summarize.
    if (totalcalls == 0 && c.tier1Failed == 0) return;
    VTL_ANALYTIC(diag::kInfo, "Downloader", "|summary=fallback%s%s%s%s%s%s%s%s%s")
        .PutUInt64Field({"success", c.success})
        .PutUInt64Field({"totalbytes", totalbytes})
        .PutUInt64Field({"totalcalls", totalcalls})
        .PutUInt64Field({"tier2Failed", c.tier2Failed})
        .PutUInt64Field({"diffMD5other", c.diffMD5other})
        .PutUInt64Field({"diffMD5same", c.diffMD5same})
        .PutUInt64Field({"sameMD5other", c.sameMD5other})
        .PutUInt64Field({"sameMD5same", c.sameMD5same})
        .PutUInt64Field({"tier1Failed", c.tier1Failed});
    VTL_LOG(diag::kInfo, "Downloader", "Fllback: total calls %d, total bytes %d, success %d", totalcalls,
            totalbytes, c.success);
}

}  // namespace vtl
