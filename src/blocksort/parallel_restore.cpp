#include "blocksort/parallel_restore.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "blocksort/chunk_pool.hpp"
#include "blocksort/rank_decoder.hpp"
#include "blocksort/sort_transform.hpp"

namespace quelm {

namespace {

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
        : settings_(settings), restored_(restored), walks_(plan.walks > 0 ? plan.walks : 1),
          help_at_(walks_ > 2 ? walks_ : 2), buffers_(settings.chunk_buffer, plan.buffers),
          threads_(plan.workers) {}

    // Ends every wait at once and joins the workers: the way out when the
    // run is left by an exception that nobody recorded.
    ~RestorePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            changed_.notify_all();
        }
        threads_.join();
    }
    RestorePool(const RestorePool&) = delete;
    RestorePool& operator=(const RestorePool&) = delete;

    // Starts up to `count` workers; how many did start.
    unsigned start_workers(unsigned count) {
        return threads_.start(count, [this] { work(); });
    }

    // Decoder: a free buffer for the next chunk, waiting for one when all are
    // in work; nullptr once a chunk has failed, so that decoding stops.
    // While every buffer is in work and decoded chunks wait for a worker, or
    // a whole group of them waits (the workers are behind the decoder), the
    // decoder restores some of them itself.
    uint8_t* take_buffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (failure_.any() || abandoned_) return nullptr;
            if (jobs_.size() < help_at_)
                if (uint8_t* buffer = buffers_.take()) return buffer;
            if (!jobs_.empty()) {
                std::vector<ChunkJob> group;
                take_group(group);
                lock.unlock();
                restore_group(group);
                lock.lock();
                continue;
            }
            changed_.wait(lock);
        }
    }

    // Decoder: false once a chunk has failed.
    bool going_on() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !failure_.any() && !abandoned_;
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
        failure_.record(index, std::move(error));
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
        threads_.join();
        failure_.rethrow();
    }

private:
    // True when chunk `index` is to be given up: an earlier chunk has
    // failed, or the run is being left. Called with the lock held.
    bool given_up(uint64_t index) const { return abandoned_ || failure_.at < index; }

    void work() {
        std::vector<ChunkJob> group;
        group.reserve(walks_);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !jobs_.empty() || closed_ || abandoned_; });
                if (abandoned_ || jobs_.empty()) return;
                take_group(group);
            }
            restore_group(group);
        }
    }

    // Takes the next decoded chunk, and those after it that wait while their
    // blocks are no more than walks_ in all. Called with the lock held and
    // jobs waiting.
    void take_group(std::vector<ChunkJob>& group) {
        size_t blocks = 0;
        do {
            blocks += jobs_.front().blocks.size();
            group.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        } while (!jobs_.empty() && blocks + jobs_.front().blocks.size() <= walks_);
    }

    // Restores the chunks of `group` and hands their buffers back; a failure
    // is recorded, not thrown. Called without the lock.
    void restore_group(std::vector<ChunkJob>& group) {
        size_t handed = 0;  // chunks of the group handed to the callback
        try {
            restore(group, handed);
        } catch (const Abandoned&) {
        } catch (...) {
            // The group's chunks go back in order: the failure is the first
            // one's not handed back, or the last one's (its progress report).
            fail(group[handed < group.size() ? handed : group.size() - 1].index, std::current_exception());
        }
        // Blocks and streams go before the buffers are handed back, outside the lock.
        for (ChunkJob& job : group) job.blocks.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        for (ChunkJob& job : group) buffers_.give_back(job.buffer);
        group.clear();
        changed_.notify_all();
    }

    // Restores the chunks of `group`, in order; `handed` counts those handed
    // to the callback.
    void restore(std::vector<ChunkJob>& group, size_t& handed) {
        // Each chunk goes to the callback in its turn: after every chunk
        // before it, and never after a chunk that failed.
        const RestoredChunk in_turn = [this, &group, &handed](uint8_t* chunk, uint32_t length) {
            const uint64_t index = group[handed].index;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this, index] { return next_turn_ == index || given_up(index); });
                if (next_turn_ != index) throw Abandoned{};
            }
            restored_(chunk, length);
            ++handed;
            std::lock_guard<std::mutex> lock(mutex_);
            ++next_turn_;
            changed_.notify_all();
        };
        const auto check_turn = [this, &group] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (given_up(group.front().index)) throw Abandoned{};
        };
        size_t block_count = 0;
        for (const ChunkJob& job : group) block_count += job.blocks.size();
        if (block_count == 1 || block_count > walks_) {
            // One block, or one chunk of more blocks than walks_: a block at a time.
            for (RankedBlock& block : group.front().blocks) {
                check_turn();
                restore_block(block, in_turn, settings_.progress);
            }
            return;
        }
        check_turn();
        std::vector<RankedBlock> blocks;
        for (ChunkJob& job : group)
            for (RankedBlock& block : job.blocks) blocks.push_back(std::move(block));
        restore_blocks_together(blocks, in_turn, settings_.progress);
    }

    const BlockSortSettings& settings_;
    const RestoredChunk& restored_;
    const unsigned walks_;
    const size_t help_at_;  // decoded chunks waiting that make the decoder help: a group, at least two

    std::mutex mutex_;
    std::condition_variable changed_;
    ChunkBufferPool buffers_;
    std::deque<ChunkJob> jobs_;
    bool closed_ = false;
    bool abandoned_ = false;
    uint64_t next_turn_ = 0;  // the chunk whose turn it is to be handed back
    EarliestFailure failure_;
    RunThreads threads_;  // joined before the members above go
};

}  // namespace

RestoreCosts restore_costs(const BlockSortSettings& settings) {
    const ChunkSizes sizes = chunk_sizes(settings);
    RestoreCosts costs;
    costs.per_chunk = sizes.buffer + sizes.stream;
    costs.blocks_per_chunk = sizes.blocks_per_chunk;
    // Rows of 5 bytes in whole huge pages, the group marks, the counters.
    costs.per_walk = 5 * sizes.block + sizes.block / 8 + (uint64_t{2} << 20) + (uint64_t{256} << 10);
    return costs;
}

uint64_t restore_budget(const BlockSortSettings& settings) {
    if (settings.memory_budget != 0) return settings.memory_budget;
    return default_memory_budget(restore_costs(settings).one_worker());
}

RestorePlan plan_restore(const BlockSortSettings& settings) {
    const RestoreCosts costs = restore_costs(settings);
    const uint64_t budget = restore_budget(settings);
    const PoolPlan plan = plan_within(settings.worker_threads, 2, settings.chunk_count, budget,
                                      [&costs](const PoolPlan& p) { return costs.of(RestorePlan{p.buffers, p.workers}); });
    // A walk waits on memory most of the time: few workers each walk several
    // blocks in one loop, which overlaps their reads.
    const uint64_t chunks = settings.chunk_count > 0 ? settings.chunk_count : 1;
    for (unsigned walks = plan.workers <= 2 ? 4 / plan.workers : 1; walks >= 2; walks /= 2) {
        const uint64_t buffers = uint64_t{plan.workers} * walks + 2;
        const RestorePlan wider{static_cast<unsigned>(buffers < chunks ? buffers : chunks), plan.workers, walks};
        if (costs.of(wider) <= budget) return wider;
    }
    return RestorePlan{plan.buffers, plan.workers};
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
