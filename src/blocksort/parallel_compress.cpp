#include "blocksort/parallel_compress.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "blocksort/chunk_pool.hpp"
#include "blocksort/dictionary_branch.hpp"
#include "blocksort/rank_decoder.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "blocksort/sorted_block.hpp"
#include "coding/adapt_tables.hpp"
#include "common/error.hpp"

namespace quelm {

namespace {

// One chunk from the reader to the coder: what the reader chose for it, then
// its blocks, made and ranked by a sorter, and what they point into (the pool
// buffer, or the dictionary stream).
struct ChunkJob {
    uint64_t index = 0;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    bool last = false;
    uint64_t position = 0;  // the chunk's first byte in the original data
    PreparedDictionary dictionary;  // empty for a chunk that goes out as it is
    std::vector<uint8_t> stream;
    std::vector<SortedBlock> blocks;
    bool ranked = false;
};

// Sorter: the chunk's payload (its dictionary stream, or the chunk when the
// dictionary does not serve it) cut into sort blocks, each sorted and ranked.
void sort_and_rank(ChunkJob& job, uint32_t sort_block_size) {
    const bool with_dictionary =
        job.dictionary && finish_dictionary_payload(job.dictionary, job.buffer, job.length, job.stream);
    job.dictionary = PreparedDictionary{};
    uint8_t* payload = with_dictionary ? job.stream.data() : job.buffer;
    const uint32_t total = with_dictionary ? static_cast<uint32_t>(job.stream.size()) : job.length;
    for (uint32_t start = 0; start < total;) {
        SortedBlock& block = job.blocks.emplace_back();
        block.data = payload + start;
        block.n = total - start < sort_block_size ? total - start : sort_block_size;
        block.chunk_start = start == 0;
        block.dictionary = with_dictionary;
        block.stream_length = total;
        block.span = WorkSpan{job.position, job.length, start, total};
        start += block.n;
        block.last_of_run = start == total && job.last;
    }
    for (SortedBlock& block : job.blocks) {
        block.primary = sort_forward(block.data, block.n, 1);
        block.symbol_count = rank_block(block.data, block.n, block.symbols);
        block.stage = SortedBlock::Stage::Ranked;
    }
}

// The reader gives up because a chunk has failed or the run is being left.
struct Abandoned {};

// The state that the reader, the sorters and the coder share, behind one lock.
class CompressPool {
public:
    CompressPool(const BlockSortSettings& settings, const CompressPlan& plan)
        : sort_block_size_(settings.sort_block_size), buffers_(settings.chunk_buffer, plan.buffers),
          threads_(plan.sorters + 1) {}

    // Ends every wait at once and joins the threads: the way out when the
    // run is left by an exception, or when not every thread could start.
    ~CompressPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            changed_.notify_all();
        }
        threads_.join();
    }
    CompressPool(const CompressPool&) = delete;
    CompressPool& operator=(const CompressPool&) = delete;

    // Starts up to `count` sorters; how many did start.
    unsigned start_sorters(unsigned count) {
        return threads_.start(count, [this] { sort_chunks(); });
    }

    // Starts the reader on `loop`; false when no thread can be started.
    bool start_reader(const BlockSortSettings& settings, const ChunkLoop& loop) {
        return threads_.start(1, [this, &settings, &loop] { read_chunks(settings, loop); }) == 1;
    }

    // Coder: codes every chunk in order, until the last or the first that
    // failed; then joins every thread and rethrows the run's failure, if any.
    void code_chunks(RangeEncoder& rc, const WorkProgress& progress) {
        const uint16_t* adapt16 = adapt_tables().adapt16;
        auto models = fresh_rank_models();
        for (uint64_t index = 0;; ++index) {
            std::unique_ptr<ChunkJob> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this, index] {
                    return failure_.at <= index || (!queued_.empty() && queued_.front()->ranked) ||
                           (reader_done_ && queued_.empty());
                });
                if (failure_.at <= index || queued_.empty()) break;
                job = std::move(queued_.front());
                queued_.pop_front();
            }
            try {
                for (SortedBlock& block : job->blocks) code_sorted_block(rc, *models, adapt16, block, progress);
            } catch (...) {
                fail(index, std::current_exception());
            }
            // Blocks and stream go before the buffer is handed back, outside the lock.
            uint8_t* buffer = job->buffer;
            job.reset();
            std::lock_guard<std::mutex> lock(mutex_);
            buffers_.give_back(buffer);
            changed_.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;  // no chunk is coded any more: stop reading and sorting
            changed_.notify_all();
        }
        threads_.join();
        failure_.rethrow();
    }

private:
    // Chunk `index` failed with `error`. The earliest chunk's failure is the run's.
    void fail(uint64_t index, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.record(index, std::move(error));
        changed_.notify_all();
    }

    // True when chunk `index` need not be worked on. Called with the lock held.
    bool given_up(uint64_t index) const { return abandoned_ || failure_.at < index; }

    // Reader: a free buffer for the next chunk, waiting for one when all are
    // in work. Throws Abandoned once no more chunks are wanted.
    uint8_t* take_buffer(uint64_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (abandoned_ || failure_.at <= index) throw Abandoned{};
            if (uint8_t* buffer = buffers_.take()) return buffer;
            changed_.wait(lock);
        }
    }

    // Reader: a chunk ready for sorting, in order.
    void submit(std::unique_ptr<ChunkJob> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(job.get());
        queued_.push_back(std::move(job));
        changed_.notify_all();
    }

    // The container's loop on the reader: each chunk into a pool buffer, its
    // dictionary's phrases and codes chosen in order, then on to the sorters.
    class Sink final : public ChunkSink {
    public:
        Sink(CompressPool& pool, const BlockSortSettings& settings) : pool_(pool), settings_(settings) {}

        uint8_t* next_buffer() override {
            if (buffer_ == nullptr) buffer_ = pool_.take_buffer(index_);
            return buffer_;
        }

        void put(uint32_t length, bool last) override {
            auto job = std::make_unique<ChunkJob>();
            job->index = index_;
            job->buffer = buffer_;
            job->length = length;
            job->last = last;
            job->position = position_;
            // The step that reads and changes the dictionary's state, in order.
            if (settings_.dictionary_allowed)
                job->dictionary = prepare_dictionary_payload(dictionary_, buffer_, length);
            pool_.submit(std::move(job));
            buffer_ = nullptr;
            ++index_;
            position_ += length;
        }

        // The chunk being read (or about to be).
        uint64_t index() const { return index_; }
        // The buffer taken for a chunk that was never put, if any.
        uint8_t* release_buffer() { return std::exchange(buffer_, nullptr); }

    private:
        CompressPool& pool_;
        const BlockSortSettings& settings_;
        PhraseDictionary dictionary_;
        uint8_t* buffer_ = nullptr;  // taken for the chunk being read
        uint64_t index_ = 0;
        uint64_t position_ = 0;  // the chunk's first byte in the original data
    };

    void read_chunks(const BlockSortSettings& settings, const ChunkLoop& loop) {
        Sink sink(*this, settings);
        try {
            loop(sink);
        } catch (const Abandoned&) {
        } catch (...) {
            // Every chunk before this one was handed on: the earliest failure wins.
            fail(sink.index(), std::current_exception());
        }
        // A buffer taken for a chunk that never came goes back to the pool.
        std::lock_guard<std::mutex> lock(mutex_);
        if (uint8_t* buffer = sink.release_buffer()) buffers_.give_back(buffer);
        reader_done_ = true;
        changed_.notify_all();
    }

    void sort_chunks() {
        for (;;) {
            ChunkJob* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !waiting_.empty() || reader_done_ || abandoned_; });
                if (abandoned_ || waiting_.empty()) return;
                job = waiting_.front();
                waiting_.pop_front();
                if (given_up(job->index)) {
                    job->ranked = true;
                    changed_.notify_all();
                    continue;
                }
            }
            // The job stays in queued_ until the coder takes it, which it does
            // only once `ranked` is set: nobody else touches it meanwhile.
            try {
                sort_and_rank(*job, sort_block_size_);
            } catch (...) {
                fail(job->index, std::current_exception());
            }
            std::lock_guard<std::mutex> lock(mutex_);
            job->ranked = true;
            changed_.notify_all();
        }
    }

    const uint32_t sort_block_size_;

    std::mutex mutex_;
    std::condition_variable changed_;
    ChunkBufferPool buffers_;
    std::deque<std::unique_ptr<ChunkJob>> queued_;  // read chunks not yet coded, in order
    std::deque<ChunkJob*> waiting_;  // of those, the ones no sorter has taken yet
    bool reader_done_ = false;
    bool abandoned_ = false;
    EarliestFailure failure_;
    RunThreads threads_;  // joined before the members above go
};

}  // namespace

CompressCosts compress_costs(const BlockSortSettings& settings) {
    const ChunkSizes sizes = chunk_sizes(settings);
    CompressCosts costs;
    costs.per_chunk = sizes.buffer + sizes.stream;
    // Three bytes of record per position and the pair counters.
    costs.per_sort = 3 * sizes.block + (uint64_t{256} << 10);
    costs.one_sort_shared = 3 * sizes.block + (uint64_t{1} << 20);
    return costs;
}

uint64_t compress_budget(const BlockSortSettings& settings) {
    if (settings.memory_budget != 0) return settings.memory_budget;
    return default_memory_budget(compress_costs(settings).one_worker());
}

CompressPlan plan_compress(const BlockSortSettings& settings) {
    const CompressCosts costs = compress_costs(settings);
    // One sorter fewer than the workers: the reader is the other.
    const unsigned wanted = settings.worker_threads > 1 ? settings.worker_threads - 1 : 1;
    const PoolPlan plan =
        plan_within(wanted, 3, settings.chunk_count, compress_budget(settings),
                    [&costs](const PoolPlan& p) { return costs.of(CompressPlan{p.buffers, p.workers}); });
    return CompressPlan{plan.buffers, plan.workers};
}

bool compress_parallel(const BlockSortSettings& settings, const CompressPlan& plan, RangeEncoder& rc,
                       const ChunkLoop& loop) {
    CompressPool pool(settings, plan);
    if (pool.start_sorters(plan.sorters) == 0) return false;
    if (!pool.start_reader(settings, loop)) return false;
    pool.code_chunks(rc, settings.progress);
    rc.flush();
    return true;
}

}  // namespace quelm
