// The integrity trailer after the coded stream, and the restart with the fast
// coder when the block-sorting coder meets a bit it cannot code.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "coding/byte_stream.hpp"
#include "coding/error.hpp"
#include "coding/range_coder.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

std::vector<uint8_t> compress_bytes(const std::vector<uint8_t>& input, uint32_t model_size,
                                    const CompressOptions& options = {}, CodecResult* result = nullptr) {
    MemorySource in(input);
    MemorySink out;
    const CodecResult r = compress_stream(in, input.size(), out, model_size, {}, options);
    if (result) *result = r;
    return out.bytes;
}

CodecResult restore_bytes(const std::vector<uint8_t>& packed, std::vector<uint8_t>& restored) {
    MemorySource in(packed);
    MemorySink out;
    const CodecResult r = decompress_stream(in, out);
    restored = out.bytes;
    return r;
}

ErrorKind restore_error(const std::vector<uint8_t>& packed) {
    std::vector<uint8_t> restored;
    try {
        restore_bytes(packed, restored);
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "restoring succeeded";
    return ErrorKind::Refused;
}

// A JPEG signature sends the data to the fast coder; the rest to the block-sorting coder.
std::vector<uint8_t> jpeg_like(size_t n) {
    auto data = test::random_bytes(n, 99);
    const uint8_t sig[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    std::memcpy(data.data(), sig, sizeof sig);
    return data;
}

std::vector<uint8_t> text_like(size_t n) {
    static const char* const words[] = {"alpha ", "beta ", "gamma, ", "delta. ", "\n", "epsilon ", "zeta "};
    std::vector<uint8_t> out;
    for (uint32_t s = 1; out.size() < n;) {
        s = s * 1103515245u + 12345u;
        const char* w = words[(s >> 16) % 7];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

struct Sample {
    const char* what;
    std::vector<uint8_t> data;
};

std::vector<Sample> samples() { return {{"fast coder", jpeg_like(20000)}, {"block-sorting coder", text_like(30000)}}; }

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
        EXPECT_EQ(r.ignored_bytes, 0u);
        EXPECT_EQ(r.consumed, packed.size());
    }
}

TEST(IntegrityTrailer, EmptyInputIsTheHeaderAlone) {
    const auto packed = compress_bytes({}, 3);
    EXPECT_EQ(packed.size(), HEADER_SIZE);
    std::vector<uint8_t> restored;
    EXPECT_EQ(restore_bytes(packed, restored).trailer, TrailerCheck::Absent);
    EXPECT_TRUE(restored.empty());
}

TEST(IntegrityTrailer, WhatFollowsTheStreamDecidesTheCheck) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        const std::vector<uint8_t> stream(packed.begin(), packed.end() - TRAILER_SIZE);
        const std::vector<uint8_t> trailer(packed.end() - TRAILER_SIZE, packed.end());
        const std::vector<uint8_t> junk = {'j', 'u', 'n', 'k', '\n'};
        auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        struct Case {
            const char* what;
            std::vector<uint8_t> file;
            TrailerCheck check;
            uint64_t ignored;
        };
        const Case cases[] = {
            // A strict reader of the format never looks past the stream: our files restore there too.
            {"trailer cut off", stream, TrailerCheck::Absent, 0},
            {"junk after the trailer", join(packed, junk), TrailerCheck::Verified, junk.size()},
            {"junk instead of the trailer", join(stream, junk), TrailerCheck::Ignored, junk.size()},
            {"junk before the trailer", join(join(stream, junk), trailer), TrailerCheck::Verified, junk.size()},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> restored;
            const CodecResult r = restore_bytes(c.file, restored);
            EXPECT_EQ(restored, s.data);
            EXPECT_EQ(r.trailer, c.check);
            EXPECT_EQ(r.ignored_bytes, c.ignored);
        }
    }
}

TEST(IntegrityTrailer, MismatchIsDamage) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const auto packed = compress_bytes(s.data, 1);
        auto wrong_hash = packed;
        wrong_hash.back() ^= 0x01;
        EXPECT_EQ(restore_error(wrong_hash), ErrorKind::Damaged);

        // Flips inside the stream either fail on their own or fail the check; none restores wrong data.
        for (size_t at = HEADER_SIZE + 8; at + TRAILER_SIZE < packed.size(); at += packed.size() / 23) {
            SCOPED_TRACE(at);
            auto flipped = packed;
            flipped[at] ^= 0x10;
            std::vector<uint8_t> restored;
            try {
                restore_bytes(flipped, restored);
                EXPECT_EQ(restored, s.data);
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Damaged);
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
class OneWaySink final : public ByteSink {
public:
    void write(const uint8_t* data, size_t n) override { bytes.insert(bytes.end(), data, data + n); }
    std::vector<uint8_t> bytes;
};

TEST(RangeUnderflow, FallsBackToTheFastCoder) {
    const auto data = text_like(50000);
    CompressOptions options;
    options.simulate_underflow = true;
    CodecResult result;
    const auto packed = compress_bytes(data, 2, options, &result);
    EXPECT_TRUE(result.fell_back);
    const ContainerHeader h = parse_header(packed.data());
    EXPECT_EQ(h.filter_mode, FILTER_FAST);
    EXPECT_EQ(h.model_size, 2);
    EXPECT_EQ(h.total_length, data.size());
    std::vector<uint8_t> restored;
    restore_bytes(packed, restored);
    EXPECT_EQ(restored, data);

    MemorySource in(data);
    OneWaySink out;
    try {
        compress_stream(in, data.size(), out, 2, {}, options);
        ADD_FAILURE() << "a one-way output cannot be rewritten";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Refused);
    }
}

}  // namespace
}  // namespace quelm
