// The HTTP fetcher as a program of its own, for timing it as a whole process beside curl and ab, as they are
// timed:
//   fetcher_fetch URL [COUNT SIZE] [--ca-file CA]
// fetches URL into a sink that counts the bytes and prints their number: once, whatever its size, or COUNT
// times, each of SIZE bytes (so that they may be pipelined). An https URL goes over the TLS network trusting
// CA. It connects to 127.0.0.1 at the URL's port whatever the URL's host, which names the certificate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "null_sink.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"
#include "vtl/tls_network.h"

namespace {

uint64_t Fetch(const std::string& url, int count, uint64_t size, const std::string& caFile) {
    nettest::NetworkThread thread;
    std::shared_ptr<vtl::Network> tls;
    std::shared_ptr<vtl::Fetcher> fetcher;
    const vtl::URL target(url);
    if (!target.IsValid()) throw std::runtime_error("not a URL: " + url);
    vtl::HTTPFetcher::Params params;
    params.network = &thread.Net();
    params.statFile = nullptr;
    if (std::strcmp(target.GetScheme(), "https") == 0) {
        vtl::TLSNetwork::Params tlsParams;
        tlsParams.network = &thread.Net();
        tlsParams.caFile = caFile;
        if (vtl::TLSNetwork::Create(&tls, tlsParams) != vtl::NET_OK)
            throw std::runtime_error("no TLS network");
        params.network = tls.get();
    }
    thread.Run([&] { vtl::HTTPFetcher::Create(&fetcher, params); });
    benchmeasure::NullSink sink(count);
    std::vector<vtl::FetchResult> results(static_cast<size_t>(count));
    thread.Run([&] {
        vtl::FetchRequest request;
        request.type = vtl::FETCH_REQ_GET;
        request.resource.url = target;
        request.resource.size = size;
        request.resource.address =
            vtl::MakeInet4Address(127, 0, 0, 1, static_cast<uint16_t>(target.GetPort()));
        for (vtl::FetchResult& result : results) fetcher->Fetch(request, &sink, result, {});
    });
    const uint64_t bytes = sink.Wait();
    thread.Run([&] {
        fetcher.reset();
        tls.reset();
    });
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string caFile;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--ca-file") {
            caFile = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    if (args.size() != 1 && args.size() != 3) {
        std::fprintf(stderr, "usage: fetcher_fetch URL [COUNT SIZE] [--ca-file CA]\n");
        return 2;
    }
    try {
        const int count = args.size() == 3 ? std::stoi(args[1]) : 1;
        const uint64_t size = args.size() == 3 ? std::stoull(args[2]) : UINT64_MAX;
        if (count < 1) throw std::runtime_error("COUNT must be at least 1");
        std::printf("%llu\n", static_cast<unsigned long long>(Fetch(args[0], count, size, caFile)));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fetcher_fetch: %s\n", e.what());
        return 1;
    }
}
