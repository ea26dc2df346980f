/*
 * Tests the steps that turn counted phrases into codes, each on small hand-made input.
 * prune_chain_counts and prune_keep work on a PhraseCollection and decide which records survive
 * and with what score. choose_free_bytes then gives up rare byte values in exchange for phrases,
 * marking them by a count of 0, and assign_codes hands those values out. The link between the last
 * two is the count array, so the fixture for assign_codes sets zeros directly instead of running
 * the earlier steps.
 */
#include "dictionary/dictionary_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quelm::dict {
namespace {

// A collection built by hand: one slot per count given, records over them.
struct HandCollection {
    // Records refer to nodes by slot, so a test can change a count that several records share. The
    // text field holds the record's index and serves as a name for telling which ones were kept.
    PhraseCollection col;
    explicit HandCollection(const std::vector<int16_t>& counts) {
        col.nodes.resize(counts.size());
        for (size_t i = 0; i < counts.size(); ++i) col.nodes[i] = PhraseNode{counts[i], 1};
    }
    void add(uint8_t length, int32_t node_slot, int32_t parent_slot) {
        PhraseRecord r{};
        r.text = static_cast<uint32_t>(col.records.size());
        r.length = length;
        r.set_slots(node_slot, parent_slot);
        col.records.push_back(r);
    }
};

// A parent whose count is 6, or 3 once it is 11 bytes long, or negative, passes its count to the
// child and drops to 0. The magnitudes add up: 9 under a parent of -12 gives 21. The sum turns
// negative when the child itself stands at such a count, as with 6 and 6 giving -12, so that the
// chain goes on to the next length. Sums stop at 32767.
TEST(PrunePhrases, ChainCountsMoveIntoSingleExtensions) {
    struct Case {
        const char* what;
        uint8_t length;
        int16_t e, g;          // counts of the node and of the parent slot (g ignored for pairs)
        int16_t node_after, parent_after;
    };
    const Case cases[] = {
        {"pair counted exactly 6", 2, 6, 6, -12, -12},
        {"negative pair doubles", 2, -20, -20, 40, 40},
        {"pair counted 5 stays", 2, 5, 5, 5, 5},
        {"short child of parent 6, child 6", 3, 6, 6, -12, 0},
        {"child of negative parent", 5, 9, -12, 21, 0},
        {"length 11: parent 6, child 3", 11, 3, 6, -9, 0},
        {"length 12: parent 3, child 3", 12, 3, 3, -6, 0},
        {"length 12: parent 6 is no single extension", 12, 3, 6, 3, 6},
        {"parent 7 untouched", 4, 100, 7, 100, 7},
        {"sum saturates", 6, 20000, -20000, 32767, 0},
        {"most negative parent", 6, 5, -32768, 32767, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A pair is its own parent, both slots being 0, which is why its count doubles and the
        // second node goes unused.
        HandCollection h({c.e, c.g});
        if (c.length == 2) h.add(2, 0, 0);
        else h.add(c.length, 0, 1);
        prune_chain_counts(h.col);
        EXPECT_EQ(h.col.nodes[0].count, c.node_after);
        if (c.length != 2) {
            EXPECT_EQ(h.col.nodes[1].count, c.parent_after);
        }
    }
}

TEST(PrunePhrases, KeepRulesAndScores) {
    struct Case {
        const char* what;
        uint8_t length;
        int16_t e, l;
        bool kept;
    };
    // The limits are strict. A pair needs more than 16384. A longer phrase without a parent count
    // needs more than 64; with one it needs more than 256 and also more than the parent, unless it
    // is above 16384. Magnitudes are compared, so -301 beats 300.
    const Case cases[] = {
        {"two-byte 16385", 2, 16385, 16385, true},
        {"two-byte 16384", 2, 16384, 16384, false},
        {"above KEEP_ABOVE whatever the parent", 5, 16385, 30000, true},
        {"no parent count: 65", 5, 65, 0, true},
        {"no parent count: 64", 5, 64, 0, false},
        {"over parent: 257 vs 10", 5, 257, 10, true},
        {"over parent: 256 vs 10", 5, 256, 10, false},
        {"not above parent", 5, 300, 300, false},
        {"just above parent", 5, -301, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandCollection h({c.e, c.l});
        if (c.length == 2) h.add(2, 0, 0);
        else h.add(c.length, 0, 1);
        prune_keep(h.col, DictionaryParams{});
        ASSERT_EQ(h.col.records.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(h.col.records[0].score(), std::abs(c.e));
        }
        // Pruning gives up the nodes, so counts have to be read before it; afterwards only the
        // scores remain.
        EXPECT_TRUE(h.col.nodes.empty());
    }
}

// A dropped extension hands its count to its parent, judged later in the
// backward pass; kept records keep their creation order.
TEST(PrunePhrases, DroppedCountsFeedParents) {
    // Going backwards, record 1 is judged first: 200 is not above 256, so it is dropped and slot 2
    // rises from 100 to 300. Record 0 then scores 300. A forward pass would have judged it with
    // 100.
    HandCollection h({0, 200, 100, 30000, 30000});
    h.add(3, 2, 0);   // parent with no count of its own parent
    h.add(4, 1, 2);   // 200 over parent 100: dropped, parent becomes 300
    h.add(6, 3, 0);   // kept above KEEP_ABOVE
    h.add(2, 4, 4);   // pair 30000: kept
    prune_keep(h.col, DictionaryParams{});
    ASSERT_EQ(h.col.records.size(), 3u);
    EXPECT_EQ(h.col.records[0].text, 0u);
    EXPECT_EQ(h.col.records[0].score(), 300);
    EXPECT_EQ(h.col.records[1].text, 2u);
    EXPECT_EQ(h.col.records[2].text, 3u);
}

TEST(PrunePhrases, WordChainEndsInItsLongestPhrase) {
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 100; ++i) chunk.insert(chunk.end(), {'a', 'b', 'c', 'd', ' '});
    PhraseCollection col;
    int32_t counts[256] = {};
    collect_phrases(col, chunk.data(), static_cast<uint32_t>(chunk.size()), counts);
    prune_phrases(col, DictionaryParams{});
    ASSERT_EQ(col.records.size(), 1u);
    EXPECT_EQ(col.records[0].length, 4);
    // By the rules of the chain table, a pair at 6 counts as 12 and its extension at 6 makes that
    // 18, so 89 + 18 = 107.
    EXPECT_EQ(col.records[0].score(), 100 + 7);  // its own 89 plus the chain 6 + 6 + 6
}

// Bare records for choose_free_bytes, which pairs the nth rarest byte value with the nth score.
// The callers list scores in falling order.
std::vector<PhraseRecord> scored(const std::vector<int32_t>& scores) {
    std::vector<PhraseRecord> recs;
    for (size_t i = 0; i < scores.size(); ++i) {
        PhraseRecord r{};
        r.text = static_cast<uint32_t>(i);
        r.length = 4;
        r.set_score(scores[i]);
        recs.push_back(r);
    }
    return recs;
}

TEST(ChooseFreeBytes, FreesRareValuesAndPicksEscape) {
    std::vector<PhraseRecord> recs = scored(std::vector<int32_t>(30, 1000));
    int32_t counts[256];
    std::fill(std::begin(counts), std::end(counts), 5000);
    for (int v = 200; v < 230; ++v) counts[v] = v - 200;  // 0 .. 29: all rarer than the phrases
    uint8_t escape = 0;
    // All 30 rare values are freed. One becomes the escape byte and (30 + 259) / 256 = 1 is set
    // aside as a prefix byte, which leaves 28 one-byte codes.
    EXPECT_EQ(choose_free_bytes(recs, counts, escape, 20), 28);
    EXPECT_EQ(escape, 229);  // the most frequent freed value
    // The escape byte gets 1 instead of 0, which sets it apart from the values that may become
    // codes.
    EXPECT_EQ(counts[229], 1);
    for (int v = 200; v < 229; ++v) EXPECT_EQ(counts[v], 0);
    EXPECT_EQ(counts[230], 5000);
}

TEST(ChooseFreeBytes, StopsAtFirstValueNotRarerThanItsPhrase) {
    std::vector<PhraseRecord> recs = scored({900, 800, 700, 600, 500, 400, 300, 300, 300, 300, 300, 300, 300, 300,
                                             300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300});
    int32_t counts[256];
    std::fill(std::begin(counts), std::end(counts), 100000);
    for (int v = 0; v < 25; ++v) counts[v] = 10 * v;
    counts[22] = 300;  // 23rd rarest: not below the 23rd score, ends the freeing
    counts[23] = 305;
    counts[24] = 310;
    uint8_t escape = 0;
    // Values 0 to 21 are freed, the last with 210 against a score of 300. Value 22 has 300 against
    // 300, which is not rarer. So 22 - 1 - 1 = 20 one-byte codes remain.
    EXPECT_EQ(choose_free_bytes(recs, counts, escape, 20), 22 - 1 - (25 + 259) / 256);
    EXPECT_EQ(escape, 21);
    EXPECT_EQ(counts[22], 300);
    EXPECT_EQ(counts[21], 1);
    EXPECT_EQ(counts[20], 0);
    EXPECT_EQ(counts[23], 305);
}

TEST(ChooseFreeBytes, FailsWithTwentyOrFewerAndKeepsZeroedCounts) {
    {
        std::vector<PhraseRecord> recs = scored(std::vector<int32_t>(20, 1000));
        int32_t counts[256];
        std::fill(std::begin(counts), std::end(counts), 1);
        uint8_t escape = 77;
        // Twenty phrases can free twenty values, but the last argument has to be exceeded. The
        // failure comes after the counts were zeroed and before an escape byte is chosen, so 77
        // stays.
        EXPECT_EQ(choose_free_bytes(recs, counts, escape, 20), -1);
        EXPECT_EQ(escape, 77);
        EXPECT_EQ(std::count(std::begin(counts), std::end(counts), 0), 20);
    }
    {
        std::vector<PhraseRecord> recs = scored(std::vector<int32_t>(100, 1000));
        int32_t counts[256];
        std::fill(std::begin(counts), std::end(counts), 1000);  // none rarer than the best phrase
        uint8_t escape = 0;
        EXPECT_EQ(choose_free_bytes(recs, counts, escape, 20), -1);
        EXPECT_EQ(std::count(std::begin(counts), std::end(counts), 1000), 256);
    }
}

// Phrases over a text base; scores descend in the order given.
struct CodeFixture {
    std::vector<uint8_t> base;
    std::vector<PhraseRecord> recs;
    int32_t counts[256];
    CodeFixture(const std::vector<std::string>& phrases, const std::vector<int>& free_values) {
        int32_t score = 10000;
        for (const std::string& p : phrases) {
            PhraseRecord r{};
            r.text = static_cast<uint32_t>(base.size());
            r.length = static_cast<uint8_t>(p.size());
            r.set_score(score--);
            base.insert(base.end(), p.begin(), p.end());
            recs.push_back(r);
        }
        // Every value counts as used by the text, except those listed as free, which get 0.
        std::fill(std::begin(counts), std::end(counts), 1000);
        for (int v : free_values) counts[v] = 0;
    }
    std::string text(const PhraseRecord& r) const { return std::string(base.begin() + r.text, base.begin() + r.text + r.length); }
    // The pointer leads into recs, and assign_codes reorders and drops records, so look phrases up
    // after that call. nullptr means that the phrase got no code.
    const PhraseRecord* find(const std::string& t) const {
        for (const PhraseRecord& r : recs)
            if (text(r) == t) return &r;
        return nullptr;
    }
};

// Names differ up to n = 676. The first added letter changes fastest, so entry 26 is "wab" and
// follows "wza": beyond 26 names the list is not in text order. With the stem "w" they are three
// bytes long, too short for a two-byte code.
std::vector<std::string> names(int n, const char* stem) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(stem) + char('a' + i % 26) + char('a' + i / 26));
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(AssignCodes, OneByteCodesInTextOrderThenTwoByteCodes) {
    std::vector<std::string> phrases = names(28, "w");
    // Score order now runs against text order, so codes handed out by score would fail the check
    // below.
    std::reverse(phrases.begin(), phrases.end());  // best phrases last in text order
    phrases.push_back("zzzlong");
    phrases.push_back("yyyylong");
    CodeFixture f(phrases, range(1, 30));  // 29 free values, 28 one-byte codes
    assign_codes(f.recs, f.base.data(), f.counts, 28);
    ASSERT_EQ(f.recs.size(), 30u);
    // Codes follow the text, yet the records come back in falling order of score.
    for (size_t i = 1; i < f.recs.size(); ++i) EXPECT_GT(f.recs[i - 1].score(), f.recs[i].score());
    // One-byte codes rise with the text of the 28 best.
    std::vector<std::string> best(phrases.begin(), phrases.begin() + 28);
    std::sort(best.begin(), best.end());
    for (size_t i = 0; i < best.size(); ++i) {
        const PhraseRecord* r = f.find(best[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code1, i + 1);
        EXPECT_EQ(r->code2, NO_SECOND_BYTE);
    }
    // The two weakest share prefix byte 29, in text order.
    EXPECT_EQ(f.find("yyyylong")->code1, 29);
    EXPECT_EQ(f.find("yyyylong")->code2, 0);
    EXPECT_EQ(f.find("zzzlong")->code1, 29);
    EXPECT_EQ(f.find("zzzlong")->code2, 1);
}

TEST(AssignCodes, ShortPhraseGetsNoTwoByteCodeAndSecondByteSkips32) {
    std::vector<std::string> phrases = names(25, "w");
    for (int i = 0; i < 40; ++i) phrases.push_back("long" + std::to_string(100 + i));
    phrases.push_back("abc");  // weakest; sorts before every "long..."
    // Of these 26 values, 25 become one-byte codes, 3 to 27, and 28 becomes the prefix byte.
    CodeFixture f(phrases, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28});
    assign_codes(f.recs, f.base.data(), f.counts, 25);
    // The phrase also uses up no second byte: "long100" still gets 0.
    EXPECT_EQ(f.find("abc"), nullptr);
    ASSERT_EQ(f.recs.size(), 65u);
    for (int i = 0; i < 40; ++i) {
        const PhraseRecord* r = f.find("long" + std::to_string(100 + i));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code1, 28);
        // Second byte 32 marks a one-byte code and is passed over, so i = 31 gets 31 and i = 32
        // gets 33.
        EXPECT_EQ(r->code2, i < 32 ? i : i + 1);
    }
}

// Leftover free bytes above the last prefix byte become one-byte codes of the
// second group in text order; a short phrase that had lost its score takes
// one too and keeps its phrase.
TEST(AssignCodes, LeftoverBytesBecomeOneByteCodes) {
    std::vector<std::string> phrases = names(22, "w");
    phrases.push_back("zzzlong");
    phrases.push_back("abc");
    phrases.push_back("mmmlong");
    // The 22 best take 100 to 121 and 122 is the prefix byte. The three remaining phrases take 123
    // to 125, and 126 stays unused.
    CodeFixture f(phrases, range(100, 127));  // 27 free values: 22 one-byte, 1 prefix, 4 left over
    assign_codes(f.recs, f.base.data(), f.counts, 22);
    ASSERT_EQ(f.recs.size(), 25u);
    EXPECT_EQ(f.find("abc")->code1, 123);
    EXPECT_EQ(f.find("mmmlong")->code1, 124);
    EXPECT_EQ(f.find("zzzlong")->code1, 125);
    for (const char* t : {"abc", "mmmlong", "zzzlong"}) EXPECT_EQ(f.find(t)->code2, NO_SECOND_BYTE) << t;
    EXPECT_EQ(f.find("abc")->score(), 10000 - 23);
    for (const PhraseRecord& r : f.recs) EXPECT_NE(r.code1, 32);
}

TEST(AssignCodes, RunningOutOfBytesDropsTheRest) {
    {  // fewer free values than one-byte codes wanted
        CodeFixture f(names(30, "w"), range(0, 10));
        // 28 codes are asked for but only 10 values are free, so the ten best phrases stay and no
        // value is left for a prefix byte.
        assign_codes(f.recs, f.base.data(), f.counts, 28);
        EXPECT_EQ(f.recs.size(), 10u);
    }
    {  // one prefix byte carries at most 255 phrases
        std::vector<std::string> phrases = names(21, "w");
        for (int i = 0; i < 300; ++i) phrases.push_back("long" + std::to_string(1000 + i));
        std::vector<int> free = range(0, 22);
        free.push_back(32);  // count 0 but never a code
        CodeFixture f(phrases, free);
        assign_codes(f.recs, f.base.data(), f.counts, 21);
        // Values 0 to 20 are one-byte codes and 21 is the prefix byte. Its 256 second bytes less
        // the reserved 32 leave 255, so 45 of the 300 long phrases are dropped.
        EXPECT_EQ(f.recs.size(), 21u + 255u);
        for (const PhraseRecord& r : f.recs) {
            EXPECT_NE(r.code1, 32);
            if (r.code2 != NO_SECOND_BYTE) {
                EXPECT_EQ(r.code1, 21);
            }
        }
    }
}

}  // namespace
}  // namespace quelm::dict
