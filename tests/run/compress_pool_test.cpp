// Compressing on several workers, through the codec: the failure of the
// earliest chunk when chunks fail, whichever thread meets it first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/run_parameters.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::concat;
using test::dictionary_text;
using test::FailingSource;
using test::random_bytes;

using Bytes = std::vector<uint8_t>;

// The calling thread alone, the pipeline, and the pool with one, two and seven sorters.
constexpr int THREAD_COUNTS[] = {0, 1, 2, 3, 8};

// Model size 1: chunks of 512 KiB, each one sort block.
constexpr uint32_t MODEL = 1;
const uint32_t CHUNK = chunk_size_for(MODEL);

Bytes compress(ByteSource& in, uint64_t length, int threads, uint64_t memory_budget = 0,
               const WorkProgress& progress = {}) {
    MemorySink out;
    CompressOptions options;
    options.workers = threads;
    options.memory_budget = memory_budget;
    options.progress = progress;
    compress_stream(in, length, out, MODEL, {}, options);
    return out.bytes;
}

std::string failure_of(ByteSource& in, uint64_t length, int threads, const WorkProgress& progress = {}) {
    try {
        compress(in, length, threads, 0, progress);
    } catch (const Failure& e) {
        return e.what();
    }
    return "no failure";
}

TEST(CompressPool, ReadFailureOfTheThirdChunkEndsTheRun) {
    const Bytes input = concat({dictionary_text(2 * CHUNK, 11), random_bytes(4 * CHUNK, 12)});
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(threads);
        FailingSource in(input, 2 * CHUNK + 10);
        EXPECT_EQ(failure_of(in, input.size(), threads), "test source: read failed");
    }
}

// The progress callback fails in the second chunk, the source in the fifth:
// the earlier chunk's failure is the run's, though the reader may meet its
// own first. With no source failure, the callback's failure ends the run too.
TEST(CompressPool, EarliestChunksFailureWins) {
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
