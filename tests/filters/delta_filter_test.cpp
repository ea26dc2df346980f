/*
 * Checks the delta filter, which works in place and turns each sample into its difference from the
 * previous sample of the same channel. Hand-written chunks fix the expected bytes, and
 * reference_forward recomputes the forward result for random chunks, small and large. The inverse
 * runs on the forward output in the same buffer, so a round trip must end at the bytes it began
 * with. Further tests cover layouts the filter leaves alone, the bytes around a chunk, and the
 * independence of one chunk from the one before.
 */
#include "filters/delta_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/generators.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

// The low byte of each generator output.
Bytes random_bytes(size_t n, uint32_t seed) { return test::random_bytes(n, seed, 0); }

// Straightforward per-sample model with one slot per channel, walking forwards
// byte by byte; the filter under test must produce the same bytes.
Bytes reference_forward(const Bytes& in, uint32_t channels, uint32_t width) {
    Bytes out = in;
    // Zeroed slots make the first sample of a channel come out unchanged. The array also limits
    // channels to DELTA_SLOTS, and width must be 1 to 4: with 0 the loop below would not advance.
    uint32_t slot[DELTA_SLOTS] = {};
    uint32_t c = 0;
    for (size_t start = 0; start < in.size(); start += width) {
        // Fewer than width bytes may remain at the end; the sample is then read as if its missing
        // high bytes were zero.
        const size_t m = std::min<size_t>(width, in.size() - start);
        uint32_t s = 0;
        for (size_t j = 0; j < m; ++j) s |= uint32_t{in[start + j]} << (8 * j);
        // The subtraction wraps modulo 2^32, and keeping the low m bytes gives the right result
        // for narrower samples too: at width 2, 0 after 1 gives 0xFFFFFFFF, stored as FF FF.
        const uint32_t d = s - slot[c];
        for (size_t j = 0; j < m; ++j) out[start + j] = static_cast<uint8_t>(d >> (8 * j));
        slot[c] = s;
        c = c + 1 == channels ? 0 : c + 1;
    }
    return out;
}

struct DeltaCase {
    const char* name;
    uint32_t width;
    uint32_t channels;
    Bytes plain;
    Bytes filtered;
};

TEST(DeltaFilter, KnownChunks) {
    // Samples are little-endian. In the 3-byte tail, 3 - 5 is 0xFFFFFFFE and its low bytes FE FF
    // FF are kept; in the 1-byte tail, 0x30 less the predecessor's low byte 0x34 gives 0xFC.
    const std::vector<DeltaCase> cases = {
        {"w1 ramp", 1, 1, {0x10, 0x20, 0x30}, {0x10, 0x10, 0x10}},
        {"w1 wraps below zero", 1, 1, {0x01, 0x00}, {0x01, 0xFF}},
        {"w2 stereo", 2, 2, {0x01, 0, 0x05, 0, 0x03, 0, 0x09, 0}, {0x01, 0, 0x05, 0, 0x02, 0, 0x04, 0}},
        {"w2 borrow into high byte", 2, 1, {0x01, 0, 0, 0}, {0x01, 0, 0xFF, 0xFF}},
        {"w4 wraps above max", 4, 1, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}},
        {"w1 rgb", 1, 3, {5, 6, 7, 1, 2, 3}, {5, 6, 7, 0xFC, 0xFC, 0xFC}},
        {"w4 carries cross all bytes", 4, 1, {0, 0, 0, 1, 0, 0, 0, 2}, {0, 0, 0, 1, 0, 0, 0, 1}},
        // Partial trailing samples.
        {"w2 odd length", 2, 1, {0x10, 0, 0x20, 0, 0x30}, {0x10, 0, 0x10, 0, 0x10}},
        {"w2 tail of second channel", 2, 2, {1, 0, 2, 0, 5, 0, 7}, {1, 0, 2, 0, 4, 0, 5}},
        {"w4 tail of 3 bytes borrows", 4, 1, {5, 0, 0, 0, 3, 0, 0}, {5, 0, 0, 0, 0xFE, 0xFF, 0xFF}},
        {"w4 tail of 1 byte", 4, 1, {0x34, 0x12, 0, 0, 0x30}, {0x34, 0x12, 0, 0, 0xFC}},
        {"w4 tail without predecessor", 4, 2, {9, 9, 9, 9, 7, 7}, {9, 9, 9, 9, 7, 7}},
        {"w2 lone partial sample", 2, 1, {0x42}, {0x42}},
        {"empty chunk", 2, 1, {}, {}},
        {"first sample of each channel kept", 1, 4, {9, 8, 7, 6}, {9, 8, 7, 6}},
    };
    for (const DeltaCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes buf = tc.plain;
        delta_forward(buf.data(), static_cast<uint32_t>(buf.size()), tc.channels, tc.width);
        EXPECT_EQ(buf, tc.filtered);
        delta_inverse(buf.data(), static_cast<uint32_t>(buf.size()), tc.channels, tc.width);
        EXPECT_EQ(buf, tc.plain);
    }
}

TEST(DeltaFilter, UnsupportedLayoutsLeaveChunkUnchanged) {
    struct Layout {
        uint32_t width;
        uint32_t channels;
    };
    // Expected to be refused are widths other than 1, 2 and 4, and channel counts of 0 or above
    // 32, the count LargeChunksInvert still uses.
    const Layout layouts[] = {{3, 1}, {5, 1}, {3, 2}, {0, 1}, {8, 1}, {1, 0}, {2, 0}, {1, 33}, {4, 1000}};
    const Bytes plain = random_bytes(64, 7);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << "width " << l.width << " channels " << l.channels);
        Bytes buf = plain;
        delta_forward(buf.data(), static_cast<uint32_t>(buf.size()), l.channels, l.width);
        EXPECT_EQ(buf, plain);
        delta_inverse(buf.data(), static_cast<uint32_t>(buf.size()), l.channels, l.width);
        EXPECT_EQ(buf, plain);
    }
}

TEST(DeltaFilter, NoByteOutsideTheChunkIsTouched) {
    for (uint32_t width : {1u, 2u, 4u}) {
        for (uint32_t length = 0; length < 20; ++length) {
            SCOPED_TRACE(testing::Message() << "width " << width << " length " << length);
            // Guards on both sides of the chunk.
            Bytes buf = random_bytes(length + 8, length * 3 + width);
            const Bytes before = buf;
            // With 2 channels forward and 3 back, the chunk itself need not return to its old
            // content, so just the guards are compared.
            delta_forward(buf.data() + 4, length, 2, width);
            delta_inverse(buf.data() + 4, length, 3, width);
            for (size_t j = 0; j < 4; ++j) {
                EXPECT_EQ(buf[j], before[j]);
                EXPECT_EQ(buf[4 + length + j], before[4 + length + j]);
            }
        }
    }
}

TEST(DeltaFilter, EveryChunkStartsAfresh) {
    // Two chunks that share their first bytes filter to the same first bytes,
    // whatever was filtered before.
    const Bytes head = random_bytes(40, 1);
    // The 40 shared bytes are a whole number of samples at each width tested, so no sample
    // straddles the head and the differing tail.
    Bytes a = head, b = head;
    const Bytes tail_a = random_bytes(60, 2), tail_b = random_bytes(25, 3);
    a.insert(a.end(), tail_a.begin(), tail_a.end());
    b.insert(b.end(), tail_b.begin(), tail_b.end());
    for (uint32_t width : {1u, 2u, 4u}) {
        Bytes fa = a, fb = b;
        delta_forward(fa.data(), static_cast<uint32_t>(fa.size()), 3, width);
        delta_forward(fb.data(), static_cast<uint32_t>(fb.size()), 3, width);
        EXPECT_TRUE(std::equal(fa.begin(), fa.begin() + 40, fb.begin())) << "width " << width;
        // And restoring the second chunk alone gives it back.
        delta_inverse(fb.data(), static_cast<uint32_t>(fb.size()), 3, width);
        EXPECT_EQ(fb, b);
    }
}

TEST(DeltaFilter, MatchesPerSampleModelAndInverts) {
    for (uint32_t width : {1u, 2u, 4u}) {
        for (uint32_t channels = 1; channels <= DELTA_SLOTS; ++channels) {
            for (uint32_t length = 0; length <= 100; ++length) {
                // At width 4 with 25 or more channels, even 100 bytes hold no second sample of a
                // channel, so forward must return the chunk as it was.
                const Bytes plain = random_bytes(length, width * 100000 + channels * 1000 + length);
                Bytes buf = plain;
                delta_forward(buf.data(), length, channels, width);
                ASSERT_EQ(buf, reference_forward(plain, channels, width))
                    << "width " << width << " channels " << channels << " length " << length;
                delta_inverse(buf.data(), length, channels, width);
                ASSERT_EQ(buf, plain) << "width " << width << " channels " << channels << " length " << length;
            }
        }
    }
}

TEST(DeltaFilter, LargeChunksInvert) {
    const uint32_t lengths[] = {(1u << 20) + 3, (1u << 19) + 1, 999983};
    // Each pair is width, then channels, the reverse of the filter's parameter order, hence l[1]
    // before l[0] in the calls. The three lengths are odd, so widths 2 and 4 end in a partial
    // sample.
    const uint32_t layouts[][2] = {{1, 1}, {2, 2}, {4, 1}, {1, 3}, {2, 32}, {4, 7}};
    for (uint32_t length : lengths) {
        const Bytes plain = random_bytes(length, length);
        for (const auto& l : layouts) {
            SCOPED_TRACE(testing::Message() << "length " << length << " width " << l[0] << " channels " << l[1]);
            Bytes buf = plain;
            delta_forward(buf.data(), length, l[1], l[0]);
            ASSERT_EQ(buf, reference_forward(plain, l[1], l[0]));
            delta_inverse(buf.data(), length, l[1], l[0]);
            ASSERT_EQ(buf, plain);
        }
    }
}

}  // namespace
}  // namespace quelm
