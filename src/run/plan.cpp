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

uint64_t budget_or_default(const RunLimits& limits, uint64_t least) {
    if (limits.memory_budget != 0) return limits.memory_budget;
    const uint64_t quarter = physical_memory() / 4;
    return quarter > least ? quarter : least;
}

uint64_t budget_or_default(const BlockSortRun& run, uint64_t pipeline) { return budget_or_default(run.limits, pipeline); }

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

uint64_t member_coded_bound(uint64_t member_length) { return member_length + member_length / 64 + (64 << 10); }

uint64_t member_held_bytes(uint64_t member_length, uint64_t coded, bool compressing) {
    return member_length + (compressing ? member_coded_bound(member_length) : coded);
}

uint64_t member_coder_bytes(const MemberRun& run, bool compressing) {
    BlockSortRun one;
    one.format = run.format;
    const uint64_t chunk = run.member_length < run.chunk_size ? run.member_length : run.chunk_size;
    // Only the size of the buffer counts here.
    one.chunk_buffer = std::span<uint8_t>(static_cast<uint8_t*>(nullptr), static_cast<size_t>(chunk + 4));
    const RunCosts costs = run_costs(one);
    return costs.per_chunk + (compressing ? costs.per_sort : costs.per_walk);
}

MemberPlan plan_members(const MemberRun& run, bool compressing) {
    MemberPlan plan;
    const uint64_t coder = member_coder_bytes(run, compressing);
    const uint64_t per_member = member_held_bytes(run.member_length, member_coded_bound(run.member_length), compressing) + coder;
    plan.budget = budget_or_default(run.limits, per_member);
    plan.coder_budget = coder;
    if (run.limits.workers == 0 || run.member_count == 1) return plan;
    const uint64_t fit = plan.budget / per_member;
    uint64_t threads = uint64_t{run.limits.workers} + 1;
    if (run.member_count != 0 && run.member_count < threads) threads = run.member_count;
    uint64_t in_flight = members_in_work(static_cast<unsigned>(threads));
    if (run.member_count != 0 && run.member_count < in_flight) in_flight = run.member_count;
    if (fit < in_flight) in_flight = fit;
    if (in_flight < 2) return plan;
    plan.in_flight = static_cast<unsigned>(in_flight);
    plan.workers = static_cast<unsigned>(threads < in_flight ? threads : in_flight);
    // Half the budget for the coders of the members on the workers, beyond
    // their data (for walks at once, say); the rest for members waiting.
    const uint64_t held = per_member - coder;
    const uint64_t half = plan.budget / 2 / plan.workers;
    const uint64_t share = half > held ? half - held : 0;
    plan.coder_budget = share > coder ? share : coder;
    return plan;
}

unsigned member_own_workers(const MemberPlan& plan, uint64_t index, uint64_t count) {
    const uint64_t threads = plan.workers;
    if (count == 0 || threads == 0 || index >= count) return 0;
    const uint64_t last_round = count <= threads ? count : count % threads;
    if (last_round == 0 || index < count - last_round) return 0;
    return static_cast<unsigned>(threads / last_round - 1);
}

}  // namespace quelm
