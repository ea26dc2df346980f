#include "blocksort/parallel_restore.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "blocksort/dictionary_branch.hpp"
#include "blocksort/rank_decoder.hpp"
#include "blocksort/sort_transform.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"

namespace quelm {

namespace {

constexpr uint64_t NO_CHUNK = UINT64_MAX;

// One decoded chunk waiting for a worker: its blocks in order (the last one
// carries the chunk, and its dictionary stream if any) and its pool buffer.
struct ChunkJob {
    uint64_t index = 0;
    std::vector<RankedBlock> blocks;
    uint8_t* buffer = nullptr;
};

// A worker gives up its chunk because an earlier one has failed: nothing to report.
struct Abandoned {};

// The state that the decoding thread and the workers share, behind one lock.
class RestorePool {
public:
    RestorePool(const BlockSortSettings& settings, const RestorePlan& plan, const RestoredChunk& restored)
        : settings_(settings), restored_(restored), buffer_size_(settings.chunk_buffer.size()),
          buffer_limit_(plan.buffers) {
        // Handing a buffer back then never allocates.
        free_.reserve(plan.buffers);
        threads_.reserve(plan.workers);
        free_.push_back(settings.chunk_buffer.data());
        made_ = 1;
    }

    // Ends every wait at once and joins the workers: the way out when the
    // run is left by an exception that nobody recorded.
    ~RestorePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            changed_.notify_all();
        }
        join();
    }
    RestorePool(const RestorePool&) = delete;
    RestorePool& operator=(const RestorePool&) = delete;

    // Starts up to `count` workers; how many did start.
    unsigned start_workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return static_cast<unsigned>(threads_.size());
    }

    // Decoder: a free buffer for the next chunk, waiting for one when all are
    // in work; nullptr once a chunk has failed, so that decoding stops.
    uint8_t* take_buffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (failed_at_ != NO_CHUNK || abandoned_) return nullptr;
            if (!free_.empty()) {
                uint8_t* buffer = free_.back();
                free_.pop_back();
                return buffer;
            }
            if (made_ < buffer_limit_) {
                try {
                    owned_.push_back(allocate_array<uint8_t>(buffer_size_, "a chunk buffer"));
                    ++made_;
                    return owned_.back().get();
                } catch (const Failure&) {
                    // Fewer chunks in work, rather than a failure: wait for a buffer instead.
                    buffer_limit_ = made_;
                }
            }
            changed_.wait(lock);
        }
    }

    // Decoder: false once a chunk has failed.
    bool going_on() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_at_ == NO_CHUNK && !abandoned_;
    }

    // Decoder: a fully decoded chunk for the workers.
    void submit(ChunkJob&& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    // Either side: chunk `index` failed with `error`. The earliest chunk's
    // failure is the run's.
    void fail(uint64_t index, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < failed_at_) {
            failed_at_ = index;
            failure_ = std::move(error);
        }
        changed_.notify_all();
    }

    // Decoder: no more chunks. The workers finish those submitted (or drop
    // those after a failed chunk) and end; the run's failure, if any, is
    // then rethrown.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        }
        join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    // True when chunk `index` is to be given up: an earlier chunk has
    // failed, or the run is being left. Called with the lock held.
    bool given_up(uint64_t index) const { return abandoned_ || failed_at_ < index; }

    void work() {
        for (;;) {
            ChunkJob job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !jobs_.empty() || closed_ || abandoned_; });
                if (abandoned_ || jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                restore(job);
            } catch (const Abandoned&) {
            } catch (...) {
                fail(job.index, std::current_exception());
            }
            // Blocks and stream go before the buffer is handed back, outside the lock.
            job.blocks.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(job.buffer);
            changed_.notify_all();
        }
    }

    void restore(ChunkJob& job) {
        const uint64_t index = job.index;
        // The chunk goes to the callback in its turn: after every chunk
        // before it, and never after a chunk that failed.
        const RestoredChunk in_turn = [this, index](uint8_t* chunk, uint32_t length) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this, index] { return next_turn_ == index || given_up(index); });
                if (next_turn_ != index) throw Abandoned{};
            }
            restored_(chunk, length);
            std::lock_guard<std::mutex> lock(mutex_);
            ++next_turn_;
            changed_.notify_all();
        };
        for (RankedBlock& block : job.blocks) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (given_up(index)) throw Abandoned{};
            }
            restore_block(block, in_turn, settings_.progress);
        }
    }

    const BlockSortSettings& settings_;
    const RestoredChunk& restored_;
    const size_t buffer_size_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t*> free_;  // buffers no chunk is in
    std::vector<std::unique_ptr<uint8_t[]>> owned_;  // the pool's buffers but the first
    unsigned made_ = 0;
    unsigned buffer_limit_;
    std::deque<ChunkJob> jobs_;
    bool closed_ = false;
    bool abandoned_ = false;
    uint64_t next_turn_ = 0;  // the chunk whose turn it is to be handed back
    uint64_t failed_at_ = NO_CHUNK;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;  // joined before the members above go
};

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

RestoreCosts restore_costs(const BlockSortSettings& settings) {
    const uint64_t buffer = settings.chunk_buffer.size();
    const uint32_t chunk = buffer > 4 ? static_cast<uint32_t>(buffer - 4) : 0;
    const uint64_t stream = settings.dictionary_allowed ? max_dictionary_stream(chunk) : 0;
    // A payload is at most the chunk or its stream; no block is longer.
    const uint64_t payload = stream > chunk ? stream : chunk;
    const uint64_t block = payload < settings.sort_block_size ? payload : settings.sort_block_size;
    RestoreCosts costs;
    costs.per_chunk = buffer + stream;
    // Rows of 5 bytes in whole huge pages, the group marks, the counters.
    costs.per_walk = 5 * block + block / 8 + (uint64_t{2} << 20) + (uint64_t{256} << 10);
    return costs;
}

uint64_t default_memory_budget(uint64_t one_worker) {
    const uint64_t quarter = physical_memory() / 4;
    return quarter > one_worker ? quarter : one_worker;
}

uint64_t restore_budget(const BlockSortSettings& settings) {
    if (settings.memory_budget != 0) return settings.memory_budget;
    return default_memory_budget(restore_costs(settings).one_worker());
}

RestorePlan plan_restore(const BlockSortSettings& settings) {
    const RestoreCosts costs = restore_costs(settings);
    const uint64_t budget = restore_budget(settings);
    const uint64_t chunks = settings.chunk_count > 0 ? settings.chunk_count : 1;
    RestorePlan plan;
    plan.workers = static_cast<unsigned>(settings.worker_threads < chunks ? settings.worker_threads : chunks);
    if (plan.workers == 0) plan.workers = 1;
    plan.buffers = static_cast<unsigned>(plan.workers + 2 < chunks ? plan.workers + 2 : chunks);
    // Chunks waiting for a worker go first, then workers, each with the chunk it holds.
    while (costs.of(plan) > budget) {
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

unsigned plan_serial_walks(const BlockSortSettings& settings) {
    const RestoreCosts costs = restore_costs(settings);
    const uint64_t budget = restore_budget(settings);
    const uint64_t chunks = settings.chunk_count > 0 ? settings.chunk_count : 1;
    for (const unsigned walks : {4u, 2u}) {
        const uint64_t buffers = walks < chunks ? walks : chunks;
        if (buffers * costs.per_chunk + walks * costs.per_walk <= budget) return walks;
    }
    return 1;
}

bool decompress_parallel(const BlockSortSettings& settings, const RestorePlan& plan, RangeDecoder& rc,
                         const DecodeLoop& loop, const RestoredChunk& restored) {
    RestorePool pool(settings, plan, restored);
    if (pool.start_workers(plan.workers) == 0) return false;
    uint64_t decoding = 0;  // the chunk being decoded
    ChunkJob job;
    // Outlives a failure: it holds the dictionary stream that the failed
    // chunk's blocks decoded so far lie in.
    std::optional<RankDecoder> decoder;
    try {
        auto buffer_for = [&pool, &job](bool) {
            job.buffer = pool.take_buffer();
            return job.buffer;
        };
        decoder.emplace(settings, rc, buffer_for, [&pool, &job, &decoding](RankedBlock&& block) {
            const bool last = block.chunk != nullptr;
            job.blocks.push_back(std::move(block));
            if (last) {
                job.index = decoding++;
                pool.submit(std::move(job));
                job = ChunkJob{};
            }
            // A failed chunk stops the decoding at the next block.
            return pool.going_on();
        });
        loop(*decoder);
    } catch (...) {
        // The blocks of this chunk decoded before the failure are walked
        // first, as one thread would: a failure of theirs is the chunk's.
        // The chunks before this one are in work: the earliest failure wins.
        std::exception_ptr failure = std::current_exception();
        try {
            for (RankedBlock& block : job.blocks) sort_inverse(block.data, block.n, block.primary);
        } catch (...) {
            failure = std::current_exception();
        }
        pool.fail(decoding, failure);
    }
    pool.finish();
    return true;
}

}  // namespace quelm
