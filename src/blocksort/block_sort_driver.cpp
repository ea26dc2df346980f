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
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "common/threads.hpp"

namespace quelm {

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Decodes one sort block's symbol list, ranks and primary index; the block
// then holds the sorted bytes, ready for the inverse sort.
void decode_block_ranks(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* block, uint32_t n,
                        uint32_t& primary, const std::function<void(uint32_t)>& tick) {
    decode_rank_block(rc, models, block, n, adapt16, tick);
    primary = rc.decode_u32();
    // A stream cut short decodes as endless garbage; stop at the first block that ran past the end.
    if (rc.overrun) throw_stream_ends_early();
    if (primary >= n)
        throw_damaged("a decoded value is impossible (primary index " + std::to_string(primary) +
                      " in a sort block of " + std::to_string(n) + " bytes)");
}

uint32_t decode_stream_length(RangeDecoder& rc, uint32_t chunk_length) {
    const uint32_t stream_length = rc.decode_u32();
    if (rc.overrun) throw_stream_ends_early();
    // No encoder writes a dictionary stream beyond this bound; anything larger is damage,
    // and must not turn into an allocation of up to 4 GiB.
    if (stream_length == 0 || stream_length > max_dictionary_stream(chunk_length))
        throw_damaged("a decoded value is impossible (a dictionary stream of " + std::to_string(stream_length) +
                      " bytes for a chunk of " + std::to_string(chunk_length) + " bytes)");
    return stream_length;
}

// The rank coder's models are 66 KiB: kept off the stack.
std::unique_ptr<RankModels> fresh_rank_models() {
    auto models = std::make_unique<RankModels>();
    init_rank_models(*models);
    return models;
}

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

// Ranks of a block published piece by piece: the worker ranks the run's last
// block while the coder codes the pieces already ranked, since nothing else
// is left to overlap with the coding.
class RankProgress {
public:
    void publish(uint32_t ready) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = ready;
        changed_.notify_all();
    }
    // Waits until more than `have` ranks are ready; returns how many are.
    uint32_t wait_beyond(uint32_t have) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_ > have; });
        return ready_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t ready_ = 0;
};

// Pieces of the last block: a sixteenth of it, so that the coder starts
// early, and at least 64 KiB, so that the hand-over costs next to nothing.
inline uint32_t rank_piece_for(uint32_t n) { return n / 16 > (1u << 16) ? n / 16 : 1u << 16; }

// Chunks and blocks shorter than this are worked on one thread: sharing the
// work out costs a thread start (and for the sort a few hundred KiB).
constexpr uint32_t MIN_SHARED_WORK = uint32_t{1} << 18;
inline unsigned one_work_thread(uint32_t) { return 1; }

// One sort block on its way from the worker to the coder.
struct SortedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    // Who ranks the block. Sorted: the coder. Ranked: when the coder is the
    // slower side, the worker ranks the block too; data then holds the ranks,
    // and symbols[0..symbol_count) the symbol list. RankedInPieces: the
    // worker ranks the block piece by piece after handing it over; symbols
    // are set, the ranks come in as `progress` says.
    enum class Stage { Sorted, Ranked, RankedInPieces };
    Stage stage = Stage::Sorted;
    unsigned symbol_count = 0;
    uint8_t symbols[256];
    RankProgress* progress = nullptr;  // RankedInPieces only
    WorkSpan span;  // where the block's work lies in the original data
    bool last_of_run = false;
    bool chunk_start = false;  // code the chunk's dictionary flag (and stream length) first
    bool dictionary = false;
    uint32_t stream_length = 0;
    // On a dictionary chunk's last block: the stream itself, freed once coded.
    std::vector<uint8_t> stream;
};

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

// Codes one sorted block: the chunk's flag (and stream length) before its
// first block, then the symbol list and ranks, then the primary index. The
// ranks go out in steps, each followed by a progress report.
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

// One decoded sort block: on the two-thread path on its way from the coder to
// the worker.
struct RankedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    bool sorted = false;  // the coder has done the inverse sort already
    WorkSpan span;        // where the block's work lies in the original data
    // Set on the chunk's last block: after the inverse sort, the chunk is
    // expanded (when `stream` is set), unfiltered and written.
    uint8_t* chunk = nullptr;
    uint32_t chunk_length = 0;
    std::unique_ptr<uint8_t[]> stream;
    uint32_t stream_length = 0;
};

// Decodes flags, lengths, ranks and primary indices in stream order, a chunk
// at a time, and hands every block to `emit` (false: stop). With
// `double_buffered`, a plain chunk is decoded into the other buffer than the
// chunk before, which may still be in work.
class RankDecoder final : public ChunkDecoder {
public:
    using Emit = std::function<bool(RankedBlock&&)>;
    RankDecoder(const BlockSortSettings& settings, RangeDecoder& rc, ChunkBuffers& buffers, bool double_buffered,
                Emit emit)
        : settings_(settings), rc_(rc), buffers_(buffers), double_buffered_(double_buffered),
          adapt16_(adapt_tables().adapt16), models_(fresh_rank_models()), emit_(std::move(emit)) {
        rc_.start();
    }

    void decode_chunk(uint32_t length) override {
        if (stopped_) return;
        const bool with_dictionary = rc_.decode_flag();
        std::unique_ptr<uint8_t[]> stream;
        uint32_t stream_length = 0;
        if (with_dictionary) {
            stream_length = decode_stream_length(rc_, length);
            stream = allocate_array<uint8_t>(stream_length, "a dictionary stream");
        } else if (double_buffered_ && !first_chunk_) {
            // The worker may still be writing the previous chunk from its buffer.
            // A dictionary chunk is expanded only after that, so it reuses it.
            current_ ^= 1;
        }
        first_chunk_ = false;
        uint8_t* chunk = buffers_.get(current_);
        uint8_t* payload = with_dictionary ? stream.get() : chunk;
        const uint32_t total = with_dictionary ? stream_length : length;
        for (uint32_t start = 0; start < total;) {
            RankedBlock block;
            block.data = payload + start;
            block.n = min_u32(settings_.sort_block_size, total - start);
            // Decoding is the first half of a block's work, the walk the second.
            block.span = WorkSpan{position_, length, start, total};
            const WorkSpan span = block.span;
            const WorkProgress& progress = settings_.progress;
            std::function<void(uint32_t)> tick;
            if (progress) tick = [&progress, span](uint32_t decoded) { progress(span.at(decoded / 2)); };
            decode_block_ranks(rc_, *models_, adapt16_, block.data, block.n, block.primary, tick);
            if (progress) progress(span.at(block.n / 2));
            start += block.n;
            if (start == total) {
                block.chunk = chunk;
                block.chunk_length = length;
                block.stream = std::move(stream);
                block.stream_length = stream_length;
            }
            if (!emit_(std::move(block))) {
                stopped_ = true;
                return;
            }
        }
        position_ += length;
    }

private:
    const BlockSortSettings& settings_;
    RangeDecoder& rc_;
    ChunkBuffers& buffers_;
    const bool double_buffered_;
    const uint16_t* adapt16_;
    std::unique_ptr<RankModels> models_;
    Emit emit_;
    unsigned current_ = 0;
    bool first_chunk_ = true;
    bool stopped_ = false;
    uint64_t position_ = 0;  // the chunk's first byte in the original data
};

// How far the worker's inverse sort has come: the bytes of its block and
// those its walk has restored (0 until the walk starts).
struct WalkProgress {
    std::atomic<uint32_t> block_length{0};
    std::atomic<uint32_t> walked{0};
};

// Steps of the worker's walk between two reports of its progress.
constexpr uint32_t WALK_STRETCH = uint32_t{1} << 16;

// Inverse sort of one block unless done already, in stretches with a report
// of the walk after each; after a chunk's last block, dictionary expansion
// and the hand-back of the restored chunk.
void restore_block(RankedBlock& block, const RestoredChunk& restored, const WorkProgress& work,
                   WalkProgress* walk = nullptr) {
    if (!block.sorted) {
        if (walk) {
            walk->walked.store(0, std::memory_order_relaxed);
            walk->block_length.store(block.n, std::memory_order_relaxed);
        }
        InverseSort sort(block.data, block.n, block.primary);
        const uint32_t half = block.n / 2;
        while (!sort.walk(WALK_STRETCH)) {
            if (walk) walk->walked.store(sort.walked(), std::memory_order_relaxed);
            if (work && (sort.walked() & (PROGRESS_STEP - 1)) == 0) work(block.span.at(half + sort.walked() / 2));
        }
    }
    if (block.chunk) {
        if (block.stream) {
            expand_dictionary_payload(block.stream.get(), block.stream_length, block.chunk, block.chunk_length);
            block.stream.reset();
        }
        restored(block.chunk, block.chunk_length);
    }
    if (work) work(block.span.at(block.n));
}

void decompress_serial(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                       const RestoredChunk& restored) {
    ChunkBuffers buffers(settings.chunk_buffer);
    RankDecoder decoder(settings, rc, buffers, false, [&restored, &settings](RankedBlock&& block) {
        restore_block(block, restored, settings.progress);
        return true;
    });
    loop(decoder);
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
        RankDecoder decoder(settings, rc, buffers, true, [&handoff, &progress](RankedBlock&& block) {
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
    if (settings.worker_threads > 0)
        compress_threaded(settings, rc, loop);
    else
        compress_serial(settings, rc, loop);
}

void block_sort_decompress(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                           const RestoredChunk& restored) {
    if (settings.worker_threads > 0)
        decompress_threaded(settings, rc, loop, restored);
    else
        decompress_serial(settings, rc, loop, restored);
}

}  // namespace quelm
