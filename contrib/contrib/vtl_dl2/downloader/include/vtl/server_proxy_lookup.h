// What the download server sets need of an asynchronous proxy lookup: for a server URL, the addresses of the
// proxy to go through, or none for a direct connection. The downloader wraps its proxy lookup service in it.
#pragma once

#include <list>
#include <memory>

#include "vtl/action.h"
#include "vtl/fetch.h"
#include "vtl/net_address.h"
#include "vtl/url.h"

namespace vtl {

class ServerProxyLookup : public std::enable_shared_from_this<ServerProxyLookup> {
public:
    virtual ~ServerProxyLookup() = default;
    // Any thread, never blocks and never runs done inside the call. *proxies (in resolver order, empty for a
    // direct connection) and *result are written before done is posted to the network dispatcher; the caller
    // keeps them valid until done has run or has been dropped.
    virtual void GetProxyInfo(const URL& url, std::list<NetAddress>* proxies, FetchResult* result,
                              Action&& done) = 0;
};

}  // namespace vtl
