// Compressing on several workers. A reader thread runs the container's chunk
// loop: it reads and filters each chunk into a buffer of its own from a small
// pool and, in chunk order, chooses the chunk's dictionary phrases and codes
// (the step that reads and changes the byte counts and escape byte that
// carry from chunk to chunk). Sorters take the chunks in turn and do the
// rest, several chunks at once: the phrase substitution, then the sort and
// the ranking of each block. The calling thread codes the ranked blocks in
// chunk order (the range coder and the rank models are one chain through the
// run) and hands each chunk's buffer back to the pool. The coded bytes are
// the same as on one thread.
//
// Failures come out as on one thread: the one of the earliest chunk wins.
#pragma once

#include <cstdint>

#include "blocksort/block_sort_driver.hpp"

namespace quelm {

// Chunks in work at once (read, waiting, sorted or being coded) and the
// sorters beside the reader.
struct CompressPlan {
    unsigned buffers = 0;
    unsigned sorters = 0;
};

// What the plan's memory is counted in.
struct CompressCosts {
    // A chunk buffer, and a dictionary stream when the run may have one (the
    // phrase table a chunk holds until its substitution is not counted).
    uint64_t per_chunk = 0;
    uint64_t per_sort = 0;   // the forward sort of one sort block on one thread
    uint64_t one_sort_shared = 0;  // the same on two threads, as the one-worker path may run it
    // What the one-worker path may take: two chunks and one shared sort.
    uint64_t one_worker() const { return 2 * per_chunk + one_sort_shared; }
    uint64_t of(const CompressPlan& plan) const { return plan.buffers * per_chunk + plan.sorters * per_sort; }
};

CompressCosts compress_costs(const BlockSortSettings& settings);

// settings.memory_budget, or the default budget (see default_memory_budget)
// when that is 0.
uint64_t compress_budget(const BlockSortSettings& settings);

// One sorter fewer than settings.worker_threads (the reader is the other),
// at least one and no more than the run has chunks; three chunks more than
// sorters in work at once. Fewer of both when the memory budget is too
// small, down to one chunk and one sorter.
CompressPlan plan_compress(const BlockSortSettings& settings);

// Compresses the run as `plan` says and flushes the encoder;
// settings.chunk_buffer is the pool's first buffer. False, with nothing read
// or coded, when the threads cannot be started.
bool compress_parallel(const BlockSortSettings& settings, const CompressPlan& plan, RangeEncoder& rc,
                       const ChunkLoop& loop);

}  // namespace quelm
