// How a run of the block-sorting coder is spread over threads, decided in
// one place: from the workers it may start, its memory budget and its chunk
// and block layout, the plan says which way the chunks go, how many workers
// take them, how many chunks are in work at once and how many blocks one
// thread walks at once. The coded bytes, and the restored ones, are the same
// whatever the plan.
#pragma once

#include <cstdint>
#include <span>

#include "blocksort/block_sort_settings.hpp"
#include "common/chunks.hpp"

namespace quelm {

// What a run may take: the one place these two travel in, from the
// caller's options down to the plan.
struct RunLimits {
    unsigned workers = 0;        // threads the run may start beside the calling thread
    uint64_t memory_budget = 0;  // bytes the chunks in work at once may take; 0 for the default
};

// One run as the block-sorting coder sees it.
struct BlockSortRun {
    BlockSortSettings format;
    uint64_t chunk_count = 0;  // chunks that the container's loop puts or decodes
    // The run's chunk buffer (chunk size + 4 bytes, or the input + 4 when
    // shorter); more of the same size are made when chunks are in work at once.
    std::span<uint8_t> chunk_buffer;
    WorkProgress progress;  // told how far the coding has come, from inside each chunk
    RunLimits limits;
};

enum class RunShape {
    // Chunk by chunk through the pool: `workers` threads sort (compressing,
    // with one more that reads the chunks in order) or walk (restoring) the
    // chunks while the calling thread codes; with no workers, the calling
    // thread does every step itself.
    Pool,
    // One worker beside the calling thread, block by block, the two sharing
    // the steps of a chunk (its dictionary, its sort, the ranking of the
    // run's last block, the walks): what pays with one worker, or one chunk.
    Pipeline,
};

struct RunPlan {
    RunShape shape = RunShape::Pool;
    unsigned workers = 0;    // threads beside the calling thread that take chunks
    unsigned in_flight = 1;  // chunks in work at once (chunk buffers)
    unsigned walks = 1;      // restoring: sort blocks one thread walks in one loop
};

// Compressing: with two or more workers and chunks, the pool with one
// worker fewer (the reader is the other) and three chunks more than workers
// in work, fewer of both when the budget is too small; with one worker, or
// one chunk long enough to share, the pipeline; else the calling thread alone.
RunPlan plan_compress(const BlockSortRun& run);

// Restoring: with workers and two or more chunks, the pool with as many
// workers as asked and the run has chunks and two chunks more in work,
// fewer when the budget is too small; one or two workers walk four or two
// blocks at once each when the budget holds that. When the budget holds one
// walk at a time and the pipeline's two chunks and two walks, the pipeline,
// as also for one chunk of several blocks; else the calling thread alone,
// walking 4 or 2 blocks at once when the budget holds them.
RunPlan plan_restore(const BlockSortRun& run);

// The calling thread alone: the plan when no thread can be started.
RunPlan plan_compress_alone(const BlockSortRun& run);
RunPlan plan_restore_alone(const BlockSortRun& run);

// What the plans' memory is counted in.
struct RunCosts {
    // A chunk buffer, and a dictionary stream when the run may have one (the
    // phrase table a chunk holds until its substitution is not counted).
    uint64_t per_chunk = 0;
    uint64_t per_sort = 0;         // the forward sort of one sort block on one thread
    uint64_t one_sort_shared = 0;  // the same shared by two threads, as the pipeline may run it
    uint64_t per_walk = 0;         // the inverse sort of one sort block
    uint64_t blocks_per_chunk = 1;  // at most
    // Compressing in the pipeline: two chunks and one shared sort.
    uint64_t compress_pipeline() const { return 2 * per_chunk + one_sort_shared; }
    // Restoring in the pipeline: two chunks and two walks.
    uint64_t restore_pipeline() const { return 2 * per_chunk + 2 * per_walk; }
    uint64_t compress_pool(unsigned in_flight, unsigned workers) const {
        return in_flight * per_chunk + workers * per_sort;
    }
    // No more walks than the blocks of the chunks in work.
    uint64_t restore_pool(unsigned in_flight, unsigned workers, unsigned walks) const {
        const uint64_t all_walks = uint64_t{workers} * walks;
        const uint64_t blocks = in_flight * blocks_per_chunk;
        return in_flight * per_chunk + (all_walks < blocks ? all_walks : blocks) * per_walk;
    }
};

RunCosts run_costs(const BlockSortRun& run);

// run.limits.memory_budget, or when that is 0 a quarter of the physical memory, or
// what the pipeline takes when that is more.
uint64_t compress_budget(const BlockSortRun& run);
uint64_t restore_budget(const BlockSortRun& run);

// A run of several members, each coded independently of the others: its
// own models, coder and chunks, so that members can be in work at once, each
// on one thread, while the calling thread reads their input and writes their
// output in order.
struct MemberRun {
    BlockSortSettings format;    // of a member's chunks (dictionary_allowed: when it may have one)
    uint64_t chunk_size = 0;
    uint64_t member_length = 0;  // original bytes of the longest member
    uint64_t member_count = 0;   // 0: not known in advance (an input read as it comes)
    RunLimits limits;
};

struct MemberPlan {
    // Threads beside the calling thread that each code one member at a time.
    // 0: the members one after another, each through its own run's plan.
    unsigned workers = 0;
    unsigned in_flight = 1;     // members in work at once
    uint64_t budget = 0;        // bytes they may hold together
    uint64_t coder_budget = 0;  // the memory budget of each member's coder
};

// What one member in work holds beside its coder: its input and its coded
// output when compressing, its coded data (`coded` bytes) and its restored
// output when restoring.
uint64_t member_held_bytes(uint64_t member_length, uint64_t coded, bool compressing);
// The least that one member's coder takes on one thread.
uint64_t member_coder_bytes(const MemberRun& run, bool compressing);
// The most bytes a member of `member_length` bytes is taken to code to:
// incompressible data comes out a little longer than it went in.
uint64_t member_coded_bound(uint64_t member_length);

// Members at once when the run has workers, two or more members and a
// budget that holds two of them: one worker for every thread the run may
// use (the calling thread only reads and writes), and four times as many
// members in work as workers, fewer when the budget holds fewer, so that
// workers go on while the oldest member, which is written first, takes
// long. Else the members one after another.
MemberPlan plan_members(const MemberRun& run, bool compressing);

// The members taken into work at once for `workers` coding them, at most.
inline size_t members_in_work(unsigned workers) { return size_t{workers} * 4; }

// Workers of its own for member `index` (from 0) of `count` (0: not known):
// when the last round of members is fewer than the plan's workers, those
// members share the workers out among them, so that none stays idle.
unsigned member_own_workers(const MemberPlan& plan, uint64_t index, uint64_t count);

// Pieces of the run's last block that the pipeline ranks while the coder
// codes those before: a sixteenth of it, so that the coder starts early, and
// at least this, so that the hand-over costs next to nothing.
inline constexpr uint32_t LEAST_RANK_PIECE = uint32_t{1} << 16;
inline uint32_t rank_piece_for(uint32_t n) { return n / 16 > LEAST_RANK_PIECE ? n / 16 : LEAST_RANK_PIECE; }

}  // namespace quelm
