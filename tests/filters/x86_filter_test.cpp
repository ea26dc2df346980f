/*
 * Checks the x86 filter, which finds E8 and E9 opcodes and rewrites the 4-byte operand after them
 * in place, from a relative to a chunk-based value. The tests build a chunk, convert it through
 * filter, and compare single operands or the whole chunk with what is expected; most then restore
 * it to see the input return. Fixed chunks pin the range limits, the chunk end and the scanning
 * order, while random_code supplies inputs dense in opcodes.
 */
#include "filters/x86_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v little-endian whatever the host's byte order; going through uint32_t makes negative
// values shift as plain bit patterns. The caller guarantees pos + 4 <= b.size().
void put32(Bytes& b, size_t pos, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int j = 0; j < 4; ++j) b[pos + j] = static_cast<uint8_t>(u >> (8 * j));
}

int32_t get32(const Bytes& b, size_t pos) {
    uint32_t u = 0;
    for (int j = 0; j < 4; ++j) u |= uint32_t{b[pos + j]} << (8 * j);
    return static_cast<int32_t>(u);
}

// 1 converts, 0 restores.
void filter(Bytes& b, int direction) {
    if (direction != 0)
        x86_forward(b.data(), static_cast<uint32_t>(b.size()));
    else
        x86_inverse(b.data(), static_cast<uint32_t>(b.size()));
}

// With i the operand's position and n the chunk size, an operand v from -i to n - i - 1 becomes v
// + i, one from n - i to n - 1 becomes v - n, and others stay. The two result ranges, 0 to n - 1
// and -i to -1, do not overlap, so the inverse can tell them apart.
struct OperandCase {
    size_t opcode_pos;  // 0 (E8, i = 1) or 10 (E9, i = 11)
    int32_t before;
    int32_t after;
};

// A 16-byte chunk with E8 at 0 and E9 at 10. The operand not under test holds
// 16, which both directions leave alone.
TEST(X86Filter, ConversionsInSixteenByteChunk) {
    // At i = 1 and n = 16, 14 is the last operand shifted up, to 15, and 15 the first to wrap, to
    // -1. At i = 11 the same step lies between 4, which gives 15, and 5, which gives -11.
    const OperandCase cases[] = {
        {0, 5, 6},   {0, 0, 1},    {0, 14, 15},   {0, 15, -1},   {0, -1, 0},   {0, 16, 16},
        {0, -2, -2}, {0, INT32_MAX, INT32_MAX},   {0, INT32_MIN, INT32_MIN},
        {10, -11, 0}, {10, 4, 15}, {10, 5, -11},  {10, 15, -1},  {10, -12, -12}, {10, 16, 16},
        {10, 0, 11}, {10, INT32_MAX, INT32_MAX},  {10, INT32_MIN, INT32_MIN},
    };
    for (const OperandCase& tc : cases) {
        SCOPED_TRACE(testing::Message() << "opcode at " << tc.opcode_pos << " operand " << tc.before);
        Bytes chunk(16, 0);
        chunk[0] = 0xE8;
        chunk[10] = 0xE9;
        put32(chunk, 1, 16);
        put32(chunk, 11, 16);
        put32(chunk, tc.opcode_pos + 1, tc.before);
        const Bytes plain = chunk;

        filter(chunk, 1);
        EXPECT_EQ(get32(chunk, tc.opcode_pos + 1), tc.after);
        Bytes expected = plain;
        put32(expected, tc.opcode_pos + 1, tc.after);
        EXPECT_EQ(chunk, expected);

        filter(chunk, 0);
        EXPECT_EQ(chunk, plain);
    }
}

TEST(X86Filter, ShortChunksUnchanged) {
    for (uint32_t n = 0; n <= 4; ++n) {
        for (int direction : {0, 1}) {
            Bytes chunk(n, 0xE8);
            const Bytes plain = chunk;
            filter(chunk, direction);
            EXPECT_EQ(chunk, plain) << "n " << n << " direction " << direction;
        }
    }
}

TEST(X86Filter, OpcodeNeedsFourOperandBytesInChunk) {
    for (uint32_t n : {5u, 16u, 300u}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        Bytes chunk(n, 0);
        chunk[n - 5] = 0xE8;  // operand n-4 .. n-1: converted, 0 -> i
        Bytes expected = chunk;
        put32(expected, n - 4, static_cast<int32_t>(n - 4));
        filter(chunk, 1);
        EXPECT_EQ(chunk, expected);

        Bytes late(n, 0);
        // Opcodes in the last four bytes lack a full operand, so both directions must leave them
        // alone; the alternation covers E8 and E9.
        for (uint32_t p = n - 4; p < n; ++p) late[p] = (p % 2) ? 0xE8 : 0xE9;
        const Bytes plain = late;
        filter(late, 1);
        EXPECT_EQ(late, plain);
        filter(late, 0);
        EXPECT_EQ(late, plain);
    }
}

TEST(X86Filter, OperandBytesAreNotOpcodes) {
    // E8 E8 00 00 00 00 00 00 ...: the second E8 is the operand's low byte
    // (232), so only bytes 1..4 change, to 233 = E9 00 00 00. Scanning the
    // operand as an opcode would convert bytes 2..5 as well.
    Bytes chunk(300, 0);
    // A size of 300 puts 232 inside the convertible range; in a 16-byte chunk it would stay
    // unchanged.
    chunk[0] = 0xE8;
    chunk[1] = 0xE8;
    const Bytes plain = chunk;
    Bytes expected = chunk;
    expected[1] = 0xE9;
    filter(chunk, 1);
    EXPECT_EQ(chunk, expected);
    // The converted low byte is E9, so the inverse must skip operands as well, or it would take
    // byte 1 for an opcode.
    filter(chunk, 0);
    EXPECT_EQ(chunk, plain);

    // An opcode right after a hit's operand is found again.
    Bytes two(16, 0);
    two[0] = 0xE8;
    two[5] = 0xE9;
    filter(two, 1);
    EXPECT_EQ(get32(two, 1), 1);
    EXPECT_EQ(get32(two, 6), 6);
}

TEST(X86Filter, SameTargetGivesSameOffset) {
    // Calls at 3 and 40 to the target 100, and the same displacement 20 at 60.
    Bytes chunk(128, 0x90);
    chunk[3] = 0xE8;
    put32(chunk, 4, 100 - 4);
    chunk[40] = 0xE9;
    put32(chunk, 41, 100 - 41);
    chunk[60] = 0xE8;
    put32(chunk, 61, 100 - 41);
    filter(chunk, 1);
    EXPECT_EQ(get32(chunk, 4), 100);
    EXPECT_EQ(get32(chunk, 41), 100);
    EXPECT_EQ(get32(chunk, 61), 100 - 41 + 61);
}

// Executable-like random data: many opcodes, operands spread over every range
// of the conversion and its limits.
Bytes random_code(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t p = 0; p < n; ++p) {
        const uint32_t r = rng();
        if (r % 8 == 0 && p + 5 <= n) {
            // r % 8 used the low three bits, so bit 3 picks the opcode and the bits from 4 up pick
            // the operand independently.
            b[p] = (r & 8) ? 0xE8 : 0xE9;
            const int64_t i = static_cast<int64_t>(p) + 1;
            const int64_t len = static_cast<int64_t>(n);
            // The first six values sit on both sides of each limit: just below and at -i, the last
            // shifted and the first wrapped, the last wrapped and the first left alone.
            const int64_t picks[] = {-i - 1, -i, len - i - 1, len - i, len - 1, len,
                                     static_cast<int64_t>(rng() % (2 * len + 1)) - len,
                                     INT32_MIN, INT32_MAX, static_cast<int32_t>(rng())};
            const int64_t v = picks[(r >> 4) % 10];
            put32(b, p + 1, static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)));
            // With the loop's own increment this steps over the operand, which later draws would
            // otherwise overwrite.
            p += 4;
        } else {
            b[p] = static_cast<uint8_t>(r >> 8);
        }
    }
    return b;
}

TEST(X86Filter, RandomRoundTrips) {
    for (uint32_t n = 0; n <= 100; ++n) {
        for (uint32_t seed = 0; seed < 4; ++seed) {
            const Bytes plain = random_code(n, n * 4 + seed);
            Bytes chunk = plain;
            filter(chunk, 1);
            filter(chunk, 0);
            ASSERT_EQ(chunk, plain) << "n " << n << " seed " << seed;
        }
    }
    for (uint32_t n : {4096u, 65537u, (1u << 20) + 7}) {
        for (const Bytes& plain : {random_code(n, n), [&] {
                 // Plain random bytes: the density of E8/E9 of arbitrary data.
                 std::mt19937 rng(n);
                 Bytes b(n);
                 for (auto& x : b) x = static_cast<uint8_t>(rng());
                 return b;
             }()}) {
            Bytes chunk = plain;
            filter(chunk, 1);
            filter(chunk, 0);
            ASSERT_EQ(chunk, plain) << "n " << n;
        }
    }
}

}  // namespace
}  // namespace quelm
