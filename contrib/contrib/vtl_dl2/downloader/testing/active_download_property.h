// Plays a sequence of fetch reports (Init, Issue, Begin, Content, End) from up to three simulated fetches
// into one active download, as bytes of an input decide, and checks what its sink received: one Begin,
// then gapless, non-repeating, in-range content with the resource's own bytes, then exactly one End.
// Shared by the property test and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "active_download_fakes.h"

namespace vtl::testing {

class ActivePropertyInput {
public:
    ActivePropertyInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t Number(uint32_t bytes) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i) value = value << 8 | Byte();
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Returns an empty text when every property held, else what broke.
inline std::string PlayActiveDownload(const uint8_t* data, size_t size) {
    ActivePropertyInput in(data, size);
    ActiveBench bench(3);
    const uint8_t header = in.Byte();
    const bool retry = header & 1;
    const bool sizeRequest = (header & 0x0e) == 0x0e;
    const bool refuseContent = header & 0x10;
    const uint64_t resourceSize = in.Number(3) % 400000;
    const uint64_t requestOffset = in.Number(2) % (resourceSize + 1);
    const uint32_t sizeWord = in.Number(3);
    const uint64_t requestSize = (sizeWord & 0x800000) ? UINT64_MAX : 1 + sizeWord % 400000;
    if (refuseContent) bench.sink->refuseContentAt = in.Byte() % 8;

    DownloadRequest request =
        ActiveBench::Request(requestOffset, requestSize, retry ? uint32_t{DOWNLOAD_FLAG_RETRY} : 0u,
                             sizeRequest ? DOWNLOAD_REQ_SIZE : DOWNLOAD_REQ_GET);
    qmr::intrusive_ptr<ActiveDownload> download = bench.Start(std::move(request));
    const uint64_t rangeEnd =
        requestSize == UINT64_MAX ? resourceSize : std::min(resourceSize, requestOffset + requestSize);

    struct SimFetch {
        uint64_t id;
        uint64_t position = 0;  // next byte the server sends
        uint64_t end = 0;       // where the server stops
        bool begun = false;
        bool ended = false;
    };
    std::vector<SimFetch> fetches;
    auto live = [&](uint8_t pick) -> SimFetch* {
        std::vector<SimFetch*> running;
        for (SimFetch& f : fetches)
            if (!f.ended) running.push_back(&f);
        return running.empty() ? nullptr : running[pick % running.size()];
    };
    auto end = [&](SimFetch& f, FetchResult result) {
        f.ended = true;
        bench.fetcher->End(f.id, result);
    };
    static constexpr FetchResult kEnds[] = {FETCH_OK,
                                            FETCH_CANCELED,
                                            FETCH_ERR_SERVER,
                                            FETCH_ERR_NOT_FOUND,
                                            FETCH_ERR_NETWORK,
                                            FETCH_ERR_PROTOCOL,
                                            FETCH_ERR_TOO_MANY_REQUESTS,
                                            FETCH_ERR_FAILURE};

    for (int steps = 0; !in.Empty() && steps < 400; ++steps) {
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        switch (op % 8) {
            case 0: {  // the core starts a fetch on a host from the download's position
                size_t running = 0;
                for (const SimFetch& f : fetches) running += !f.ended;
                if (running >= 3 || fetches.size() >= 12 || download->m_complete) break;
                SimFetch f;
                f.id = bench.StartFetch(*download, bench.hosts[arg % 3]);
                f.position = download->m_offset;
                f.end = rangeEnd;
                fetches.push_back(f);
                break;
            }
            case 1:
                if (SimFetch* f = live(arg)) bench.fetcher->Issue(f->id);
                break;
            case 2:
            case 3: {  // the response head: mostly honest, sometimes a shifted offset or another total
                SimFetch* f = live(arg);
                if (!f || f->begun) break;
                const uint8_t how = in.Byte();
                uint64_t offset = f->position;
                uint64_t total = resourceSize;
                if (how % 5 == 1) offset = f->position + 1 + in.Number(2);
                if (how % 5 == 2 && offset >= 1) offset -= 1 + in.Number(2) % offset;
                if (how % 5 == 3) offset = 0;  // a 200 with the whole resource, whatever was asked
                if (how % 7 == 3) total = UINT64_MAX;
                if (how % 7 == 4) total = in.Number(3) % 400000;
                f->position = offset;
                f->begun = true;
                const uint64_t sent = f->end > offset ? f->end - offset : 0;
                if (!bench.fetcher->Begin(f->id, offset, sent, total)) end(*f, FETCH_ERR_REJECTED);
                break;
            }
            case 4:
            case 5: {  // body bytes, the resource's own, in order from where the response began
                SimFetch* f = live(arg);
                if (!f || !f->begun || sizeRequest) break;
                const uint32_t want = 1 + in.Number(3) % 200000;
                const uint64_t size =
                    std::min<uint64_t>(want, f->end > f->position ? f->end - f->position : 0);
                const std::string bytes = Pattern(f->position, size);
                const bool accepted =
                    bench.fetcher->Content(f->id, bytes.data(), f->position, static_cast<uint32_t>(size));
                f->position += size;
                if (!accepted) end(*f, FETCH_ERR_REJECTED);
                break;
            }
            case 6: {  // the fetch ends, successfully only when the server sent all it meant to
                SimFetch* f = live(arg);
                if (!f) break;
                FetchResult result = kEnds[in.Byte() % (sizeof kEnds / sizeof kEnds[0])];
                if (result == FETCH_OK && (!f->begun || f->position < f->end) && !sizeRequest)
                    result = FETCH_ERR_NETWORK;
                end(*f, result);
                break;
            }
            case 7: {  // the fetcher answers the download's cancellations (ending one may ask for more)
                std::vector<uint64_t> cancels;
                cancels.swap(bench.fetcher->cancels);
                for (uint64_t id : cancels)
                    for (SimFetch& f : fetches)
                        if (f.id == id && !f.ended) end(f, FETCH_CANCELED);
                break;
            }
        }
    }
    // The fetcher ends what still runs; the core fails a download that is still unfinished.
    for (SimFetch& f : fetches)
        if (!f.ended) end(f, FETCH_CANCELED);
    if (!download->m_complete) download->Fail(DOWNLOAD_ERR_NOT_AVAILABLE);

    const RecordingSink& sink = *bench.sink;
    const std::vector<std::string> violations = sink.Violations();
    if (!violations.empty()) return violations.front();
    if (sink.Begins() != 1) return "Begin count " + std::to_string(sink.Begins());
    if (sink.Ends() != 1) return "End count " + std::to_string(sink.Ends());
    if (sink.Calls().back().kind != 'E') return "a call after End";
    const std::string bytes = sink.Bytes();
    if (bytes != Pattern(requestOffset, bytes.size())) return "content is not the resource's bytes";
    if (bench.completions != 1) return "completion count " + std::to_string(bench.completions);
    if (bench.result != sink.EndResult()) return "result pointer differs from End";
    if (sink.EndResult() == DOWNLOAD_OK && !sizeRequest && sink.FirstInfo().downloadSize != UINT64_MAX &&
        bytes.size() != sink.FirstInfo().downloadSize)
        return "complete download short of its size";
    if (bench.core->fetchCountMismatches != 0) return "host fetch counts disagree";
    if (!bench.core->retired.empty() || !bench.core->active.empty()) return "download still listed";
    for (const detail::DlHostInfo* host : bench.hosts)
        if (host->numFetch != 0) return "host keeps a fetch";
    if (!download->m_fetch.empty()) return "fetches still listed";
    download.reset();
    bench.fetcher->fetches.clear();
    if (bench.container->Size() != 0) return "download outlived its references";
    return std::string();
}

}  // namespace vtl::testing
