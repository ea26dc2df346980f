// The two ways a plan's chunks go (see plan.hpp), each for both directions.
// Each returns false, with nothing read or coded, when the threads the plan
// asks for cannot be started; with no workers they always run.
#pragma once

#include "coding/range_coder.hpp"
#include "common/chunks.hpp"
#include "run/plan.hpp"

namespace quelm {

// Codes every chunk that `loop` puts, then flushes the encoder.
bool compress_in_pool(const BlockSortRun& run, const RunPlan& plan, RangeEncoder& rc, const ChunkLoop& loop);
bool compress_in_pipeline(const BlockSortRun& run, RangeEncoder& rc, const ChunkLoop& loop);

// Starts the decoder and decodes every chunk that `loop` asks for; each
// restored chunk goes to `restored`, in order, perhaps from a worker.
bool restore_in_pool(const BlockSortRun& run, const RunPlan& plan, RangeDecoder& rc, const DecodeLoop& loop,
                     const RestoredChunk& restored);
bool restore_in_pipeline(const BlockSortRun& run, RangeDecoder& rc, const DecodeLoop& loop,
                         const RestoredChunk& restored);

}  // namespace quelm
