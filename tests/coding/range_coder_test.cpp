/*
 * Checks that the range encoder and decoder mirror each other and that the encoded bytes stay
 * fixed. A test lists its coding steps as Call records; encode() plays them into a MemorySink and
 * flushes, and expect_decodes() plays the same list in the same order against a decoder and
 * compares the values. Other tests skip the helpers and set the encoder's range by hand to reach
 * the edges of normalisation and underflow.
 */
#include "coding/range_coder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace quelm {
namespace {

// One recorded call, replayable on an encoder and on a decoder.
struct Call {
    enum Kind { Flag, Bit16, Bit8, U32 } kind;
    uint32_t value;  // bit, or the 32-bit word
    // Probability of a 1, out of 65536 for Bit16 and out of 256 for Bit8; the other two kinds
    // ignore it.
    uint32_t p = 0;
};

std::vector<uint8_t> encode(const std::vector<Call>& calls) {
    MemorySink sink;
    RangeEncoder enc(sink);
    for (const Call& c : calls) {
        switch (c.kind) {
            case Call::Flag: enc.encode_flag(c.value); break;
            case Call::Bit16: enc.encode_bit(c.value, c.p); break;
            case Call::Bit8: enc.encode_bit8(c.value, c.p); break;
            case Call::U32: enc.encode_u32(c.value); break;
        }
    }
    enc.flush();
    EXPECT_FALSE(enc.underflow);
    return sink.bytes;
}

void expect_decodes(const std::vector<uint8_t>& stream, const std::vector<Call>& calls) {
    MemorySource src(stream);
    RangeDecoder dec(src);
    // Must come before the first decode: it takes in five bytes, which is why even an empty list
    // of calls has a five-byte stream.
    dec.start();
    for (const Call& c : calls) {
        uint32_t got = 0;
        switch (c.kind) {
            case Call::Flag: got = dec.decode_flag(); break;
            case Call::Bit16: got = dec.decode_bit(c.p); break;
            case Call::Bit8: got = dec.decode_bit8(c.p); break;
            case Call::U32: got = dec.decode_u32(); break;
        }
        ASSERT_EQ(got, c.value);
    }
    // The decoder reads the stream exactly to its end and never beyond.
    EXPECT_EQ(dec.bytes_consumed(), stream.size());
    EXPECT_EQ(dec.overrun, 0u);
}

struct StreamCase {
    const char* name;
    std::vector<Call> calls;
    std::vector<uint8_t> stream;
};

TEST(RangeCoder, KnownStreams) {
    // A 0 raises the low end by (range >> 16) * p; a 1 keeps the low end and shrinks the range to
    // that product. So "bit 0 at half" gives 0xFFFF * 32768 = 0x7FFF8000, the four bytes after the
    // leading zero. In the carry case 07 FF are still waiting when the last 0 adds 0x7C000000 to
    // 0xF8000000; the sum overflows 32 bits and turns them into 08 00.
    const std::vector<StreamCase> cases = {
        {"none", {}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"flag 0", {{Call::Flag, 0}}, {0x00, 0x07, 0xFF, 0xF8, 0x00}},
        {"flag 1", {{Call::Flag, 1}}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"bit 0 at half", {{Call::Bit16, 0, 32768}}, {0x00, 0x7F, 0xFF, 0x80, 0x00}},
        {"u32", {{Call::U32, 0x12345678}},
         {0x00, 0x17, 0xB9, 0x6E, 0x24, 0x12, 0x29, 0x90, 0xA8, 0x06, 0xF9, 0x08, 0x00}},
        {"carry into held-back bytes",
         {{Call::Flag, 0}, {Call::Bit16, 1, 256}, {Call::Bit16, 1, 256}, {Call::Bit16, 0, 32768}},
         {0x00, 0x08, 0x00, 0x74, 0x00, 0x00, 0x00}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.calls), c.stream);
        // Decodes the listed bytes, not the encoder's output, so a mistake made alike on both
        // sides still shows.
        expect_decodes(c.stream, c.calls);
    }
}

TEST(RangeCoder, NormalisesOnlyBelowTwoToThe24) {
    MemorySink sink;
    RangeEncoder enc(sink);
    // range >> 16 = 256, so a 0 at p = 1 takes exactly 256 away.
    enc.range = RANGE_TOP + 256;
    enc.encode_bit(0, 1);
    EXPECT_EQ(enc.range, RANGE_TOP) << "2^24 after a step is not normalised";
    EXPECT_EQ(enc.bytes_out(), 0u);
    enc.range = RANGE_TOP + 255;
    enc.encode_bit(0, 1);
    EXPECT_EQ(enc.range, (RANGE_TOP - 1) << 8) << "2^24 - 1 is normalised once";
    EXPECT_EQ(enc.bytes_out(), 1u);
}

TEST(RangeCoder, ExtremeProbabilitiesAreExact) {
    std::vector<Call> calls;
    for (int i = 0; i < 50; ++i) {
        calls.push_back({Call::Bit16, 1, 65535});
        calls.push_back({Call::Bit16, 0, 1});
        calls.push_back({Call::Bit8, 1, 255});
        calls.push_back({Call::Bit8, 0, 1});
    }
    expect_decodes(encode(calls), calls);
}

TEST(RangeCoder, RandomMixedCallsRoundTrip) {
    std::mt19937 rng(7);
    std::vector<Call> calls;
    for (int i = 0; i < 200000; ++i) {
        const uint32_t kind = rng() % 4;
        const uint32_t p16 = 127 + rng() % (65408 - 127 + 1);  // the range StateMap cells live in
        const uint32_t p8 = 31 + rng() % (225 - 31 + 1);
        // The bit is a 1 about as often as its probability says; p8 * 256 brings the 8-bit scale
        // up to 16 bits.
        const uint32_t bit = (rng() % 65536) < (kind == 2 ? p8 * 256 : p16) ? 1 : 0;
        switch (kind) {
            case 0: calls.push_back({Call::Flag, rng() % 16 == 0}); break;
            case 1: calls.push_back({Call::Bit16, bit, p16}); break;
            case 2: calls.push_back({Call::Bit8, bit, p8}); break;
            default: calls.push_back({Call::U32, static_cast<uint32_t>(rng())}); break;
        }
    }
    const auto stream = encode(calls);
    expect_decodes(stream, calls);
}

TEST(RangeCoder, ReadingPastTheEndIsCounted) {
    const std::vector<uint8_t> stream = {0x00, 0x07, 0xFF, 0xF8};  // "flag 0" cut short
    MemorySource src(stream);
    RangeDecoder dec(src);
    dec.start();
    EXPECT_EQ(dec.overrun, 1u);
}

TEST(RangeCoder, DetectsAOneThatCannotBeCoded) {
    MemorySink sink;
    RangeEncoder enc(sink);
    enc.range = 0xFFFF;  // below 2^16: the bound of any 16-bit probability is 0
    enc.encode_bit(0, 40000);
    EXPECT_FALSE(enc.underflow) << "a 0 still codes exactly";
    // Set again because coding the 0 may have normalised the range. A 1 would now get a share of
    // size 0.
    enc.range = 0xFFFF;
    enc.encode_bit(1, 40000);
    EXPECT_TRUE(enc.underflow);
}

}  // namespace
}  // namespace quelm
