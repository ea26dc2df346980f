// The block-sorting coder's runs: each chunk's payload (the chunk itself or
// its phrase-dictionary stream) coded as sort blocks, spread over threads as
// the run's plan says.
#pragma once

#include "coding/range_coder.hpp"
#include "common/chunks.hpp"
#include "run/plan.hpp"

namespace quelm {

// Codes every chunk that `loop` puts, then flushes the encoder. The loop may
// run on a worker.
void block_sort_compress(const BlockSortRun& run, RangeEncoder& rc, const ChunkLoop& loop);

// Starts the decoder and decodes every chunk that `loop` asks for; each
// restored chunk goes to `restored`, in order, perhaps from a worker.
void block_sort_restore(const BlockSortRun& run, RangeDecoder& rc, const DecodeLoop& loop,
                        const RestoredChunk& restored);

}  // namespace quelm
