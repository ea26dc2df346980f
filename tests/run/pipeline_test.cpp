// The block-sorting coder on two threads: the same bytes as on one thread,
// restores with either path, and errors on either thread reach the caller.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "run/block_sort.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "run/threads.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "coding/range_coder.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/chunk_loop.hpp"
#include "container/run_parameters.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::code_like;
using test::concat;
using test::dictionary_text;

// The driver's run values, chosen directly: chunk and sort-block sizes can be
// smaller than any model size gives, so a small input spans many chunks and
// many sort blocks per payload.
struct Layout {
    uint32_t chunk_size;
    uint32_t sort_block_size;
    uint8_t filter_mode = FILTER_NONE;
    uint32_t channel_count = 0;
    uint8_t sample_width = 0;
};

RunParameters driver_run(const Layout& layout, uint32_t total_length, unsigned workers) {
    RunParameters run;
    run.total_length = total_length;
    run.model_size = 1;
    run.chunk_size = layout.chunk_size;
    run.sort_block_size = layout.sort_block_size;
    run.filter_mode = layout.filter_mode;
    run.channel_count = layout.channel_count;
    run.sample_width = layout.sample_width;
    run.limits.workers = workers;
    return run;
}

std::vector<uint8_t> drive_compress(const std::vector<uint8_t>& input, const Layout& layout, unsigned workers) {
    MemorySource in(input);
    MemorySink out;
    const RunParameters run = driver_run(layout, static_cast<uint32_t>(input.size()), workers);
    RangeEncoder rc(out);
    code_chunks(run, in, rc);
    EXPECT_FALSE(rc.underflow);
    return out.bytes;
}

std::vector<uint8_t> drive_restore(const std::vector<uint8_t>& packed, uint32_t length, const Layout& layout,
                                   unsigned workers) {
    MemorySource in(packed);
    MemorySink out;
    const RunParameters run = driver_run(layout, length, workers);
    RangeDecoder rc(in);
    decode_chunks(run, rc, out);
    return out.bytes;
}

// How many chunks the dictionary branch codes with the dictionary: filtered chunks never go through it.
int dictionary_chunks(const std::vector<uint8_t>& input, const Layout& layout) {
    return layout.filter_mode == FILTER_NONE ? test::dictionary_chunks(input, layout.chunk_size) : 0;
}

TEST(BlockSortPipeline, ThreadedOutputEqualsSingleThreaded) {
    // The dictionary needs chunks of the smallest model size; a quarter of
    // that as the sort block gives several blocks per payload.
    constexpr uint32_t CHUNK = 1u << 19;
    constexpr uint32_t BLOCK = 1u << 17;
    const Layout plain{CHUNK, BLOCK};
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        Layout layout;
        bool has_dictionary_chunks;
    };
    const Case cases[] = {
        {"one byte", {0x41}, plain, false},
        {"plain chunks, the last one short", test::random_bytes(3 * CHUNK + 5000, 1), plain, false},
        {"a last sort block of one byte", test::random_bytes(CHUNK + 3 * BLOCK + 1, 2), plain, false},
        {"text and binary chunks mixed",
         concat({dictionary_text(CHUNK, 3), test::random_bytes(CHUNK, 4), dictionary_text(2 * CHUNK, 5),
                 code_like(CHUNK, 6), dictionary_text(CHUNK - 1000, 7)}),
         plain, true},
        {"dictionary chunks one after another", dictionary_text(3 * CHUNK + 80000, 8), plain, true},
        {"dictionary chunks with one sort block each", dictionary_text(2 * CHUNK, 9), Layout{CHUNK, CHUNK}, true},
        // The run's last block is ranked in pieces while the coder codes them.
        {"one chunk of one sort block", code_like(CHUNK, 14), Layout{CHUNK, CHUNK}, false},
        {"chunks of one repeated byte", std::vector<uint8_t>(2 * CHUNK + 10, 0x20), plain, false},
        {"delta filter", test::random_bytes(2 * CHUNK + 17, 10), Layout{CHUNK, BLOCK, FILTER_DELTA, 3, 1}, false},
        {"x86 filter", code_like(2 * CHUNK + 1234, 11), Layout{CHUNK, BLOCK, FILTER_X86}, false},
        {"audio delta filter", test::random_bytes(2 * CHUNK + 2, 12), Layout{CHUNK, BLOCK, FILTER_AUDIO_DELTA, 2, 2},
         false},
        {"text through the audio delta filter", dictionary_text(2 * CHUNK, 13),
         Layout{CHUNK, BLOCK, FILTER_AUDIO_DELTA, 2, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table covers what it claims: chunks with and without the dictionary.
        EXPECT_EQ(dictionary_chunks(c.input, c.layout) > 0, c.has_dictionary_chunks);
        const uint32_t length = static_cast<uint32_t>(c.input.size());
        const auto single = drive_compress(c.input, c.layout, 0);
        const auto threaded = drive_compress(c.input, c.layout, 1);
        EXPECT_EQ(threaded, single);
        EXPECT_EQ(drive_restore(single, length, c.layout, 0), c.input);
        EXPECT_EQ(drive_restore(single, length, c.layout, 1), c.input);
    }
}

// A compressed file of several chunks at model size 1, text and binary mixed.
const std::vector<uint8_t>& sample_input() {
    static const std::vector<uint8_t> input =
        concat({dictionary_text(600000, 21), test::random_bytes(400000, 22), dictionary_text(700000, 23)});
    return input;
}

std::vector<uint8_t> codec_compress(const std::vector<uint8_t>& input, int threads) {
    MemorySource in(input);
    MemorySink out;
    CompressOptions options;
    options.threads = threads;
    compress_stream(in, input.size(), out, 1, {}, options);
    return out.bytes;
}

// What one restoration did: its error, if any, and every byte it wrote.
struct Outcome {
    bool failed = false;
    FailureKind kind = FailureKind::Refused;
    std::string message;
    std::vector<uint8_t> written;
};

Outcome codec_restore(const std::vector<uint8_t>& packed, int threads) {
    MemorySource in(packed);
    MemorySink out;
    RestoreOptions options;
    options.threads = threads;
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

TEST(BlockSortPipeline, CodecOptionsChooseThePathNotTheBytes) {
    const auto& input = sample_input();
    ASSERT_GT(dictionary_chunks(input, Layout{chunk_size_for(1), sort_block_size_for(1)}), 0);
    const auto single = codec_compress(input, 0);
    EXPECT_EQ(codec_compress(input, 1), single);
    EXPECT_EQ(codec_compress(input, -1), single);
    for (int threads : {0, 1, -1}) {
        SCOPED_TRACE(threads);
        const Outcome restored = codec_restore(single, threads);
        EXPECT_FALSE(restored.failed) << restored.message;
        EXPECT_EQ(restored.written, input);
    }
}

TEST(BlockSortPipeline, DamagedFilesFailTheSameWayOnBothPaths) {
    const auto packed = codec_compress(sample_input(), 0);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    for (size_t keep : {packed.size() / 3, packed.size() / 2, packed.size() - 30}) {
        damaged.emplace_back("cut to " + std::to_string(keep),
                             std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)));
    }
    // Flips all over the stream: some break a rank or a primary index (met by
    // the coder), some a sorted block or a dictionary (met by the worker), some
    // only the restored bytes (met by the check value).
    for (int i = 1; i <= 12; ++i) {
        const size_t at = HEADER_SIZE + (packed.size() - HEADER_SIZE - 20) * static_cast<size_t>(i) / 13;
        auto file = packed;
        file[at] ^= static_cast<uint8_t>(0x10 << (i % 4));
        damaged.emplace_back("flip at " + std::to_string(at), file);
    }
    for (const auto& [what, file] : damaged) {
        SCOPED_TRACE(what);
        const Outcome single = codec_restore(file, 0);
        const Outcome threaded = codec_restore(file, 1);
        EXPECT_TRUE(single.failed);
        EXPECT_EQ(threaded.failed, single.failed);
        EXPECT_EQ(threaded.kind, single.kind);
        EXPECT_EQ(threaded.message, single.message);
        EXPECT_EQ(threaded.written, single.written);
    }
}

// A source that fails once `limit` bytes have been read.
class FailingSource final : public ByteSource {
public:
    FailingSource(const std::vector<uint8_t>& data, size_t limit) : inner_(data), limit_(limit) {}
    size_t read(uint8_t* out, size_t n) override {
        if (read_ + n > limit_) throw Failure(FailureKind::Io, "test source: read failed");
        const size_t got = inner_.read(out, n);
        read_ += got;
        return got;
    }

private:
    MemorySource inner_;
    size_t limit_;
    size_t read_ = 0;
};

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

std::string compress_error(const std::vector<uint8_t>& input, size_t read_limit, size_t write_limit, int threads,
                           uint64_t claimed_length) {
    FailingSource in(input, read_limit);
    FailingSink out(write_limit);
    CompressOptions options;
    options.threads = threads;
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
    options.threads = threads;
    try {
        restore_stream(in, out, options);
    } catch (const Failure& e) {
        return e.what();
    }
    return "no error";
}

TEST(BlockSortPipeline, ErrorsOnEitherThreadReachTheCaller) {
    const auto& input = sample_input();
    const auto packed = codec_compress(input, 0);
    const size_t none = SIZE_MAX;
    struct Case {
        const char* what;
        bool compressing;
        size_t read_limit;
        size_t write_limit;
        uint64_t claimed_length;
        const char* message;
    };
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
        for (int threads : {0, 1}) {
            SCOPED_TRACE(threads);
            const std::string message = c.compressing
                                            ? compress_error(input, c.read_limit, c.write_limit, threads, c.claimed_length)
                                            : restore_error(packed, c.write_limit, threads);
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

// Restores the calling thread's affinity mask when the test ends.
class AffinityGuard {
public:
    AffinityGuard() { ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
    ~AffinityGuard() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(WorkerThreads, FollowTheAffinityMask) {
    EXPECT_EQ(choose_workers(0), 0u);
    EXPECT_EQ(choose_workers(1), 1u);
    EXPECT_EQ(choose_workers(4), 4u);
    EXPECT_EQ(choose_workers(100000), MAX_WORKERS);

    AffinityGuard guard;
    ASSERT_TRUE(guard.ok());
    const int allowed = CPU_COUNT(&guard.saved());
    EXPECT_EQ(available_processors(), static_cast<unsigned>(allowed));
    EXPECT_EQ(choose_workers(-1), std::min<unsigned>(static_cast<unsigned>(allowed) - 1, MAX_WORKERS));

    // Down to one processor, as under `taskset -c N`: single-threaded.
    int first = 0;
    while (!CPU_ISSET(first, &guard.saved())) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(available_processors(), 1u);
    EXPECT_EQ(choose_workers(-1), 0u);
}

}  // namespace
}  // namespace quelm
