// The Agent transport's HTTP exchange of a 16 MiB reply from nginx on loopback, beside `curl -o
// /dev/null` on the same URL in the same run: the reply is collected whole in memory, so its buffer must
// grow in few steps, not at every piece libcurl hands over.
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/Transport.h"
#include "measure.h"
#include "testkit/peers.h"

namespace {

constexpr uint32_t kReplySize = 16u << 20;

using benchmeasure::Measure;

std::unique_ptr<testkit::NginxPeer> g_nginx;

testkit::NginxPeer& Nginx() {
    if (!g_nginx) {
        auto peer = std::make_unique<testkit::NginxPeer>();
        peer->AddPatternFile("reply.json", kReplySize);
        benchmeasure::WarmFile(peer->Root() + "/reply.json");
        g_nginx = std::move(peer);
    }
    return *g_nginx;
}

Measure FetchWithTransport(uint16_t port) {
    Agent::Request request;
    request.m_method = "GET";
    request.m_path = "/reply.json";
    request.m_host = Agent::kAgentHost;
    request.m_port = port;
    Agent::Response response;
    int result = -1;
    Measure m = benchmeasure::MeasureSelf([&] { result = Transport::SendCurl(request, response); });
    if (result != 0 || response.m_body.Count() != kReplySize)
        throw std::runtime_error("the transport did not deliver the whole reply");
    return m;
}

void BM_SixteenMiBReplyBesideCurl(benchmark::State& state) {
    Transport::TransportLimits limits = Transport::GetTransportLimits();
    limits.m_maxReplyBytes = kReplySize;
    Transport::SetTransportLimits(limits);
    const std::string url = Nginx().Url("/reply.json");
    const uint16_t port = Nginx().Port();
    for (auto _ : state) {
        // Ours keeps the reply in memory (and hands it over in the response), curl throws it away: about
        // half curl's rate is what that costs; a buffer grown at every piece was a fortieth of it.
        benchmeasure::Interleaved(
            state, [&] { return FetchWithTransport(port); },
            [&] {
                return benchmeasure::RunPeer({"curl", "-s", "-o", "/dev/null", url});
            },
            static_cast<double>(kReplySize) / (1 << 20), "MiB_per_s", "curl", ">= 0.4", "<= 2.5");
    }
}

}  // namespace

BENCHMARK(BM_SixteenMiBReplyBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return benchmeasure::RunBenchmarks(argc, argv, [] { g_nginx.reset(); });
}
