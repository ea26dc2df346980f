// The block-sorting coder on two threads, through the codec: its options
// choose the path, not the bytes, and errors on either thread reach the caller.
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
using test::FailingSink;
using test::FailingSource;
using test::Outcome;

// A compressed file of several chunks at model size 1, text and binary mixed.
const std::vector<uint8_t>& sample_input() {
    // Built on the first call and shared by both tests, so it is const. At chunks of 512 KiB
    // (524288 bytes) its 1700000 bytes make four chunks, the last one short, and the first 600000
    // bytes of text cover the whole first chunk.
    static const std::vector<uint8_t> input =
        concat({dictionary_text(600000, 21), test::random_bytes(400000, 22), dictionary_text(700000, 23)});
    return input;
}

// The thread count goes into the options alone; model size and input length stay the same, so a
// difference between two results can only come from the path taken.
std::vector<uint8_t> codec_compress(const std::vector<uint8_t>& input, int threads) {
    MemorySource in(input);
    MemorySink out;
    CompressOptions options;
    options.workers = threads;
    compress_stream(in, input.size(), out, 1, {}, options);
    return out.bytes;
}


TEST(Pipeline, CodecOptionsChooseThePathNotTheBytes) {
    const auto& input = sample_input();
    // Without a chunk that takes the dictionary, the comparisons below would pass without covering
    // that path, so the test stops here.
    ASSERT_GT(test::dictionary_chunks(input, chunk_size_for(1)), 0);
    const auto single = codec_compress(input, 0);
    EXPECT_EQ(codec_compress(input, 1), single);
    EXPECT_EQ(codec_compress(input, -1), single);
    for (int threads : {0, 1, -1}) {
        SCOPED_TRACE(threads);
        // The stream made without workers serves for each count, as the checks above hold the
        // others to the same bytes.
        const Outcome restored = test::restore_outcome(single, threads);
        EXPECT_FALSE(restored.failed) << restored.message;
        EXPECT_EQ(restored.written, input);
    }
}

// Gives the message of the Failure that ended the run, or "no error" if it finished. Only Failure
// is caught: an exception of another type leaves the helper and fails the test. The length is
// passed apart from the input so that a case can claim more than there is.
std::string compress_error(const std::vector<uint8_t>& input, size_t read_limit, size_t write_limit, int threads,
                           uint64_t claimed_length) {
    FailingSource in(input, read_limit);
    FailingSink out(write_limit);
    CompressOptions options;
    options.workers = threads;
    try {
        compress_stream(in, claimed_length, out, 1, {}, options);
    } catch (const Failure& e) {
        return e.what();
    }
    return "no error";
}

std::string restore_error(const std::vector<uint8_t>& packed, size_t write_limit, int threads) {
    MemorySource in(packed);
    FailingSink out(write_limit);
    RestoreOptions options;
    options.workers = threads;
    try {
        restore_stream(in, out, options);
    } catch (const Failure& e) {
        return e.what();
    }
    return "no error";
}

TEST(Pipeline, ErrorsOnEitherThreadReachTheCaller) {
    const auto& input = sample_input();
    const auto packed = codec_compress(input, 0);
    // No input here is this long, so as a limit it is never reached.
    const size_t none = SIZE_MAX;
    struct Case {
        const char* what;
        bool compressing;
        size_t read_limit;
        size_t write_limit;
        uint64_t claimed_length;
        const char* message;
    };
    // The limits are placed by chunk: reading stops at 700000, between 524288 and 1048576 and so
    // in the second chunk, and restoring stops at 600000, past the 524288 bytes of the first.
    // Restoring takes no claimed length, hence the 0.
    const Case cases[] = {
        // Compressing, the worker reads; the coder writes.
        {"read fails in the second chunk (worker)", true, 700000, none, input.size(), "test source: read failed"},
        {"input shorter than claimed (worker)", true, none, none, input.size() + 5000,
         "input ended before its measured length"},
        {"write fails while the worker sorts (coder)", true, none, 150000, input.size(), "test sink: write failed"},
        // Restoring, the worker writes.
        {"write fails after the first chunk (worker)", false, none, 600000, 0, "test sink: write failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With 0 there is no worker and the same failure must come from the calling thread; with 1
        // it may have to cross threads.
        for (int threads : {0, 1}) {
            SCOPED_TRACE(threads);
            const std::string message = c.compressing
                                            ? compress_error(input, c.read_limit, c.write_limit, threads, c.claimed_length)
                                            : restore_error(packed, c.write_limit, threads);
            // Looks for a part of the message, so text around it is allowed. A run that ends
            // without failure gives "no error", which holds none of the expected texts, and fails
            // here.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace quelm
