// Restoring through the pool. The calling thread decodes the ranks of chunk
// after chunk (the range decoder and the rank models are one chain through
// the whole run), each into a buffer of its own from a small pool; a worker
// takes each decoded chunk (or, when the workers are few, the decoded chunks
// that wait, up to a few, whose blocks it walks in one loop), walks its
// blocks, expands it when it is a dictionary chunk, then waits for its turn
// and hands it on, so that the callback still sees the chunks one at a time
// and in order. While every buffer is in work, the decoding thread restores
// waiting chunks too; with no workers, it restores every chunk itself, a
// group at a time.
//
// The earliest chunk's failure is the run's: chunks before it are all handed
// on, and none after it.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "blocksort/sort_transform.hpp"
#include "run/chunk_decoder.hpp"
#include "run/paths.hpp"
#include "run/pool.hpp"
#include "run/threads.hpp"

namespace quelm {

namespace {

// One decoded chunk waiting for a worker: its blocks in order (the last one
// carries the chunk, and its dictionary stream if any) and its pool buffer.
struct ChunkJob {
    uint64_t index = 0;
    std::vector<RankedBlock> blocks;
    uint8_t* buffer = nullptr;
};

// The state that the decoding thread and the workers share, behind one lock.
class RestorePool final : public ChunkPool {
public:
    RestorePool(const BlockSortRun& run, const RunPlan& plan, const RestoredChunk& restored)
        : ChunkPool(run.chunk_buffer, plan.in_flight, plan.workers), run_(run), restored_(restored),
          walks_(plan.walks > 0 ? plan.walks : 1), help_at_(walks_ > 2 ? walks_ : 2), alone_(plan.workers == 0) {}

    // The way out when the run is left by an exception that nobody recorded.
    ~RestorePool() { close_down(); }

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
            if (stopped()) return nullptr;
            if (jobs_.size() < help_at_)
                if (uint8_t* buffer = buffers_.take()) return buffer;
            if (!jobs_.empty()) {
                restore_next_group(lock, decoder_group_);
                continue;
            }
            changed_.wait(lock);
        }
    }

    // Decoder: false once a chunk has failed.
    bool going_on() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !stopped();
    }

    // Decoder: a fully decoded chunk for the workers.
    void submit(ChunkJob&& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    // Decoder: no more chunks. The chunks submitted are restored (or dropped
    // after a failed chunk): by the decoder itself when there are no
    // workers. Then the run's failure, if any, is rethrown.
    void finish() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_all();
            if (alone_)
                while (!jobs_.empty() && !abandoned_) restore_next_group(lock, decoder_group_);
        }
        threads_.join();
        failure_.rethrow();
    }

private:
    // A worker keeps no rows from one group to the next: beside the chunks
    // in work that the budget counts, every worker would hold a block's rows.
    void work() {
        std::vector<ChunkJob> group;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !jobs_.empty() || closed_ || abandoned_; });
            if (abandoned_ || jobs_.empty()) return;
            restore_next_group(lock, group);
        }
    }

    // Takes the next decoded chunk, and those after it that wait while their
    // blocks are no more than walks_ in all, into `group` (the calling
    // thread's own, empty), and restores them without the lock. Called with
    // the lock held and jobs waiting; returns with it held.
    void restore_next_group(std::unique_lock<std::mutex>& lock, std::vector<ChunkJob>& group) {
        size_t blocks = 0;
        do {
            blocks += jobs_.front().blocks.size();
            group.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        } while (!jobs_.empty() && blocks + jobs_.front().blocks.size() <= walks_);
        lock.unlock();
        restore_group(group);
        lock.lock();
    }

    // Restores the chunks of `group` and hands their buffers back; a failure
    // is recorded, not thrown. Called without the lock.
    void restore_group(std::vector<ChunkJob>& group) {
        size_t handed = 0;  // chunks of the group handed on
        try {
            restore(group, handed);
        } catch (...) {
            // The group's chunks go on in order: the failure is the first
            // one's not handed on, or the last one's (its progress report).
            fail(group[handed < group.size() ? handed : group.size() - 1].index, std::current_exception());
        }
        // Blocks and streams go before the buffers are handed back, outside the lock.
        for (ChunkJob& job : group) job.blocks.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        for (ChunkJob& job : group) buffers_.give_back(job.buffer);
        group.clear();
        changed_.notify_all();
    }

    // Restores the chunks of `group`, in order, until one is not taken
    // (an earlier chunk failed); `handed` counts those handed on.
    void restore(std::vector<ChunkJob>& group, size_t& handed) {
        // Each chunk goes on in its turn: after every chunk before it, and
        // never after a chunk that failed.
        const HandBack in_turn = [this, &group, &handed](uint8_t* chunk, uint32_t length) {
            const uint64_t index = group[handed].index;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this, index] { return next_turn_ == index || given_up(index); });
                if (next_turn_ != index) return false;
            }
            restored_(chunk, length);
            ++handed;
            std::lock_guard<std::mutex> lock(mutex_);
            ++next_turn_;
            changed_.notify_all();
            return true;
        };
        const auto wanted = [this, &group] {
            std::lock_guard<std::mutex> lock(mutex_);
            return !given_up(group.front().index);
        };
        size_t block_count = 0;
        for (const ChunkJob& job : group) block_count += job.blocks.size();
        if (block_count == 1 || block_count > walks_) {
            // One block, or one chunk of more blocks than walks_: a block at a time.
            for (RankedBlock& block : group.front().blocks)
                if (!wanted() || !restore_block(block, in_turn, run_.progress)) return;
            return;
        }
        if (!wanted()) return;
        std::vector<RankedBlock> blocks;
        for (ChunkJob& job : group)
            for (RankedBlock& block : job.blocks) blocks.push_back(std::move(block));
        restore_blocks_together(blocks, in_turn, run_.progress);
    }

    const BlockSortRun& run_;
    const RestoredChunk& restored_;
    const unsigned walks_;
    const size_t help_at_;  // decoded chunks waiting that make the decoder help: a group, at least two
    const bool alone_;      // no workers: the decoder restores every chunk

    JobQueue<ChunkJob> jobs_;
    std::vector<ChunkJob> decoder_group_;  // the group the decoder restores itself
    bool closed_ = false;
    uint64_t next_turn_ = 0;  // the chunk whose turn it is to be handed on
};

}  // namespace

bool restore_in_pool(const BlockSortRun& run, const RunPlan& plan, RangeDecoder& rc, const DecodeLoop& loop,
                     const RestoredChunk& restored) {
    // With no workers this thread walks every block: the rows of one group
    // serve the next. (Beside workers it walks now and then, and keeps none.)
    std::optional<InverseStorageReuse> reuse;
    if (plan.workers == 0) reuse.emplace();
    RestorePool pool(run, plan, restored);
    if (plan.workers > 0 && pool.start_workers(plan.workers) == 0) return false;
    ChunkJob job;
    // Outlives a failure: it holds the dictionary stream that the failed
    // chunk's blocks decoded so far lie in.
    std::optional<RankDecoder> decoder;
    try {
        auto buffer_for = [&pool, &job](bool) {
            job.buffer = pool.take_buffer();
            return job.buffer;
        };
        decoder.emplace(run, rc, buffer_for, [&pool, &job](RankedBlock&& block) {
            const bool last = block.chunk != nullptr;
            const uint64_t index = block.chunk_index;
            job.blocks.push_back(std::move(block));
            if (last) {
                job.index = index;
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
        pool.fail(decoder ? decoder->chunk_index() : 0, failure);
    }
    pool.finish();
    return true;
}

}  // namespace quelm
