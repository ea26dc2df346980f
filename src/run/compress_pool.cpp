// Compressing through the pool. A reader runs the container's chunk loop: it
// reads and filters each chunk into a buffer of its own from a small pool
// and, in chunk order, chooses the chunk's dictionary phrases and codes (the
// step that reads and changes the byte counts and escape byte that carry
// from chunk to chunk). Workers take the chunks in turn and do the rest,
// several chunks at once: the phrase substitution, then the sort and the
// ranking of each block. The calling thread codes the ranked blocks in chunk
// order (the range coder and the rank models are one chain through the run)
// and hands each chunk's buffer back to the pool. With no workers the
// calling thread is the reader and does every step of a chunk as it is put.
//
// The earliest chunk's failure is the run's, and nothing after it is coded.
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "blocksort/block_coding.hpp"
#include "blocksort/rank_coding.hpp"
#include "coding/adapt_tables.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "run/compress_reports.hpp"
#include "run/paths.hpp"
#include "run/pool.hpp"
#include "run/threads.hpp"

namespace quelm {

namespace {

// One chunk from the reader to the coder: what the reader chose for it, then
// its blocks, made and ranked by a worker, and what they point into (the pool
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

// The chunk's payload (its dictionary stream, or the chunk when the
// dictionary does not serve it) cut into sort blocks, each sorted and ranked.
void sort_and_rank(ChunkJob& job, uint32_t sort_block_size, CompressReports& reports) {
    const bool with_dictionary =
        job.dictionary && dictionary_substitute(job.dictionary, job.buffer, job.length, job.stream, nullptr,
                                                reports.substitution(job.position, job.length));
    job.dictionary = PreparedDictionary{};
    uint8_t* payload = with_dictionary ? job.stream.data() : job.buffer;
    const uint32_t total = with_dictionary ? static_cast<uint32_t>(job.stream.size()) : job.length;
    job.blocks = cut_sort_blocks(payload, total, with_dictionary, job.position, job.length, job.last,
                                 sort_block_size);
    for (SortedBlock& block : job.blocks) {
        sort_block(block, nullptr, reports.sort(block.span, block.n, block.dictionary));
        rank_sorted_block(block);
    }
}

// The state that the reader, the workers and the coder share, behind one lock.
class CompressPool final : public ChunkPool {
public:
    CompressPool(const BlockSortRun& run, const RunPlan& plan, RangeEncoder& rc)
        : ChunkPool(run.chunk_buffer, plan.in_flight, plan.workers + 1), run_(run), rc_(rc),
          adapt16_(adapt_tables().adapt16), models_(fresh_rank_models()), alone_(plan.workers == 0),
          reports_(run.progress), coded_(reports_.coder()) {}

    // The way out when the run is left by an exception, or when not every
    // thread could start.
    ~CompressPool() { close_down(); }

    // Codes the run, then rethrows its failure if any. False, with nothing
    // read, when the workers or the reader cannot be started.
    bool run(const ChunkLoop& loop, unsigned workers) {
        if (alone_) {
            read_chunks(loop);
        } else {
            if (threads_.start(workers, [this] { sort_chunks(); }) == 0) return false;
            if (threads_.start(1, [this, &loop] { read_chunks(loop); }) != 1) return false;
            code_in_order();
            close_down();  // no chunk is coded any more: stop reading and sorting
        }
        failure_.rethrow();
        return true;
    }

private:
    // Reader: a free buffer for the next chunk, waiting for one when all are
    // in work; nullptr once no more chunks are wanted.
    uint8_t* take_buffer(uint64_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (abandoned_ || failed_by(index)) return nullptr;
            if (uint8_t* buffer = buffers_.take()) return buffer;
            changed_.wait(lock);
        }
    }

    // Codes the chunk's blocks unless it failed before, and hands its buffer
    // back; a failure is recorded.
    void code(std::unique_ptr<ChunkJob> job, bool failed) {
        if (!failed) {
            try {
                for (SortedBlock& block : job->blocks)
                    code_sorted_block(rc_, *models_, adapt16_, block, coded_);
            } catch (...) {
                fail(job->index, std::current_exception());
            }
        }
        // Blocks and stream go before the buffer is handed back, outside the lock.
        uint8_t* buffer = job->buffer;
        job.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.give_back(buffer);
        changed_.notify_all();
    }

    // Reader: a chunk ready for sorting, in order. Alone, it is sorted and
    // coded here. False once no more chunks are wanted.
    bool submit(std::unique_ptr<ChunkJob> job) {
        if (alone_) {
            const uint64_t index = job->index;
            bool failed = false;
            try {
                sort_and_rank(*job, run_.format.sort_block_size, reports_);
            } catch (...) {
                fail(index, std::current_exception());
                failed = true;
            }
            code(std::move(job), failed);
            std::lock_guard<std::mutex> lock(mutex_);
            return !failed_by(index);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(job.get());
        queued_.push_back(std::move(job));
        changed_.notify_all();
        return !stopped();
    }

    // Coder: codes every chunk in order, until the last or the first that failed.
    void code_in_order() {
        for (uint64_t index = 0;; ++index) {
            std::unique_ptr<ChunkJob> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this, index] {
                    return failed_by(index) || (!queued_.empty() && queued_.front()->ranked) ||
                           (reader_done_ && queued_.empty());
                });
                if (failed_by(index) || queued_.empty()) return;
                job = std::move(queued_.front());
                queued_.pop_front();
            }
            code(std::move(job), false);
        }
    }

    // The container's loop on the reader: each chunk into a pool buffer, its
    // dictionary's phrases and codes chosen in order, then on to the workers.
    class Sink final : public ChunkSink {
    public:
        explicit Sink(CompressPool& pool) : pool_(pool) {}

        uint8_t* next_buffer() override {
            if (buffer_ == nullptr) buffer_ = pool_.take_buffer(index_);
            return buffer_;
        }

        bool put(uint32_t length, bool last) override {
            auto job = std::make_unique<ChunkJob>();
            job->index = index_;
            job->buffer = buffer_;
            job->length = length;
            job->last = last;
            job->position = position_;
            // The step that reads and changes the dictionary's state, in order.
            if (pool_.run_.format.dictionary_allowed)
                job->dictionary = prepare_dictionary_payload(dictionary_, buffer_, length,
                                                             pool_.reports_.choice(position_, length));
            buffer_ = nullptr;
            ++index_;
            position_ += length;
            return pool_.submit(std::move(job));
        }

        // The chunk being read (or about to be).
        uint64_t index() const { return index_; }
        // The buffer taken for a chunk that was never put, if any.
        uint8_t* release_buffer() { return std::exchange(buffer_, nullptr); }

    private:
        CompressPool& pool_;
        PhraseDictionary dictionary_;
        uint8_t* buffer_ = nullptr;  // taken for the chunk being read
        uint64_t index_ = 0;
        uint64_t position_ = 0;  // the chunk's first byte in the original data
    };

    void read_chunks(const ChunkLoop& loop) {
        Sink sink(*this);
        try {
            loop(sink);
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
                sort_and_rank(*job, run_.format.sort_block_size, reports_);
            } catch (...) {
                fail(job->index, std::current_exception());
            }
            std::lock_guard<std::mutex> lock(mutex_);
            job->ranked = true;
            changed_.notify_all();
        }
    }

    const BlockSortRun& run_;
    RangeEncoder& rc_;
    const uint16_t* adapt16_;
    std::unique_ptr<RankModels> models_;
    const bool alone_;
    CompressReports reports_;
    const WorkProgress coded_;  // the coder's reports

    std::deque<std::unique_ptr<ChunkJob>> queued_;  // read chunks not yet coded, in order
    std::deque<ChunkJob*> waiting_;  // of those, the ones no worker has taken yet
    bool reader_done_ = false;
};

}  // namespace

bool compress_in_pool(const BlockSortRun& run, const RunPlan& plan, RangeEncoder& rc, const ChunkLoop& loop) {
    CompressPool pool(run, plan, rc);
    if (!pool.run(loop, plan.workers)) return false;
    rc.flush();
    return true;
}

}  // namespace quelm
