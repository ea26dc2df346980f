// The pipeline: one worker beside the calling thread, block by block.
// Compressing, the worker runs the container's loop, chooses each chunk's
// payload and sorts its blocks while the calling thread codes the block
// before; restoring, the calling thread decodes while the worker walks the
// block before. The two share the steps that would leave one of them idle:
// the worker ranks a block itself when the coder is still busy, and ranks
// the run's last block in pieces beside its coding; while the coder waits,
// the dictionary and the sort take both threads; restoring, the decoder
// walks a block itself when the worker has more than half of its walk ahead.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "blocksort/block_coding.hpp"
#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/memory.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "run/chunk_decoder.hpp"
#include "run/compress_reports.hpp"
#include "run/paths.hpp"
#include "run/pool.hpp"
#include "run/threads.hpp"

namespace quelm {

namespace {

// Chunks and blocks shorter than this are worked on one thread: sharing the
// work out costs a thread start (and for the sort a few hundred KiB).
constexpr uint32_t MIN_SHARED_WORK = uint32_t{1} << 18;

// The run's chunk buffer and a second one, taken when the worker reads the
// next chunk while the coder still codes the one before.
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

// Ranks of the run's last block, published piece by piece by the worker
// while the coder codes the pieces already ranked.
class RanksReady final : public RankSupply {
public:
    void publish(uint32_t ready) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = ready;
        changed_.notify_all();
    }
    uint32_t wait_beyond(uint32_t have) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_ > have; });
        return ready_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t ready_ = 0;
};

// The worker's side of the container's loop: chooses the payload of each
// chunk and sorts its blocks, handing each to the coder. A plain chunk stays
// in its buffer while the next one is read into the other.
class SortingSink final : public ChunkSink {
public:
    SortingSink(const BlockSortRun& run, ChunkBuffers& buffers, BlockHandoff<SortedBlock>& handoff, RanksReady& ranks,
                CompressReports& reports)
        : run_(run), buffers_(buffers), handoff_(handoff), ranks_(ranks), reports_(reports) {}

    uint8_t* next_buffer() override { return buffers_.get(current_); }

    bool put(uint32_t length, bool last) override {
        uint8_t* chunk = buffers_.get(current_);
        std::vector<uint8_t> stream;
        const DictionaryProgress passes{reports_.choice(position_, length), reports_.substitution(position_, length)};
        const bool with_dictionary =
            run_.format.dictionary_allowed &&
            choose_dictionary_payload(dictionary_, chunk, length, stream, team_for(length), passes);
        uint8_t* payload = with_dictionary ? stream.data() : chunk;
        const uint32_t total = with_dictionary ? static_cast<uint32_t>(stream.size()) : length;
        std::vector<SortedBlock> blocks = cut_sort_blocks(payload, total, with_dictionary,
                                                          position_, length, last,
                                                          run_.format.sort_block_size);
        // Moving the vector keeps its storage where it is: the pointers stay valid.
        if (with_dictionary) blocks.back().stream = std::move(stream);
        for (SortedBlock& block : blocks) {
            sort_block(block, team_for(block.n), reports_.sort(block.span, block.n, block.dictionary));
            if (!hand_over(std::move(block))) return false;  // the coder has given up
        }
        // A plain chunk is still being coded in its buffer; a dictionary
        // chunk's buffer is free as soon as its stream exists.
        if (!with_dictionary) current_ ^= 1;
        position_ += length;
        return true;
    }

private:
    // While the coder waits (always so for the run's first block), its
    // processor helps with the dictionary and the sort.
    StepTeam* team_for(uint32_t n) { return n >= MIN_SHARED_WORK && !handoff_.consumer_busy() ? &team_ : nullptr; }

    // When the coder is still busy with the previous block, the worker ranks
    // this one too rather than wait; the run's last block it ranks in pieces
    // beside the coding. In every case the ranks, and the output, are the same.
    bool hand_over(SortedBlock&& block) {
        if (block.last_of_run && block.n > rank_piece_for(block.n)) return hand_over_in_pieces(std::move(block));
        if (handoff_.consumer_busy()) rank_sorted_block(block);
        return handoff_.put(std::move(block));
    }

    // Hands over the run's last block and ranks it piece by piece, first
    // piece first, while the coder codes the pieces.
    bool hand_over_in_pieces(SortedBlock&& block) {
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
        block.supply = &ranks_;
        if (!handoff_.put(std::move(block))) return false;
        for (size_t j = 0; j < at.size(); ++j) {
            const uint32_t end = j + 1 < at.size() ? at[j + 1] : n;
            rank_range(y, at[j], end, states[j + 1]);
            ranks_.publish(end);
        }
        return true;
    }

    const BlockSortRun& run_;
    ChunkBuffers& buffers_;
    BlockHandoff<SortedBlock>& handoff_;
    RanksReady& ranks_;
    CompressReports& reports_;
    ThreadTeam team_;
    PhraseDictionary dictionary_;
    unsigned current_ = 0;
    uint64_t position_ = 0;  // the chunk's first byte in the original data
};

// True when the worker's current block still has more than half of its walk
// ahead (a block it has not started walking counts as all ahead). The coder
// then walks the block it has just decoded itself, rather than wait: when the
// inverse sort is the slower side, both threads walk, one block each. A
// worker near its end is waited for, since the coder's own walk would then
// leave the worker idle.
bool worker_far_from_done(const WalkHint& hint) {
    const uint32_t walked = hint.walked.load(std::memory_order_relaxed);
    return walked < hint.block_length.load(std::memory_order_relaxed) / 2;
}

}  // namespace

bool compress_in_pipeline(const BlockSortRun& run, RangeEncoder& rc, const ChunkLoop& loop) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    // Declared before the worker: blocks in its buffers are coded after the worker has returned.
    ChunkBuffers buffers(run.chunk_buffer);
    RanksReady ranks;
    CompressReports reports(run.progress);
    const WorkProgress coded = reports.coder();
    BlockHandoff<SortedBlock> handoff;
    std::optional<WorkerThread<SortedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Producer, [&run, &loop, &buffers, &handoff, &ranks, &reports] {
            SortingSink sink(run, buffers, handoff, ranks, reports);
            loop(sink);
            handoff.close();
        });
    } catch (const std::system_error&) {
        return false;
    }
    while (SortedBlock* block = handoff.next()) {
        code_sorted_block(rc, *models, adapt16, *block, coded);
        handoff.release();
    }
    worker->join_and_rethrow();
    rc.flush();
    return true;
}

bool restore_in_pipeline(const BlockSortRun& run, RangeDecoder& rc, const DecodeLoop& loop,
                         const RestoredChunk& restored) {
    // Declared before the worker, which writes chunks from these buffers until it is joined.
    ChunkBuffers buffers(run.chunk_buffer);
    BlockHandoff<RankedBlock> handoff;
    WalkHint hint;
    uint64_t worker_chunk = 0;  // the chunk of the block the worker is on, read after the join
    const HandBack hand = [&restored](uint8_t* chunk, uint32_t length) {
        restored(chunk, length);
        return true;
    };
    std::optional<WorkerThread<RankedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Consumer, [&handoff, &hand, &run, &hint, &worker_chunk] {
            const InverseStorageReuse reuse;  // the worker walks block after block
            for (;;) {
                // Rows are kept only for a block that is already waiting:
                // while the worker waits, the decoder may walk one of its own.
                if (!handoff.item_waiting()) InverseStorageReuse::release();
                RankedBlock* block = handoff.next();
                if (block == nullptr) break;
                worker_chunk = block->chunk_index;
                restore_block(*block, hand, run.progress, &hint);
                handoff.release();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::exception_ptr decoding_error;
    std::optional<RankDecoder> decoder;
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
        decoder.emplace(run, rc, buffer_for, [&handoff, &hint](RankedBlock&& block) {
            if (handoff.consumer_busy() && worker_far_from_done(hint)) {
                sort_inverse(block.data, block.n, block.primary);
                block.sorted = true;
            }
            return handoff.put(std::move(block));
        });
        loop(*decoder);
    } catch (...) {
        decoding_error = std::current_exception();
    }
    // The worker holds only blocks from before the one that failed in the
    // decoding: it finishes them, and a failure of its own is the earlier.
    handoff.close();
    worker->join();
    EarliestFailure failure;
    if (worker->error()) failure.record(worker_chunk, worker->error());
    if (decoding_error) failure.record(decoder ? decoder->chunk_index() : 0, decoding_error);
    failure.rethrow();
    return true;
}

}  // namespace quelm
