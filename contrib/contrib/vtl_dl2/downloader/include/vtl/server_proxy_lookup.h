// The proxy lookup as the download server sets see it: the asynchronous proxy lookup service, which answers
// for a server URL the addresses of the proxy to go through, or none for a direct connection.
#pragma once

#include "vtl/proxy_info.h"

namespace vtl {

using ServerProxyLookup = ProxyInfoService;

}  // namespace vtl
