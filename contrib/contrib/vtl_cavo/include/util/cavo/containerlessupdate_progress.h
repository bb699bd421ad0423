// The file phase's progress as its reporter receives it. Several downloads are in flight at once and report
// from the network thread while the update thread reports each file placed; passed on as they come, one
// download's bytes would follow another's on the same base, a file placed would take back the bytes of those
// still downloading, and the progress would run backwards. Here every report of the phase is made from one
// measure and sent under one lock, in the order it was made: the encoded bytes of the files placed plus the
// bytes the phase's downloads received that no file placed has taken up yet, at most the total, and never
// a smaller fraction of the total than the report before it (a file accepted on its size raises the total).
//   code 10 (files): as the phase gives it, done being that measure;
//   code 11 (downloads): text = the download's path, done = what the measure adds to the last code 10's done,
//                        total = the download's size, count 1.
// Every other report, error and clean-up warning goes to the reporter unchanged.
#pragma once

#include <cstdint>
#include <mutex>

#include "cavo/containerlessupdate_params.h"

namespace cavo_ContainerlessUpdate {

class FileProgress final : public cavo::ContainerlessReporter {
public:
    explicit FileProgress(cavo::ContainerlessReporter& reporter) : m_reporter(reporter) {}

    void OnError(cavo::clupdater::ErrorCode code, const char* message) override {
        m_reporter.OnError(code, message);
    }
    bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                    uint64_t contentBytes, int count) override;
    void OnCleanupWarning(const char* path) override { m_reporter.OnCleanupWarning(path); }

    // A download of the phase received bytes more (0 as it begins); size: all it is to receive. From the
    // network thread. False asks the download to stop.
    bool Received(const char* text, uint64_t bytes, uint64_t size);

private:
    // Under the lock: the measure to send now, remembered as sent.
    uint64_t Measure();

    cavo::ContainerlessReporter& m_reporter;
    std::mutex m_mutex;
    uint64_t m_placed = 0;     // done as the phase's last code 10 gave it
    uint64_t m_received = 0;   // bytes received that no file placed has taken up
    uint64_t m_total = 0;      // of the last code 10
    uint64_t m_base = 0;       // done of the last code 10 sent
    uint64_t m_sent = 0;       // the last measure sent...
    uint64_t m_sentTotal = 0;  // ...and the total it was sent with
};

}  // namespace cavo_ContainerlessUpdate
