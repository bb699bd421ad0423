// The request processor: sinks get their request objects from it and queue the closures that send them;
// one worker thread, "Analytics", runs the closures one after the other in the order queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/Http.h"
#include "base/Queue.h"

namespace Quillmar::Thread {
struct ThreadRecord;
}

namespace oxa::analytics {

class RequestProcessor {
public:
    // Any thread.
    virtual void Enqueue(const std::function<void()>& work) = 0;
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) = 0;
    virtual ~RequestProcessor() = default;
};

class AnalyticsEventProcessor : public RequestProcessor {
public:
    // Starts the worker.
    AnalyticsEventProcessor();
    // Lets the worker run everything queued so far, then joins it.
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Enqueue(const std::function<void()>& work) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override;

private:
    static uint32_t Run(void* self);

    Quillmar::Util::BlockingQueue<std::function<void()>> m_queue;  // the only state shared with the worker
    Quillmar::Thread::ThreadRecord* m_thread = nullptr;
    std::atomic<bool> m_running{true};
};

}  // namespace oxa::analytics
