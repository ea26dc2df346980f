// What compressing and restoring on several workers share: the pool of chunk
// buffers for the chunks in work at once, the record of the earliest chunk's
// failure, the threads of a run, and the sizes and plan that keep the chunks
// in work within the memory budget. The two sides keep their own lock; these
// types are used under it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "blocksort/block_sort_driver.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"

namespace quelm {

inline constexpr uint64_t NO_CHUNK = UINT64_MAX;

// Chunk buffers: the run's own first, more made on demand up to a limit.
class ChunkBufferPool {
public:
    ChunkBufferPool(std::span<uint8_t> first, unsigned limit) : size_(first.size()), limit_(limit) {
        // Handing a buffer back then never allocates.
        free_.reserve(limit > 0 ? limit : 1);
        owned_.reserve(limit);
        free_.push_back(first.data());
    }

    // A free buffer, or a new one while fewer than the limit exist; nullptr
    // when every buffer is in work. A buffer that cannot be had lowers the
    // limit to the buffers made: fewer chunks in work rather than a failure.
    uint8_t* take() {
        if (!free_.empty()) {
            uint8_t* buffer = free_.back();
            free_.pop_back();
            return buffer;
        }
        if (made_ < limit_) {
            try {
                owned_.push_back(allocate_array<uint8_t>(size_, "a chunk buffer"));
                ++made_;
                return owned_.back().get();
            } catch (const Failure&) {
                limit_ = made_;
            }
        }
        return nullptr;
    }

    void give_back(uint8_t* buffer) { free_.push_back(buffer); }

private:
    const size_t size_;
    unsigned limit_;
    unsigned made_ = 1;
    std::vector<uint8_t*> free_;                     // buffers no chunk is in
    std::vector<std::unique_ptr<uint8_t[]>> owned_;  // the pool's buffers but the first
};

// The run's failure: that of the earliest chunk that failed.
struct EarliestFailure {
    uint64_t at = NO_CHUNK;
    std::exception_ptr error;

    void record(uint64_t index, std::exception_ptr failure) {
        if (index < at) {
            at = index;
            error = std::move(failure);
        }
    }
    bool any() const { return at != NO_CHUNK; }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

// The threads of a run. The owner ends every wait before join() (and before
// the destructor, which joins too), so that no thread outlives the run.
class RunThreads {
public:
    explicit RunThreads(unsigned capacity) { threads_.reserve(capacity); }
    ~RunThreads() { join(); }
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;

    // Starts up to `count` threads running `body`; how many did start.
    template <typename Body>
    unsigned start(unsigned count, const Body& body) {
        unsigned started = 0;
        for (; started < count; ++started) {
            try {
                threads_.emplace_back(body);
            } catch (const std::system_error&) {
                break;
            }
        }
        return started;
    }

    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::thread> threads_;
};

// The sizes a plan's memory is counted in.
struct ChunkSizes {
    uint64_t buffer = 0;  // a chunk buffer
    uint64_t stream = 0;  // a dictionary stream, 0 when the run has none
    uint64_t block = 0;   // the longest sort block
    uint64_t blocks_per_chunk = 1;  // at most
};

ChunkSizes chunk_sizes(const BlockSortSettings& settings);

// The budget that settings.memory_budget = 0 stands for: a quarter of the
// physical memory, or `one_worker` when that is more.
uint64_t default_memory_budget(uint64_t one_worker);

// Chunks in work at once and the threads that work on them beside the
// calling thread and, compressing, the reader.
struct PoolPlan {
    unsigned buffers = 0;
    unsigned workers = 0;
};

// `wanted` workers (at least one, no more than the run has chunks) and
// `spare` chunks more than workers in work at once, no more than the run has;
// then, while `cost(plan)` is over the budget: chunks waiting for a worker go
// first, then workers, each with the chunk it holds, down to one chunk on one
// worker.
template <typename Cost>
PoolPlan plan_within(unsigned wanted, unsigned spare, uint64_t chunks, uint64_t budget, const Cost& cost) {
    if (chunks == 0) chunks = 1;
    PoolPlan plan;
    plan.workers = static_cast<unsigned>(wanted < chunks ? wanted : chunks);
    if (plan.workers == 0) plan.workers = 1;
    plan.buffers = static_cast<unsigned>(plan.workers + spare < chunks ? plan.workers + spare : chunks);
    while (cost(plan) > budget) {
        if (plan.buffers > plan.workers + 1) {
            --plan.buffers;
        } else if (plan.workers > 1) {
            --plan.workers;
            plan.buffers = plan.workers + 1;
        } else if (plan.buffers > 1) {
            --plan.buffers;
        } else {
            break;
        }
    }
    return plan;
}

}  // namespace quelm
