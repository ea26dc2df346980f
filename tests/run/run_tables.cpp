/*
 * Runs prepared inputs through the block-sorting coder and back under chosen limits, so that tests
 * can compare the results of different paths. prepare turns a table row into bytes, chunk lengths,
 * filter settings and a run. run_on copies that run, sets a path's limits on the copy and compares
 * the plan with the one the path names; compress_on and restore_on both go through it.
 * expect_same_outcome repeats a restore on the other fitting paths and holds each against the
 * outcome its caller passes in. prepare has to succeed first, since the rest reads the PreparedRun
 * it fills.
 */
#include "run/run_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "blocksort/block_sort_settings.hpp"
#include "coding/range_coder.hpp"
#include "common/error.hpp"
#include "container/chunk_loop.hpp"
#include "container/container_header.hpp"
#include "container/run_parameters.hpp"
#include "run/block_sort.hpp"
#include "support/generators.hpp"

namespace quelm::test {

namespace {

// Model size 1: chunks of 512 KiB, each one sort block; some inputs cut
// them into four sort blocks, smaller than any model size gives.
const uint32_t CHUNK = chunk_size_for(1);
const uint32_t MODEL_BLOCK = sort_block_size_for(1);
constexpr uint32_t QUARTER = (1u << 19) / 4;

// Chunks of several sort blocks and of different lengths, so that the
// walks grouped together cross chunk ends and a chunk's blocks (a
// dictionary stream's too) are walked in different groups.
constexpr uint32_t SMALL_CHUNK = 40000;
constexpr uint32_t SMALL_BLOCK = 9000;
// The lengths add up to 217996, the length given in the row that uses them. 40000 is no multiple
// of 9000, so a full chunk ends in a shorter sort block, and SMALL_BLOCK + 1 is one byte too long
// for a single block.
const std::vector<uint32_t> SMALL_CHUNKS = {SMALL_CHUNK, SMALL_CHUNK,     SMALL_BLOCK,    SMALL_CHUNK,
                                            SMALL_CHUNK, SMALL_BLOCK + 1, SMALL_CHUNK - 5};

// Works from the row alone, so path_fits can ask before an input is made. Listed lengths are
// counted as they stand: the row of SMALL_CHUNKS has 7 chunks, where dividing 217996 by 40000 and
// rounding up would give 6.
uint64_t chunks_of(const RunInput& row) {
    if (!row.chunk_lengths.empty()) return row.chunk_lengths.size();
    return (row.length + row.chunk_size - 1) / row.chunk_size;
}

// Takes the minimum in 64 bits and narrows afterwards, so a large chunk count is cut to the small
// limit before the cast.
unsigned at_most(uint64_t a, uint64_t b) { return static_cast<unsigned>(std::min(a, b)); }

// Turns a path's symbolic budget into bytes for this very run. Most cases scale with the run's own
// costs, so the same path gives different numbers for different inputs.
uint64_t budget_of(Budget budget, const BlockSortRun& run) {
    const RunCosts costs = run_costs(run);
    const uint64_t chunks = run.chunk_count;
    switch (budget) {
        case Budget::Default: return 0;
        // One byte and not 0, because 0 asks for the default budget.
        case Budget::OneByte: return 1;
        case Budget::Plenty: return uint64_t{1} << 40;
        // The chunk count is capped at what the run has: a run of one chunk gets one chunk's cost
        // plus two walks, not two of each.
        case Budget::AloneTwoWalks: return std::min<uint64_t>(chunks, 2) * costs.per_chunk + 2 * costs.per_walk;
        case Budget::PipelineOneWalk: return costs.restore_pool(at_most(chunks, 3), 1, 1);
        case Budget::PoolTwoChunksOneWalk: return costs.restore_pool(2, 1, 1);
        case Budget::PoolThreeChunksTwoSorts: return costs.compress_pool(3, 2);
    }
    // The switch has no default label, so an enumerator added without a case ends up here with the
    // default budget.
    return 0;
}

}  // namespace

// The rows are built on the first call and stay alive to the end of the program, which lets
// PreparedRun keep a pointer to one. They copy SMALL_CHUNKS, so the first call must come after
// this file's constants are initialized. The makers are plain function pointers and cannot
// capture; those that ignore their argument must add up to the row's length by themselves, which
// prepare checks.
const std::vector<RunInput>& run_inputs() {
    // clang-format off
    static const std::vector<RunInput> rows = {
        // Chunks and sort blocks of the smallest model size, the filter as detected.
        {"binary_chunks_of_6_bit_values_the_last_short", 5 * CHUNK + 1000,
         [](size_t n) { return random_bytes(n, 1, 26); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 0, {}, 0},
        {"binary_chunks_the_last_short", 5 * CHUNK + 1000,
         [](size_t n) { return random_bytes(n, 1); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 0, {}, 0},
        {"dictionary_chunks", 6 * CHUNK,
         [](size_t n) { return dictionary_text(n, 2); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 6, {}, 0},
        // The dictionary's byte counts carry over the plain chunks between.
        {"dictionary_and_plain_chunks_mixed", 6 * CHUNK - 777,
         [](size_t) {
             // The pieces line up with the chunks: 0, 2, 3 and 5 are dictionary text, 1 is random
             // and 4 is code-like, which gives the 4 dictionary chunks declared below. Changing a
             // piece's length shifts the later ones across chunk bounds.
             return concat({dictionary_text(CHUNK, 3), random_bytes(CHUNK, 4), dictionary_text(2 * CHUNK, 5),
                            code_like(CHUNK, 6), dictionary_text(CHUNK - 777, 7)});
         }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 4, {}, 0},
        {"bmp_like_image_delta", 4 * CHUNK + 321,
         [](size_t n) { return with_head(random_bytes(n, 8, 28), {'B', 'M'}); },
         CHUNK, MODEL_BLOCK, FILTER_DELTA, true, 0, 0, 0, {}, 0},
        {"mz_executable_x86", 4 * CHUNK + 99,
         [](size_t n) { return with_head(code_like(n, 9), {'M', 'Z', 0x90, 0x00, 0x03}); },
         CHUNK, MODEL_BLOCK, FILTER_X86, true, 0, 0, 0, {}, 0},
        {"riff_audio", 4 * CHUNK + 2,
         [](size_t n) { return wave_like(n, 2, 16, 3); }, CHUNK, MODEL_BLOCK, FILTER_AUDIO_DELTA, true, 0, 0, 0, {}, 0},
        {"three_chunks_the_last_of_one_byte", 2 * CHUNK + 1,
         [](size_t n) { return random_bytes(n, 10); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 0, {}, 0},
        {"two_chunks_the_second_of_one_byte", CHUNK + 1,
         [](size_t n) { return random_bytes(n, 10); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 0, {}, 0},
        {"text_and_binary_in_chunks_of_every_kind", 1700000,
         [](size_t) {
             // The pieces do not line up with the chunks here. Chunk 1 spans bytes 524288 to
             // 1048576 and so holds 75712 bytes of text, the 400000 random bytes and 48576 bytes
             // of text again; the other three chunks are text throughout.
             return concat({dictionary_text(600000, 21), random_bytes(400000, 22), dictionary_text(700000, 23)});
         }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, SOME_CHUNKS, {}, 12},
        {"damaged_binary_chunks_of_5_bit_values", 3 * CHUNK + 5000,
         [](size_t n) { return random_bytes(n, 11, 27); }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, 0, {}, 7},
        {"damaged_dictionary_and_plain_chunks", 3 * CHUNK - 100,
         [](size_t) {
             return concat({dictionary_text(CHUNK, 12), random_bytes(CHUNK, 13), dictionary_text(CHUNK - 100, 14)});
         }, CHUNK, MODEL_BLOCK, FILTER_NONE, true, 0, 0, SOME_CHUNKS, {}, 7},
        // Four sort blocks a chunk, the filter as given.
        {"one_byte", 1,
         [](size_t) { return Bytes{0x41}; }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, 0, {}, 0},
        {"plain_chunks_the_last_short", 3 * CHUNK + 5000,
         [](size_t n) { return random_bytes(n, 1); }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, 0, {}, 0},
        {"a_last_sort_block_of_one_byte", CHUNK + 3 * QUARTER + 1,
         [](size_t n) { return random_bytes(n, 2); }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, 0, {}, 0},
        {"text_and_binary_chunks_mixed", 6 * CHUNK - 1000,
         [](size_t) {
             return concat({dictionary_text(CHUNK, 3), random_bytes(CHUNK, 4), dictionary_text(2 * CHUNK, 5),
                            code_like(CHUNK, 6), dictionary_text(CHUNK - 1000, 7)});
         }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, SOME_CHUNKS, {}, 0},
        {"dictionary_chunks_one_after_another", 3 * CHUNK + 80000,
         [](size_t n) { return dictionary_text(n, 8); }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, SOME_CHUNKS, {}, 0},
        {"dictionary_chunks_of_one_sort_block_each", 2 * CHUNK,
         [](size_t n) { return dictionary_text(n, 9); }, CHUNK, CHUNK, FILTER_NONE, false, 0, 0, SOME_CHUNKS, {}, 0},
        // The run's last block is ranked in pieces while the coder codes them.
        {"one_chunk_of_one_sort_block", CHUNK,
         [](size_t n) { return code_like(n, 14); }, CHUNK, CHUNK, FILTER_NONE, false, 0, 0, 0, {}, 0},
        {"chunks_of_one_repeated_byte", 2 * CHUNK + 10,
         [](size_t n) { return Bytes(n, 0x20); }, CHUNK, QUARTER, FILTER_NONE, false, 0, 0, 0, {}, 0},
        {"delta_filter", 2 * CHUNK + 17,
         [](size_t n) { return random_bytes(n, 10); }, CHUNK, QUARTER, FILTER_DELTA, false, 3, 1, 0, {}, 0},
        {"x86_filter", 2 * CHUNK + 1234,
         [](size_t n) { return code_like(n, 11); }, CHUNK, QUARTER, FILTER_X86, false, 0, 0, 0, {}, 0},
        {"audio_delta_filter", 2 * CHUNK + 2,
         [](size_t n) { return random_bytes(n, 12); }, CHUNK, QUARTER, FILTER_AUDIO_DELTA, false, 2, 2, 0, {}, 0},
        {"text_through_the_audio_delta_filter", 2 * CHUNK,
         [](size_t n) { return dictionary_text(n, 13); }, CHUNK, QUARTER, FILTER_AUDIO_DELTA, false, 2, 2, 0, {}, 0},
        {"chunks_of_several_sort_blocks_and_lengths", 5 * SMALL_CHUNK - 5 + 2 * SMALL_BLOCK + 1,
         [](size_t) {
             // One piece for each entry of SMALL_CHUNKS, in the same order and of the same length,
             // so each chunk holds a single kind of data.
             return concat({dictionary_text(SMALL_CHUNK, 21), random_bytes(SMALL_CHUNK, 22),
                            random_bytes(SMALL_BLOCK, 23), dictionary_text(SMALL_CHUNK, 24),
                            code_like(SMALL_CHUNK, 25), random_bytes(SMALL_BLOCK + 1, 26),
                            dictionary_text(SMALL_CHUNK - 5, 27)});
         }, SMALL_CHUNK, SMALL_BLOCK, FILTER_NONE, false, 0, 0, 0, SMALL_CHUNKS, 24},
    };
    // clang-format on
    return rows;
}

// Returns nothing because the ASSERT macros leave the function with a plain return. After a failed
// check `prepared` is only partly filled, so a caller must look for a fatal failure before using
// it. The row is kept by address and has to outlive `prepared`.
void prepare(const RunInput& row, PreparedRun& prepared) {
    prepared.row = &row;
    prepared.input = row.make(row.length);
    ASSERT_EQ(prepared.input.size(), row.length);
    prepared.chunks = row.chunk_lengths;
    if (prepared.chunks.empty()) {
        // The last chunk takes what is left: a row of CHUNK + 1 bytes is cut into 524288 and 1.
        for (uint64_t at = 0; at < row.length; at += row.chunk_size)
            prepared.chunks.push_back(static_cast<uint32_t>(std::min<uint64_t>(row.chunk_size, row.length - at)));
    }
    uint64_t sum = 0;
    for (uint32_t length : prepared.chunks) sum += length;
    // compress_on copies from the input by these lengths without a bounds check. A larger sum
    // would make it read past the end, and a smaller one would leave a tail uncoded.
    ASSERT_EQ(sum, row.length);

    RunParameters parameters;
    // The cast needs rows below 4 GiB; the longest one here is 6 * CHUNK, 3 MiB.
    parameters.total_length = static_cast<uint32_t>(row.length);
    parameters.chunk_size = row.chunk_size;
    parameters.sort_block_size = row.sort_block_size;
    parameters.filter_mode = row.filter_mode;
    parameters.channel_count = row.channel_count;
    parameters.sample_width = row.sample_width;
    if (row.detected) {
        // Zeroed first because detection gets the whole window, while a short input fills just the
        // start of it.
        uint8_t window[DETECT_WINDOW] = {};
        std::memcpy(window, prepared.input.data(), std::min<size_t>(DETECT_WINDOW, prepared.input.size()));
        const Detection detection = detect_file_type(window);
        // The detected mode is compared and not stored: the parameters already hold the row's
        // mode, and the check makes the two equal. Channels and sample width do come from
        // detection, replacing the row's values.
        ASSERT_EQ(detection.filter_mode, row.filter_mode);
        parameters.channel_count = detection.channel_count;
        parameters.sample_width = detection.sample_width;
    }
    // Has to follow detection, which may have changed the channel count and sample width that the
    // filter settings are made from.
    prepared.filter = filter_of(parameters);

    // As the container's chunk loop builds the run.
    prepared.buffer.assign(std::min<uint64_t>(row.length, row.chunk_size) + 4, 0);
    // The limits are left empty at this point; run_on fills them in on a copy for each path.
    prepared.run = block_sort_run(parameters, prepared.buffer, {});
    // Rows with chunks of their own lengths count them as they are.
    prepared.run.chunk_count = prepared.chunks.size();
}

// The entries' order matters: expect_same_outcome skips index 0 as the reference. Asked and
// planned workers are separate fields, and run_on sets the first and checks the second.
const std::vector<RunPath>& run_paths(Direction direction) {
    using enum Budget;
    using enum Needs;
    // In the pool rows with the default budget the plan has one sorter fewer than the workers
    // asked: 2 give 1, 3 give 2 and 8 give 7. The two rows with a tight budget ask for 8 as well
    // and expect 2 sorters and 1.
    static const std::vector<RunPath> compressing = {
        {"alone", Direction::Compress, 0, Default, RunShape::Pool, 0, 1, Nothing, 1},
        {"the pipeline", Direction::Compress, 1, Default, RunShape::Pipeline, 1, 1, LongChunk, 1},
        {"the pool, one sorter", Direction::Compress, 2, Default, RunShape::Pool, 1, 1, Chunks, 2},
        {"the pool, two sorters", Direction::Compress, 3, Default, RunShape::Pool, 2, 1, Chunks, 2},
        {"the pool, up to seven sorters, one a chunk", Direction::Compress, 8, Default, RunShape::Pool, 7, 1, Chunks,
         3},
        {"the pool, eight workers asked, a budget for two sorters", Direction::Compress, 8, PoolThreeChunksTwoSorts,
         RunShape::Pool, 2, 1, Chunks, 2},
        {"the pool, eight workers asked, a budget of one byte", Direction::Compress, 8, OneByte, RunShape::Pool, 1, 1,
         Chunks, 2},
    };
    // With the default budget the pool rows trade walks for workers: one worker takes four walks,
    // two take two each, and three or more take one each.
    static const std::vector<RunPath> restoring = {
        {"alone, one walk at a time", Direction::Restore, 0, OneByte, RunShape::Pool, 0, 1, Nothing, 1},
        {"alone, two walks at once", Direction::Restore, 0, AloneTwoWalks, RunShape::Pool, 0, 2, SeveralBlocks, 1},
        {"alone, four walks at once", Direction::Restore, 0, Plenty, RunShape::Pool, 0, 4, SeveralBlocks, 1},
        {"the pipeline, a budget for one walk", Direction::Restore, 1, PipelineOneWalk, RunShape::Pipeline, 1, 1,
         SeveralBlocks, 1},
        {"the pool, one worker walking four", Direction::Restore, 1, Default, RunShape::Pool, 1, 4, Chunks, 2},
        {"the pool, two workers asked, a budget for one worker walking one", Direction::Restore, 2,
         PoolTwoChunksOneWalk, RunShape::Pool, 1, 1, Chunks, 2},
        {"the pool, two workers walking two each", Direction::Restore, 2, Default, RunShape::Pool, 2, 2, Chunks, 2},
        {"the pool, three workers", Direction::Restore, 3, Default, RunShape::Pool, 3, 1, Chunks, 3},
        {"the pool, up to eight workers, one a chunk", Direction::Restore, 8, Default, RunShape::Pool, 8, 1, Chunks,
         4},
    };
    return direction == Direction::Compress ? compressing : restoring;
}

// Decides from lengths alone whether the plan can come about. A path let through wrongly fails the
// plan checks in run_on, and one held back wrongly is skipped without a word.
bool path_fits(const RunPath& path, const RunInput& row) {
    const uint64_t chunks = chunks_of(row);
    switch (path.needs) {
        case Needs::Nothing: return true;
        // Two chunks already mean two sort blocks. A single chunk needs to be longer than one
        // block: the row with one chunk of one sort block has equal lengths and does not qualify.
        case Needs::SeveralBlocks: return chunks >= 2 || row.length > row.sort_block_size;
        case Needs::LongChunk: return chunks >= 2 || row.length > LEAST_RANK_PIECE;
        case Needs::Chunks: return chunks >= path.least_chunks;
    }
    return false;
}

// Works on a copy, so one PreparedRun serves many paths. The checks are EXPECT and not ASSERT
// because the function returns a value; after a mismatch the run still goes ahead.
BlockSortRun run_on(const PreparedRun& prepared, const RunPath& path) {
    BlockSortRun run = prepared.run;
    run.limits.workers = path.workers;
    // The budget depends on the run's chunk count, which prepare has already set to the number of
    // chunks really cut.
    run.limits.memory_budget = budget_of(path.budget, run);
    const RunPlan plan = path.direction == Direction::Compress ? plan_compress(run) : plan_restore(run);
    EXPECT_EQ(plan.shape, path.shape) << "the plan is not the path's";
    // The table gives the upper bound and the run's chunks cap it: a path of up to seven sorters
    // is expected to plan 3 for a run of three chunks.
    EXPECT_EQ(plan.workers, at_most(path.plan_workers, run.chunk_count)) << "the plan is not the path's";
    EXPECT_EQ(plan.walks, path.walks) << "the plan is not the path's";
    return run;
}

// Hands the coder the input chunk by chunk through the callback, filtered as it goes, and collects
// the coded bytes in memory.
Bytes compress_on(const PreparedRun& prepared, const RunPath& path) {
    const BlockSortRun run = run_on(prepared, path);
    MemorySink out;
    RangeEncoder rc(out);
    block_sort_compress(run, rc, [&prepared](ChunkSink& sink) {
        size_t at = 0;
        for (size_t c = 0; c < prepared.chunks.size(); ++c) {
            const uint32_t length = prepared.chunks[c];
            uint8_t* chunk = sink.next_buffer();
            // A null buffer, like a false result from put below, ends the feeding early; the
            // callback simply returns and leaves the rest to block_sort_compress.
            if (chunk == nullptr) return;
            std::memcpy(chunk, prepared.input.data() + at, length);
            at += length;
            // Filters the copy in the sink's buffer. prepared.input must keep the plain bytes,
            // since it is used again for other paths.
            filter_forward(prepared.filter, chunk, length);
            // The second argument marks the last chunk: with three chunks it is true for c = 2.
            if (!sink.put(length, c + 1 == prepared.chunks.size())) return;
        }
    });
    EXPECT_FALSE(rc.underflow);
    return out.bytes;
}

// Takes the chunk lengths from `prepared`, not from the stream. Chunks delivered before a failure
// stay in outcome.written, so the outcome also records how far a damaged stream got. When `out` is
// given, written stays empty. outcome.result is not filled here.
Outcome restore_on(const PreparedRun& prepared, const Bytes& stream, const RunPath& path, ByteSink* out,
                   const WorkProgress& progress) {
    BlockSortRun run = run_on(prepared, path);
    run.progress = progress;
    MemorySource in(stream);
    RangeDecoder rc(in);
    Outcome outcome;
    // Catches Failure alone, including one thrown by the closing checks below; other exceptions go
    // on to the caller.
    try {
        block_sort_restore(
            run, rc,
            [&prepared](ChunkDecoder& decoder) {
                for (uint32_t length : prepared.chunks) decoder.decode_chunk(length);
            },
            [&prepared, &outcome, out](uint8_t* chunk, uint32_t length) {
                // Undoes filter_forward in place, so what is written or kept is the plain data.
                filter_inverse(prepared.filter, chunk, length);
                if (out != nullptr)
                    out->write(chunk, length);
                else
                    outcome.written.insert(outcome.written.end(), chunk, chunk + length);
            });
        // The order decides the message: a stream that was read past its end is reported as ending
        // early even if the code value is not zero either.
        if (rc.overrun) throw_stream_ends_early();
        if (rc.code_value != 0) throw_damaged("the coded stream does not end where the restored data ends");
    } catch (const Failure& e) {
        outcome.failed = true;
        outcome.kind = e.kind();
        outcome.message = e.what();
    }
    return outcome;
}

// The caller supplies the outcome of path 0, usually from restore_on with the same stream.
// Messages are compared too, so the paths must agree on which failure is reported first.
void expect_same_outcome(const PreparedRun& prepared, const Bytes& stream, const Outcome& reference) {
    const std::vector<RunPath>& paths = run_paths(Direction::Restore);
    for (size_t p = 1; p < paths.size(); ++p) {
        const RunPath& path = paths[p];
        if (!path_fits(path, *prepared.row)) continue;
        SCOPED_TRACE(path.what);
        const Outcome other = restore_on(prepared, stream, path);
        EXPECT_EQ(other.failed, reference.failed);
        EXPECT_EQ(other.kind, reference.kind);
        EXPECT_EQ(other.message, reference.message);
        // The sizes are compared on their own so that a failure prints them; the bytes go through
        // EXPECT_TRUE, which reports a difference without printing the contents.
        EXPECT_EQ(other.written.size(), reference.written.size());
        EXPECT_TRUE(other.written == reference.written);
    }
}

}  // namespace quelm::test
