#include "blocksort/rank_coder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"
#include "support/generators.hpp"
#include "support/rank_models.hpp"

namespace quelm {
namespace {

using test::fresh_models;
using test::same_models;

// (slot byte, bit) in coding order.
using Path = std::vector<std::pair<unsigned, unsigned>>;

struct PathCase {
    unsigned r;
    Path path;
};

Path ones_from_13_to_7(Path head, unsigned bit) {
    for (unsigned b = 13; b >= 7; --b) head.push_back({b, bit});
    return head;
}

const std::vector<PathCase>& path_cases() {
    static const std::vector<PathCase> cases = {
        {0, {{14, 1}}},
        {1, {{14, 0}, {0, 0}, {1, 0}, {3, 0}}},
        {2, {{14, 0}, {0, 0}, {1, 0}, {3, 1}, {7, 0}}},
        {3, {{14, 0}, {0, 0}, {1, 0}, {3, 1}, {7, 1}}},
        {5, {{14, 0}, {0, 0}, {1, 1}, {4, 0}, {8, 0}, {7, 1}}},
        {12, {{14, 0}, {0, 0}, {1, 1}, {4, 1}, {9, 1}, {8, 0}, {7, 0}}},
        {16, {{14, 0}, {0, 1}, {2, 0}, {5, 0}, {10, 0}, {9, 0}, {8, 0}, {7, 0}}},
        {100, {{14, 0}, {0, 1}, {2, 1}, {6, 0}, {12, 1}, {11, 0}, {10, 0}, {9, 1}, {8, 0}, {7, 0}}},
        {128, ones_from_13_to_7({{14, 0}, {0, 1}, {2, 1}, {6, 1}}, 0)},
        {255, ones_from_13_to_7({{14, 0}, {0, 1}, {2, 1}, {6, 1}}, 1)},
    };
    return cases;
}

// On fresh models every node of a path is visited once, so the slot and the
// maps show exactly which nodes a value used and with which bit; the stream
// shows the order in which they were coded.
TEST(RankCoder, NodePathsOfSingleValues) {
    const uint16_t* a16 = adapt_tables().adapt16;
    const auto fresh = fresh_models();
    for (const PathCase& c : path_cases()) {
        SCOPED_TRACE(c.r);

        auto m = fresh_models();
        MemorySink sink;
        {
            RangeEncoder enc(sink);
            encode_rank(enc, *m, m->rank_slots[40], c.r, a16);
            enc.flush();
        }

        // The same decisions, coded one by one in the listed order.
        auto byhand = fresh_models();
        MemorySink hand_sink;
        {
            RangeEncoder enc(hand_sink);
            for (auto [byte, bit] : c.path)
                encode_state_bit(enc, byhand->rank_slots[40].state[byte], byhand->rank_maps[byte], a16, bit);
            enc.flush();
        }
        EXPECT_EQ(sink.bytes, hand_sink.bytes);
        EXPECT_TRUE(same_models(*m, *byhand));

        // Only the path's bytes and the cells of state 0 in the path's maps move.
        auto expected = fresh_models();
        for (auto [byte, bit] : c.path) {
            expected->rank_slots[40].state[byte] = BitState{static_cast<uint8_t>(bit ? 2 : 1)};
            expected->rank_maps[byte].p[0] = a16[2 * 32768 + bit];
        }
        for (unsigned b = 0; b < 16; ++b)
            EXPECT_EQ(m->rank_slots[40].state[b], expected->rank_slots[40].state[b]) << "slot byte " << b;
        EXPECT_TRUE(same_models(*m, *expected));

        auto dm = fresh_models();
        MemorySource src(sink.bytes);
        RangeDecoder dec(src);
        dec.start();
        EXPECT_EQ(decode_rank(dec, *dm, dm->rank_slots[40], a16), c.r);
        EXPECT_TRUE(same_models(*dm, *m));
        EXPECT_EQ(dec.bytes_consumed(), sink.bytes.size());
    }
    EXPECT_TRUE(same_models(*fresh, *fresh_models()));
}

TEST(RankCoder, ExponentTable) {
    const uint8_t expected[16] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    EXPECT_EQ(std::memcmp(FLOOR_LOG2, expected, 16), 0);
    for (unsigned r = 1; r < 256; ++r) {
        unsigned e = 0;
        while ((r >> (e + 1)) != 0) ++e;
        EXPECT_EQ(rank_exponent(r), e) << r;
    }
}

// Every value, many times over, in several slots that share the maps: the
// decoder with its own fresh copy returns the series and ends with the same
// slots and maps.
TEST(RankCoder, EveryValueRoundTripsWithTwinModels) {
    const uint16_t* a16 = adapt_tables().adapt16;
    std::mt19937 rng(11);
    std::vector<std::pair<unsigned, unsigned>> series;  // (slot, value)
    for (unsigned round = 0; round < 40; ++round) {
        std::vector<unsigned> values(256);
        for (unsigned v = 0; v < 256; ++v) values[v] = v;
        std::shuffle(values.begin(), values.end(), rng);
        for (unsigned v : values) series.push_back({rng() % 3, v});
        // Runs of small values, as after the sort transform.
        for (unsigned i = 0; i < 500; ++i) series.push_back({rng() % 3, (rng() % 8 == 0) ? rng() % 4 : 0});
    }

    auto em = fresh_models();
    MemorySink sink;
    RangeEncoder enc(sink);
    for (auto [slot, v] : series) encode_rank(enc, *em, em->rank_slots[slot], v, a16);
    enc.flush();
    EXPECT_FALSE(enc.underflow);

    auto dm = fresh_models();
    MemorySource src(sink.bytes);
    RangeDecoder dec(src);
    dec.start();
    for (size_t i = 0; i < series.size(); ++i) {
        auto [slot, v] = series[i];
        ASSERT_EQ(decode_rank(dec, *dm, dm->rank_slots[slot], a16), v) << "value " << i;
    }
    EXPECT_TRUE(same_models(*em, *dm));
    EXPECT_EQ(dec.bytes_consumed(), sink.bytes.size());
    EXPECT_EQ(dec.overrun, 0u);
    // Byte 15 of a slot takes no part in coding.
    for (unsigned s = 0; s < RANK_SLOT_COUNT; ++s) EXPECT_EQ(em->rank_slots[s].state[15], BitState{0});
}

TEST(RankCoder, ArbitraryStreamsDecodeToBytes) {
    const uint16_t* a16 = adapt_tables().adapt16;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const std::vector<uint8_t> junk = test::random_bytes(300, seed);
        auto m = fresh_models();
        MemorySource src(junk);
        RangeDecoder dec(src);
        dec.start();
        for (unsigned i = 0; i < 2000; ++i) ASSERT_LE(decode_rank(dec, *m, m->rank_slots[i % 5], a16), 255u);
    }
}

}  // namespace
}  // namespace quelm
