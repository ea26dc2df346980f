// Restoring on several workers, or on the calling thread alone with the
// walks of several blocks in one loop: the same bytes, and for damaged data
// the same failure and the same bytes written before it, as on the calling
// thread alone walking one block at a time, whatever the number of workers
// and the memory budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dictionary/dictionary_branch.hpp"
#include "run/block_sort.hpp"
#include "run/plan.hpp"
#include "coding/range_coder.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/run_parameters.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::code_like;
using test::concat;
using test::dictionary_text;
using test::random_bytes;
using test::with_head;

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

// Every path: the calling thread alone walking one, two or four blocks at
// once, one worker walking one chunk at a time (the decoder walks too) or
// several at once, two workers walking two each, and more. The first is the
// reference.
struct RestorePath {
    const char* what;
    int threads;
    unsigned walks;  // 1: a budget for one walk at a time (alone, or per worker)
};
constexpr RestorePath PATHS[] = {
    {"alone, one walk at a time", 0, 1},   {"alone, two walks at once", 0, 2},
    {"alone, four walks at once", 0, 4},   {"one worker, one walk at a time", 1, 1},
    {"one worker, four walks at once", 1, 0}, {"two workers, two walks each", 2, 0},
    {"three workers", 3, 0},               {"eight workers", 8, 0},
};

// A budget for one worker walking one chunk at a time, for a run of `chunks` chunks.
uint64_t one_walk_budget(const BlockSortRun& settings) {
    const uint64_t chunks = settings.chunk_count;
    return run_costs(settings).restore_pool(static_cast<unsigned>(chunks < 3 ? chunks : 3), 1, 1);
}

// A memory budget for which the calling thread alone walks `walks` blocks
// at once, for a run of `chunks` chunks.
uint64_t budget_for_walks(unsigned walks, uint64_t chunks, bool dictionary) {
    if (walks == 1) return 1;
    if (walks == 4) return uint64_t{1} << 40;
    const RunCosts costs = run_costs(settings_for(0, chunks, 0, dictionary));
    const uint64_t budget = (chunks < 2 ? chunks : 2) * costs.per_chunk + 2 * costs.per_walk;
    EXPECT_EQ(plan_restore_alone(settings_for(0, chunks, budget, dictionary)).walks, 2u);
    return budget;
}

Bytes compress(const Bytes& input) {
    MemorySource in(input);
    MemorySink out;
    CompressOptions options;
    options.threads = 0;
    compress_stream(in, input.size(), out, MODEL, {}, options);
    return out.bytes;
}

// What one restoration did: its error, if any, and every byte it wrote.
struct Outcome {
    bool failed = false;
    FailureKind kind = FailureKind::Refused;
    std::string message;
    Bytes written;
};

Outcome restore(const Bytes& packed, int threads, uint64_t memory_budget = 0) {
    MemorySource in(packed);
    MemorySink out;
    RestoreOptions options;
    options.threads = threads;
    options.memory_budget = memory_budget;
    Outcome outcome;
    try {
        restore_stream(in, out, options);
    } catch (const Failure& e) {
        outcome.failed = true;
        outcome.kind = e.kind();
        outcome.message = e.what();
    }
    outcome.written = out.bytes;
    return outcome;
}

uint8_t filter_mode_of(const Bytes& packed) { return parse_header(packed.data()).filter_mode; }

Outcome restore_on(const Bytes& packed, const RestorePath& path) {
    const ContainerHeader header = parse_header(packed.data());
    const uint64_t chunks = (uint64_t{header.total_length} + CHUNK - 1) / CHUNK;
    const bool dictionary = header.filter_mode == FILTER_NONE;
    if (path.threads == 1 && path.walks == 1) {
        const BlockSortRun settings = settings_for(1, chunks, 0, dictionary);
        EXPECT_EQ(plan_restore(settings_for(1, chunks, one_walk_budget(settings), dictionary)).walks, 1u);
        return restore(packed, 1, one_walk_budget(settings));
    }
    if (path.threads != 0) return restore(packed, path.threads);
    return restore(packed, 0, budget_for_walks(path.walks, chunks, dictionary));
}

struct Layout {
    const char* what;
    Bytes input;
    uint8_t filter_mode;
    bool dictionary;  // some chunks go through the dictionary
};

std::vector<Layout> layouts() {
    std::vector<Layout> rows;
    rows.push_back({"binary chunks, the last one short", random_bytes(5 * CHUNK + 1000, 1), FILTER_NONE, false});
    rows.push_back({"dictionary chunks", dictionary_text(6 * CHUNK, 2), FILTER_NONE, true});
    rows.push_back({"dictionary and plain chunks mixed",
                    concat({dictionary_text(CHUNK, 3), random_bytes(CHUNK, 4), dictionary_text(2 * CHUNK, 5),
                            code_like(CHUNK, 6), dictionary_text(CHUNK - 777, 7)}),
                    FILTER_NONE, true});
    rows.push_back({"a BMP-like image (delta)", with_head(random_bytes(4 * CHUNK + 321, 8, 28), {'B', 'M'}),
                    FILTER_DELTA, false});
    rows.push_back({"an MZ executable (x86)", with_head(code_like(4 * CHUNK + 99, 9), {'M', 'Z', 0x90, 0x00, 0x03}),
                    FILTER_X86, false});
    rows.push_back({"RIFF audio", test::wave_like(4 * CHUNK + 2, 2, 16, 3), FILTER_AUDIO_DELTA, false});
    rows.push_back({"two chunks, the second of one byte", random_bytes(CHUNK + 1, 10), FILTER_NONE, false});
    return rows;
}

class EveryLayout : public testing::TestWithParam<size_t> {};

TEST_P(EveryLayout, SameBytesForEveryThreadCount) {
    const Layout layout = layouts()[GetParam()];
    SCOPED_TRACE(layout.what);
    const Bytes packed = compress(layout.input);
    // The table covers what it claims.
    ASSERT_EQ(filter_mode_of(packed), layout.filter_mode);
    if (layout.filter_mode == FILTER_NONE) {
        EXPECT_EQ(test::dictionary_chunks(layout.input, CHUNK) > 0, layout.dictionary);
    }
    for (const RestorePath& path : PATHS) {
        SCOPED_TRACE(path.what);
        const Outcome restored = restore_on(packed, path);
        EXPECT_FALSE(restored.failed) << restored.message;
        EXPECT_TRUE(restored.written == layout.input);
    }
}

INSTANTIATE_TEST_SUITE_P(ParallelRestore, EveryLayout, testing::Range(size_t{0}, layouts().size()));

// Damaged copies of `packed`: cut at several lengths, and bytes flipped at
// offsets through the whole coded stream, so that the first, middle and last
// chunks are hit. Some flips break a rank or a primary index (met while
// decoding), some a sorted block or a dictionary stream (met by a worker),
// some only the restored bytes (met by the check value).
std::vector<std::pair<std::string, Bytes>> damaged_copies(const Bytes& packed, int flips) {
    std::vector<std::pair<std::string, Bytes>> copies;
    for (size_t keep : {size_t{HEADER_SIZE} + 40, packed.size() / 3, packed.size() / 2, packed.size() - 30}) {
        copies.emplace_back("cut to " + std::to_string(keep),
                            Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)));
    }
    const size_t coded = packed.size() - HEADER_SIZE - TRAILER_SIZE;
    for (int i = 0; i < flips; ++i) {
        const size_t at = HEADER_SIZE + 8 + (coded - 16) * static_cast<size_t>(i) / static_cast<size_t>(flips - 1);
        Bytes file = packed;
        file[at] ^= static_cast<uint8_t>(0x11 << (i % 4));
        copies.emplace_back("flip at " + std::to_string(at), file);
    }
    return copies;
}

Outcome restore_alone(const Bytes& file) { return restore_on(file, PATHS[0]); }

void expect_same_failure(const Bytes& file, const Outcome& alone) {
    for (const RestorePath& path : PATHS) {
        if (&path == &PATHS[0]) continue;
        SCOPED_TRACE(path.what);
        const Outcome other = restore_on(file, path);
        EXPECT_EQ(other.failed, alone.failed);
        EXPECT_EQ(other.kind, alone.kind);
        EXPECT_EQ(other.message, alone.message);
        EXPECT_EQ(other.written.size(), alone.written.size());
        EXPECT_TRUE(other.written == alone.written);
    }
}

std::vector<Layout> damaged_layouts() {
    std::vector<Layout> rows;
    rows.push_back({"binary chunks of 5-bit values", random_bytes(3 * CHUNK + 5000, 11, 27), FILTER_NONE, false});
    rows.push_back({"dictionary and plain chunks mixed",
                    concat({dictionary_text(CHUNK, 12), random_bytes(CHUNK, 13), dictionary_text(CHUNK - 100, 14)}),
                    FILTER_NONE, true});
    return rows;
}

class DamagedLayout : public testing::TestWithParam<size_t> {};

TEST_P(DamagedLayout, FailsTheSameForEveryThreadCount) {
    const Layout layout = damaged_layouts()[GetParam()];
    SCOPED_TRACE(layout.what);
    const Bytes packed = compress(layout.input);
    for (const auto& [what, file] : damaged_copies(packed, 7)) {
        SCOPED_TRACE(what);
        const Outcome alone = restore_alone(file);
        EXPECT_TRUE(alone.failed);
        expect_same_failure(file, alone);
    }
}

// A flip in the first two chunks that only the walk meets, and a cut in the
// last chunk, which the decoder meets: the workers' failure wins, though the
// decoder may meet its own first.
TEST(ParallelRestore, EarlierWalkFailureWinsOverLaterDecoderFailure) {
    const Bytes packed = compress(random_bytes(4 * CHUNK, 18));
    const size_t coded = packed.size() - HEADER_SIZE - TRAILER_SIZE;
    const size_t cut = packed.size() - coded / 5;
    bool found = false;
    for (size_t at = HEADER_SIZE + 100; !found && at < HEADER_SIZE + coded / 2; at += coded / 40) {
        Bytes file = packed;
        file[at] ^= 0x08;
        const Outcome flipped = restore_alone(file);
        if (flipped.message.find("inconsistent") == std::string::npos) continue;
        found = true;
        SCOPED_TRACE("flip at " + std::to_string(at));
        file.resize(cut);
        const Outcome alone = restore_alone(file);
        EXPECT_EQ(alone.message, flipped.message);
        expect_same_failure(file, alone);
    }
    EXPECT_TRUE(found) << "no flip in the first half breaks only a walk";
}

INSTANTIATE_TEST_SUITE_P(ParallelRestore, DamagedLayout, testing::Range(size_t{0}, damaged_layouts().size()));

// A sink that fails once `limit` bytes have been written.
class FailingSink final : public ByteSink {
public:
    explicit FailingSink(size_t limit) : limit_(limit) {}
    void write(const uint8_t*, size_t n) override {
        if (written_ + n > limit_) throw Failure(FailureKind::Io, "test sink: write failed");
        written_ += n;
    }

private:
    size_t limit_;
    size_t written_ = 0;
};

TEST(ParallelRestore, ExceptionsFromTheCallbacksEndTheRun) {
    const Bytes input = random_bytes(4 * CHUNK, 15, 28);
    const Bytes packed = compress(input);
    struct Stop {};
    for (const RestorePath& path : PATHS) {
        SCOPED_TRACE(path.what);
        const int threads = path.threads;
        uint64_t budget = path.threads == 0 ? budget_for_walks(path.walks, 4, false) : 0;
        if (path.threads == 1 && path.walks == 1) budget = one_walk_budget(settings_for(1, 4, 0, false));
        // The output fails in the third chunk: the run ends with that error.
        for (size_t limit : {size_t{0}, 2 * size_t{CHUNK} + 10, 4 * size_t{CHUNK} - 1}) {
            SCOPED_TRACE(limit);
            MemorySource in(packed);
            FailingSink out(limit);
            RestoreOptions options;
            options.threads = threads;
            options.memory_budget = budget;
            try {
                restore_stream(in, out, options);
                ADD_FAILURE() << "no error";
            } catch (const Failure& e) {
                EXPECT_EQ(e.kind(), FailureKind::Io);
                EXPECT_STREQ(e.what(), "test sink: write failed");
            }
        }
        // Progress, reported from any thread, throws in the last chunk, or
        // at its last report, after the whole output is written.
        for (uint64_t beyond : {3 * uint64_t{CHUNK}, 4 * uint64_t{CHUNK} - 1}) {
            SCOPED_TRACE(beyond);
            MemorySource in(packed);
            MemorySink out;
            RestoreOptions options;
            options.threads = threads;
            options.memory_budget = budget;
            std::atomic<int> calls{0};
            options.progress = [&calls, beyond](uint64_t done) {
                ++calls;
                if (done > beyond) throw Stop{};
            };
            EXPECT_THROW(restore_stream(in, out, options), Stop);
            EXPECT_GT(calls.load(), 0);
            EXPECT_LE(out.bytes.size(), input.size());
        }
    }
}

TEST(ParallelRestore, AnyMemoryBudgetRestores) {
    const Bytes input = concat({dictionary_text(2 * CHUNK, 16), random_bytes(3 * CHUNK + 12, 17)});
    const Bytes packed = compress(input);
    for (uint64_t budget : {uint64_t{1}, uint64_t{4} * CHUNK, uint64_t{12} * CHUNK, uint64_t{1} << 40}) {
        for (int threads : {0, 2, 8}) {
            SCOPED_TRACE(std::to_string(budget) + " bytes, " + std::to_string(threads) + " workers");
            const Outcome restored = restore(packed, threads, budget);
            EXPECT_FALSE(restored.failed) << restored.message;
            EXPECT_TRUE(restored.written == input);
        }
    }
}

TEST(ParallelRestore, PlanStaysWithinTheBudget) {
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

TEST(ParallelRestore, WalksAloneStayWithinTheBudget) {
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

// The block-sorting coder on its own, with sort blocks shorter than the
// chunks, so that the walks grouped together cross chunk ends and a chunk's
// blocks (a dictionary stream's too) are walked in different groups.
// Restored on every path, the chunks come back the same and in order; a
// damaged stream fails the same way after the same chunks.
TEST(ParallelRestore, ChunksOfSeveralSortBlocks) {
    constexpr uint32_t SMALL_CHUNK = 40000;
    constexpr uint32_t SORT_BLOCK = 9000;
    const std::vector<Bytes> chunks = {dictionary_text(SMALL_CHUNK, 21), random_bytes(SMALL_CHUNK, 22),
                                       random_bytes(SORT_BLOCK, 23),      dictionary_text(SMALL_CHUNK, 24),
                                       code_like(SMALL_CHUNK, 25),        random_bytes(SORT_BLOCK + 1, 26),
                                       dictionary_text(SMALL_CHUNK - 5, 27)};
    std::vector<uint8_t> buffer(SMALL_CHUNK + 4);
    BlockSortRun settings;
    settings.format.sort_block_size = SORT_BLOCK;
    settings.format.dictionary_allowed = true;
    settings.chunk_buffer = std::span<uint8_t>(buffer);
    settings.chunk_count = chunks.size();
    MemorySink coded;
    {
        RangeEncoder rc(coded);
        block_sort_compress(settings, rc, [&chunks](ChunkSink& sink) {
            for (size_t c = 0; c < chunks.size(); ++c) {
                std::memcpy(sink.next_buffer(), chunks[c].data(), chunks[c].size());
                sink.put(static_cast<uint32_t>(chunks[c].size()), c + 1 == chunks.size());
            }
        });
    }
    Bytes whole;
    for (const Bytes& chunk : chunks) whole.insert(whole.end(), chunk.begin(), chunk.end());

    const auto restore_with = [&](const Bytes& stream, const RestorePath& path) {
        BlockSortRun restoring = settings;
        restoring.limits.workers = static_cast<unsigned>(path.threads);
        if (path.threads == 1 && path.walks == 1) restoring.limits.memory_budget = one_walk_budget(restoring);
        if (path.threads == 0) {
            restoring.limits.memory_budget = 1;
            const RunCosts costs = run_costs(restoring);
            const uint64_t buffers = path.walks < chunks.size() ? path.walks : chunks.size();
            restoring.limits.memory_budget =
                path.walks == 1 ? 1 : buffers * costs.per_chunk + path.walks * costs.per_walk;
            EXPECT_EQ(plan_restore_alone(restoring).walks, path.walks);
        }
        MemorySource in(stream);
        RangeDecoder rc(in);
        Outcome outcome;
        try {
            block_sort_restore(
                restoring, rc,
                [&chunks](ChunkDecoder& decoder) {
                    for (const Bytes& chunk : chunks) decoder.decode_chunk(static_cast<uint32_t>(chunk.size()));
                },
                [&outcome](uint8_t* chunk, uint32_t length) {
                    outcome.written.insert(outcome.written.end(), chunk, chunk + length);
                });
        } catch (const Failure& e) {
            outcome.failed = true;
            outcome.kind = e.kind();
            outcome.message = e.what();
        }
        return outcome;
    };

    for (const RestorePath& path : PATHS) {
        SCOPED_TRACE(path.what);
        const Outcome restored = restore_with(coded.bytes, path);
        EXPECT_FALSE(restored.failed) << restored.message;
        EXPECT_TRUE(restored.written == whole);
    }
    int failures = 0;
    for (int i = 0; i < 24; ++i) {
        Bytes stream = coded.bytes;
        const size_t at = 8 + (stream.size() - 16) * static_cast<size_t>(i) / 23;
        stream[at] ^= static_cast<uint8_t>(0x21 << (i % 3));
        SCOPED_TRACE("flip at " + std::to_string(at));
        const Outcome alone = restore_with(stream, PATHS[0]);
        failures += alone.failed;
        for (const RestorePath& path : PATHS) {
            SCOPED_TRACE(path.what);
            const Outcome other = restore_with(stream, path);
            EXPECT_EQ(other.failed, alone.failed);
            EXPECT_EQ(other.message, alone.message);
            EXPECT_EQ(other.written.size(), alone.written.size());
            EXPECT_TRUE(other.written == alone.written);
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace quelm
