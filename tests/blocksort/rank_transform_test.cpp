#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "support/generators.hpp"
#include "support/rank_models.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

using test::bytes_of;
using test::fresh_models;
using test::same_models;

// The rank straight from its definition: distinct values strictly between v
// and the next occurrence of y[v], or the end of the block.
Bytes reference_ranks(const Bytes& y) {
    Bytes ranks(y.size());
    for (size_t v = 0; v < y.size(); ++v) {
        bool seen[256] = {};
        unsigned distinct = 0;
        for (size_t w = v + 1; w < y.size() && y[w] != y[v]; ++w)
            if (!seen[y[w]]) {
                seen[y[w]] = true;
                ++distinct;
            }
        ranks[v] = static_cast<uint8_t>(distinct);
    }
    return ranks;
}

Bytes reference_list(const Bytes& y) {
    Bytes list;
    bool seen[256] = {};
    for (uint8_t c : y)
        if (!seen[c]) {
            seen[c] = true;
            list.push_back(c);
        }
    return list;
}

Bytes encode_blocks(RankModels& m, std::vector<Bytes> blocks) {
    const uint16_t* a16 = adapt_tables().adapt16;
    MemorySink sink;
    RangeEncoder enc(sink);
    for (Bytes& b : blocks) encode_rank_block(enc, m, b.data(), static_cast<uint32_t>(b.size()), a16);
    enc.flush();
    EXPECT_FALSE(enc.underflow);
    return sink.bytes;
}

// The stream that a list of (slot, value) calls of the rank coder gives.
Bytes encode_calls(RankModels& m, const std::vector<std::pair<unsigned, unsigned>>& calls) {
    const uint16_t* a16 = adapt_tables().adapt16;
    MemorySink sink;
    RangeEncoder enc(sink);
    for (auto [slot, value] : calls) encode_rank(enc, m, m.rank_slots[slot], value, a16);
    enc.flush();
    return sink.bytes;
}

// The calls that one block should make: list, end mark unless all 256 values
// occur, then each rank in the slot of its byte.
std::vector<std::pair<unsigned, unsigned>> expected_calls(const Bytes& y) {
    std::vector<std::pair<unsigned, unsigned>> calls;
    const Bytes list = reference_list(y);
    for (uint8_t c : list) calls.push_back({LIST_SLOT, c});
    if (list.size() < 256) calls.push_back({LIST_SLOT, list[0]});
    const Bytes ranks = reference_ranks(y);
    for (size_t v = 0; v < y.size(); ++v) calls.push_back({y[v], ranks[v]});
    return calls;
}

TEST(RankBlock, RanksAndSymbolLists) {
    const struct {
        const char* block;
        std::vector<uint8_t> ranks;
        const char* list;
    } cases[] = {
        {"nnbaaa", {0, 2, 1, 0, 0, 0}, "nba"},
        {"x", {0}, "x"},
        {"zzzzz", {0, 0, 0, 0, 0}, "z"},
        {"ab", {1, 0}, "ab"},
        {"aab", {0, 1, 0}, "ab"},  // last a: one value after it; last b: none
        {"abab", {1, 1, 1, 0}, "ab"},
        {"abcabc", {2, 2, 2, 2, 1, 0}, "abc"},
        {"abcba", {2, 1, 2, 1, 0}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        Bytes y = bytes_of(c.block);
        uint8_t list[256];
        const unsigned d = rank_block(y.data(), static_cast<uint32_t>(y.size()), list);
        EXPECT_EQ(y, c.ranks);
        EXPECT_EQ(std::string(list, list + d), c.list);
    }
}

TEST(RankBlock, MatchesTheDefinitionOnRandomBlocks) {
    std::mt19937 rng(3);
    for (unsigned alphabet : {2u, 5u, 40u, 256u}) {
        for (unsigned trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "alphabet " << alphabet << " trial " << trial);
            Bytes y(1 + rng() % 3000);
            for (uint8_t& b : y) b = static_cast<uint8_t>((rng() % alphabet) * (256 / alphabet));
            Bytes ranks = y;
            uint8_t list[256];
            const unsigned d = rank_block(ranks.data(), static_cast<uint32_t>(ranks.size()), list);
            ASSERT_EQ(ranks, reference_ranks(y));
            ASSERT_EQ(Bytes(list, list + d), reference_list(y));
        }
    }
}

// Block, calls it must make, and the models after it, checked against the rank
// coder driven by hand; then decoded with twin models.
void expect_block_stream(const Bytes& block) {
    auto m = fresh_models();
    const Bytes stream = encode_blocks(*m, {block});
    auto byhand = fresh_models();
    EXPECT_EQ(stream, encode_calls(*byhand, expected_calls(block)));
    EXPECT_TRUE(same_models(*m, *byhand));

    auto dm = fresh_models();
    MemorySource src(stream);
    RangeDecoder dec(src);
    dec.start();
    Bytes out(block.size());
    decode_rank_block(dec, *dm, out.data(), static_cast<uint32_t>(out.size()), adapt_tables().adapt16);
    EXPECT_EQ(out, block);
    EXPECT_TRUE(same_models(*dm, *m));
    EXPECT_EQ(dec.bytes_consumed(), stream.size());
    EXPECT_EQ(dec.overrun, 0u);
}

TEST(RankTransform, StreamOfTheSixByteExample) {
    const Bytes block = bytes_of("nnbaaa");
    const std::vector<std::pair<unsigned, unsigned>> calls = {
        {LIST_SLOT, 'n'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'a'}, {LIST_SLOT, 'n'},
        {'n', 0},         {'n', 2},         {'b', 1},         {'a', 0},
        {'a', 0},         {'a', 0},
    };
    EXPECT_EQ(expected_calls(block), calls);
    expect_block_stream(block);
}

TEST(RankTransform, StreamsOfEdgeBlocks) {
    std::mt19937 rng(5);
    // All 256 values, y[0] nowhere else: 256 list entries, no end mark, and rank 255 first.
    Bytes all(1, 0x00);
    for (unsigned round = 0; round < 3; ++round) {
        Bytes rest(255);
        std::iota(rest.begin(), rest.end(), uint8_t{1});
        std::shuffle(rest.begin(), rest.end(), rng);
        all.insert(all.end(), rest.begin(), rest.end());
    }
    const Bytes all_ranks = reference_ranks(all);
    ASSERT_EQ(all_ranks[0], 255);
    ASSERT_EQ(expected_calls(all).size(), 256 + all.size());

    // All 256 values, each once, in descending order.
    Bytes descending(256);
    for (unsigned i = 0; i < 256; ++i) descending[i] = static_cast<uint8_t>(255 - i);

    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"all 256 values", all},
        {"each value once", descending},
        {"one repeated value", Bytes(1000, 0x41)},
        {"one byte", Bytes(1, 0xFF)},
        {"two values", bytes_of("aaaaabbbbbaaaaabab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_block_stream(c.block);
    }
}

// Text-like sorted data: long runs of few values, with some noise.
Bytes sorted_like_block(std::mt19937& rng, size_t n, unsigned alphabet) {
    Bytes y(n);
    size_t i = 0;
    while (i < n) {
        const uint8_t c = static_cast<uint8_t>(rng() % alphabet + (alphabet < 200 ? 32 : 0));
        const size_t run = 1 + rng() % 20;
        for (size_t k = 0; k < run && i < n; ++k) y[i++] = (rng() % 16 == 0) ? static_cast<uint8_t>(rng()) : c;
    }
    return y;
}

TEST(RankTransform, BlocksRoundTripWithTwinModels) {
    std::mt19937 rng(9);
    std::vector<Bytes> blocks;
    for (unsigned alphabet : {1u, 3u, 60u, 256u})
        for (size_t n : {size_t{1}, size_t{2}, size_t{255}, size_t{256}, size_t{4000}, size_t{50000}})
            blocks.push_back(sorted_like_block(rng, n, alphabet));
    blocks.push_back(test::random_bytes(100000, 17));

    // All blocks share one stream and one set of models, as the chunks of a run do.
    auto em = fresh_models();
    const Bytes stream = encode_blocks(*em, blocks);

    auto dm = fresh_models();
    MemorySource src(stream);
    RangeDecoder dec(src);
    dec.start();
    for (size_t b = 0; b < blocks.size(); ++b) {
        SCOPED_TRACE(b);
        Bytes out(blocks[b].size());
        decode_rank_block(dec, *dm, out.data(), static_cast<uint32_t>(out.size()), adapt_tables().adapt16);
        ASSERT_EQ(out, blocks[b]);
    }
    EXPECT_TRUE(same_models(*em, *dm));
    EXPECT_EQ(dec.bytes_consumed(), stream.size());
    EXPECT_EQ(dec.overrun, 0u);
}

// Ranked and coded in pieces (as the two-thread compressor does with a run's
// last block), a block gives the same ranks, list and stream as in one go.
TEST(RankTransform, PiecesGiveTheSameRanksAndStream) {
    std::mt19937 rng(21);
    for (unsigned alphabet : {1u, 3u, 60u, 256u}) {
        for (size_t n : {size_t{1}, size_t{7}, size_t{5000}, size_t{70000}}) {
            for (uint32_t piece : {1u, 3u, 1000u, 65536u}) {
                SCOPED_TRACE(testing::Message() << "alphabet " << alphabet << " n " << n << " piece " << piece);
                const Bytes block = sorted_like_block(rng, n, alphabet);
                const uint32_t len = static_cast<uint32_t>(n);

                Bytes whole = block;
                uint8_t list[256];
                const unsigned d = rank_block(whole.data(), len, list);
                auto wm = fresh_models();
                const Bytes whole_stream = encode_blocks(*wm, {block});

                std::vector<uint32_t> at;
                for (uint32_t p = 0; p < len; p += piece) at.push_back(p);
                std::vector<RankState> states(at.size() + 1);  // the last: the block's end, empty
                rank_states_at(block.data(), len, at.data(), static_cast<unsigned>(at.size()), states.data());
                ASSERT_EQ(Bytes(states[0].order, states[0].order + states[0].count), Bytes(list, list + d));
                Bytes pieces = block;
                for (size_t j = at.size(); j-- > 0;) {
                    RankState state = states[j + 1];
                    rank_range(pieces.data(), at[j], j + 1 < at.size() ? at[j + 1] : len, state);
                    // Ranking a piece ends in the state at its start.
                    ASSERT_EQ(Bytes(state.order, state.order + state.count),
                              Bytes(states[j].order, states[j].order + states[j].count));
                }
                ASSERT_EQ(pieces, whole);

                auto pm = fresh_models();
                MemorySink sink;
                RangeEncoder enc(sink);
                RankCodingOrder coding;
                const uint16_t* adapt16 = adapt_tables().adapt16;
                encode_symbol_list(enc, *pm, list, d, coding, adapt16);
                for (uint32_t p = 0; p < len; p += piece)
                    encode_ranks(enc, *pm, pieces.data() + p, std::min(piece, len - p), coding, adapt16);
                enc.flush();
                ASSERT_EQ(sink.bytes, whole_stream);
                ASSERT_TRUE(same_models(*pm, *wm));
            }
        }
    }
}

// Streams that no encoder writes, built through the rank coder itself. Each
// is complete for its block length, so the one fault it holds is the only
// thing that can stop the decoder.
TEST(RankTransform, DamagedStreamsAreReported) {
    using Calls = std::vector<std::pair<unsigned, unsigned>>;
    const struct {
        const char* name;
        size_t n;
        Calls calls;
    } cases[] = {
        {"rank above the list", 1, {{LIST_SLOT, 'a'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'a'}, {'a', 2}}},
        {"rank far above the list", 2, {{LIST_SLOT, 'a'}, {LIST_SLOT, 'a'}, {'a', 0}, {'a', 255}}},
        {"late rank above the list",
         4,
         {{LIST_SLOT, 'a'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'a'}, {'a', 1}, {'b', 0}, {'b', 1}, {'a', 2}}},
        {"list repeats a value",
         3,
         {{LIST_SLOT, 'a'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'a'}, {'a', 0}, {'a', 0}, {'a', 0}}},
        {"list longer than the block",
         2,
         {{LIST_SLOT, 'a'}, {LIST_SLOT, 'b'}, {LIST_SLOT, 'c'}, {LIST_SLOT, 'a'}, {'a', 0}, {'a', 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto em = fresh_models();
        const Bytes stream = encode_calls(*em, c.calls);
        auto dm = fresh_models();
        MemorySource src(stream);
        RangeDecoder dec(src);
        dec.start();
        Bytes out(c.n);
        try {
            decode_rank_block(dec, *dm, out.data(), static_cast<uint32_t>(out.size()), adapt_tables().adapt16);
            ADD_FAILURE() << "no error reported";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), FailureKind::Damaged);
        }
    }
}

TEST(RankTransform, ArbitraryStreamsNeverCrash) {
    unsigned damaged = 0, decoded = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        const Bytes junk = test::random_bytes(seed % 7 == 0 ? 5 : 64 + seed * 7, seed);
        const size_t n = std::vector<size_t>{1, 2, 7, 300, 5000}[seed % 5];
        auto m = fresh_models();
        MemorySource src(junk);
        RangeDecoder dec(src);
        dec.start();
        Bytes out(n);
        try {
            // Several blocks in a row, so that damaged models carry over.
            for (int b = 0; b < 3; ++b)
                decode_rank_block(dec, *m, out.data(), static_cast<uint32_t>(out.size()), adapt_tables().adapt16);
            ++decoded;
        } catch (const Failure& e) {
            ASSERT_EQ(e.kind(), FailureKind::Damaged);
            ++damaged;
        }
    }
    // Both outcomes occur, so both paths ran.
    EXPECT_GT(damaged, 0u);
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace quelm
