// Restoring on several workers. The calling thread decodes the ranks of
// chunk after chunk (the range decoder and the rank models are one chain
// through the whole run), each into a buffer of its own from a small pool;
// a worker takes each decoded chunk (or, when the workers are few, the
// decoded chunks that wait, up to a few, whose blocks it walks in one loop),
// walks its blocks, expands it when it is a dictionary chunk, then waits for
// its turn and hands it to the RestoredChunk callback, so that the callback
// still sees the chunks one at a time and in order. While every buffer is in
// work, the decoding thread restores waiting chunks too.
//
// Failures come out as on one thread: the one of the earliest chunk wins,
// chunks before it are all handed back and none after it.
#pragma once

#include <cstdint>

#include "blocksort/block_sort_driver.hpp"

namespace quelm {

// Chunks in work at once (the one being decoded included), the workers that
// walk them, and the sort blocks a worker may walk at once (their walks in
// one loop, as one thread walks several: see plan_serial_walks).
struct RestorePlan {
    unsigned buffers = 0;
    unsigned workers = 0;
    unsigned walks = 1;
};

// What the plan's memory is counted in.
struct RestoreCosts {
    uint64_t per_chunk = 0;  // a chunk buffer, and a dictionary stream when the run may have one
    uint64_t per_walk = 0;   // the inverse sort of one sort block
    uint64_t blocks_per_chunk = 1;  // at most
    // What the one-worker path may take: two chunks and two walks.
    uint64_t one_worker() const { return 2 * per_chunk + 2 * per_walk; }
    // No more walks than the blocks of the chunks in work.
    uint64_t of(const RestorePlan& plan) const {
        const uint64_t walks = uint64_t{plan.workers} * plan.walks;
        const uint64_t blocks = plan.buffers * blocks_per_chunk;
        return plan.buffers * per_chunk + (walks < blocks ? walks : blocks) * per_walk;
    }
};

RestoreCosts restore_costs(const BlockSortSettings& settings);

// settings.memory_budget, or the default budget when that is 0.
uint64_t restore_budget(const BlockSortSettings& settings);

// As many workers as settings.worker_threads asks for and the run has
// chunks, and two chunks more than workers in work at once; fewer of both
// when the memory budget is too small, down to one chunk on one worker. One
// or two workers walk four or two blocks at once each when the budget holds
// that (four walks in all, as one thread alone walks), with as many chunks
// more in work.
RestorePlan plan_restore(const BlockSortSettings& settings);

// Blocks that the calling thread alone decodes before it walks them in one
// loop (the walks of several blocks overlap their memory reads): 4 or 2
// when the budget holds that many walks and chunk buffers (no more buffers
// than the run has chunks), else 1.
unsigned plan_serial_walks(const BlockSortSettings& settings);

// Restores the run as `plan` says (at least one buffer and one worker);
// settings.chunk_buffer is the pool's first buffer. False, with nothing
// decoded, when no worker thread can be started.
bool decompress_parallel(const BlockSortSettings& settings, const RestorePlan& plan, RangeDecoder& rc,
                         const DecodeLoop& loop, const RestoredChunk& restored);

}  // namespace quelm
