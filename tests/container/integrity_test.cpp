// The integrity trailer after the coded stream, and the restart with the fast
// coder when the block-sorting coder meets a bit it cannot code.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "coding/range_coder.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::compress_bytes;
using test::restore_bytes;
using test::restore_error;

// A JPEG signature sends the data to the fast coder (test::jpeg_like); the
// rest goes to the block-sorting coder.
std::vector<uint8_t> text_like(size_t n) {
    static const char* const words[] = {"alpha ", "beta ", "gamma, ", "delta. ", "\n", "epsilon ", "zeta "};
    return test::word_text(n, 1, words);
}

struct Sample {
    const char* what;
    std::vector<uint8_t> data;
};

std::vector<Sample> samples() {
    return {{"fast coder", test::jpeg_like(20000, 99)}, {"block-sorting coder", text_like(30000)}};
}

TEST(IntegrityTrailer, FollowsTheCodedStream) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        ASSERT_GT(packed.size(), HEADER_SIZE + TRAILER_SIZE);
        const uint8_t* trailer = packed.data() + packed.size() - TRAILER_SIZE;
        EXPECT_EQ(std::memcmp(trailer, "QLMC", 4), 0);
        uint64_t stored = 0;
        for (int i = 7; i >= 0; --i) stored = (stored << 8) | trailer[4 + i];
        EXPECT_EQ(stored, XXH3_64bits(s.data.data(), s.data.size()));

        std::vector<uint8_t> restored;
        const CodecResult r = restore_bytes(packed, restored);
        EXPECT_EQ(restored, s.data);
        EXPECT_EQ(r.trailer, TrailerCheck::Verified);
        EXPECT_EQ(r.consumed, packed.size());
    }
}

TEST(IntegrityTrailer, EmptyInputIsTheHeaderAlone) {
    const auto packed = compress_bytes({}, 3);
    EXPECT_EQ(packed.size(), HEADER_SIZE);
    std::vector<uint8_t> restored;
    EXPECT_EQ(restore_bytes(packed, restored).trailer, TrailerCheck::Empty);
    EXPECT_TRUE(restored.empty());

    // Nothing may follow it, and its filter fields are those of an all-zero window.
    auto followed = packed;
    followed.push_back(0);
    EXPECT_EQ(restore_error(followed), FailureKind::Damaged);
    auto filtered = packed;
    filtered[5] = FILTER_FAST;
    EXPECT_EQ(restore_error(filtered), FailureKind::Damaged);
}

TEST(IntegrityTrailer, OnlyNothingOrOneTrailerMayFollowTheStream) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        const std::vector<uint8_t> stream(packed.begin(), packed.end() - TRAILER_SIZE);
        const std::vector<uint8_t> trailer(packed.end() - TRAILER_SIZE, packed.end());
        const std::vector<uint8_t> junk = {'j', 'u', 'n', 'k', '\n'};
        std::vector<uint8_t> partial_trailer(trailer.begin(), trailer.end() - 1);

        // A strict writer of the format adds no trailer: such a file restores, unverified.
        std::vector<uint8_t> restored;
        EXPECT_EQ(restore_bytes(stream, restored).trailer, TrailerCheck::Absent);
        EXPECT_EQ(restored, s.data);

        const std::pair<const char*, std::vector<uint8_t>> damaged[] = {
            {"junk after the trailer", test::concat({packed, junk})},
            {"junk instead of the trailer", test::concat({stream, junk})},
            {"junk before the trailer", test::concat({stream, junk, trailer})},
            {"two trailers", test::concat({packed, trailer})},
            {"trailer cut by a byte", test::concat({stream, partial_trailer})},
        };
        for (const auto& [what, file] : damaged) {
            SCOPED_TRACE(what);
            EXPECT_EQ(restore_error(file), FailureKind::Damaged);
        }
    }
}

// Each of these once restored wrong data without an error.
TEST(IntegrityTrailer, DamagedEndingsAreNeverRestored) {
    auto with_length = [](std::vector<uint8_t> file, uint32_t length) {
        for (int i = 0; i < 4; ++i) file[i] = static_cast<uint8_t>(length >> (8 * i));
        return file;
    };
    const auto one = compress_bytes({'A'}, 1);
    // Its coded stream ends 2 bytes before the decoder's first 64 KiB read
    // ends, where a decode that ran on into the trailer used to go unseen.
    const auto edge = compress_bytes(test::jpeg_like(65413, 99), 1);
    ASSERT_EQ(edge.size() - TRAILER_SIZE, HEADER_SIZE + CODER_BUFFER_SIZE - 2);
    const uint32_t edge_length = parse_header(edge.data()).total_length;

    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"length of a one-byte file flipped to 0", with_length(one, 0)},
        {"stream at a read boundary, length bit 3 flipped (8 bytes more)", with_length(edge, edge_length ^ 8u)},
        {"stream at a read boundary, length raised by 3", with_length(edge, edge_length + 3)},
        {"stream at a read boundary, length raised by 12", with_length(edge, edge_length + 12)},
    };
    for (const auto& [what, file] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(restore_error(file), FailureKind::Damaged);
    }
}

// The first byte of every coded stream is 0; the decoder shifts it out
// unseen, so only an explicit check catches damage there.
TEST(IntegrityTrailer, StreamThatDoesNotStartWithZeroIsDamage) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        auto packed = compress_bytes(s.data, 1);
        ASSERT_EQ(packed[HEADER_SIZE], 0);
        packed[HEADER_SIZE] = 0x10;
        EXPECT_EQ(restore_error(packed), FailureKind::Damaged);
        EXPECT_EQ(restore_error({packed.begin(), packed.end() - TRAILER_SIZE}), FailureKind::Damaged);
    }
}

// What a crash leaves in a file's last disk block: zeros, or 0xFF from erased
// flash. The trailer and the end of the stream carrying a sort block's primary
// index are the bytes that matter most. Without a trailer, the stream's own end
// must still give the damage away.
TEST(IntegrityTrailer, OverwrittenTailsAreDamage) {
    const std::pair<const char*, std::vector<uint8_t>> inputs[] = {
        {"fast coder", test::jpeg_like(20004, 99)},
        {"block-sorting coder", test::random_bytes(5000, 7)},
    };
    for (const auto& [what, data] : inputs) {
        const auto packed = compress_bytes(data, 1);
        const std::vector<uint8_t> bare(packed.begin(), packed.end() - TRAILER_SIZE);
        for (size_t k : {1, 2, 3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18, 20, 24, 32, 64, 512}) {
            for (uint8_t value : {0x00, 0xFF}) {
                SCOPED_TRACE(std::string(what) + ", last " + std::to_string(k) + " bytes = " + std::to_string(value));
                auto file = packed;
                std::fill(file.end() - static_cast<std::ptrdiff_t>(k), file.end(), value);
                EXPECT_EQ(restore_error(file), FailureKind::Damaged);

                auto bare_file = bare;
                std::fill(bare_file.end() - static_cast<std::ptrdiff_t>(k), bare_file.end(), value);
                if (bare_file == bare) continue;  // those bytes held that value already
                std::vector<uint8_t> restored;
                try {
                    restore_bytes(bare_file, restored);
                    ADD_FAILURE() << "a file without trailer restored after damage";
                } catch (const Failure& e) {
                    EXPECT_EQ(e.kind(), FailureKind::Damaged);
                }
            }
        }
    }
}

TEST(IntegrityTrailer, HeaderFollowedByRandomBytesIsDamage) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        const std::vector<uint8_t> header(packed.begin(), packed.begin() + HEADER_SIZE);
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(seed);
            EXPECT_EQ(restore_error(test::concat({header, test::random_bytes(packed.size() - HEADER_SIZE, seed)})),
                      FailureKind::Damaged);
        }
    }
}

TEST(IntegrityTrailer, MismatchIsDamage) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        auto wrong_hash = packed;
        wrong_hash.back() ^= 0x01;
        EXPECT_EQ(restore_error(wrong_hash), FailureKind::Damaged);

        // Flips inside the stream either fail on their own or fail the check; none restores wrong data.
        for (size_t at = HEADER_SIZE + 8; at + TRAILER_SIZE < packed.size(); at += packed.size() / 23) {
            SCOPED_TRACE(at);
            auto flipped = packed;
            flipped[at] ^= 0x10;
            std::vector<uint8_t> restored;
            try {
                restore_bytes(flipped, restored);
                EXPECT_EQ(restored, s.data);
            } catch (const Failure& e) {
                EXPECT_EQ(e.kind(), FailureKind::Damaged);
            }
        }
    }
}

TEST(RangeUnderflow, OnlyAOneMeetingABoundOfZeroIsDetected) {
    MemorySink sink;
    RangeEncoder rc(sink);
    rc.range = 0xFFFF;  // below 2^16: every 16-bit or flag bound is 0
    rc.encode_bit(0, 40000);
    rc.encode_flag(0);
    EXPECT_FALSE(rc.underflow) << "a 0 still codes at such a range";
    rc.range = 0xFFFF;
    rc.encode_bit(1, 65535);
    EXPECT_TRUE(rc.underflow);

    MemorySink sink2;
    RangeEncoder rc2(sink2);
    rc2.range = 0xFFFF;
    rc2.encode_flag(1);
    EXPECT_TRUE(rc2.underflow);
}

TEST(RangeUnderflow, ZerosCodedAtASmallRangeDecode) {
    // The decoder follows the same bounds, so the 0s coded below 2^16 come back.
    MemorySink sink;
    RangeEncoder rc(sink);
    const unsigned bits[] = {1, 0, 1, 1, 0};
    for (unsigned b : bits) rc.encode_bit(b, 30000);
    rc.range = 0xFFFF;
    rc.encode_bit(0, 50000);
    rc.encode_bit(0, 50000);
    for (unsigned b : bits) rc.encode_bit(b, 30000);
    rc.flush();
    ASSERT_FALSE(rc.underflow);

    MemorySource src(sink.bytes);
    RangeDecoder dc(src);
    dc.start();
    for (unsigned b : bits) EXPECT_EQ(dc.decode_bit(30000), b);
    dc.range = 0xFFFF;
    EXPECT_EQ(dc.decode_bit(50000), 0u);
    EXPECT_EQ(dc.decode_bit(50000), 0u);
    for (unsigned b : bits) EXPECT_EQ(dc.decode_bit(30000), b);
}

// A sink that cannot go back, like a pipe.
// A sink that keeps what it got, as a pipe does.
class OneWaySink final : public ByteSink {
public:
    void write(const uint8_t* data, size_t n) override { bytes.insert(bytes.end(), data, data + n); }
    std::vector<uint8_t> bytes;
};

// A source that can be read once, as a pipe can.
class OneWaySource final : public ByteSource {
public:
    explicit OneWaySource(const std::vector<uint8_t>& data) : inner_(data) {}
    size_t read(uint8_t* data, size_t n) override { return inner_.read(data, n); }

private:
    MemorySource inner_;
};

TEST(RangeUnderflow, FallsBackToTheFastCoder) {
    const auto data = text_like(50000);
    MemorySource source(data);
    MemorySink sink;
    const CodecResult result = compress_stream_as_if_underflowed(source, data.size(), sink, 2);
    const auto& packed = sink.bytes;
    EXPECT_TRUE(result.fell_back);
    const ContainerHeader h = parse_header(packed.data());
    EXPECT_EQ(h.filter_mode, FILTER_FAST);
    EXPECT_EQ(h.model_size, 2);
    EXPECT_EQ(h.total_length, data.size());
    std::vector<uint8_t> restored;
    restore_bytes(packed, restored);
    EXPECT_EQ(restored, data);
}

// A sink that cannot rewind gets the complete file that falling back gives,
// never the start of the first attempt: held in memory when small, in a
// temporary file beyond a few MiB.
TEST(RangeUnderflow, FallsBackIntoASinkThatCannotRewind) {
    for (const size_t size : {size_t{50000}, size_t{6} << 20}) {
        SCOPED_TRACE(size);
        const auto data = test::random_bytes(size, 7);
        MemorySource again(data);
        MemorySink rewindable;
        compress_stream_as_if_underflowed(again, data.size(), rewindable, 1);

        MemorySource source(data);
        OneWaySink out;
        const CodecResult result = compress_stream_as_if_underflowed(source, data.size(), out, 1);
        EXPECT_TRUE(result.fell_back);
        EXPECT_EQ(out.bytes, rewindable.bytes);
        EXPECT_EQ(restore_bytes(out.bytes), data);
    }
}

TEST(RangeUnderflow, RefusedWhenTheInputCannotBeReadAgain) {
    const auto data = text_like(50000);
    OneWaySource source(data);
    OneWaySink out;
    try {
        compress_stream_as_if_underflowed(source, data.size(), out, 2);
        ADD_FAILURE() << "a one-way input cannot be coded again";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Refused);
    }
    EXPECT_TRUE(out.bytes.empty()) << "nothing of the failed attempt reaches a sink that cannot rewind";
}

}  // namespace
}  // namespace quelm
