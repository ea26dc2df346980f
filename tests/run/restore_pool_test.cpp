// Restoring on several workers, or on the calling thread alone walking
// several blocks at once: which failure ends the run when several threads
// meet one, and any memory budget restoring through the codec.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/run_parameters.hpp"
#include "run/run_tables.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::concat;
using test::dictionary_text;
using test::Direction;
using test::FailingSink;
using test::Outcome;
using test::PreparedRun;
using test::random_bytes;
using test::RunInput;
using test::RunPath;

using Bytes = std::vector<uint8_t>;

// Model size 1: chunks of 512 KiB, each one sort block.
constexpr uint32_t MODEL = 1;
const uint32_t CHUNK = chunk_size_for(MODEL);

// Four binary chunks of model size 1, made by `make`.
RunInput four_chunks(Bytes (*make)(size_t)) {
    return {"four_chunks", 4 * uint64_t{CHUNK}, make, CHUNK, sort_block_size_for(MODEL), FILTER_NONE, false, 0, 0, 0,
            {}, 0};
}

// A flip in the first two chunks that only the walk meets, and a cut in the
// last chunk, which the decoder meets: the walk's failure wins, though the
// decoder may meet its own first.
TEST(RestorePool, EarlierWalkFailureWinsOverLaterDecoderFailure) {
    const RunInput row = four_chunks([](size_t n) { return random_bytes(n, 18); });
    PreparedRun prepared;
    ASSERT_NO_FATAL_FAILURE(prepare(row, prepared));
    const RunPath& alone = test::run_paths(Direction::Restore)[0];
    const Bytes stream = compress_on(prepared, test::run_paths(Direction::Compress)[0]);
    const size_t cut = stream.size() - stream.size() / 5;
    bool found = false;
    for (size_t at = 100; !found && at < stream.size() / 2; at += stream.size() / 40) {
        Bytes copy = stream;
        copy[at] ^= 0x08;
        const Outcome flipped = restore_on(prepared, copy, alone);
        if (flipped.message.find("inconsistent") == std::string::npos) continue;
        found = true;
        SCOPED_TRACE("flip at " + std::to_string(at));
        copy.resize(cut);
        const Outcome cut_too = restore_on(prepared, copy, alone);
        EXPECT_EQ(cut_too.message, flipped.message);
        expect_same_outcome(prepared, copy, cut_too);
    }
    EXPECT_TRUE(found) << "no flip in the first half breaks only a walk";
}

// Four binary chunks and their coded stream.
struct FourChunks {
    const RunInput row = four_chunks([](size_t n) { return random_bytes(n, 15, 28); });
    PreparedRun prepared;
    Bytes stream;
};

void prepare(FourChunks& run) {
    ASSERT_NO_FATAL_FAILURE(prepare(run.row, run.prepared));
    run.stream = compress_on(run.prepared, test::run_paths(Direction::Compress)[0]);
}

// The output fails at once, in the third chunk or at its last byte: the
// run ends with that failure.
TEST(RestorePool, FailingOutputEndsTheRun) {
    FourChunks run;
    ASSERT_NO_FATAL_FAILURE(prepare(run));
    for (const RunPath& path : test::run_paths(Direction::Restore)) {
        if (!path_fits(path, run.row)) continue;
        SCOPED_TRACE(path.what);
        for (size_t limit : {size_t{0}, 2 * size_t{CHUNK} + 10, 4 * size_t{CHUNK} - 1}) {
            SCOPED_TRACE(limit);
            FailingSink out(limit);
            const Outcome outcome = restore_on(run.prepared, run.stream, path, &out);
            EXPECT_TRUE(outcome.failed);
            EXPECT_EQ(outcome.kind, FailureKind::Io);
            EXPECT_EQ(outcome.message, "test sink: write failed");
        }
    }
}

// Progress, reported from any thread, throws in the last chunk, or at its
// last report, after the whole output is written: the run ends with it.
TEST(RestorePool, FailingProgressEndsTheRun) {
    FourChunks run;
    ASSERT_NO_FATAL_FAILURE(prepare(run));
    struct Stop {};
    for (const RunPath& path : test::run_paths(Direction::Restore)) {
        if (!path_fits(path, run.row)) continue;
        SCOPED_TRACE(path.what);
        for (uint64_t beyond : {3 * uint64_t{CHUNK}, 4 * uint64_t{CHUNK} - 1}) {
            SCOPED_TRACE(beyond);
            MemorySink out;
            std::atomic<int> calls{0};
            const WorkProgress progress = [&calls, beyond](uint64_t done) {
                ++calls;
                if (done > beyond) throw Stop{};
            };
            EXPECT_THROW(restore_on(run.prepared, run.stream, path, &out, progress), Stop);
            EXPECT_GT(calls.load(), 0);
            EXPECT_LE(out.bytes.size(), run.prepared.input.size());
        }
    }
}

Bytes compress(const Bytes& input) {
    MemorySource in(input);
    MemorySink out;
    CompressOptions options;
    options.workers = 0;
    compress_stream(in, input.size(), out, MODEL, {}, options);
    return out.bytes;
}


TEST(RestorePool, AnyMemoryBudgetRestores) {
    const Bytes input = concat({dictionary_text(2 * CHUNK, 16), random_bytes(3 * CHUNK + 12, 17)});
    const Bytes packed = compress(input);
    for (uint64_t budget : {uint64_t{1}, uint64_t{4} * CHUNK, uint64_t{12} * CHUNK, uint64_t{1} << 40}) {
        for (int threads : {0, 2, 8}) {
            SCOPED_TRACE(std::to_string(budget) + " bytes, " + std::to_string(threads) + " workers");
            const Outcome restored = test::restore_outcome(packed, threads, budget);
            EXPECT_FALSE(restored.failed) << restored.message;
            EXPECT_TRUE(restored.written == input);
        }
    }
}

}  // namespace
}  // namespace quelm
