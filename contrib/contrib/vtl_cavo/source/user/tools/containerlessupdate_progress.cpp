/*
 * Merges two streams of progress, files placed and bytes received for files still under way, into
 * one measure passed to the wrapped reporter. Both entry points change the counters and call the
 * reporter under the same mutex, so reports keep their order and the reporter must not call back
 * into this object.
 */
#include "cavo/containerlessupdate_progress.h"

#include <algorithm>

namespace cavo_ContainerlessUpdate {

using namespace cavo;

bool FileProgress::OnProgress(int code, const char* text, uint64_t done, uint64_t total,
                              uint64_t downloadBytes, uint64_t contentBytes, int count) {
    if (code != clupdater::PROGRESS_FILES)
        return m_reporter.OnProgress(code, text, done, total, downloadBytes, contentBytes, count);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A file placed takes up the bytes received for it: what the measure gains by the file it loses there.
    const uint64_t placed = done > m_placed ? done - m_placed : 0;
    // With 100 placed and 60 received, a report of 150 done leaves 10 received, so the measure
    // stays at 160.
    m_received -= std::min(m_received, placed);
    m_placed = done;
    m_total = total;
    m_base = Measure();
    return m_reporter.OnProgress(code, text, m_base, total, downloadBytes, contentBytes, count);
}

bool FileProgress::Received(const char* text, uint64_t bytes, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received += bytes;
    const uint64_t measure = Measure();
    return m_reporter.OnProgress(clupdater::PROGRESS_FILE_DOWNLOAD, text, measure - std::min(measure, m_base),
                                 size, 0, 0, 1);
}

uint64_t FileProgress::Measure() {
    uint64_t measure = std::min(m_total, m_placed + std::min(m_received, m_total));
    // A changed total must not lower the fraction shown: 50 of 100 becomes at least 100 of 200.
    if (m_sentTotal != 0) {
        // The fraction sent before, of this total, rounded up.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(m_sent) * m_total;
        const uint64_t floor = static_cast<uint64_t>((scaled + m_sentTotal - 1) / m_sentTotal);
        measure = std::max(measure, std::min(floor, m_total));
    }
    m_sent = measure;
    m_sentTotal = m_total;
    return measure;
}

}  // namespace cavo_ContainerlessUpdate
