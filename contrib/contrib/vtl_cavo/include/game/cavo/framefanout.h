// A container's frames checked and decoded on several threads as they arrive: the stream's thread gathers
// each frame's bytes (the frame table gives where each lies) and hands the frame to a pool of threads, which
// decode it, put it at its decoded offset and pass the decoded bytes on in order. What the fan-out gives is
// what the decoding in order gives: the decoder in order reads the header, and a frame that fails is decoded
// by it again, so that the failure has its result and its messages, once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cavo/decoder.h"

namespace cavo {

// A frame's bytes, encoded or decoded, in a block that a FramePool hands out again.
struct FrameBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
};

// The threads that decode the frames of the containers fanned out over them, and the budget of bytes those
// frames may hold at once (encoded and decoded, until the decoded bytes have been passed on). Frames' blocks
// are kept for the next frames, up to the budget, so that a stream of frames does not have the system
// map and clear fresh pages for every one. Any thread may take budget, blocks and submit work; a task never
// waits for another task or for a stream. Cancel ends every wait for budget, for good.
class FramePool {
public:
    FramePool(unsigned threads, uint64_t budgetBytes);
    ~FramePool();  // runs what was submitted, then ends the threads
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Waits until bytes fit within the budget (at once when none is out, whatever the size): true, the
    // bytes taken; false once the pool is cancelled.
    bool Acquire(uint64_t bytes);
    void Release(uint64_t bytes);
    void Cancel();
    uint64_t Budget() const { return m_budget; }
    // A block of at least size bytes, and one given back.
    FrameBuffer TakeBuffer(size_t size);
    void GiveBuffer(FrameBuffer buffer);
    void Submit(std::function<void()> work);
    unsigned Threads() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_queued;  // work was submitted, or the pool ends
    std::condition_variable m_freed;   // budget was released, or the pool cancelled
    std::deque<std::function<void()>> m_queue;
    const uint64_t m_budget;
    uint64_t m_out = 0;
    std::vector<FrameBuffer> m_spare;
    uint64_t m_spareBytes = 0;
    bool m_stop = false;
    bool m_cancelled = false;
    std::vector<std::thread> m_threads;
};

// Where a fanned-out container's decoded bytes go.
class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    // A frame's decoded bytes at their offset: on a pool thread, several frames at once, in any order.
    virtual ResultCode Place(uint64_t offset, const uint8_t* data, size_t size) = 0;
    // Every decoded byte once, in order: on a pool thread, one call at a time.
    virtual void InOrder(const uint8_t* data, size_t size) = 0;
};

// One top-level container fed in order on one thread. Frames larger than kMaxFrameBytes or than the pool's
// whole budget, and containers without a frame table or that decode to less or more than the caller's
// bounds, are left to the decoding in order: Ordered() turns true once the header has shown it, and the
// caller feeds the rest to the decoder itself.
class FrameFanOut {
public:
    static constexpr uint64_t kMaxFrameBytes = uint64_t{16} << 20;

    // What a container decodes to, at least and at most, for its frames to be fanned out (all ones: no
    // limit): a small one costs more to hand over than to decode.
    struct Bounds {
        uint64_t least = 0;
        uint64_t most = ~uint64_t{0};
    };

    // decoder: a top-level decoder, keyed or not, given no input yet; flags: DECODE_VERIFY or 0, as the
    // caller decodes in order.
    FrameFanOut(Decoder& decoder, FramePool& pool, FrameOutput& output, uint32_t flags, Bounds bounds);
    ~FrameFanOut();  // waits for its frames still out
    FrameFanOut(const FrameFanOut&) = delete;
    FrameFanOut& operator=(const FrameFanOut&) = delete;

    // The stream's next bytes; *consumed: those taken (never any beyond the container). The result is the
    // header's, or E_CANCEL once the pool is cancelled: a frame's failure waits for Finish. A stream that
    // ends (final) before its last frame is finished at once and answers as Finish: the frame it holds
    // gives its budget back before the thread goes on to another stream.
    ResultCode Feed(const uint8_t* data, size_t size, bool final, size_t* consumed);
    bool Ordered() const { return m_stage == Stage::ORDERED; }
    // Once the stream has ended: waits for every frame and answers the result of the decoding in order (a
    // frame cut short by the stream's end is decoded in order too).
    ResultCode Finish();
    // The decoded bytes passed on in order.
    uint64_t Produced();
    // Until no frame is out (the destructor waits too): the output is then the caller's again.
    void Wait();

private:
    enum class Stage { HEADER, FRAMES, ORDERED };
    // A frame on its way: its encoded bytes, then (decoded) its decoded ones.
    struct Work {
        uint32_t index = 0;
        FrameBuffer encoded;  // none for a frame dropped after a failure
        size_t filled = 0;
        FrameBuffer decoded;
        uint64_t budget = 0;
    };
    // The earliest frame that failed: decoded alone, or put in place.
    struct Failure {
        uint32_t index = ~uint32_t{0};
        ResultCode placed = E_SUCCESS;  // the output's failure; E_SUCCESS: the frame did not decode
        FrameBuffer encoded;
        size_t size = 0;
    };
    // Gives a frame's blocks and budget back to the pool.
    void Retire(std::unique_ptr<Work> work);

    // Stream thread.
    size_t FeedHeader(const uint8_t* data, size_t size, bool final, ResultCode* result);
    void StartFrames();
    size_t FeedFrames(const uint8_t* data, size_t size);
    void Submit(std::unique_ptr<Work> work);
    // Frame index decoded in order from its bytes (size of them), its output passed on when keep is set.
    ResultCode DecodeInOrder(uint32_t index, const uint8_t* bytes, size_t size, bool keep);
    // Pool threads.
    void Decode(std::unique_ptr<Work> work);
    void Failed(std::unique_ptr<Work> work, ResultCode placed);
    void PassOn(std::unique_ptr<Work> work);

    Decoder& m_decoder;
    FramePool& m_pool;
    FrameOutput& m_output;
    const uint32_t m_flags;
    const Bounds m_bounds;
    // The stream thread's.
    Stage m_stage = Stage::HEADER;
    uint8_t m_head[8] = {};
    uint64_t m_headerFed = 0;
    uint64_t m_headerSize = 8;  // known once 8 bytes have come
    const DecoderFrame* m_container = nullptr;
    uint32_t m_frameCount = 0;
    uint32_t m_next = 0;  // the frame being gathered
    std::unique_ptr<Work> m_gathering;
    bool m_cancelled = false;  // the pool refused a frame its budget
    // Under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_idle;  // no frame is out any more
    uint32_t m_out = 0;              // frames submitted and not yet passed on or failed
    std::map<uint32_t, std::unique_ptr<Work>> m_decodedAhead;  // waiting for the frames before them
    uint32_t m_nextInOrder = 0;
    bool m_passing = false;  // a pool thread is passing frames on
    uint64_t m_produced = 0;
    Failure m_failure;
    // Finish's answer, once it has been given.
    bool m_finished = false;
    ResultCode m_finishResult = E_SUCCESS;
};

}  // namespace cavo
