// A download sink for the downloader's tests and its fuzz target: it checks the sink protocol on every call
// and keeps what it received. It is called on the network thread and read on the test's: every reading is
// a copy taken under its lock. The options are set before the download starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vtl/download_sink.h"

namespace vtl::testing {

class RecordingSink : public DownloadSink {
public:
    struct Call {
        char kind;  // 'I', 'B', 'C', 'E'
        uint64_t id;
        DownloadInfo info;                        // Begin's
        uint64_t offset = 0;                      // Init: the request's offset; Content: the file offset
        uint32_t size = 0;                        // Content's
        uint32_t port = 0;                        // Content: the port of the host it came from
        DownloadResult result = DOWNLOAD_OK;      // End's
        DownloadResult resultSeen = DOWNLOAD_OK;  // End: *resultPointer when End ran
    };

    // Options.
    bool refuseBegin = false;
    int refuseContentAt = -1;  // refuses the Content calls from this index on (from 0); -1 none
    std::vector<std::string>* log = nullptr;  // "init", "begin", "content", "end"; a completion may add to it
    DownloadResult* resultPointer = nullptr;  // the download's result, read at End

    void Init(uint64_t id, const DownloadRequest& request) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({'I', id, {}, request.offset});
        m_id = id;
        m_initialized = true;
        m_requestOffset = request.offset;
        Log("init");
    }
    bool Begin(uint64_t id, const DownloadInfo& info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        CheckId(id);
        if (Count('E') != 0) Violation("Begin after End");
        if (m_acceptedBegin) Violation("second Begin");
        m_calls.push_back({'B', id, info});
        if (Count('B') == 1) m_firstInfo = info;
        if (!refuseBegin) m_acceptedBegin = true;
        Log("begin");
        return !refuseBegin;
    }
    bool Content(uint64_t id, const DownloadContent& content) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        CheckId(id);
        if (!m_acceptedBegin) Violation("Content without an accepted Begin");
        if (Count('E') != 0) Violation("Content after End");
        if (content.size == 0) Violation("empty Content");
        if (content.fileOffset != m_requestOffset + m_bytes.size())
            Violation("Content not continuing the bytes");
        if (m_firstInfo.downloadSize != UINT64_MAX &&
            content.fileOffset + content.size > m_firstInfo.downloadOffset + m_firstInfo.downloadSize)
            Violation("Content beyond the download size");
        m_calls.push_back({'C', id, {}, content.fileOffset, content.size, content.address.port});
        m_bytes.append(static_cast<const char*>(content.data), content.size);
        Log("content");
        m_changed.notify_all();
        return refuseContentAt < 0 || static_cast<int>(Count('C')) <= refuseContentAt;
    }
    void End(uint64_t id, DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        CheckId(id);
        if (Count('B') == 0) Violation("End without Begin");
        if (Count('E') != 0) Violation("second End");
        m_calls.push_back({'E', id, {}, 0, 0, 0, result, resultPointer ? *resultPointer : DOWNLOAD_OK});
        Log("end");
        m_changed.notify_all();
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The calls but Content, e.g. {"Init", "Begin", "End DOWNLOAD_OK"}.
    std::vector<std::string> CallNames() const {
        std::vector<std::string> names;
        for (const Call& call : Calls()) {
            if (call.kind == 'I') names.push_back("Init");
            if (call.kind == 'B') names.push_back("Begin");
            if (call.kind == 'E') names.push_back(std::string("End ") + DownloadResultToString(call.result));
        }
        return names;
    }
    std::string Bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::vector<uint32_t> ContentSizes() const {
        std::vector<uint32_t> sizes;
        for (const Call& call : Calls())
            if (call.kind == 'C') sizes.push_back(call.size);
        return sizes;
    }
    // Runs of content by the port they came from: {port, bytes}.
    std::vector<std::pair<uint32_t, uint64_t>> Sources() const {
        std::vector<std::pair<uint32_t, uint64_t>> runs;
        for (const Call& call : Calls()) {
            if (call.kind != 'C') continue;
            if (runs.empty() || runs.back().first != call.port) runs.push_back({call.port, 0});
            runs.back().second += call.size;
        }
        return runs;
    }
    // What broke the protocol, in order; empty when nothing did.
    std::vector<std::string> Violations() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_violations;
    }
    int Begins() const { return CountOf('B'); }
    int Ends() const { return CountOf('E'); }
    DownloadInfo FirstInfo() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstInfo;
    }
    // The last End's result (DOWNLOAD_OK before any).
    DownloadResult EndResult() const {
        DownloadResult result = DOWNLOAD_OK;
        for (const Call& call : Calls())
            if (call.kind == 'E') result = call.result;
        return result;
    }
    // Waits until at least count bytes came while the download still runs; false when it ended first or
    // the bytes did not come within the patience.
    bool WaitForBytes(size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] {
            return m_bytes.size() >= count || Count('E') != 0;
        }) && Count('E') == 0;
    }

private:
    // With m_mutex held, as every function below.
    size_t Count(char kind) const {
        size_t n = 0;
        for (const Call& call : m_calls) n += call.kind == kind;
        return n;
    }
    int CountOf(char kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(Count(kind));
    }
    void CheckId(uint64_t id) {
        if (m_initialized && id != m_id) Violation("a call for another download");
    }
    void Violation(const char* what) { m_violations.push_back(what); }
    void Log(const char* what) {
        if (log) log->push_back(what);
    }

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::string m_bytes;
    std::vector<std::string> m_violations;
    DownloadInfo m_firstInfo;
    uint64_t m_requestOffset = 0;
    uint64_t m_id = 0;
    bool m_initialized = false;
    bool m_acceptedBegin = false;
};

}  // namespace vtl::testing
