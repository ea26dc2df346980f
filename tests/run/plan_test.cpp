// The plan of a run: the pool's workers and chunks in work, the walks of
// each thread and the pipeline, within the memory budget, for compressing
// and for restoring.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "container/run_parameters.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "run/plan.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

// Model size 1: chunks of 512 KiB, each one sort block.
constexpr uint32_t MODEL = 1;
const uint32_t CHUNK = chunk_size_for(MODEL);

BlockSortRun settings_for(unsigned workers, uint64_t chunks, uint64_t budget, bool dictionary) {
    static std::vector<uint8_t> buffer(size_t{CHUNK} + 4);
    BlockSortRun settings;
    settings.format.sort_block_size = CHUNK;
    settings.format.dictionary_allowed = dictionary;
    settings.limits.workers = workers;
    settings.chunk_count = chunks;
    settings.limits.memory_budget = budget;
    settings.chunk_buffer = std::span<uint8_t>(buffer);
    return settings;
}

// Memory counted for each chunk in work and for each sort, as the plan spends it.
TEST(RunPlan, CompressingKeepsToTheBudget) {
    Bytes buffer(CHUNK + 4);
    BlockSortRun settings;
    settings.format.sort_block_size = sort_block_size_for(MODEL);
    settings.chunk_buffer = buffer;
    settings.chunk_count = 20;
    settings.format.dictionary_allowed = true;
    const RunCosts costs = run_costs(settings);
    EXPECT_EQ(costs.per_chunk, CHUNK + 4 + max_dictionary_stream(CHUNK));
    struct Row {
        unsigned workers;
        uint64_t chunks;
        uint64_t budget;
        unsigned in_flight;
        unsigned workers_planned;
    };
    const Row rows[] = {
        {8, 20, UINT64_MAX, 10, 7},
        {8, 3, UINT64_MAX, 3, 3},
        {2, 20, UINT64_MAX, 4, 1},
        {8, 20, costs.compress_pool(4, 3), 4, 3},
        {8, 20, costs.compress_pool(4, 3) - 1, 3, 2},
        {8, 20, 1, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.budget);
        settings.limits.workers = row.workers;
        settings.chunk_count = row.chunks;
        settings.limits.memory_budget = row.budget;
        const RunPlan plan = plan_compress(settings);
        EXPECT_EQ(plan.shape, RunShape::Pool);
        EXPECT_EQ(plan.in_flight, row.in_flight);
        EXPECT_EQ(plan.workers, row.workers_planned);
        if (row.budget != 1) {
            EXPECT_LE(costs.compress_pool(plan.in_flight, plan.workers), row.budget);
        }
    }
}

TEST(RunPlan, RestoringKeepsToTheBudget) {
    const RunCosts costs = run_costs(settings_for(2, 10, 0, false));
    const RunCosts with_streams = run_costs(settings_for(2, 10, 0, true));
    // A chunk in work: its buffer, and a stream when the dictionary may be used.
    EXPECT_EQ(costs.per_chunk, uint64_t{CHUNK} + 4);
    EXPECT_EQ(with_streams.per_chunk, costs.per_chunk + max_dictionary_stream(CHUNK));
    EXPECT_GE(costs.per_walk, uint64_t{5} * CHUNK);

    const auto fits = [&](unsigned buffers, unsigned workers, unsigned walks = 1) {
        return costs.restore_pool(buffers, workers, walks);
    };
    // Walks are counted no more often than the chunks in work have blocks.
    EXPECT_EQ(fits(3, 1, 4), fits(3, 3));
    RunCosts two_blocks = costs;
    two_blocks.blocks_per_chunk = 2;
    EXPECT_EQ(two_blocks.restore_pool(3, 1, 4), 3 * costs.per_chunk + 4 * costs.per_walk);
    const uint64_t lots = uint64_t{1} << 40;
    struct Case {
        const char* what;
        unsigned workers;
        uint64_t chunks;
        uint64_t budget;
        RunPlan planned;
    };
    const Case cases[] = {
        {"room for all", 8, 100, lots, {RunShape::Pool, 8, 10, 1}},
        {"fewer chunks than workers", 8, 3, lots, {RunShape::Pool, 3, 3, 1}},
        {"two more chunks than workers, but no more than the run has", 3, 4, lots, {RunShape::Pool, 3, 4, 1}},
        {"a chunk waiting less", 8, 100, fits(9, 8), {RunShape::Pool, 8, 9, 1}},
        {"one worker less", 8, 100, fits(9, 8) - 1, {RunShape::Pool, 7, 8, 1}},
        {"down to one chunk on one worker", 8, 100, fits(1, 1), {RunShape::Pool, 1, 1, 1}},
        {"a budget of one byte", 8, 100, 1, {RunShape::Pool, 1, 1, 1}},
        {"one worker walks four", 1, 100, lots, {RunShape::Pool, 1, 6, 4}},
        {"one worker walks four, just", 1, 100, fits(6, 1, 4), {RunShape::Pool, 1, 6, 4}},
        {"one worker walks two", 1, 100, fits(6, 1, 4) - 1, {RunShape::Pool, 1, 4, 2}},
        {"one worker walks one: the pipeline, where the calling thread walks too", 1, 100, fits(4, 1, 2) - 1,
         {RunShape::Pipeline, 1, 2, 1}},
        {"one worker walks four of a run of three chunks", 1, 3, fits(3, 1, 4), {RunShape::Pool, 1, 3, 4}},
        {"two workers walk two each", 2, 100, lots, {RunShape::Pool, 2, 6, 2}},
        {"two workers walk one each", 2, 100, fits(6, 2, 2) - 1, {RunShape::Pool, 2, 4, 1}},
        {"three workers walk one each", 3, 100, lots, {RunShape::Pool, 3, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunPlan plan = plan_restore(settings_for(c.workers, c.chunks, c.budget, false));
        EXPECT_EQ(plan.shape, c.planned.shape);
        EXPECT_EQ(plan.in_flight, c.planned.in_flight);
        EXPECT_EQ(plan.workers, c.planned.workers);
        EXPECT_EQ(plan.walks, c.planned.walks);
        if (c.budget >= fits(1, 1) && plan.shape == RunShape::Pool) {
            EXPECT_LE(costs.restore_pool(plan.in_flight, plan.workers, plan.walks), c.budget);
        }
    }
    // The default budget is never below what the pipeline needs.
    EXPECT_GE(restore_budget(settings_for(8, 100, 0, true)), with_streams.restore_pipeline());
}

TEST(RunPlan, WalksAloneKeepToTheBudget) {
    const RunCosts costs = run_costs(settings_for(0, 10, 0, false));
    const auto fits = [&](uint64_t buffers, uint64_t walks) { return buffers * costs.per_chunk + walks * costs.per_walk; };
    struct Case {
        const char* what;
        uint64_t chunks;
        uint64_t budget;
        unsigned walks;
    };
    const Case cases[] = {
        {"room for four", 10, uint64_t{1} << 40, 4},
        {"four, just", 10, fits(4, 4), 4},
        {"two", 10, fits(4, 4) - 1, 2},
        {"two, just", 10, fits(2, 2), 2},
        {"one", 10, fits(2, 2) - 1, 1},
        {"a budget of one byte", 10, 1, 1},
        // A run of few chunks takes no more buffers than it has chunks.
        {"four walks of a run of two chunks", 2, fits(2, 4), 4},
        // A run of one sort block has no other block to walk beside it.
        {"a run of one chunk of one sort block", 1, fits(1, 2), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_restore_alone(settings_for(0, c.chunks, c.budget, false)).walks, c.walks);
    }
}

// Members at once: one per thread the run may use, four times as many in
// work, as many as the budget holds; fewer than two means one after another.
TEST(MemberPlan, MembersInWorkKeepToTheBudget) {
    MemberRun run;
    run.format = BlockSortSettings{sort_block_size_for(MODEL), true};
    run.chunk_size = CHUNK;
    run.member_length = 4 * uint64_t{CHUNK};
    const uint64_t coder = member_coder_bytes(run, true);
    const uint64_t per_member = member_held_bytes(run.member_length, member_coded_bound(run.member_length), true) + coder;
    struct Case {
        unsigned workers;
        uint64_t members;  // 0: not known
        uint64_t budget;
        unsigned want_workers;
        unsigned want_in_flight;
    };
    const Case cases[] = {
        {7, 0, 100 * per_member, 8, 32},
        {7, 20, 100 * per_member, 8, 20},
        {7, 3, 100 * per_member, 3, 3},      // no more than the members
        {7, 20, 5 * per_member, 5, 5},       // what the budget holds
        {7, 20, 2 * per_member, 2, 2},
        {7, 20, 2 * per_member - 1, 0, 1},   // one at a time: the members one after another
        {0, 20, 100 * per_member, 0, 1},     // no workers
        {7, 1, 100 * per_member, 0, 1},      // one member
        {1, 20, 100 * per_member, 2, 8},
    };
    for (const Case& c : cases) {
        run.member_count = c.members;
        run.limits = RunLimits{c.workers, c.budget};
        const MemberPlan plan = plan_members(run, true);
        EXPECT_EQ(plan.workers, c.want_workers) << c.workers << " workers, " << c.members << " members, budget " << c.budget;
        EXPECT_EQ(plan.in_flight, c.want_in_flight) << c.workers << " workers, " << c.members << " members";
        if (plan.workers > 0) {
            // The members on the workers at once, each with its coder's budget.
            EXPECT_LE(plan.workers * (per_member - coder + plan.coder_budget), c.budget);
            EXPECT_LE(plan.in_flight * per_member, c.budget);
            EXPECT_GE(plan.coder_budget, coder);
        }
    }
    // Restoring counts the coded data and the restored bytes as well.
    run.member_count = 20;
    run.limits = RunLimits{7, 5 * per_member};
    EXPECT_GE(plan_members(run, false).in_flight, 2u);
}

// The last round of members, when it is shorter than the plan's workers,
// shares them out; the rounds before take one each.
TEST(MemberPlan, TheLastRoundSharesTheWorkersOut) {
    MemberPlan plan;
    plan.workers = 8;
    struct Case {
        uint64_t index, count;
        unsigned own;
    };
    const Case cases[] = {
        {0, 0, 0},                          // count not known
        {0, 16, 0}, {15, 16, 0},            // whole rounds
        {7, 12, 0}, {8, 12, 1}, {11, 12, 1},  // a last round of 4
        {8, 9, 7},                          // a last round of 1
        {0, 4, 1}, {3, 4, 1},               // fewer members than workers
        {0, 3, 1}, {0, 2, 3}, {0, 1, 7},
        {5, 4, 0},                          // past the count
    };
    for (const Case& c : cases)
        EXPECT_EQ(member_own_workers(plan, c.index, c.count), c.own) << c.index << " of " << c.count;
    plan.workers = 0;
    EXPECT_EQ(member_own_workers(plan, 0, 3), 0u);
}

}  // namespace
}  // namespace quelm
