#include "blocksort/sort_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "run/threads.hpp"
#include "support/generators.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

using test::bytes_of;

struct Sorted {
    Bytes y;
    uint32_t primary;
};

// Positions ordered by their cyclic four-byte context with a stable
// comparison sort: slow, but independent of the counting passes.
Sorted reference_forward(const Bytes& x) {
    const size_t n = x.size();
    auto at = [&](size_t i, size_t back) { return uint32_t{x[(i + 4 * n - back) % n]}; };
    std::vector<uint32_t> key(n);
    for (size_t i = 0; i < n; ++i) key[i] = at(i, 1) << 24 | at(i, 2) << 16 | at(i, 3) << 8 | at(i, 4);
    std::vector<uint32_t> pos(n);
    std::iota(pos.begin(), pos.end(), 0u);
    std::stable_sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    Sorted s{Bytes(n), 0};
    for (size_t k = 0; k < n; ++k) {
        s.y[k] = x[pos[k]];
        if (pos[k] == n - 1) s.primary = static_cast<uint32_t>(k);
    }
    return s;
}

Sorted forward(Bytes x, unsigned threads = 1) {
    ThreadTeam team;
    const uint32_t primary = sort_forward(x.data(), static_cast<uint32_t>(x.size()), threads >= 2 ? &team : nullptr);
    return {std::move(x), primary};
}

Bytes inverse(Bytes y, uint32_t primary) {
    sort_inverse(y.data(), static_cast<uint32_t>(y.size()), primary);
    return y;
}

// Made-up words separated by spaces and the odd newline.
Bytes text_like(size_t n, uint32_t seed) {
    static const char* const words[] = {"the",   "of",     "and",   "sorting", "block", "context", "a",
                                        "to",    "in",     "order", "byte",    "rank",  "is",      "that",
                                        "which", "stream", "coder", "with",    "for",   "table"};
    return test::spaced_word_text(n, seed, words);
}

Bytes periodic(size_t n, size_t period) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (i % period) * 7 % 26);
    return b;
}

// Few distinct values in long runs.
Bytes low_entropy(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    size_t i = 0;
    while (i < n) {
        const uint8_t v = static_cast<uint8_t>(rng() % 3);
        for (size_t run = 1 + rng() % 40; run > 0 && i < n; --run) b[i++] = v;
    }
    return b;
}

// Random bytes over a two-letter alphabet: every four-byte context recurs.
Bytes binary_alphabet(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>('0' + (rng() & 1));
    return b;
}

struct KnownCase {
    std::string plain;
    std::string sorted;
    uint32_t primary;
};

TEST(SortTransform, KnownBlocks) {
    const std::vector<KnownCase> cases = {
        {"banana", "nnbaaa", 5},
        {"abracadabra", "bdbacrraaaa", 10},
        {"mississippi", "smspipissii", 6},
        {"a", "a", 0},
        // Contexts of blocks shorter than five bytes wrap around more than once.
        {"ab", "ba", 0},
        {"ba", "ba", 1},
        {"aaab", "baaa", 0},
        {"abc", "bca", 1},
        // Equal bytes: a single group that is its own counter.
        {"zz", "zz", 1},
        {"qqqqqqqqqqqqqqqqq", "qqqqqqqqqqqqqqqqq", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const Sorted s = forward(bytes_of(c.plain));
        EXPECT_EQ(std::string(s.y.begin(), s.y.end()), c.sorted);
        EXPECT_EQ(s.primary, c.primary);
        EXPECT_EQ(inverse(bytes_of(c.sorted), c.primary), bytes_of(c.plain));
    }
}

TEST(SortTransform, EqualBytesOfEveryValueStayPut) {
    for (unsigned v : {0u, 1u, 0x7Fu, 0xFEu, 0xFFu}) {
        for (size_t n : {1u, 2u, 5u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "value " << v << " n " << n);
            const Bytes x(n, static_cast<uint8_t>(v));
            const Sorted s = forward(x);
            EXPECT_EQ(s.y, x);
            EXPECT_EQ(s.primary, n - 1);
            EXPECT_EQ(inverse(s.y, s.primary), x);
        }
    }
}

// P and Q follow the same four bytes "abcd"; the byte before them (y before
// P, x before Q) would put Q first in a full sort, but only four bytes count,
// so P keeps its place ahead of Q.
TEST(SortTransform, TiesBeyondFourBytesKeepBlockOrder) {
    const Bytes x = bytes_of("yabcdP-xabcdQ-");
    const Sorted s = forward(x);
    EXPECT_EQ(s.y, reference_forward(x).y);
    const auto p = std::find(s.y.begin(), s.y.end(), 'P');
    const auto q = std::find(s.y.begin(), s.y.end(), 'Q');
    ASSERT_NE(p, s.y.end());
    ASSERT_NE(q, s.y.end());
    EXPECT_EQ(q - p, 1);
    EXPECT_EQ(inverse(s.y, s.primary), x);
}

// Key 65535 (bytes FF FF four and five places before the end) has no next
// counter; the last position's record is then the very last one.
TEST(SortTransform, LastPositionInTheTopBucket) {
    for (const Bytes& x : {Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00}, Bytes{0x01, 0xFF, 0xFF, 0x02, 0x03, 0x04},
                           Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}}) {
        const Sorted r = reference_forward(x);
        for (unsigned threads : {1u, 2u}) {
            const Sorted s = forward(x, threads);
            EXPECT_EQ(s.y, r.y);
            EXPECT_EQ(s.primary, r.primary);
            EXPECT_EQ(inverse(s.y, s.primary), x);
        }
    }
}

struct Kind {
    const char* name;
    Bytes (*make)(size_t n, uint32_t seed);
};

const Kind KINDS[] = {
    {"random", [](size_t n, uint32_t seed) { return test::random_bytes(n, seed); }},
    {"text", text_like},
    {"low entropy", low_entropy},
    {"binary alphabet", binary_alphabet},
    {"period 1", [](size_t n, uint32_t) { return periodic(n, 1); }},
    {"period 2", [](size_t n, uint32_t) { return periodic(n, 2); }},
    {"period 3", [](size_t n, uint32_t) { return periodic(n, 3); }},
    {"period 4", [](size_t n, uint32_t) { return periodic(n, 4); }},
    {"period 5", [](size_t n, uint32_t) { return periodic(n, 5); }},
    {"period 13", [](size_t n, uint32_t) { return periodic(n, 13); }},
    // Most contexts are followed by the same byte exactly eight times: more
    // heads of eight rows than the shared counters hold, so that some keep
    // their counters in their rows beside those that share.
    {"noise eight times over",
     [](size_t n, uint32_t seed) {
         const Bytes stretch = test::random_bytes(n / 8 + 1, seed);
         Bytes b(n);
         for (size_t i = 0; i < n; ++i) b[i] = stretch[i % stretch.size()];
         return b;
     }},
};

TEST(SortTransform, MatchesReferenceAndRoundTrips) {
    const size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1023, 1024,
                            1025, 4095, 4096, 4097, 65535, 65536, 65537, 100003};
    uint32_t seed = 1;
    for (const Kind& kind : KINDS) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << kind.name << " n " << n);
            const Bytes x = kind.make(n, seed++);
            const Sorted s = forward(x);
            const Sorted r = reference_forward(x);
            ASSERT_EQ(s.y, r.y);
            ASSERT_EQ(s.primary, r.primary);
            ASSERT_EQ(inverse(s.y, s.primary), x);
            // Split between two threads, the passes must give the same block.
            const Sorted two = forward(x, 2);
            ASSERT_EQ(two.y, r.y);
            ASSERT_EQ(two.primary, r.primary);
        }
    }
}

// Short blocks are sorted one context byte at a time, longer ones through
// the counter tables: each way, forced on blocks of every kind, gives the
// reference order, the contexts of blocks shorter than five bytes included.
TEST(SortTransform, ByteAtATimeAndCounterTablesGiveTheSameOrder) {
    const size_t sizes[] = {1, 2, 3, 4, 5, 6, 9, 255, 256, 257, 4096, 5000};
    uint32_t seed = 900;
    for (const Kind& kind : KINDS) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << kind.name << " n " << n);
            const Bytes x = kind.make(n, seed++);
            const Sorted r = reference_forward(x);
            for (uint32_t by_bytes_most : {0u, UINT32_MAX}) {
                Bytes y = x;
                const uint32_t primary = sort_forward(y.data(), static_cast<uint32_t>(n), nullptr, by_bytes_most);
                ASSERT_EQ(y, r.y) << "by_bytes_most " << by_bytes_most;
                ASSERT_EQ(primary, r.primary) << "by_bytes_most " << by_bytes_most;
            }
        }
    }
}

TEST(SortTransform, RoundTripsBlocksOfSomeMebibytes) {
    const size_t n = (size_t{3} << 20) + 77;
    for (const Kind& kind : {KINDS[0], KINDS[1], KINDS[2], KINDS[3], KINDS[6], KINDS[10]}) {
        SCOPED_TRACE(kind.name);
        const Bytes x = kind.make(n, 99);
        const Sorted s = forward(x);
        if (kind.make == text_like) {
            const Sorted r = reference_forward(x);
            ASSERT_EQ(s.y, r.y);
            ASSERT_EQ(s.primary, r.primary);
        }
        ASSERT_EQ(inverse(s.y, s.primary), x);
    }
}

// The largest block: row numbers near 2^27 must not meet the head flag.
TEST(SortTransformLarge, RoundTripsTheLargestBlock) {
    const Bytes x = text_like(MAX_SORT_BLOCK, 7);
    const Sorted s = forward(x);
    ASSERT_EQ(inverse(s.y, s.primary), x);
}

void expect_damaged(Bytes y, uint32_t primary) {
    try {
        sort_inverse(y.data(), static_cast<uint32_t>(y.size()), primary);
        ADD_FAILURE() << "no error for primary " << primary;
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Damaged) << e.what();
    }
}

TEST(SortTransform, InverseRefusesPrimaryBeyondTheBlock) {
    const Sorted s = forward(bytes_of("mississippi"));
    for (uint32_t p : {11u, 12u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) expect_damaged(s.y, p);
    expect_damaged(Bytes{'a'}, 1);
}

// "ab" cannot be a sorted block: row 0 would hold an 'a' after an 'a', yet
// the block has only one.
TEST(SortTransform, InverseRefusesBlocksNoForwardProduces) {
    expect_damaged(bytes_of("ab"), 0);
    expect_damaged(bytes_of("ab"), 1);
    // Equal bytes come out of the forward direction only with primary n-1.
    expect_damaged(Bytes(9, 'e'), 3);
}

// What sort_inverse makes of a block: the error's message, or the bytes it restored.
std::string inverse_outcome(Bytes y, uint32_t primary) {
    try {
        sort_inverse(y.data(), static_cast<uint32_t>(y.size()), primary);
    } catch (const Failure& e) {
        return e.kind() == FailureKind::Damaged ? e.what() : "not a damage error: " + std::string(e.what());
    }
    std::string shown = "restored";
    for (uint8_t b : y) {
        shown += ' ';
        shown += std::to_string(b);
    }
    return shown;
}

// In these blocks the walk asks a counter of the top bucket (the rows of the
// largest byte) for a row past the last one. The walk must stop there: the
// row records end with the block, and a walk that went on would read beyond
// them. Some of these walks would even close, handing back bytes from beyond
// the records as restored data.
TEST(SortTransform, InverseStopsAWalkThatLeavesTheBlock) {
    struct Case {
        const char* what;
        Bytes y;
        uint32_t primary;
    };
    Sorted changed = forward(text_like(64, 5));
    ASSERT_NE(changed.y[0], ' ');
    changed.y[0] = ' ';
    const Case cases[] = {
        {"two bytes", bytes_of("ab"), 1},
        {"four bytes", bytes_of("cbba"), 0},
        {"five bytes", bytes_of("cbbab"), 0},
        {"six bytes", bytes_of("ccbbaa"), 0},
        {"sorted text with its first byte changed", changed.y, changed.primary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inverse_outcome(c.y, c.primary), "damaged compressed file: the coded data of a sort block is inconsistent (its walk leaves the block)");
    }
}

// Whatever the bytes and primary index: restore something or report a
// damaged block, and never step outside the arrays (checked under ASan).
TEST(SortTransform, InverseSurvivesArbitraryInput) {
    std::mt19937 rng(4242);
    int refused = 0;
    int restored = 0;
    auto attempt = [&](Bytes y, uint32_t primary) {
        try {
            sort_inverse(y.data(), static_cast<uint32_t>(y.size()), primary);
            ++restored;
        } catch (const Failure& e) {
            ASSERT_EQ(e.kind(), FailureKind::Damaged) << e.what();
            ++refused;
        }
    };
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + rng() % (round < 2000 ? 12 : 5000);
        Bytes y = round % 3 == 0 ? binary_alphabet(n, rng()) : test::random_bytes(n, rng());
        attempt(y, static_cast<uint32_t>(rng() % (n + 2)));
    }
    // A genuine sorted block with every other primary index, and with bytes
    // changed in place.
    const Bytes x = text_like(3000, 5);
    const Sorted s = forward(x);
    for (uint32_t p = 0; p < s.y.size(); ++p) attempt(s.y, p);
    for (int round = 0; round < 500; ++round) {
        Bytes y = s.y;
        for (int k = 0; k <= round % 4; ++k) y[rng() % y.size()] = static_cast<uint8_t>(rng());
        attempt(y, s.primary);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(restored, 0);
}

// Restores y in place with the two-byte groups sized by the table of
// counters (row_order_most 0) or from the rows' order (UINT32_MAX). Returns
// the damage message, or nothing.
std::string restore_by(Bytes& y, uint32_t primary, uint32_t row_order_most) {
    try {
        InverseSort sort(y.data(), static_cast<uint32_t>(y.size()), primary, row_order_most);
        EXPECT_TRUE(sort.walk(static_cast<uint32_t>(y.size())));
    } catch (const Failure& e) {
        return e.kind() == FailureKind::Damaged ? e.what() : "not a damage error: " + std::string(e.what());
    }
    return {};
}

// Both ways of sizing the groups must build the same rows: the same bytes
// from every sorted block, and the same failure, at the same place, from
// every block that no forward sort gives.
TEST(SortTransform, CounterTableAndRowOrderAgree) {
    constexpr uint32_t TABLE = 0;
    constexpr uint32_t ROW_ORDER = UINT32_MAX;
    uint32_t seed = 500;
    for (const Kind& kind : KINDS) {
        for (size_t n : {1, 2, 3, 5, 17, 256, 257, 4097, 65537, 200003}) {
            SCOPED_TRACE(testing::Message() << kind.name << " n " << n);
            const Bytes x = kind.make(n, seed++);
            const Sorted s = forward(x);
            for (uint32_t way : {TABLE, ROW_ORDER}) {
                Bytes y = s.y;
                ASSERT_EQ(restore_by(y, s.primary, way), "");
                ASSERT_EQ(y, x);
            }
        }
    }
    std::mt19937 rng(31);
    const Sorted text = forward(text_like(3000, 12));
    std::map<bool, int> restored;
    for (int round = 0; round < 3000; ++round) {
        Bytes y;
        uint32_t primary = 0;
        if (round % 2 == 0) {
            const size_t n = 1 + rng() % (round < 1500 ? 12 : 3000);
            y = round % 4 == 0 ? binary_alphabet(n, rng()) : test::random_bytes(n, rng());
            primary = static_cast<uint32_t>(rng() % n);
        } else {
            y = text.y;
            for (int k = 0; k <= round % 3; ++k) y[rng() % y.size()] = static_cast<uint8_t>(rng());
            primary = round % 5 == 0 ? static_cast<uint32_t>(rng() % y.size()) : text.primary;
        }
        Bytes by_table = y;
        Bytes by_row_order = y;
        const std::string table_failure = restore_by(by_table, primary, TABLE);
        ASSERT_EQ(restore_by(by_row_order, primary, ROW_ORDER), table_failure) << "round " << round;
        // A walk that fails stops where it met the damage: the bytes so far agree too.
        ASSERT_EQ(by_row_order, by_table) << "round " << round;
        ++restored[table_failure.empty()];
    }
    EXPECT_GT(restored[true], 0);
    EXPECT_GT(restored[false], 0);
}

// What walking `blocks` (sorted bytes and primary index each) in one
// interleaved loop, `steps` bytes of each at a time, makes of each block:
// as inverse_outcome.
std::vector<std::string> outcomes_together(std::vector<Sorted> blocks, uint32_t steps) {
    std::vector<std::string> shown(blocks.size());
    std::vector<std::unique_ptr<InverseSort>> sorts(blocks.size());
    std::vector<InverseSort*> group;
    for (size_t j = 0; j < blocks.size(); ++j) {
        try {
            sorts[j] = std::make_unique<InverseSort>(blocks[j].y.data(), static_cast<uint32_t>(blocks[j].y.size()),
                                                     blocks[j].primary);
            group.push_back(sorts[j].get());
        } catch (const Failure& e) {
            shown[j] = e.what();
        }
    }
    while (InverseSort::walk_together(group, steps)) {
    }
    for (size_t j = 0; j < blocks.size(); ++j) {
        if (!sorts[j]) continue;
        try {
            // Nothing is left to walk: this only finishes the checks.
            EXPECT_TRUE(sorts[j]->walk(0) || blocks[j].y.empty());
            EXPECT_EQ(sorts[j]->walked(), blocks[j].y.size());
        } catch (const Failure& e) {
            shown[j] = e.kind() == FailureKind::Damaged ? e.what() : "not a damage error: " + std::string(e.what());
            continue;
        }
        shown[j] = "restored";
        for (uint8_t b : blocks[j].y) {
            shown[j] += ' ';
            shown[j] += std::to_string(b);
        }
    }
    return shown;
}

// Blocks of different lengths walked together, each ending at its own
// step, groups of more than four blocks included: the bytes of each are
// those of its own walk.
TEST(SortTransform, WalksTogetherGiveTheBytesOfSingleWalks) {
    struct Case {
        const char* what;
        std::vector<size_t> lengths;
        bool text;
    };
    const Case cases[] = {
        {"one block", {1000}, false},
        {"the shortest blocks", {1, 2, 3}, false},
        {"two equal blocks", {1000, 1000}, true},
        {"a long block and short ones", {65537, 3, 1000, 2}, false},
        {"five blocks: a second loop for the fifth", {65537, 1, 65537, 1000, 65537}, true},
        {"eight blocks of text", {700, 1, 2, 65537, 3000, 3, 1000, 65537}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Sorted> blocks;
        std::vector<Bytes> plain;
        for (size_t j = 0; j < c.lengths.size(); ++j) {
            const uint32_t seed = static_cast<uint32_t>(17 + j);
            plain.push_back(c.text ? text_like(c.lengths[j], seed) : test::random_bytes(c.lengths[j], seed));
            blocks.push_back(forward(plain.back()));
        }
        for (uint32_t steps : {1u, 777u, 65536u, UINT32_MAX}) {
            SCOPED_TRACE(steps);
            const std::vector<std::string> together = outcomes_together(blocks, steps);
            for (size_t j = 0; j < blocks.size(); ++j) {
                SCOPED_TRACE(j);
                EXPECT_EQ(together[j], inverse_outcome(blocks[j].y, blocks[j].primary));
                EXPECT_EQ(inverse(blocks[j].y, blocks[j].primary), plain[j]);
            }
        }
    }
}

// Damaged blocks beside intact ones: each block walked together with others
// restores the same bytes or fails with the same message as walked alone,
// whether its walk leaves the block, does not close, or its primary index
// lies beyond it; the others go on to their end.
TEST(SortTransform, DamagedWalksTogetherFailAsAlone) {
    std::mt19937 rng(99);
    const Bytes x = text_like(3000, 8);
    const Sorted intact = forward(x);
    std::map<std::string, int> seen;
    for (int round = 0; round < 400; ++round) {
        std::vector<Sorted> blocks;
        const size_t count = 2 + rng() % 5;
        for (size_t j = 0; j < count; ++j) {
            switch (rng() % 4) {
                case 0: blocks.push_back(intact); break;
                case 1: {
                    Sorted changed = intact;
                    changed.y[rng() % changed.y.size()] = static_cast<uint8_t>(rng());
                    blocks.push_back(changed);
                    break;
                }
                case 2: {
                    const size_t n = 1 + rng() % 40;
                    Bytes y = rng() % 2 ? binary_alphabet(n, rng()) : test::random_bytes(n, rng());
                    blocks.push_back({y, static_cast<uint32_t>(rng() % (n + 1))});
                    break;
                }
                default: blocks.push_back({intact.y, static_cast<uint32_t>(rng() % intact.y.size())}); break;
            }
        }
        const std::vector<std::string> together = outcomes_together(blocks, 1 + rng() % 2000);
        for (size_t j = 0; j < blocks.size(); ++j) {
            const std::string alone = inverse_outcome(blocks[j].y, blocks[j].primary);
            ASSERT_EQ(together[j], alone) << "round " << round << ", block " << j;
            seen[alone.compare(0, 8, "restored") == 0 ? "restored" : alone]++;
        }
    }
    // Every way out was met.
    EXPECT_GT(seen["restored"], 0);
    EXPECT_GT(seen["damaged compressed file: the coded data of a sort block is inconsistent (its walk leaves the block)"], 0);
    EXPECT_GT(seen["damaged compressed file: the coded data of a sort block is inconsistent (its walk does not close)"], 0);
    EXPECT_GT(seen["damaged compressed file: the primary index of a sort block lies beyond the block"], 0);
}

// Rows kept from walks before serve the next ones, larger or of another
// block's leftovers: each block restores, or fails, as it does on rows of
// its own, and rows kept from a failed walk serve as well as any.
TEST(SortTransform, InverseOnKeptRowsAsOnFreshOnes) {
    struct Case {
        const char* what;
        Bytes y;
        uint32_t primary;
    };
    std::vector<Case> cases;
    auto add = [&cases](const char* what, Bytes x) {
        Sorted s = forward(std::move(x));
        cases.push_back({what, std::move(s.y), s.primary});
    };
    add("noise, 1 MiB", test::random_bytes(1 << 20, 11));
    add("text, 600 KB", text_like(600000, 12));
    Sorted changed = forward(text_like(1 << 20, 13));
    changed.y[changed.y.size() / 2] ^= 0x20;
    cases.push_back({"text with a byte changed", changed.y, changed.primary});
    add("runs, 1 MiB", low_entropy(1 << 20, 14));
    Sorted bad_primary = forward(low_entropy(700000, 15));
    cases.push_back({"a primary index that does not close", bad_primary.y, bad_primary.primary / 2});
    add("a short block", text_like(3000, 16));
    add("noise, 1.5 MiB", test::random_bytes(3 << 19, 17));

    std::vector<std::string> fresh;
    for (const Case& c : cases) fresh.push_back(inverse_outcome(c.y, c.primary));
    std::vector<Sorted> all;
    for (const Case& c : cases) all.push_back({c.y, c.primary});
    const InverseStorageReuse reuse;
    // One at a time, then all at once (more walks end than rows are kept),
    // then one at a time again on what those left.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            const std::vector<std::string> together = outcomes_together(all, 100000);
            for (size_t j = 0; j < cases.size(); ++j) EXPECT_EQ(together[j], fresh[j]) << cases[j].what << ", together";
            continue;
        }
        for (size_t j = 0; j < cases.size(); ++j) {
            SCOPED_TRACE(cases[j].what);
            EXPECT_EQ(inverse_outcome(cases[j].y, cases[j].primary), fresh[j]);
        }
    }
}

}  // namespace
}  // namespace quelm
