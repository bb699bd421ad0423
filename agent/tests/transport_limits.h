// Small transport limits for one test, the previous ones restored afterwards.
#pragma once

#include "agent/Transport.h"

namespace agent_test {

// Overrides the total time and the reply cap of Transport's current limits while its other fields
// keep their values; overlapping scopes must end in reverse order of creation, or the last
// destructor puts back a stale copy.
class ScopedTransportLimits {
public:
    ScopedTransportLimits(long totalMs, uint32_t maxReplyBytes) : m_saved(Transport::GetTransportLimits()) {
        Transport::TransportLimits limits = m_saved;
        limits.m_totalMs = totalMs;
        limits.m_maxReplyBytes = maxReplyBytes;
        Transport::SetTransportLimits(limits);
    }
    ~ScopedTransportLimits() { Transport::SetTransportLimits(m_saved); }
    ScopedTransportLimits(const ScopedTransportLimits&) = delete;
    ScopedTransportLimits& operator=(const ScopedTransportLimits&) = delete;

private:
    Transport::TransportLimits m_saved;
};

}  // namespace agent_test
