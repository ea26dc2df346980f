// Compressing on several workers: the same bytes as on the calling thread
// alone, whatever the number of workers and the memory budget, and the
// failure of the earliest chunk when chunks fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dictionary/dictionary_branch.hpp"
#include "run/plan.hpp"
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

// Every path: the calling thread alone, one worker, and several.
constexpr int THREAD_COUNTS[] = {0, 1, 2, 3, 8};

// Model size 1: chunks of 512 KiB, each one sort block.
constexpr uint32_t MODEL = 1;
const uint32_t CHUNK = chunk_size_for(MODEL);

Bytes compress(ByteSource& in, uint64_t length, int threads, uint64_t memory_budget = 0,
               const WorkProgress& progress = {}) {
    MemorySink out;
    CompressOptions options;
    options.threads = threads;
    options.memory_budget = memory_budget;
    options.progress = progress;
    compress_stream(in, length, out, MODEL, {}, options);
    return out.bytes;
}

Bytes compress(const Bytes& input, int threads, uint64_t memory_budget = 0) {
    MemorySource in(input);
    return compress(in, input.size(), threads, memory_budget);
}

Bytes restore(const Bytes& packed) {
    MemorySource in(packed);
    MemorySink out;
    RestoreOptions options;
    options.threads = 0;
    restore_stream(in, out, options);
    return out.bytes;
}

struct Layout {
    const char* what;
    Bytes input;
    uint8_t filter_mode;
    int dictionary_chunks;  // of the input's chunks, those that go through the dictionary
};

std::vector<Layout> layouts() {
    std::vector<Layout> rows;
    rows.push_back({"binary chunks, the last one short", random_bytes(5 * CHUNK + 1000, 1, 26), FILTER_NONE, 0});
    rows.push_back({"dictionary chunks", dictionary_text(6 * CHUNK, 2), FILTER_NONE, 6});
    // The dictionary's byte counts carry over the plain chunks between.
    rows.push_back({"dictionary and plain chunks mixed",
                    concat({dictionary_text(CHUNK, 3), random_bytes(CHUNK, 4), dictionary_text(2 * CHUNK, 5),
                            code_like(CHUNK, 6), dictionary_text(CHUNK - 777, 7)}),
                    FILTER_NONE, 4});
    rows.push_back({"a BMP-like image (delta)", with_head(random_bytes(4 * CHUNK + 321, 8, 28), {'B', 'M'}),
                    FILTER_DELTA, 0});
    rows.push_back({"an MZ executable (x86)", with_head(code_like(4 * CHUNK + 99, 9), {'M', 'Z', 0x90, 0x00, 0x03}),
                    FILTER_X86, 0});
    rows.push_back({"RIFF audio", test::wave_like(4 * CHUNK + 2, 2, 16, 3), FILTER_AUDIO_DELTA, 0});
    rows.push_back({"three chunks, the last of one byte", random_bytes(2 * CHUNK + 1, 10), FILTER_NONE, 0});
    return rows;
}

class CompressLayout : public testing::TestWithParam<size_t> {};

TEST_P(CompressLayout, SameBytesForEveryThreadCountAndBudget) {
    const Layout layout = layouts()[GetParam()];
    SCOPED_TRACE(layout.what);
    const Bytes alone = compress(layout.input, 0);
    // The table covers what it claims.
    ASSERT_EQ(parse_header(alone.data()).filter_mode, layout.filter_mode);
    if (layout.filter_mode == FILTER_NONE) {
        EXPECT_EQ(test::dictionary_chunks(layout.input, CHUNK), layout.dictionary_chunks);
    }
    EXPECT_TRUE(restore(alone) == layout.input);
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(compress(layout.input, threads) == alone);
    }
    // A budget too small for even one chunk works on one chunk at a time.
    for (int threads : {3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(compress(layout.input, threads, 1) == alone);
    }
}

INSTANTIATE_TEST_SUITE_P(ParallelCompress, CompressLayout, testing::Range(size_t{0}, layouts().size()));

// Memory counted for each chunk in work and for each sort, as the plan spends it.
TEST(ParallelCompress, PlanKeepsToTheBudget) {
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

// A source that fails once the read reaches `fail_at`.
class FailingSource final : public ByteSource {
public:
    FailingSource(const Bytes& data, size_t fail_at) : inner_(data), fail_at_(fail_at) {}
    size_t read(uint8_t* out, size_t n) override {
        if (inner_.position() + n > fail_at_) throw Failure(FailureKind::Io, "the source fails");
        return inner_.read(out, n);
    }

private:
    MemorySource inner_;
    size_t fail_at_;
};

std::string failure_of(ByteSource& in, uint64_t length, int threads, const WorkProgress& progress = {}) {
    try {
        compress(in, length, threads, 0, progress);
    } catch (const Failure& e) {
        return e.what();
    }
    return "no failure";
}

TEST(ParallelCompress, ReadFailureOfTheThirdChunkEndsTheRun) {
    const Bytes input = concat({dictionary_text(2 * CHUNK, 11), random_bytes(4 * CHUNK, 12)});
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(threads);
        FailingSource in(input, 2 * CHUNK + 10);
        EXPECT_EQ(failure_of(in, input.size(), threads), "the source fails");
    }
}

// The progress callback fails in the second chunk, the source in the fifth:
// the earlier chunk's failure is the run's, though the reader may meet its
// own first. With no source failure, the callback's failure ends the run too.
TEST(ParallelCompress, EarliestChunksFailureWins) {
    const Bytes input = random_bytes(6 * CHUNK, 13, 26);
    const WorkProgress progress = [](uint64_t done) {
        if (done > CHUNK + CHUNK / 2) throw Failure(FailureKind::Io, "the progress display fails");
    };
    for (size_t fail_at : {size_t{4} * CHUNK + 10, input.size() + 1}) {
        SCOPED_TRACE(fail_at);
        for (int threads : THREAD_COUNTS) {
            SCOPED_TRACE(threads);
            FailingSource in(input, fail_at);
            EXPECT_EQ(failure_of(in, input.size(), threads, progress), "the progress display fails");
        }
    }
}

}  // namespace
}  // namespace quelm
