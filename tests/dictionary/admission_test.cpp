// Which chunks the phrase dictionary is tried on: the text-likeness test's
// thresholds, and its counts, whole or stopped early.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dictionary/admission.hpp"
#include "support/generators.hpp"

namespace quelm {
namespace {

using test::concat;

// Text-like bytes: words from a small vocabulary with punctuation and line breaks.
std::vector<uint8_t> text_like(size_t n, uint32_t seed) {
    // Words with capitals, digits, brackets and line breaks, repeated in an order set by the seed,
    // so a test sees the same text in each run.
    static const char* const words[] = {"the ", "of ", "and ", "compress", "ion ", "block ", "sort ", "rank ",
                                        "Model ", "chunk, ", "byte. ", "\n", "data ", "file ", "42 ", "(x) "};
    return test::word_text(n, seed, words);
}

TEST(Admission, TextLikenessThresholds) {
    struct Case {
        const char* what;
        uint32_t distinct;
        uint32_t wide;
        uint32_t length;
        bool text_like;
    };
    // The cases stand on both sides of each limit. Text needs at least 65536 bytes, from 81 to 219
    // distinct values, and fewer wide steps than a fiftieth of the length: for 100000 bytes that
    // is 2000, so 1999 passes and 2000 does not.
    const Case cases[] = {
        {"typical text", 100, 0, 100000, true},
        {"65535 bytes is too short", 100, 0, 65535, false},
        {"65536 bytes can be text", 100, 0, 65536, true},
        {"80 distinct values", 80, 0, 100000, false},
        {"81 distinct values", 81, 0, 100000, true},
        {"219 distinct values", 219, 0, 100000, true},
        {"220 distinct values", 220, 0, 100000, false},
        {"wide steps equal to L/50", 100, 2000, 100000, false},
        {"wide steps just below L/50", 100, 1999, 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_text_like({c.distinct, c.wide}, c.length), c.text_like);
    }
}

TEST(Admission, StoppingEarlyGivesTheSameDecision) {
    // Words with every printable character sprinkled in: about 95 distinct values, text-like.
    auto printable = text_like(100000, 6);
    // Writes the values 32 to 126 in turn, one every 37 bytes. That is 2703 writes, or 28 full
    // rounds, so each of the 95 values is certain to occur.
    for (size_t i = 0; i < printable.size(); i += 37) printable[i] = static_cast<uint8_t>(32 + (i / 37) % 95);
    auto text_then_noise = printable;
    // Fills up to 200000 bytes with one letter, which adds no wide steps. The noise comes after
    // that, so a count that stopped early because the start looked like text would decide wrongly.
    text_then_noise.resize(200000, 'e');
    text_then_noise = concat({text_then_noise, test::random_bytes(60000, 8)});
    const std::vector<uint8_t> chunks[] = {printable, test::random_bytes(100000, 6), text_then_noise,
                                           std::vector<uint8_t>(70000, 'a')};
    for (const auto& chunk : chunks) {
        const auto length = static_cast<uint32_t>(chunk.size());
        const bool full = is_text_like(text_statistics(chunk.data(), length), length);
        const bool early = is_text_like(text_statistics(chunk.data(), length, true), length);
        EXPECT_EQ(early, full) << chunk.size() << " bytes";
    }
    // Equal decisions could both be false, so this pins that the first chunk really is accepted
    // when counting may stop early.
    EXPECT_TRUE(is_text_like(text_statistics(chunks[0].data(), 100000, true), 100000));
}

TEST(Admission, StatisticsCountPairsInsideTheChunkOnly) {
    // 0 and 97 differ by exactly 97 (wide); 0 and 96 do not.
    const uint8_t bytes[] = {0, 97, 0, 96, 0, 200};
    const TextStatistics s = text_statistics(bytes, sizeof bytes);
    EXPECT_EQ(s.distinct_values, 4u);
    EXPECT_EQ(s.wide_steps, 3u);  // 0-97, 97-0, 0-200
    const uint8_t one[] = {255};
    // A single byte has no neighbour inside the chunk, so no step may be counted, though its value
    // still counts as distinct.
    EXPECT_EQ(text_statistics(one, 1).wide_steps, 0u);
    EXPECT_EQ(text_statistics(one, 1).distinct_values, 1u);
}

}  // namespace
}  // namespace quelm
