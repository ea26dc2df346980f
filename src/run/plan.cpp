#include "run/plan.hpp"

#include <unistd.h>

#include "blocksort/sort_transform.hpp"
#include "dictionary/dictionary_branch.hpp"

namespace quelm {

namespace {

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t budget_or_default(const BlockSortRun& run, uint64_t pipeline) {
    if (run.limits.memory_budget != 0) return run.limits.memory_budget;
    const uint64_t quarter = physical_memory() / 4;
    return quarter > pipeline ? quarter : pipeline;
}

// The length of the run's one chunk, or more than any chunk when it has
// several (the chunk buffer holds a chunk and 4 bytes more).
uint64_t single_chunk_length(const BlockSortRun& run) {
    if (run.chunk_count > 1 || run.chunk_buffer.size() < 4) return UINT64_MAX;
    return run.chunk_buffer.size() - 4;
}

uint64_t chunks_of(const BlockSortRun& run) { return run.chunk_count > 0 ? run.chunk_count : 1; }

unsigned at_most(uint64_t a, uint64_t b) { return static_cast<unsigned>(a < b ? a : b); }

// `wanted` workers (at least one, no more than the run has chunks) and
// `spare` chunks more than workers in work at once, no more than the run has;
// then, while `cost(in_flight, workers)` is over the budget: chunks waiting
// for a worker go first, then workers, each with the chunk it holds, down to
// one chunk on one worker.
template <typename Cost>
RunPlan pool_within(unsigned wanted, unsigned spare, uint64_t chunks, uint64_t budget, const Cost& cost) {
    RunPlan plan;
    plan.workers = at_most(wanted, chunks);
    if (plan.workers == 0) plan.workers = 1;
    plan.in_flight = at_most(uint64_t{plan.workers} + spare, chunks);
    while (cost(plan.in_flight, plan.workers) > budget) {
        if (plan.in_flight > plan.workers + 1) {
            --plan.in_flight;
        } else if (plan.workers > 1) {
            --plan.workers;
            plan.in_flight = plan.workers + 1;
        } else if (plan.in_flight > 1) {
            --plan.in_flight;
        } else {
            break;
        }
    }
    return plan;
}

}  // namespace

RunCosts run_costs(const BlockSortRun& run) {
    RunCosts costs;
    const uint64_t buffer = run.chunk_buffer.size();
    const uint32_t chunk = buffer > 4 ? static_cast<uint32_t>(buffer - 4) : 0;
    const uint64_t stream = run.format.dictionary_allowed ? max_dictionary_stream(chunk) : 0;
    // A payload is at most the chunk or its stream; no block is longer.
    const uint64_t payload = stream > chunk ? stream : chunk;
    const uint64_t block = payload < run.format.sort_block_size ? payload : run.format.sort_block_size;
    if (block > 0) costs.blocks_per_chunk = sort_blocks_in(payload, static_cast<uint32_t>(block));
    costs.per_chunk = buffer + stream;
    costs.per_sort = forward_sort_storage(block, false);
    costs.one_sort_shared = forward_sort_storage(block, true);
    costs.per_walk = inverse_sort_storage(block);
    return costs;
}

uint64_t compress_budget(const BlockSortRun& run) { return budget_or_default(run, run_costs(run).compress_pipeline()); }

uint64_t restore_budget(const BlockSortRun& run) { return budget_or_default(run, run_costs(run).restore_pipeline()); }

RunPlan plan_compress_alone(const BlockSortRun&) { return RunPlan{}; }

RunPlan plan_compress(const BlockSortRun& run) {
    if (run.limits.workers >= 2 && run.chunk_count >= 2) {
        const RunCosts costs = run_costs(run);
        // One sorter fewer than the workers: the reader is the other.
        return pool_within(run.limits.workers - 1, 3, run.chunk_count, compress_budget(run),
                           [&costs](unsigned in_flight, unsigned workers) {
                               return costs.compress_pool(in_flight, workers);
                           });
    }
    // One block too short to be ranked in pieces or sorted on two threads
    // leaves a worker nothing to overlap.
    if (run.limits.workers > 0 && single_chunk_length(run) > LEAST_RANK_PIECE)
        return RunPlan{RunShape::Pipeline, 1, 2, 1};
    return plan_compress_alone(run);
}

RunPlan plan_restore_alone(const BlockSortRun& run) {
    RunPlan plan;
    // A run of one block has no other block to walk beside it.
    if (single_chunk_length(run) <= run.format.sort_block_size) return plan;
    const RunCosts costs = run_costs(run);
    const uint64_t budget = restore_budget(run);
    for (const unsigned walks : {4u, 2u}) {
        const unsigned in_flight = at_most(walks, chunks_of(run));
        if (in_flight * costs.per_chunk + walks * costs.per_walk <= budget) {
            plan.walks = walks;
            plan.in_flight = in_flight;
            return plan;
        }
    }
    return plan;
}

RunPlan plan_restore(const BlockSortRun& run) {
    if (run.limits.workers >= 1 && run.chunk_count >= 2) {
        const RunCosts costs = run_costs(run);
        const uint64_t budget = restore_budget(run);
        RunPlan pool = pool_within(run.limits.workers, 2, run.chunk_count, budget, [&costs](unsigned in_flight, unsigned workers) {
            return costs.restore_pool(in_flight, workers, 1);
        });
        // A walk waits on memory most of the time: few workers each walk
        // several blocks in one loop, which overlaps their reads.
        bool wider = false;
        for (unsigned walks = pool.workers <= 2 ? 4 / pool.workers : 1; walks >= 2; walks /= 2) {
            const unsigned in_flight = at_most(uint64_t{pool.workers} * walks + 2, chunks_of(run));
            if (costs.restore_pool(in_flight, pool.workers, walks) <= budget) {
                pool.in_flight = in_flight;
                pool.walks = walks;
                wider = true;
                break;
            }
        }
        // A budget for one walk at a time: the pipeline, where the calling
        // thread walks too, does more with it when its memory fits.
        const bool one_walk = !wider && pool.workers < 2;
        if (!(one_walk && (run.limits.workers < 2 || budget >= costs.restore_pipeline()))) return pool;
    }
    if (run.limits.workers > 0 && single_chunk_length(run) > run.format.sort_block_size)
        return RunPlan{RunShape::Pipeline, 1, 2, 1};
    return plan_restore_alone(run);
}

}  // namespace quelm
