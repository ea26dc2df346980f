#include "blocksort/block_sort_driver.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "blocksort/dictionary_branch.hpp"
#include "blocksort/parallel_compress.hpp"
#include "blocksort/parallel_restore.hpp"
#include "blocksort/rank_decoder.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "blocksort/sorted_block.hpp"
#include "coding/adapt_tables.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "common/threads.hpp"

namespace quelm {

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

void code_sorted_block(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, SortedBlock& block,
                       const WorkProgress& progress) {
    if (block.chunk_start) {
        rc.encode_flag(block.dictionary ? 1 : 0);
        if (block.dictionary) rc.encode_u32(block.stream_length);
    }
    auto report = [&](uint32_t done) {
        if (progress) progress(block.span.at(done));
    };
    if (block.stage == SortedBlock::Stage::Sorted) {
        block.symbol_count = rank_block(block.data, block.n, block.symbols);
        block.stage = SortedBlock::Stage::Ranked;
    }
    RankCodingOrder coding;
    encode_symbol_list(rc, models, block.symbols, block.symbol_count, coding, adapt16);
    for (uint32_t done = 0; done < block.n;) {
        const uint32_t ranked =
            block.stage == SortedBlock::Stage::RankedInPieces ? block.progress->wait_beyond(done) : block.n;
        const uint32_t ready = min_u32(ranked, done + PROGRESS_STEP);
        encode_ranks(rc, models, block.data + done, ready - done, coding, adapt16);
        done = ready;
        report(done);
    }
    rc.encode_u32(block.primary);
}

namespace {

// The run's chunk buffer and a second one, taken only when two chunks are in
// work at once (on the threaded paths).
class ChunkBuffers {
public:
    explicit ChunkBuffers(std::span<uint8_t> first) : first_(first) {}
    uint8_t* get(unsigned which) {
        if (which == 0) return first_.data();
        if (!second_) second_ = allocate_array<uint8_t>(first_.size(), "a second chunk buffer");
        return second_.get();
    }

private:
    std::span<uint8_t> first_;
    std::unique_ptr<uint8_t[]> second_;
};

// Pieces of the last block: a sixteenth of it, so that the coder starts
// early, and at least 64 KiB, so that the hand-over costs next to nothing.
inline uint32_t rank_piece_for(uint32_t n) { return n / 16 > (1u << 16) ? n / 16 : 1u << 16; }

// Chunks and blocks shorter than this are worked on one thread: sharing the
// work out costs a thread start (and for the sort a few hundred KiB).
constexpr uint32_t MIN_SHARED_WORK = uint32_t{1} << 18;
inline unsigned one_work_thread(uint32_t) { return 1; }

// The length of the run's one chunk, or more than any chunk when it has
// several (the chunk buffer holds a chunk and 4 bytes more).
inline uint64_t single_chunk_length(const BlockSortSettings& settings) {
    if (settings.chunk_count > 1 || settings.chunk_buffer.size() < 4) return UINT64_MAX;
    return settings.chunk_buffer.size() - 4;
}

// True when the run is one chunk no longer than a sort block. Restoring it, a
// worker has nothing to overlap (the block is decoded, then walked), and its
// start would cost more than a short run takes.
inline bool one_sort_block(const BlockSortSettings& settings) {
    return single_chunk_length(settings) <= settings.sort_block_size;
}

// True when a compressing worker would have nothing to overlap either: one
// block, too short to be ranked in pieces or sorted on two threads.
inline bool too_short_to_share(const BlockSortSettings& settings) {
    return single_chunk_length(settings) <= rank_piece_for(0);
}

// Stops the container's chunk loop when the coder has given up.
struct CoderGaveUp {};

// The compressing side of the container's loop: chooses the payload of each
// chunk and sorts its blocks, handing each to `emit` (false: the coder has
// given up). The dictionary's byte counts are used here only. With
// `double_buffered`, a plain chunk stays in its buffer while the next one is
// read into the other. `work_threads(n)` says how many threads may share the
// next step (the dictionary of a chunk of n bytes, the sort of a block of n bytes).
class SortingSink final : public ChunkSink {
public:
    using WorkThreads = std::function<unsigned(uint32_t)>;
    using Emit = std::function<bool(SortedBlock&&)>;
    SortingSink(const BlockSortSettings& settings, ChunkBuffers& buffers, bool double_buffered,
                WorkThreads work_threads, Emit emit)
        : settings_(settings), buffers_(buffers), double_buffered_(double_buffered),
          work_threads_(std::move(work_threads)), emit_(std::move(emit)) {}

    uint8_t* next_buffer() override { return buffers_.get(current_); }

    void put(uint32_t length, bool last) override {
        uint8_t* chunk = buffers_.get(current_);
        std::vector<uint8_t> stream;
        const bool with_dictionary = settings_.dictionary_allowed &&
                                     choose_dictionary_payload(dictionary_, chunk, length, stream, work_threads_(length));
        uint8_t* payload = with_dictionary ? stream.data() : chunk;
        const uint32_t total = with_dictionary ? static_cast<uint32_t>(stream.size()) : length;
        for (uint32_t start = 0; start < total;) {
            SortedBlock block;
            block.data = payload + start;
            block.n = min_u32(settings_.sort_block_size, total - start);
            block.primary = sort_forward(block.data, block.n, work_threads_(block.n));
            block.chunk_start = start == 0;
            block.dictionary = with_dictionary;
            block.stream_length = total;
            block.span = WorkSpan{position_, length, start, total};
            start += block.n;
            block.last_of_run = start == total && last;
            // Moving the vector keeps its storage where it is: the pointers stay valid.
            if (start == total && with_dictionary) block.stream = std::move(stream);
            if (!emit_(std::move(block))) throw CoderGaveUp{};
        }
        // A plain chunk is still being coded in its buffer; a dictionary
        // chunk's buffer is free as soon as its stream exists.
        if (double_buffered_ && !with_dictionary) current_ ^= 1;
        position_ += length;
    }

private:
    const BlockSortSettings& settings_;
    ChunkBuffers& buffers_;
    const bool double_buffered_;
    WorkThreads work_threads_;
    Emit emit_;
    PhraseDictionary dictionary_;
    unsigned current_ = 0;
    uint64_t position_ = 0;  // the chunk's first byte in the original data
};

void compress_serial(const BlockSortSettings& settings, RangeEncoder& rc, const ChunkLoop& loop) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    ChunkBuffers buffers(settings.chunk_buffer);
    SortingSink sink(settings, buffers, false, one_work_thread, [&](SortedBlock&& block) {
        code_sorted_block(rc, *models, adapt16, block, settings.progress);
        return true;
    });
    loop(sink);
    rc.flush();
}

// Hands over the run's last block and ranks it piece by piece, first piece
// first, while the coder codes the pieces. False when the coder has given up.
bool hand_over_ranking_in_pieces(SortedBlock&& block, BlockHandoff<SortedBlock>& handoff, RankProgress& progress) {
    uint8_t* const y = block.data;
    const uint32_t n = block.n;
    std::vector<uint32_t> at;
    const uint32_t piece = rank_piece_for(n);
    for (uint32_t p = 0; p < n; p += piece) at.push_back(p);
    std::vector<RankState> states(at.size() + 1);  // the last stays empty: the state at the block's end
    rank_states_at(y, n, at.data(), static_cast<unsigned>(at.size()), states.data());
    std::memcpy(block.symbols, states[0].order, states[0].count);
    block.symbol_count = states[0].count;
    block.stage = SortedBlock::Stage::RankedInPieces;
    block.progress = &progress;
    if (!handoff.put(std::move(block))) return false;
    for (size_t j = 0; j < at.size(); ++j) {
        const uint32_t end = j + 1 < at.size() ? at[j + 1] : n;
        rank_range(y, at[j], end, states[j + 1]);
        progress.publish(end);
    }
    return true;
}

// Worker side of compression. When the coder is still busy with the previous
// block, the worker ranks this one too rather than wait; the run's last block
// it ranks in pieces beside the coding. In every case the ranks, and the
// output, are the same.
void produce_sorted_blocks(const BlockSortSettings& settings, const ChunkLoop& loop, ChunkBuffers& buffers,
                           BlockHandoff<SortedBlock>& handoff, RankProgress& progress) {
    // While the coder waits (always so for the run's first block), its
    // processor helps with the dictionary and the sort.
    auto work_threads = [&handoff](uint32_t n) { return n >= MIN_SHARED_WORK && !handoff.consumer_busy() ? 2u : 1u; };
    SortingSink sink(settings, buffers, true, work_threads, [&handoff, &progress](SortedBlock&& block) {
        if (block.last_of_run && block.n > rank_piece_for(block.n))
            return hand_over_ranking_in_pieces(std::move(block), handoff, progress);
        if (handoff.consumer_busy()) {
            block.symbol_count = rank_block(block.data, block.n, block.symbols);
            block.stage = SortedBlock::Stage::Ranked;
        }
        return handoff.put(std::move(block));  // false: the coder has given up
    });
    try {
        loop(sink);
    } catch (const CoderGaveUp&) {
        // The coder's own error is what the run reports.
    }
    handoff.close();
}

void compress_threaded(const BlockSortSettings& settings, RangeEncoder& rc, const ChunkLoop& loop) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    // Declared before the worker: blocks in its buffers are coded after the worker has returned.
    ChunkBuffers buffers(settings.chunk_buffer);
    RankProgress progress;
    BlockHandoff<SortedBlock> handoff;
    std::optional<WorkerThread<SortedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Producer, [&settings, &loop, &buffers, &handoff, &progress] {
            produce_sorted_blocks(settings, loop, buffers, handoff, progress);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the run goes on single-threaded.
        compress_serial(settings, rc, loop);
        return;
    }
    while (SortedBlock* block = handoff.next()) {
        code_sorted_block(rc, *models, adapt16, *block, settings.progress);
        handoff.release();
    }
    worker->join_and_rethrow();
    rc.flush();
}

void decompress_serial(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                       const RestoredChunk& restored) {
    // A run of one block has no other block to walk beside it.
    unsigned walks = one_sort_block(settings) ? 1 : plan_serial_walks(settings);
    // Chunk c is decoded into buffer c mod buffers: the blocks waiting for
    // their walk lie in the chunks just before it.
    std::vector<std::unique_ptr<uint8_t[]>> extra;
    std::vector<uint8_t*> buffers{settings.chunk_buffer.data()};
    const uint64_t wanted = walks < settings.chunk_count ? walks : settings.chunk_count;
    try {
        for (uint64_t b = 1; b < wanted; ++b) {
            extra.push_back(allocate_array<uint8_t>(settings.chunk_buffer.size(), "a chunk buffer"));
            buffers.push_back(extra.back().get());
        }
    } catch (const Failure&) {
        // No memory for the others: one walk at a time.
        extra.clear();
        buffers.resize(1);
        walks = 1;
    }
    uint64_t chunk = 0;
    auto buffer_for = [&buffers, &chunk](bool) { return buffers[chunk++ % buffers.size()]; };
    const WorkProgress& progress = settings.progress;
    std::vector<RankedBlock> waiting;
    waiting.reserve(walks);
    // Taken out of `waiting` first, so that a failure leaves nothing to restore twice.
    auto restore_waiting = [&waiting, &restored, &progress] {
        std::vector<RankedBlock> blocks = std::move(waiting);
        waiting.clear();
        if (blocks.size() == 1)
            restore_block(blocks[0], restored, progress);
        else if (!blocks.empty())
            restore_blocks_together(blocks, restored, progress);
    };
    RankDecoder decoder(settings, rc, buffer_for, [&waiting, &restore_waiting, walks](RankedBlock&& block) {
        waiting.push_back(std::move(block));
        if (waiting.size() >= walks) restore_waiting();
        return true;
    });
    try {
        loop(decoder);
    } catch (...) {
        // The blocks decoded before the failure come first, as when each is
        // restored as soon as it is decoded; their own failure wins.
        restore_waiting();
        throw;
    }
    restore_waiting();
}

// Worker side of restoration, in stream order.
void restore_ranked_blocks(BlockHandoff<RankedBlock>& handoff, const RestoredChunk& restored,
                           const WorkProgress& work, WalkProgress& progress) {
    while (RankedBlock* block = handoff.next()) {
        restore_block(*block, restored, work, &progress);
        handoff.release();
    }
}

// True when the worker's current block still has more than half of its walk
// ahead (a block it has not started walking counts as all ahead). The coder
// then sorts the block it has just decoded itself, rather than wait: when the
// inverse sort is the slower side, both threads sort, one block each. A
// worker near its end is waited for, since the coder's own sort would then
// leave the worker idle.
bool worker_far_from_done(const WalkProgress& progress) {
    const uint32_t walked = progress.walked.load(std::memory_order_relaxed);
    return walked < progress.block_length.load(std::memory_order_relaxed) / 2;
}

void decompress_threaded(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                         const RestoredChunk& restored) {
    // Declared before the worker, which writes chunks from these buffers until it is joined.
    ChunkBuffers buffers(settings.chunk_buffer);
    BlockHandoff<RankedBlock> handoff;
    WalkProgress progress;
    std::optional<WorkerThread<RankedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Consumer, [&handoff, &restored, &settings, &progress] {
            restore_ranked_blocks(handoff, restored, settings.progress, progress);
        });
    } catch (const std::system_error&) {
        decompress_serial(settings, rc, loop, restored);
        return;
    }
    try {
        // A plain chunk is decoded into the other buffer than the chunk
        // before, which the worker may still be writing. A dictionary chunk
        // is expanded only after that, so it reuses the buffer.
        unsigned current = 0;
        bool first_chunk = true;
        auto buffer_for = [&buffers, &current, &first_chunk](bool with_dictionary) {
            if (!with_dictionary && !first_chunk) current ^= 1;
            first_chunk = false;
            return buffers.get(current);
        };
        RankDecoder decoder(settings, rc, buffer_for, [&handoff, &progress](RankedBlock&& block) {
            if (handoff.consumer_busy() && worker_far_from_done(progress)) {
                sort_inverse(block.data, block.n, block.primary);
                block.sorted = true;
            }
            return handoff.put(std::move(block));
        });
        loop(decoder);
    } catch (...) {
        // The worker holds only blocks from before the one that failed here:
        // let it finish them, and report its error first if it meets one, as
        // the single-threaded order would.
        handoff.close();
        worker->join();
        if (worker->error()) std::rethrow_exception(worker->error());
        throw;
    }
    handoff.close();
    worker->join_and_rethrow();
}

}  // namespace

void block_sort_compress(const BlockSortSettings& settings, RangeEncoder& rc, const ChunkLoop& loop) {
    // One or two threads, and a run of one chunk, keep the paths that
    // overlap the work of a single chunk.
    if (settings.worker_threads >= 2 && settings.chunk_count >= 2 &&
        compress_parallel(settings, plan_compress(settings), rc, loop))
        return;
    if (settings.worker_threads > 0 && !too_short_to_share(settings))
        compress_threaded(settings, rc, loop);
    else
        compress_serial(settings, rc, loop);
}

void block_sort_decompress(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                           const RestoredChunk& restored) {
    // One chunk gains nothing from more than one worker.
    if (settings.worker_threads >= 1 && settings.chunk_count >= 2) {
        const RestorePlan plan = plan_restore(settings);
        // A budget for one walk at a time: the one-worker path, where the
        // decoder walks too, does more with it when its memory fits.
        const bool one_walk = plan.workers < 2 && plan.walks < 2;
        const bool one_worker =
            one_walk && (settings.worker_threads < 2 || restore_budget(settings) >= restore_costs(settings).one_worker());
        if (!one_worker && decompress_parallel(settings, plan, rc, loop, restored)) return;
    }
    if (settings.worker_threads > 0 && !one_sort_block(settings))
        decompress_threaded(settings, rc, loop, restored);
    else
        decompress_serial(settings, rc, loop, restored);
}

}  // namespace quelm
