/*
 * Checks the parts that code a bit from an adaptive history, first alone and then together.
 * STATE_TABLE leads from a state and a bit to the next state, a StateMap holds a probability of a
 * 1 for each state, and the adapt tables give the new probability after a bit. Coding a bit uses
 * the cell of the current state, then updates the cell and moves the state on. Encoder and decoder
 * own separate copies of both, so they agree only if they start equal and take the bits in the
 * same order.
 */
#include "coding/state_map.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"
#include "coding/state_table.hpp"

namespace quelm {
namespace {

unsigned as_int(BitState s) { return static_cast<unsigned>(s); }

// Compares the whole table only because p is an array member; sizeof a pointer would cover just a
// few bytes.
bool same_map(const StateMap& a, const StateMap& b) { return std::memcmp(a.p, b.p, sizeof a.p) == 0; }

TEST(StateTable, ShapeOfTheTable) {
    // The three spare rows are empty and unreachable from every used row.
    for (unsigned s = 253; s < 256; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(STATE_TABLE[s].next0, 0);
        EXPECT_EQ(STATE_TABLE[s].next1, 0);
        EXPECT_EQ(STATE_TABLE[s].zeros, 0);
        EXPECT_EQ(STATE_TABLE[s].ones, 0);
    }
    for (unsigned s = 0; s < 253; ++s) {
        SCOPED_TRACE(s);
        const StateRow& row = STATE_TABLE[s];
        EXPECT_LT(row.next0, 253);
        EXPECT_LT(row.next1, 253);
        EXPECT_LE(row.zeros, 41);
        EXPECT_LE(row.ones, 41);
        // A successor stands for at least one bit of the kind that led to it.
        EXPECT_GE(STATE_TABLE[row.next0].zeros, 1);
        EXPECT_GE(STATE_TABLE[row.next1].ones, 1);
    }
}

TEST(StateTable, DistinctStatesWithSharedCounts) {
    // These four rows agree in every field, yet each state has its own cell in a StateMap. Folding
    // them into one row would also merge four separately adapted probabilities.
    for (unsigned s = 16; s <= 19; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(STATE_TABLE[s].next0, 32);
        EXPECT_EQ(STATE_TABLE[s].next1, 35);
        EXPECT_EQ(STATE_TABLE[s].zeros, 3);
        EXPECT_EQ(STATE_TABLE[s].ones, 1);
    }
    // A 1 after a long run of 0s cuts the count of the run down.
    EXPECT_EQ(STATE_TABLE[249].zeros, 41);
    EXPECT_EQ(STATE_TABLE[249].ones, 0);
    EXPECT_EQ(STATE_TABLE[249].next1, 135);
    EXPECT_EQ(STATE_TABLE[135].zeros, 13);
    EXPECT_EQ(STATE_TABLE[135].ones, 1);
}

TEST(StateMap, InitialCells) {
    StateMap map;
    init_state_map(map);
    // The values fit 65536 * (ones + 1) / (zeros + ones + 2), rounded down. State 249 has seen 41
    // zeros and no ones, which gives 65536 / 43 = 1524; the spare rows have no counts and so start
    // at one half, 32768.
    const struct {
        unsigned state;
        uint16_t p;
    } cases[] = {
        {0, 32768}, {1, 21845}, {2, 43690},   {3, 16384},   {6, 49152},   {7, 13107},
        {14, 52428}, {249, 1524}, {252, 64011}, {253, 32768}, {254, 32768}, {255, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(map.p[c.state], c.p);
    }
    // 1524 and 64011 are the extremes over the whole table.
    for (unsigned s = 0; s < 256; ++s) {
        EXPECT_GE(map.p[s], 1524);
        EXPECT_LE(map.p[s], 64011);
    }
}

TEST(AdaptTables, Adapt16Pairs) {
    // Entry 2 * p holds the value after a 0 and entry 2 * p + 1 the value after a 1. A step covers
    // 1/256 of the way to 0 or 65536, rounded: 32768 moves by 128 either way, while at 127 the
    // step down rounds to 0.
    const uint16_t* a = adapt_tables().adapt16;
    const struct {
        uint32_t p;
        uint16_t after0, after1;
    } cases[] = {
        {0, 0, 256},           {127, 127, 383},       {128, 127, 383},       {256, 255, 511},
        {32768, 32640, 32896}, {65407, 65152, 65408}, {65408, 65152, 65408}, {65535, 65279, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_EQ(a[2 * c.p], c.after0);
        EXPECT_EQ(a[2 * c.p + 1], c.after1);
    }
}

TEST(AdaptTables, Adapt16KeepsCellsInsideTheirBounds) {
    const uint16_t* a = adapt_tables().adapt16;
    for (uint32_t p = 0; p < 65536; ++p) {
        SCOPED_TRACE(p);
        // A 0 never raises p, a 1 never lowers it.
        ASSERT_LE(a[2 * p], p);
        ASSERT_GE(a[2 * p + 1], p);
        if (p <= 127) {
            ASSERT_EQ(a[2 * p], p);
        }
        if (p >= 65408) {
            ASSERT_EQ(a[2 * p + 1], p);
        } else {
            ASSERT_LE(a[2 * p + 1], 65408u);
        }
        // The interval is closed under both updates. As initial cells lie between 1524 and 64011,
        // no run of bits can push one out of it, let alone to 0, where a 1 would have no share of
        // the range.
        if (p >= 127 && p <= 65408) {
            ASSERT_GE(a[2 * p], 127u);
            ASSERT_GE(a[2 * p + 1], 127u);
            ASSERT_LE(a[2 * p], 65408u);
        }
    }
}

TEST(AdaptTables, Adapt8Pairs) {
    // Same pair layout, but with steps of 1/32 on a scale of 256, rounded down. From 31 a 0
    // changes nothing, as 31 / 32 is 0, and a 1 adds 225 / 32 = 7 to give 38.
    const uint8_t* a = adapt_tables().adapt8;
    const struct {
        uint32_t p;
        uint8_t after0, after1;
    } cases[] = {
        {0, 0, 8}, {31, 31, 38}, {32, 31, 39}, {128, 124, 132}, {224, 217, 225}, {225, 218, 225}, {255, 248, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_EQ(a[2 * c.p], c.after0);
        EXPECT_EQ(a[2 * c.p + 1], c.after1);
    }
}

TEST(StateBit, WalkOfFourBitsWithItsCellsAndStream) {
    const uint16_t* a16 = adapt_tables().adapt16;
    const unsigned bits[] = {1, 1, 0, 1};
    const unsigned states[] = {0, 2, 6, 11, 27};
    StateMap fresh;
    init_state_map(fresh);

    StateMap map = fresh;
    BitState state{0};
    MemorySink sink;
    RangeEncoder enc(sink);
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_EQ(as_int(state), states[i]);
        encode_state_bit(enc, state, map, a16, bits[i]);
    }
    EXPECT_EQ(as_int(state), 27u);
    enc.flush();
    // Only the 0 moves the low end. By then range >> 16 is 21844, and 21844 * 49152 = 0x3FFF0000.
    // The factor 49152 is the cell of state 6 before its update, so adapting before coding would
    // change these bytes.
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0x00, 0x3F, 0xFF, 0x00, 0x00}));

    StateMap expected = fresh;
    expected.p[0] = 32896;
    expected.p[2] = 43775;
    expected.p[6] = 48960;
    expected.p[11] = 39423;
    EXPECT_TRUE(same_map(map, expected));

    // The decoder walks the same states and leaves the same cells.
    StateMap dmap = fresh;
    BitState dstate{0};
    MemorySource src(sink.bytes);
    RangeDecoder dec(src);
    dec.start();
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_EQ(as_int(dstate), states[i]);
        EXPECT_EQ(decode_state_bit(dec, dstate, dmap, a16), bits[i]);
    }
    EXPECT_EQ(as_int(dstate), 27u);
    EXPECT_TRUE(same_map(dmap, expected));
    EXPECT_EQ(dec.bytes_consumed(), sink.bytes.size());
    EXPECT_EQ(dec.overrun, 0u);
}

TEST(StateBit, SpareRowsLeadBackToTheStart) {
    const uint16_t* a16 = adapt_tables().adapt16;
    for (unsigned bit = 0; bit < 2; ++bit) {
        for (unsigned s = 253; s < 256; ++s) {
            SCOPED_TRACE(s);
            StateMap map;
            init_state_map(map);
            MemorySink sink;
            RangeEncoder enc(sink);
            BitState state{static_cast<uint8_t>(s)};
            encode_state_bit(enc, state, map, a16, bit);
            EXPECT_EQ(as_int(state), 0u);
            // The cell of the spare state still adapts, from its initial 32768, although the state
            // itself goes back to 0.
            EXPECT_EQ(map.p[s], a16[2 * 32768 + bit]);
        }
    }
}

// Many contexts sharing a few maps, with skewed bits so that cells and states
// run to their extremes: the decoder must follow every update.
TEST(StateBit, TwinsStayInStepOverLongSkewedRuns) {
    const uint16_t* a16 = adapt_tables().adapt16;
    std::mt19937 rng(7);
    constexpr unsigned kContexts = 64, kMaps = 4, kBits = 200000;
    struct Step {
        unsigned ctx, bit;
    };
    std::vector<Step> steps(kBits);
    for (Step& s : steps) {
        s.ctx = rng() % kContexts;
        // Context c gives a 1 with probability about c / 64: some almost never, some almost always.
        s.bit = (rng() % kContexts) < s.ctx ? 1u : 0u;
    }

    StateMap emaps[kMaps], dmaps[kMaps];
    for (StateMap& m : emaps) init_state_map(m);
    for (StateMap& m : dmaps) init_state_map(m);
    BitState estates[kContexts] = {}, dstates[kContexts] = {};

    MemorySink sink;
    RangeEncoder enc(sink);
    // States belong to one context, but 16 contexts share each map, so a cell's value depends on
    // how their bits interleave. The decoder must therefore replay the steps in this exact order,
    // not context by context.
    for (const Step& s : steps) encode_state_bit(enc, estates[s.ctx], emaps[s.ctx % kMaps], a16, s.bit);
    enc.flush();
    EXPECT_FALSE(enc.underflow);

    MemorySource src(sink.bytes);
    RangeDecoder dec(src);
    dec.start();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        ASSERT_EQ(decode_state_bit(dec, dstates[s.ctx], dmaps[s.ctx % kMaps], a16), s.bit) << "bit " << i;
    }
    EXPECT_EQ(std::memcmp(estates, dstates, sizeof estates), 0);
    for (unsigned m = 0; m < kMaps; ++m) {
        EXPECT_TRUE(same_map(emaps[m], dmaps[m]));
        for (unsigned s = 0; s < 256; ++s) {
            EXPECT_GE(emaps[m].p[s], 127);
            EXPECT_LE(emaps[m].p[s], 65408);
        }
    }
    EXPECT_EQ(dec.bytes_consumed(), sink.bytes.size());
    EXPECT_EQ(dec.overrun, 0u);
}

}  // namespace
}  // namespace quelm
