#include "analytics/EventProcessor.h"

#include "base/Thread.h"

namespace oxa::analytics {

AnalyticsEventProcessor::AnalyticsEventProcessor() {
    // Without a worker the closures stay queued and are destroyed unrun with the processor.
    if (!Quillmar::Thread::Create(&AnalyticsEventProcessor::Run, this, &m_thread, "Analytics", 0))
        m_thread = nullptr;
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (m_thread) {
        m_running.exchange(false);
        m_queue.Wake();
        Quillmar::Thread::Wait(m_thread);
        Quillmar::Thread::Release(m_thread);
        m_thread = nullptr;
    }
}

void AnalyticsEventProcessor::Enqueue(const std::function<void()>& work) { m_queue.Push(work); }

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url,
                                                                      int32_t method) {
    return std::make_shared<http::AnalyticsRequest>(url, method);
}

uint32_t AnalyticsEventProcessor::Run(void* self) {
    auto* processor = static_cast<AnalyticsEventProcessor*>(self);
    // Runs until stopped and drained, so every closure queued before destruction is sent.
    while (processor->m_running.load() || !processor->m_queue.Empty()) {
        std::function<void()> work;
        if (processor->m_queue.TryPop(work)) work();
    }
    return 0;
}

}  // namespace oxa::analytics
