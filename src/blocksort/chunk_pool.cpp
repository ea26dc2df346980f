/*
 * Measures a run's buffers, dictionary streams and sort blocks for the planners to count memory
 * in, and derives the default budget from physical memory.
 */
#include "blocksort/chunk_pool.hpp"

#include <unistd.h>

#include "blocksort/dictionary_branch.hpp"

namespace quelm {

namespace {

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; the 0 then makes default_memory_budget settle
    // on `one_worker`.
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

ChunkSizes chunk_sizes(const BlockSortSettings& settings) {
    ChunkSizes sizes;
    sizes.buffer = settings.chunk_buffer.size();
    const uint32_t chunk = sizes.buffer > 4 ? static_cast<uint32_t>(sizes.buffer - 4) : 0;
    sizes.stream = settings.dictionary_allowed ? max_dictionary_stream(chunk) : 0;
    // A payload is at most the chunk or its stream; no block is longer.
    const uint64_t payload = sizes.stream > chunk ? sizes.stream : chunk;
    sizes.block = payload < settings.sort_block_size ? payload : settings.sort_block_size;
    // Rounded up: 10 bytes in blocks of 4 make 3. A zero block keeps the default of 1 and avoids
    // dividing by zero.
    if (sizes.block > 0) sizes.blocks_per_chunk = (payload + sizes.block - 1) / sizes.block;
    return sizes;
}

uint64_t default_memory_budget(uint64_t one_worker) {
    const uint64_t quarter = physical_memory() / 4;
    return quarter > one_worker ? quarter : one_worker;
}

}  // namespace quelm
