// The rank loops with the coder's state in locals (portable and native)
// against the byte-by-byte loops: the same stream, the same decoded values and
// the same models after every block, and the same outcome on streams no
// encoder wrote.
#include "blocksort/rank_loops.hpp"

#include <gtest/gtest.h>

#include <quelm/failure.hpp>

#include <random>
#include <string>
#include <vector>

#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "support/rank_models.hpp"

namespace quelm {
namespace {

using test::fresh_models;
using test::same_models;

constexpr RankLoop FAST_LOOPS[] = {RankLoop::Portable, RankLoop::Native};

const char* name_of(RankLoop loop) {
    return loop == RankLoop::Plain ? "plain" : loop == RankLoop::Portable ? "portable" : "native";
}

// Sort blocks of one stream, coded one after the other through the same models.
using Blocks = std::vector<std::vector<uint8_t>>;

// Uniform bytes: all 256 values, ranks of every exponent.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> y(n);
    for (uint8_t& b : y) b = static_cast<uint8_t>(rng());
    return y;
}

// Runs of `values` values, up to max_run long: mostly rank 0, which keeps
// the zero flag's state at the end of its table, where it stays put.
std::vector<uint8_t> runs(size_t n, uint32_t seed, unsigned values, unsigned max_run) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> y;
    y.reserve(n);
    while (y.size() < n) {
        const uint8_t v = static_cast<uint8_t>(rng() % values * (256 / values));
        y.insert(y.end(), std::min<size_t>(1 + rng() % max_run, n - y.size()), v);
    }
    return y;
}

// A skewed mix, as text gives: small ranks, now and then a large one.
std::vector<uint8_t> skewed(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> y(n);
    uint8_t prev = 'e';
    for (uint8_t& b : y) {
        const unsigned u = rng() % 100;
        b = u < 55 ? prev : u < 95 ? static_cast<uint8_t>('a' + rng() % 26) : static_cast<uint8_t>(rng());
        prev = b;
    }
    return y;
}

std::vector<uint8_t> encode_blocks(const Blocks& blocks, RankLoop loop, RankModels& m) {
    const uint16_t* a16 = adapt_tables().adapt16;
    MemorySink sink;
    RangeEncoder enc(sink);
    for (const std::vector<uint8_t>& block : blocks) {
        std::vector<uint8_t> ranks = block;
        uint8_t list[256];
        const unsigned d = rank_block(ranks.data(), static_cast<uint32_t>(ranks.size()), list);
        RankCodingOrder coding;
        encode_symbol_list(enc, m, list, d, coding, a16);
        // In pieces, as blocks are coded while they are still being ranked.
        const uint32_t n = static_cast<uint32_t>(ranks.size());
        for (uint32_t done = 0; done < n;) {
            const uint32_t piece = std::min<uint32_t>(n - done, 100000);
            encode_ranks(enc, m, ranks.data() + done, piece, coding, a16, loop);
            done += piece;
        }
    }
    enc.flush();
    return sink.bytes;
}

// Decodes blocks of the given sizes; the error message of a Failure, if one is thrown.
std::string decode_blocks(const std::vector<uint8_t>& stream, const std::vector<size_t>& sizes, RankLoop loop,
                          RankModels& m, Blocks& out) {
    const uint16_t* a16 = adapt_tables().adapt16;
    MemorySource src(stream);
    RangeDecoder dec(src);
    dec.start();
    out.clear();
    try {
        for (size_t n : sizes) {
            out.emplace_back(n);
            decode_rank_block(dec, m, out.back().data(), static_cast<uint32_t>(n), a16, {}, loop);
        }
    } catch (const Failure& f) {
        return f.what();
    }
    return {};
}

std::vector<size_t> sizes_of(const Blocks& blocks) {
    std::vector<size_t> sizes;
    for (const auto& b : blocks) sizes.push_back(b.size());
    return sizes;
}

struct StreamCase {
    const char* what;
    Blocks blocks;
};

std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    cases.push_back({"noise", {noise(300000, 1)}});
    cases.push_back({"long runs of four values", {runs(400000, 2, 4, 3000)}});
    cases.push_back({"runs of one value", {std::vector<uint8_t>(200000, 0x5A)}});
    cases.push_back({"runs of 256 values, short", {runs(300000, 3, 256, 4)}});
    cases.push_back({"skewed", {skewed(300000, 4)}});
    // Long: 3 MiB in blocks of every kind through the same models, so the
    // decoder's buffer refills many times within and between runs of ranks.
    Blocks mixed;
    for (uint32_t k = 0; k < 6; ++k) {
        mixed.push_back(skewed(300000 + 1000 * k, 10 + k));
        mixed.push_back(noise(100000 + 17 * k, 20 + k));
        mixed.push_back(runs(100000, 30 + k, 2 + k, 500));
    }
    mixed.push_back({7});
    mixed.push_back(noise(1, 40));
    cases.push_back({"long stream of mixed blocks", std::move(mixed)});
    return cases;
}

TEST(RankLoops, FastLoopsCodeAndDecodeAsThePlainOnes) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.what);
        auto plain_models = fresh_models();
        const std::vector<uint8_t> plain = encode_blocks(c.blocks, RankLoop::Plain, *plain_models);
        {
            auto m = fresh_models();
            Blocks out;
            EXPECT_EQ(decode_blocks(plain, sizes_of(c.blocks), RankLoop::Plain, *m, out), "");
            EXPECT_TRUE(out == c.blocks);
            EXPECT_TRUE(same_models(*m, *plain_models));
        }
        for (RankLoop loop : FAST_LOOPS) {
            SCOPED_TRACE(name_of(loop));
            auto m = fresh_models();
            EXPECT_EQ(encode_blocks(c.blocks, loop, *m), plain);
            EXPECT_TRUE(same_models(*m, *plain_models));

            auto dm = fresh_models();
            Blocks out;
            EXPECT_EQ(decode_blocks(plain, sizes_of(c.blocks), loop, *dm, out), "");
            EXPECT_TRUE(out == c.blocks);
            EXPECT_TRUE(same_models(*dm, *plain_models));
        }
    }
}

// Streams no encoder wrote: random bytes, and a valid stream cut short or
// read as longer blocks. Every loop must decode the same values up to the
// same error, and leave the same models.
TEST(RankLoops, FastLoopsFailAsThePlainOnes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::vector<size_t> sizes;
    };
    const Blocks valid = {skewed(200000, 5), noise(150000, 6)};
    const std::vector<uint8_t> stream = encode_blocks(valid, RankLoop::Plain, *fresh_models());
    std::vector<Case> cases;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        std::vector<uint8_t> garbage = noise(20000, 100 + seed);
        garbage[0] = 0;
        cases.push_back({"random bytes", garbage, {300000}});
    }
    cases.push_back({"cut in the second block",
                     std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(stream.size() * 9 / 10)),
                     sizes_of(valid)});
    cases.push_back({"second block read as longer", stream, {200000, 400000}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain_models = fresh_models();
        Blocks plain_out;
        const std::string plain_error = decode_blocks(c.stream, c.sizes, RankLoop::Plain, *plain_models, plain_out);
        EXPECT_NE(plain_error, "");
        for (RankLoop loop : FAST_LOOPS) {
            SCOPED_TRACE(name_of(loop));
            auto m = fresh_models();
            Blocks out;
            EXPECT_EQ(decode_blocks(c.stream, c.sizes, loop, *m, out), plain_error);
            EXPECT_TRUE(out == plain_out);
            EXPECT_TRUE(same_models(*m, *plain_models));
        }
    }
}

}  // namespace
}  // namespace quelm
