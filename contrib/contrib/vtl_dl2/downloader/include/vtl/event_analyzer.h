// The downloader's event analyzer: it keeps the records of finished retried downloads and compares the
// newest with earlier downloads of the same range, to count fallback outcomes, switch resources to the
// tier-two no-cache method and report transparent proxies ("|pattern=transparentProxy").
//
// m_mutex guards every member; the countermeasure is called with it held and must not call back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "vtl/dispatcher.h"
#include "vtl/standard_countermeasure.h"

namespace vtl {

class StandardEventAnalyzer {
public:
    // Attribute keys of an event.
    static constexpr int32_t kAttrAddress = 0;  // the delivering host's address text
    static constexpr int32_t kAttrDigest = 1;   // MD5 of the delivered content, 32 lower-case hex digits
    static constexpr int32_t kAttrResult = 2;   // the download result's name
    static constexpr size_t kMaxEvents = 128;
    static constexpr int64_t kPairWindow = 300'000'000'000;  // earlier records older than this never pair

    // One finished download of a range, copied by value.
    struct Event {
        uint64_t size = UINT64_MAX;  // all ones: to the end of the resource
        uint64_t offset = 0;
        std::string path;
        bool fallback = false;  // served through the fallback (tier two) path
        bool consumed = false;  // paired with a newer record already
        std::map<int32_t, std::string> attributes;
        int64_t time = 0;  // steady ns when received; 0 until then
    };

    struct Counters {
        uint64_t success = 0;
        uint64_t tier2Failed = 0;
        uint64_t diffMD5other = 0;
        uint64_t diffMD5same = 0;
        uint64_t sameMD5other = 0;
        uint64_t sameMD5same = 0;
        uint64_t tier1Failed = 0;
    };

    // Bit 0 of flags switches the analysis on; countermeasure may be null; clock null: the system's.
    StandardEventAnalyzer(uint32_t flags, IStandardCountermeasure* countermeasure,
                          SteadyClock clock = nullptr);
    StandardEventAnalyzer(const StandardEventAnalyzer&) = delete;
    StandardEventAnalyzer& operator=(const StandardEventAnalyzer&) = delete;

    // Network thread, when a retried download ends. Stamps event.time and keeps a copy; hasFallbackServers
    // tells whether the download's server set has fallback servers.
    void OnEvent(Event& event, bool hasFallbackServers);

    Counters GetCounters();
    // The downloader's closing "|summary=fallback" event and its "Fllback" line, written only when
    // totalcalls (fetches started on fallback servers) or tier1Failed is not 0; totalbytes is the bytes of
    // the fallback servers' hosts.
    void WriteFallbackSummary(uint64_t totalcalls, uint64_t totalbytes);

private:
    void AnalyzeTransparentProxy(bool hasFallbackServers);
    void Report(const Event& newer, const Event& earlier);

    std::mutex m_mutex;
    const uint32_t m_flags;
    std::deque<Event> m_events;  // oldest first
    IStandardCountermeasure* const m_countermeasure;
    std::map<std::string, uint32_t> m_flaggedPaths;  // 0 after the first flag, 1 after any later one
    Counters m_counters;
    const SteadyClock m_clock;
};

}  // namespace vtl
