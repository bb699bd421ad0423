// The downloader front's answer to content that keeps coming back wrong: a resource path switched to the
// tier-two no-cache method, so that later fetches of it ask caches not to answer and may use the fallback.
#pragma once

#include <string>

namespace vtl {

class IStandardCountermeasure {
public:
    virtual ~IStandardCountermeasure() = default;
    virtual void EnableTierTwoNoCacheMethod(const std::string& path) = 0;
};

}  // namespace vtl
