// The block-sorting coder: each chunk's payload (the chunk itself or its
// phrase-dictionary stream) coded as sort blocks, with the work shared out
// to worker threads when there are any.
#pragma once

#include <cstdint>
#include <span>

#include "coding/range_coder.hpp"
#include "common/chunks.hpp"

namespace quelm {

struct BlockSortSettings {
    uint32_t sort_block_size = 0;     // at most MAX_SORT_BLOCK
    bool dictionary_allowed = false;  // chunks may go out as phrase-dictionary streams
    // 0 codes on the calling thread alone; 1 moves the data-only work to a
    // worker. 2 or more work on several chunks at once, each on one worker,
    // while the calling thread codes or decodes the ranks (see
    // parallel_compress.hpp and parallel_restore.hpp); restoring a run of
    // several chunks, one worker does that too when it can walk several
    // chunks at once.
    unsigned worker_threads = 0;
    // Bytes the chunks in work at once may take; 0 for the default.
    uint64_t memory_budget = 0;
    // Chunks that the loop puts or decodes.
    uint64_t chunk_count = 0;
    // The run's chunk buffer (chunk size + 4 bytes); a second one of the same
    // size is taken when two chunks are in work at once.
    std::span<uint8_t> chunk_buffer;
    // Told how far the coding has come, from inside each chunk.
    WorkProgress progress;
};

// Codes every chunk that `loop` puts, then flushes the encoder. The loop may
// run on a worker thread.
void block_sort_compress(const BlockSortSettings& settings, RangeEncoder& rc, const ChunkLoop& loop);

// Starts the decoder and decodes every chunk that `loop` asks for; each
// restored chunk goes to `restored`, perhaps from a worker thread.
void block_sort_decompress(const BlockSortSettings& settings, RangeDecoder& rc, const DecodeLoop& loop,
                           const RestoredChunk& restored);

}  // namespace quelm
