#include "run/block_sort.hpp"

#include "run/paths.hpp"

namespace quelm {

// A path that cannot start its threads has done nothing yet: the calling
// thread then does it alone.
void block_sort_compress(const BlockSortRun& run, RangeEncoder& rc, const ChunkLoop& loop) {
    const RunPlan plan = plan_compress(run);
    const bool done = plan.shape == RunShape::Pipeline ? compress_in_pipeline(run, rc, loop)
                                                       : compress_in_pool(run, plan, rc, loop);
    if (!done) compress_in_pool(run, plan_compress_alone(run), rc, loop);
}

void block_sort_restore(const BlockSortRun& run, RangeDecoder& rc, const DecodeLoop& loop,
                        const RestoredChunk& restored) {
    const RunPlan plan = plan_restore(run);
    const bool done = plan.shape == RunShape::Pipeline ? restore_in_pipeline(run, rc, loop, restored)
                                                       : restore_in_pool(run, plan, rc, loop, restored);
    if (!done) restore_in_pool(run, plan_restore_alone(run), rc, loop, restored);
}

}  // namespace quelm
