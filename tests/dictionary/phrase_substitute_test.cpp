/*
 * Checks the replacement of phrases in a chunk by one- and two-byte codes, and its undoing. A
 * small dictionary built by hand supplies the phrase records, byte counts, escape byte, header and
 * lookup table; substitute() runs the encoder with them, and expand() puts the header in front of
 * the coded text and runs the decoder. Short outputs are spelled out byte for byte, longer ones
 * are compared with a one-thread run or expanded back. Filler bytes behind the stated capacity
 * reveal a write that goes too far.
 */
#include "dictionary/dictionary_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "run/threads.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm::dict {
namespace {

// A hand-made dictionary: "the" and "there" with one-byte codes 1 and 2,
// "hello" with the two-byte code 3 0. Byte 4 is free but carries no phrase;
// 5 is the escape byte.
struct HandDictionary {
    std::vector<uint8_t> base;
    std::vector<PhraseRecord> recs;
    // Decides how a literal is written: a value with count 0 may be in use as a code, so as a
    // literal it goes out behind the escape byte. These are fixed figures, not tallies of the
    // chunks under test, which do contain bytes with count 0.
    int32_t counts[256];
    const uint8_t escape = 5;
    std::vector<uint8_t> header;
    LookupTable table;

    // With pairs_of_a, "aa" has the one-byte code 6 too.
    explicit HandDictionary(bool pairs_of_a = false) {
        add("the", 1, 32);
        add("there", 2, 32);
        add("hello", 3, 0);
        if (pairs_of_a) add("aa", 6, 32);
        // The fill has to come first, since the zeros set after it mark the code bytes and the
        // free byte 4.
        std::fill(std::begin(counts), std::end(counts), 1000);
        for (int v : {1, 2, 3, 4}) counts[v] = 0;
        if (pairs_of_a) counts[6] = 0;
        counts[escape] = 1;
        // Header and table are built only after the last add(): both take base.data(), which a
        // later insertion could move.
        EXPECT_EQ(write_dictionary_header(recs, base.data(), escape, header), 0);
        build_lookup_table(table, recs, base.data());
    }
    void add(const std::string& t, uint8_t c1, uint8_t c2) {
        PhraseRecord r{};
        // The offset is taken before the text is appended, so "the" starts at 0, "there" at 3,
        // "hello" at 8 and "aa", if present, at 13. An offset stays valid when base reallocates,
        // where a pointer would not.
        r.text = static_cast<uint32_t>(base.size());
        r.length = static_cast<uint8_t>(t.size());
        r.set_score(1000);
        r.code1 = c1;
        // A second byte of 32 goes with the one-byte codes here, while "hello" has 0 and is
        // written as the two bytes 3 0.
        r.code2 = c2;
        base.insert(base.end(), t.begin(), t.end());
        recs.push_back(r);
    }
    std::vector<uint8_t> substitute(const std::vector<uint8_t>& chunk) const {
        // The worst case is a chunk of escaped literals at two bytes each; a phrase costs at most
        // two bytes and covers at least two. So twice the chunk's size is enough.
        std::vector<uint8_t> out(2 * chunk.size() + 2);
        const int64_t n = substitute_phrases(table, chunk.data(), static_cast<uint32_t>(chunk.size()), counts, escape,
                                             out.data(), out.size());
        EXPECT_GE(n, 0);
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // Expands this dictionary's header followed by `text` into `length` bytes;
    // an empty result when the expansion fails.
    std::vector<uint8_t> expand(const std::vector<uint8_t>& text, size_t length) const {
        std::vector<uint8_t> stream = header;
        stream.insert(stream.end(), text.begin(), text.end());
        std::vector<uint8_t> restored(length);
        if (quelm::test::expand_status(stream.data(), static_cast<uint32_t>(stream.size()), restored.data(),
                              static_cast<uint32_t>(length)) != 0)
            return {};
        return restored;
    }
};

using test::bytes_of;

TEST(SubstitutePhrases, ItemsForEachKindOfPosition) {
    struct Segment {
        const char* what;
        std::string in;
        std::vector<uint8_t> out;
    };
    // All segments are joined into one chunk, so none may form a phrase with its neighbour, and
    // the last three must stay last: "the" is left as literals only because a single byte follows
    // it.
    const std::vector<Segment> segments = {
        {"one-byte code", "the ", {1, ' '}},
        {"longest phrase wins", "there ", {2, ' '}},
        {"shorter phrase ending on the path", "then ", {1, 'n', ' '}},
        {"inherited shorter phrase", "thery ", {1, 'r', 'y', ' '}},
        {"two-byte code", "hello ", {3, 0, ' '}},
        {"prefix of a phrase only", "hell ", {'h', 'e', 'l', 'l', ' '}},
        {"escape byte escaped twice", "\x05", {5, 5}},
        {"freed byte without phrase", "\x04", {5, 4}},
        {"code byte as literal", "\x01\x03 ", {5, 1, 5, 3, ' '}},
        {"padding", "..........", bytes_of("..........")},
        // Near the end the walk's stop bounds the phrase: "the" no longer fits.
        {"phrase too close to the end", "the", bytes_of("the")},
        {"last byte is a code byte", "\x02", {5, 2}},
    };
    HandDictionary d;
    std::vector<uint8_t> chunk, expected;
    for (const Segment& s : segments) {
        chunk.insert(chunk.end(), s.in.begin(), s.in.end());
        expected.insert(expected.end(), s.out.begin(), s.out.end());
    }
    const std::vector<uint8_t> got = d.substitute(chunk);
    EXPECT_EQ(got, expected);
    // Expanding also proves that the escaped literals and the codes can be told apart again.
    EXPECT_EQ(d.expand(got, chunk.size()), chunk);
}

TEST(SubstitutePhrases, EscapesCanMakeTheTextLongerThanTheChunk) {
    HandDictionary d;
    // Byte 4 has count 0 and no phrase, so 1000 of them become 2000 bytes; with the plain 'x' that
    // makes 2001.
    std::vector<uint8_t> chunk(1000, 4);
    chunk.push_back('x');
    const std::vector<uint8_t> got = d.substitute(chunk);
    EXPECT_EQ(got.size(), 2001u);
    EXPECT_EQ(d.expand(got, chunk.size()), chunk);
}

TEST(SubstitutePhrases, NeverWritesPastItsCapacity) {
    HandDictionary d;
    const std::vector<uint8_t> chunk = bytes_of("hello there \x05 the end.");
    const size_t need = d.substitute(chunk).size();
    // Each capacity below the exact need must give -1, and the exact need itself must be enough,
    // with no spare byte asked for.
    for (size_t cap = 0; cap <= need; ++cap) {
        // The vector is eight bytes longer than the capacity passed on, so an overrun lands in
        // memory the test owns and can inspect. 0xEE occurs neither in the text nor among the
        // codes.
        std::vector<uint8_t> out(cap + 8, 0xEE);
        const int64_t n = substitute_phrases(d.table, chunk.data(), static_cast<uint32_t>(chunk.size()), d.counts,
                                             d.escape, out.data(), cap);
        EXPECT_EQ(n, cap == need ? int64_t(need) : -1) << cap;
        for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << cap;
    }
}

// Two threads parse the halves apart and join where the parses meet; the
// text, and the failure when it does not fit, must be those of one thread.
TEST(SubstitutePhrases, TwoThreadsWriteWhatOneWrites) {
    // The fixed seed makes the texts the same in every run. The lambda holds the generator by
    // reference, so the second call continues the sequence instead of repeating the first text.
    std::mt19937 rng(5);
    auto words = [&rng](size_t n) {
        static const char* const pieces[] = {"the", "there", "hello", "hell", "then", " ", ".", "\x05", "\x01", "aaa"};
        std::vector<uint8_t> b;
        while (b.size() < n) {
            const std::string w = pieces[rng() % std::size(pieces)];
            b.insert(b.end(), w.begin(), w.end());
        }
        // Cutting to the exact length may split the last piece, so a chunk can end inside a
        // phrase.
        b.resize(n);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> chunk;
        bool pairs_of_a;
    };
    const Case cases[] = {
        {"one byte", bytes_of("t"), false},
        {"two bytes", bytes_of("th"), false},
        {"short text", bytes_of("hello there, the end"), false},
        {"words", words(5000), false},
        {"words, longer than the meeting window", words(200000), true},
        // Parses from even and from odd positions never meet.
        {"odd run, parses never meet", std::vector<uint8_t>(11, 'a'), true},
        {"odd run past the window", std::vector<uint8_t>(65539, 'a'), true},
        {"even run", std::vector<uint8_t>(12, 'a'), true},
        {"escapes only", std::vector<uint8_t>(3001, 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HandDictionary d(c.pairs_of_a);
        const uint32_t n = static_cast<uint32_t>(c.chunk.size());
        std::vector<uint8_t> one(2 * c.chunk.size() + 2);
        const int64_t need = substitute_phrases(d.table, c.chunk.data(), n, d.counts, d.escape, one.data(), one.size());
        // A need of at least 1 also keeps need - 1 below from wrapping around to a huge capacity.
        ASSERT_GT(need, 0);
        one.resize(static_cast<size_t>(need));
        // One byte too few, an exact fit, and the worst-case size.
        for (size_t cap : {static_cast<size_t>(need) - 1, static_cast<size_t>(need), 2 * c.chunk.size() + 2}) {
            SCOPED_TRACE(cap);
            std::vector<uint8_t> two(cap + 8, 0xEE);
            ThreadTeam team;
            const int64_t got =
                substitute_phrases(d.table, c.chunk.data(), n, d.counts, d.escape, two.data(), cap, &team);
            if (cap < static_cast<size_t>(need)) {
                EXPECT_EQ(got, -1);
                // After a failure only the return value is compared, as there is no finished text
                // to check.
                continue;
            }
            ASSERT_EQ(got, need);
            EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin()));
            for (size_t i = cap; i < two.size(); ++i) ASSERT_EQ(two[i], 0xEE);
        }
    }
}

TEST(SubstitutePhrases, EmptyDictionaryWritesOnlyLiterals) {
    LookupTable table;
    std::vector<PhraseRecord> none;
    build_lookup_table(table, none, nullptr);
    EXPECT_EQ(table.size, 4u);
    int32_t counts[256];
    std::fill(std::begin(counts), std::end(counts), 9);
    // With no phrases at all, a count of 0 still forces the escape: 'b' becomes 7 'b'. The escape
    // byte 7 is doubled although its count is 9, so four bytes come out as six.
    counts[uint8_t{'b'}] = 0;
    const std::vector<uint8_t> chunk = bytes_of("abc\x07");
    std::vector<uint8_t> out(16);
    const int64_t n = substitute_phrases(table, chunk.data(), 4, counts, 7, out.data(), out.size());
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, (std::vector<uint8_t>{'a', 7, 'b', 'c', 7, 7}));
}

TEST(DictionaryExpand, RejectsTextThatDoesNotFillTheOutputExactly) {
    HandDictionary d;
    std::vector<uint8_t> stream = d.header;
    // The codes stand for 3 + 1 + 5 = 9 bytes, the only output length this stream may be accepted
    // for.
    for (uint8_t b : {uint8_t(1), uint8_t(' '), uint8_t(3), uint8_t(0)}) stream.push_back(b);  // "the hello"
    std::vector<uint8_t> out(20, 0);
    const uint32_t s = static_cast<uint32_t>(stream.size());
    EXPECT_EQ(quelm::test::expand_status(stream.data(), s, out.data(), 9), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 9), "the hello");
    EXPECT_EQ(quelm::test::expand_status(stream.data(), s, out.data(), 10), -1);  // too short
    EXPECT_EQ(quelm::test::expand_status(stream.data(), s, out.data(), 8), -1);   // would overrun
    // The length 4 matches "the " exactly, so only the code byte 3 without its second byte can
    // cause the failure.
    EXPECT_EQ(quelm::test::expand_status(stream.data(), s - 1, out.data(), 4), -1);  // second byte missing
    stream.push_back(5);  // escape without its byte
    // All nine bytes are already restored when the lone escape is met; leftover input is enough to
    // reject the stream.
    EXPECT_EQ(quelm::test::expand_status(stream.data(), s + 1, out.data(), 9), -1);
    // An empty stream has no header, so it is refused even when no output is wanted.
    EXPECT_EQ(quelm::test::expand_status(nullptr, 0, out.data(), 0), -1);
}

}  // namespace
}  // namespace quelm::dict
