/*
 * Reads fallback and maxhosts from the URL's query before rebuilding the URL without it, which
 * would lose them.
 */
#include "vtl/download_request.h"

namespace vtl {

void DownloadServerInfo::ApplyURLOptions() {
    uint32_t value = 0;
    if (url.GetQueryParameter("fallback", &value) && value == 1) fallback = true;
    value = 0;
    if (url.GetQueryParameter("maxhosts", &value)) maxHosts = value;
    url = URL(url, URL::ALL & ~URL::QUERY);
}

}  // namespace vtl
