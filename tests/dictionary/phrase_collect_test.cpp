#include "dictionary/dictionary_internal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quelm::dict {
namespace {

std::vector<uint8_t> repeat(const std::string& unit, size_t times) {
    std::vector<uint8_t> out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

std::string text_of(const std::vector<uint8_t>& chunk, const PhraseRecord& r) {
    return std::string(chunk.begin() + r.text, chunk.begin() + r.text + r.length);
}

// Count of the node a pair, extension or double extension was found at.
struct NodeView {
    const PhraseCollection& col;
    int16_t pair(uint8_t a, uint8_t b, uint32_t* key_out = nullptr) const {
        uint32_t k;
        EXPECT_TRUE(find_pair(col.nodes.data(), col.mask, a, b, k));
        if (key_out) *key_out = k;
        return col.nodes[k & col.mask].count;
    }
    int16_t extension(uint32_t K, uint8_t x, uint32_t* key_out = nullptr) const {
        uint32_t k;
        EXPECT_TRUE(find_extension(col.nodes.data(), col.mask, child_key(K, x), key_check(K), extension_step(x), k));
        if (key_out) *key_out = k;
        return col.nodes[k & col.mask].count;
    }
    int16_t double_extension(uint32_t K, uint8_t x, uint8_t y) const {
        const uint32_t f = child_key(K, x);
        uint32_t k;
        EXPECT_TRUE(find_extension(col.nodes.data(), col.mask, child_key(f, y), key_check(f), extension_step(x), k));
        return col.nodes[k & col.mask].count;
    }
};

TEST(PhraseKeys, ArithmeticWrapsAndProbeSteps) {
    EXPECT_EQ(pair_key(0, 0), 16u);
    EXPECT_EQ(pair_key(255, 240), 65536u);
    EXPECT_EQ(key_check(pair_key(255, 240)), 0u);
    EXPECT_EQ(child_key(1000, 7), 1000u * 137 + 7 + 219);
    EXPECT_EQ(child_key(0xFFFFFFFFu, 5), 87u);  // -137 + 224 modulo 2^32
    EXPECT_EQ(pair_next_key(65536), 65853u);
    EXPECT_EQ(pair_next_key(0x1FFu), 0x1FFu + 255u * 256 + 317);
    EXPECT_EQ(pair_next_key(0xFFFFFFFFu), 65596u);
    EXPECT_EQ(extension_step(0), 317u);
    EXPECT_EQ(extension_step(255), 255u * 256 + 317);
}

TEST(PhraseKeys, RecordCapacityFollowsChunkLength) {
    const std::array<std::pair<uint32_t, uint32_t>, 7> cases{{
        {65536, 32768},
        {1u << 20, 32768},
        {(1u << 20) + 32, 65536},
        {2u << 20, 65536},
        {4u << 20, 131072},
        {(4u << 20) + 1, 131072},
        {256u << 20, 8388608},
    }};
    for (auto [length, c] : cases) EXPECT_EQ(record_capacity(length), c) << length;
}

TEST(PhraseKeys, PairLookupProbesThirteenSlotsThenOverwritesTheFourteenth) {
    std::vector<PhraseNode> nodes(65536, PhraseNode{0, 0});
    const uint32_t mask = 65535;
    std::vector<uint32_t> keys{pair_key('a', 'b')};
    for (int i = 0; i < 14; ++i) keys.push_back(pair_next_key(keys.back()));

    uint32_t k;
    EXPECT_FALSE(find_pair(nodes.data(), mask, 'a', 'b', k));
    EXPECT_EQ(k, keys[0]);  // first slot free

    for (int i = 0; i < 13; ++i) nodes[keys[i] & mask].check = static_cast<uint16_t>(key_check(keys[i]) + 1);
    EXPECT_FALSE(find_pair(nodes.data(), mask, 'a', 'b', k));
    EXPECT_EQ(k, keys[13]);  // all 13 mismatch: the 14th key, whatever it holds

    nodes[keys[4] & mask].check = key_check(keys[4]);  // the expected check changes with each probe
    EXPECT_TRUE(find_pair(nodes.data(), mask, 'a', 'b', k));
    EXPECT_EQ(k, keys[4]);
}

TEST(PhraseKeys, ExtensionLookupUsesFixedCheckAndStep) {
    std::vector<PhraseNode> nodes(65536, PhraseNode{0, 0});
    const uint32_t mask = 65535;
    const uint32_t first = child_key(12345, 'x');
    const uint32_t step = extension_step('x');
    for (int i = 0; i < 13; ++i) nodes[(first + i * step) & mask].check = 999;
    uint32_t k;
    EXPECT_FALSE(find_extension(nodes.data(), mask, first, 1000, step, k));
    EXPECT_EQ(k, first + 13 * step);
    nodes[(first + 6 * step) & mask].check = 1000;
    EXPECT_TRUE(find_extension(nodes.data(), mask, first, 1000, step, k));
    EXPECT_EQ(k, first + 6 * step);
}

// "abcd " repeated: the pair ab grows to abc and then to abcd, each after
// reaching its threshold; cd stays a pair counted at the word end.
TEST(CollectPhrases, WordGrowsThroughThresholds) {
    const size_t R = 100;
    const std::vector<uint8_t> chunk = repeat("abcd ", R);
    PhraseCollection col;
    int32_t counts[256] = {};
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);

    ASSERT_EQ(col.records.size(), 4u);
    EXPECT_EQ(text_of(chunk, col.records[0]), "ab");
    EXPECT_EQ(text_of(chunk, col.records[1]), "cd");
    EXPECT_EQ(text_of(chunk, col.records[2]), "abc");
    EXPECT_EQ(text_of(chunk, col.records[3]), "abcd");
    EXPECT_EQ(col.records[2].text, 25u);  // created in the sixth word
    EXPECT_EQ(col.records[3].text, 50u);  // and in the eleventh

    NodeView view{col};
    uint32_t kab, kabc;
    EXPECT_EQ(view.pair('a', 'b', &kab), 6);  // 5 uses, then +1 for its extension
    EXPECT_EQ(view.pair('c', 'd'), 5);
    EXPECT_EQ(view.extension(kab, 'c', &kabc), 6);
    EXPECT_EQ(view.double_extension(kab, 'c', 'd'), static_cast<int16_t>(R - 11));
    EXPECT_EQ(col.records[2].parent_slot(), static_cast<int32_t>(kab & col.mask));
    EXPECT_EQ(col.records[3].parent_slot(), static_cast<int32_t>(child_key(kab, 'c') & col.mask));
    EXPECT_EQ(col.records[0].node_slot(), col.records[0].parent_slot());

    for (int v : {'a', 'b', 'c', 'd', ' '}) EXPECT_EQ(counts[v], static_cast<int32_t>(R));
}

TEST(CollectPhrases, CountAtClassBoundarySaturates) {
    const std::vector<uint8_t> chunk = repeat("abcd ", 33000);
    PhraseCollection col;
    int32_t counts[256] = {};
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    NodeView view{col};
    uint32_t kab;
    view.pair('a', 'b', &kab);
    EXPECT_EQ(view.double_extension(kab, 'c', 'd'), 32766);
}

TEST(CollectPhrases, SingleBytesBetweenOtherClassStartNoPhrase) {
    const std::vector<uint8_t> chunk = repeat("a b\tc\n", 20000);
    PhraseCollection col;
    int32_t counts[256] = {};
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    EXPECT_TRUE(col.records.empty());
}

TEST(CollectPhrases, EveryByteCountedOnceAndCountsAccumulate) {
    std::vector<uint8_t> chunk = repeat("the cat sat on the mat. ", 3000);
    chunk.insert(chunk.end(), {'x', 'y', 'z'});  // the last three bytes start no attempt
    int32_t counts[256] = {};
    counts[uint8_t{'q'}] = 7;  // left by an earlier chunk
    int32_t expected[256] = {};
    for (uint8_t b : chunk) ++expected[b];
    expected[uint8_t{'q'}] += 7;

    PhraseCollection col;
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(counts[v], expected[v]) << v;

    PhraseCollection again;
    collect_phrases(again, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(counts[v], 2 * expected[v] - (v == 'q' ? 7 : 0)) << v;
}

TEST(CollectPhrases, ByteCountsWrapAt32Bits) {
    const std::vector<uint8_t> chunk = repeat("ab ", 30000);
    int32_t counts[256] = {};
    counts[uint8_t{'a'}] = INT32_MAX;
    PhraseCollection col;
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    EXPECT_EQ(counts[uint8_t{'a'}], INT32_MIN + 29999);
}

// Pair 255 240 hashes to key 65536, check 0. In a table of 65536 slots that
// key lands on slot 0, which is never free, so the pair moves to its second
// probe key; in a larger table it lands on a free slot and, its check being
// 0, is recorded anew at every use.
TEST(CollectPhrases, PairWithCheckZeroInBothTableSizes) {
    const std::string unit = "\xFF\xF0 ";
    for (uint32_t length : {70000u, 1100000u}) {
        std::vector<uint8_t> chunk = repeat(unit, 1000);
        while (chunk.size() < length) {
            chunk.push_back('a');
            chunk.push_back(' ');
        }
        PhraseCollection col;
        int32_t counts[256] = {};
        collect_phrases(col, chunk.data(), length, counts);
        if (length == 70000) {
            ASSERT_EQ(col.mask, 65535u);
            ASSERT_EQ(col.records.size(), 1u);
            const uint32_t second = pair_next_key(65536);
            EXPECT_EQ(col.records[0].node_slot(), static_cast<int32_t>(second & col.mask));
            EXPECT_EQ(col.nodes[second & col.mask].check, key_check(second));
            EXPECT_EQ(col.nodes[second & col.mask].count, 1000);
        } else {
            ASSERT_EQ(col.mask, 131071u);
            ASSERT_EQ(col.records.size(), 1000u);
            for (const PhraseRecord& r : col.records) EXPECT_EQ(r.node_slot(), 65536);
            EXPECT_EQ(col.nodes[65536].check, 0u);
        }
        EXPECT_EQ(counts[0xFF], 1000);
    }
}

// Once the record array is full, no node is created any more, but known
// nodes go on counting.
TEST(CollectPhrases, FullRecordArrayStopsCreationOnly) {
    std::vector<uint8_t> chunk;
    for (int a = 33; a < 256; ++a)
        for (int b = 33; b < 256; ++b) chunk.insert(chunk.end(), {uint8_t(a), uint8_t(b), ' '});
    const size_t distinct_pairs = chunk.size() / 3;
    ASSERT_GT(distinct_pairs, 32768u);
    for (int i = 0; i < 100; ++i) chunk.insert(chunk.end(), {'!', '!', ' '});

    PhraseCollection col;
    int32_t counts[256] = {};
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    EXPECT_EQ(col.records.size(), 32768u);
    NodeView view{col};
    // Created in the first unit, counted by 99 of the 100 appended ones: the
    // last unit is the final three bytes, which start no attempt.
    EXPECT_EQ(view.pair('!', '!'), 100);
    uint32_t k;
    EXPECT_FALSE(find_pair(col.nodes.data(), col.mask, 255, 255, k));  // met after the array filled
    int32_t expected = 0;
    for (uint8_t b : chunk) expected += b == '!';
    EXPECT_EQ(counts[uint8_t{'!'}], expected);
}

}  // namespace
}  // namespace quelm::dict
