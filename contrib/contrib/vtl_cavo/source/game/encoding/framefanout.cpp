#include "cavo/framefanout.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "cavo/contract.h"
#include "decoderframe.h"

namespace cavo {

namespace {

// The bytes of a container's head that hold its frame table's format and count.
constexpr uint64_t kTableHead = 12;

// Frames' blocks are sized in steps of this many bytes, so that a block serves frames of nearby sizes.
constexpr size_t kBlockStep = 64 * 1024;

uint32_t ReadBE32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

FramePool::FramePool(unsigned threads, uint64_t budgetBytes) : m_budget(budgetBytes) {
    for (unsigned t = 0; t < std::max(1u, threads); ++t) {
        try {
            m_threads.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            break;  // the threads there are do the work; with none, Submit runs it at once
        }
    }
}

FramePool::~FramePool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_queued.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

bool FramePool::Acquire(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_freed.wait(lock, [&] { return m_cancelled || m_out == 0 || m_out + bytes <= m_budget; });
    if (m_cancelled) return false;
    m_out += bytes;
    return true;
}

void FramePool::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_freed.notify_all();
}

void FramePool::Release(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_out -= bytes;
    }
    m_freed.notify_all();
}

FrameBuffer FramePool::TakeBuffer(size_t size) {
    {
        // A block not much larger than asked for: frames of a build are mostly of one or two sizes.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_spare.size(); ++i) {
            if (m_spare[i].capacity < size || m_spare[i].capacity - size > size / 4 + kBlockStep) continue;
            FrameBuffer found = std::move(m_spare[i]);
            m_spare[i] = std::move(m_spare.back());
            m_spare.pop_back();
            m_spareBytes -= found.capacity;
            return found;
        }
    }
    FrameBuffer made;
    made.capacity = std::max<size_t>(kBlockStep, (size + kBlockStep - 1) / kBlockStep * kBlockStep);
    made.data.reset(new uint8_t[made.capacity]);
    return made;
}

void FramePool::GiveBuffer(FrameBuffer buffer) {
    if (buffer.data == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spareBytes + buffer.capacity > m_budget) return;  // freed as it goes
    m_spareBytes += buffer.capacity;
    m_spare.push_back(std::move(buffer));
}

void FramePool::Submit(std::function<void()> work) {
    if (m_threads.empty()) {
        work();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(work));
    }
    m_queued.notify_one();
}

void FramePool::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) return;
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

FrameFanOut::FrameFanOut(Decoder& decoder, FramePool& pool, FrameOutput& output, uint32_t flags,
                         Bounds bounds)
    : m_decoder(decoder), m_pool(pool), m_output(output), m_flags(flags), m_bounds(bounds) {}

FrameFanOut::~FrameFanOut() {
    Wait();
    if (m_gathering) Retire(std::move(m_gathering));
    m_pool.GiveBuffer(std::move(m_failure.encoded));
}

ResultCode FrameFanOut::Feed(const uint8_t* data, size_t size, bool final, size_t* consumed) {
    *consumed = 0;
    if (m_stage == Stage::HEADER) {
        ResultCode result = E_SUCCESS;
        const size_t taken = FeedHeader(data, size, final, &result);
        *consumed += taken;
        data += taken;
        size -= taken;
        if (result != E_SUCCESS) return result;
    }
    if (m_stage != Stage::FRAMES) return E_SUCCESS;
    if (!m_cancelled) *consumed += FeedFrames(data, size);
    if (m_cancelled) return E_CANCEL;
    // Cut short (its header claims more than the stream holds): the frame gathered goes now, not once the
    // streams after this one on the same thread have waited for its budget.
    if (final && m_next < m_frameCount) return Finish();
    return E_SUCCESS;
}

// The header goes to the decoder in order, and nothing after it: the decoder reads and judges it as it
// would in order, and the frames stay the fan-out's.
size_t FrameFanOut::FeedHeader(const uint8_t* data, size_t size, bool final, ResultCode* result) {
    size_t taken = 0;
    // A stream's end without bytes ends the header too.
    if (size == 0 && final) {
        size_t none = 0;
        *result = m_decoder.Decode(data, &none, nullptr, &none, m_flags | uint32_t{DECODE_FINAL});
        return 0;
    }
    while (taken < size && m_stage == Stage::HEADER) {
        size_t in = static_cast<size_t>(std::min<uint64_t>(size - taken, m_headerSize - m_headerFed));
        if (m_headerFed < sizeof m_head)
            std::memcpy(m_head + m_headerFed, data + taken,
                        std::min<size_t>(in, sizeof m_head - m_headerFed));
        const bool last = final && taken + in == size;
        size_t out = 0;
        *result = m_decoder.Decode(data + taken, &in, nullptr, &out,
                                   m_flags | (last ? uint32_t{DECODE_FINAL} : 0u));
        taken += in;
        m_headerFed += in;
        if (*result != E_SUCCESS) return taken;
        // Once the magic and size have come, the size tells where the frames begin (0: no table, and the
        // decoder has the header whole already); the decoder judges a table from its first 12 bytes.
        if (m_headerFed == sizeof m_head && m_headerSize == sizeof m_head) {
            const uint32_t h = ReadBE32(m_head + 4);
            if (h != 0) m_headerSize = std::max<uint64_t>(h, kTableHead);
        }
        if (m_decoder.IsInitialized()) {
            StartFrames();
        } else if (in == 0) {
            break;
        }
    }
    return taken;
}

void FrameFanOut::StartFrames() {
    m_container = m_decoder.Container();
    m_stage = Stage::ORDERED;
    if (m_container == nullptr || !m_container->HasFrameTable() ||
        m_container->GetTotalLogicalSize() < m_bounds.least ||
        m_container->GetTotalLogicalSize() > m_bounds.most)
        return;
    // A frame the budget cannot hold would wait for every other stream's frames to go.
    for (uint32_t i = 0; i < m_container->FrameCount(); ++i) {
        const DecoderFrame::FrameSpan span = m_container->Frame(i);
        if (span.rawSize > kMaxFrameBytes || span.logicalSize > kMaxFrameBytes ||
            uint64_t{span.rawSize} + span.logicalSize > m_pool.Budget())
            return;
    }
    m_frameCount = m_container->FrameCount();
    m_stage = Stage::FRAMES;
}

// Each frame's bytes are gathered and the frame handed to the pool once it is whole. After a frame has
// failed, the decoding in order would stop there: the bytes of the frames after it are taken and dropped.
size_t FrameFanOut::FeedFrames(const uint8_t* data, size_t size) {
    size_t taken = 0;
    while (taken < size && m_next < m_frameCount) {
        const DecoderFrame::FrameSpan span = m_container->Frame(m_next);
        if (!m_gathering) {
            bool failed;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                failed = m_failure.index < m_next;
            }
            m_gathering = std::make_unique<Work>();
            m_gathering->index = m_next;
            if (!failed) {
                const uint64_t budget = uint64_t{span.rawSize} + span.logicalSize;
                if (!m_pool.Acquire(budget)) {
                    m_cancelled = true;
                    m_gathering.reset();
                    break;
                }
                m_gathering->budget = budget;
                m_gathering->encoded = m_pool.TakeBuffer(span.rawSize);
            }
        }
        Work& work = *m_gathering;
        const size_t n = std::min<size_t>(size - taken, span.rawSize - work.filled);
        if (work.encoded.data) std::memcpy(work.encoded.data.get() + work.filled, data + taken, n);
        work.filled += n;
        taken += n;
        if (work.filled < span.rawSize) break;
        if (work.encoded.data) Submit(std::move(m_gathering));
        m_gathering.reset();
        ++m_next;
    }
    return taken;
}

void FrameFanOut::Submit(std::unique_ptr<Work> work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_out;
    }
    auto held = std::make_shared<std::unique_ptr<Work>>(std::move(work));
    m_pool.Submit([this, held] { Decode(std::move(*held)); });
}

void FrameFanOut::Retire(std::unique_ptr<Work> work) {
    m_pool.GiveBuffer(std::move(work->encoded));
    m_pool.GiveBuffer(std::move(work->decoded));
    m_pool.Release(work->budget);
}

void FrameFanOut::Decode(std::unique_ptr<Work> work) {
    const DecoderFrame::FrameSpan span = m_container->Frame(work->index);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure.index < work->index) {
            Retire(std::move(work));
            if (--m_out == 0) m_idle.notify_all();
            return;
        }
    }
    work->decoded = m_pool.TakeBuffer(span.logicalSize);
    if (!m_container->DecodeFrameAlone(work->index, work->encoded.data.get(), work->decoded.data.get())) {
        Failed(std::move(work), E_SUCCESS);
        return;
    }
    if (const ResultCode placed = m_output.Place(span.outputBase, work->decoded.data.get(), span.logicalSize);
        placed != E_SUCCESS) {
        Failed(std::move(work), placed);
        return;
    }
    m_pool.GiveBuffer(std::move(work->encoded));
    PassOn(std::move(work));
}

void FrameFanOut::Failed(std::unique_ptr<Work> work, ResultCode placed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (work->index < m_failure.index) {
        m_pool.GiveBuffer(std::move(m_failure.encoded));
        m_failure.index = work->index;
        m_failure.placed = placed;
        m_failure.encoded = std::move(work->encoded);
        m_failure.size = m_container->Frame(work->index).rawSize;
        // The frames decoded after it are never passed on.
        for (auto it = m_decodedAhead.upper_bound(work->index); it != m_decodedAhead.end();) {
            Retire(std::move(it->second));
            it = m_decodedAhead.erase(it);
            --m_out;
        }
    }
    Retire(std::move(work));
    if (--m_out == 0) m_idle.notify_all();
}

// Frames decoded wait until those before them have been passed on; one thread at a time passes on what
// has become next, whoever finished it.
void FrameFanOut::PassOn(std::unique_ptr<Work> work) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_failure.index < work->index) {
        Retire(std::move(work));
        if (--m_out == 0) m_idle.notify_all();
        return;
    }
    m_decodedAhead.emplace(work->index, std::move(work));
    if (m_passing) return;
    m_passing = true;
    for (auto it = m_decodedAhead.find(m_nextInOrder); it != m_decodedAhead.end();
         it = m_decodedAhead.find(m_nextInOrder)) {
        std::unique_ptr<Work> next = std::move(it->second);
        m_decodedAhead.erase(it);
        lock.unlock();
        const uint32_t size = m_container->Frame(next->index).logicalSize;
        m_output.InOrder(next->decoded.data.get(), size);
        Retire(std::move(next));
        lock.lock();
        m_produced += size;
        ++m_nextInOrder;
        --m_out;
    }
    m_passing = false;
    if (m_out == 0) m_idle.notify_all();
}

void FrameFanOut::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_out == 0; });
}

ResultCode FrameFanOut::Finish() {
    if (m_stage != Stage::FRAMES) return E_SUCCESS;
    if (m_finished) return m_finishResult;
    Wait();
    m_finished = true;
    if (m_cancelled) {
        m_finishResult = E_CANCEL;
    } else if (m_failure.index != ~uint32_t{0}) {
        m_finishResult =
            m_failure.placed != E_SUCCESS
                ? m_failure.placed
                : DecodeInOrder(m_failure.index, m_failure.encoded.data.get(), m_failure.size, false);
    } else if (m_gathering && m_gathering->filled != 0 && m_gathering->encoded.data) {
        // The stream ended inside a frame: it goes as far as the decoding in order takes it.
        m_finishResult =
            DecodeInOrder(m_gathering->index, m_gathering->encoded.data.get(), m_gathering->filled, true);
    }
    // Whatever was gathered gives its budget back now: streams after this one may wait for it.
    if (m_gathering) Retire(std::move(m_gathering));
    return m_finishResult;
}

ResultCode FrameFanOut::DecodeInOrder(uint32_t index, const uint8_t* bytes, size_t size, bool keep) {
    const DecoderFrame::FrameSpan span = m_container->Frame(index);
    uint64_t from = 0;
    ResultCode result = m_decoder.StartAtFrame(index, &from);
    if (result != E_SUCCESS) return result;
    if (!CAVO_CHECK(from == m_headerSize + span.inputBase)) return E_FAILURE;
    std::unique_ptr<uint8_t[]> out(new uint8_t[std::max<size_t>(1, span.logicalSize)]);
    size_t consumed = 0, produced = 0;
    for (;;) {
        size_t in = size - consumed;
        size_t give = span.logicalSize - produced;
        result = m_decoder.Decode(bytes + consumed, &in, out.get() + produced, &give, m_flags);
        consumed += in;
        produced += give;
        if (result != E_SUCCESS || (in == 0 && give == 0)) break;
    }
    if (keep && produced != 0) {
        if (const ResultCode placed = m_output.Place(span.outputBase, out.get(), produced);
            placed != E_SUCCESS)
            return placed;
        m_output.InOrder(out.get(), produced);
        m_produced += produced;
    }
    // A frame that failed alone fails in order too, with the decoder alike and the same bytes.
    if (result == E_SUCCESS && !keep && !CAVO_CHECK(!"a frame that failed alone decodes in order"))
        return E_DATA_ERROR;
    return result;
}

uint64_t FrameFanOut::Produced() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_produced;
}

}  // namespace cavo
