/*
 * Checks the dictionary header byte by byte, in both directions. The Dictionary fixture lays out
 * phrases with hand-given codes, write_dictionary_header writes them, and the result is compared
 * with expected_header, which builds the same bytes on its own. That layout is also the good input
 * from which the reading tests derive truncated and patched headers, so a change of format has to
 * be carried into expected_header and into the offsets used by those tests. Expansion runs through
 * expand_guarded, which watches the bytes behind the output. The last test stands apart and covers
 * the size of the lookup table.
 */
#include "dictionary/dictionary_internal.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quelm::dict {
namespace {

using namespace std::string_literals;

// A code2 of 32 marks a one-byte code, so {"the", 5, 32} is the single byte 5. With another value,
// code1 is a prefix byte and code2 selects one of its 256 slots.
struct Coded {
    std::string text;
    uint8_t code1, code2;
};

// Phrase texts lie end to end in base and a record holds only an offset and a length, so base has
// to go along with recs in each call. Scores fall from 1000 in the order given.
struct Dictionary {
    std::vector<uint8_t> base;
    std::vector<PhraseRecord> recs;
    explicit Dictionary(const std::vector<Coded>& phrases) {
        int32_t score = 1000;
        for (const Coded& c : phrases) {
            PhraseRecord r{};
            // Taken before the text is appended, so it is where this phrase begins: "the" gets 0,
            // "and" 3, "alpha" 6.
            r.text = static_cast<uint32_t>(base.size());
            r.length = static_cast<uint8_t>(c.text.size());
            r.set_score(score--);
            r.code1 = c.code1;
            r.code2 = c.code2;
            base.insert(base.end(), c.text.begin(), c.text.end());
            recs.push_back(r);
        }
    }
};

// Each prefix byte owns a row of 256 entries, so code 10 1 is entry 10 * 256 + 1 = 2561. The entry
// points into the shared text store.
std::string pair_text(const DecoderTables& t, uint32_t p, uint32_t s) {
    const PairEntry& e = t.pairs[p * 256 + s];
    return std::string(t.store.begin() + e.text, t.store.begin() + e.text + e.length);
}

// Slots (10,1) extends (10,0); (10,3) follows an empty slot; (12,0) continues
// (10,255) across the prefix-byte boundary.
const std::vector<Coded> kPhrases = {
    {"the", 5, 32},   {"and", 9, 32},     {"alpha", 10, 0}, {"alphabet", 10, 1},
    {"beta", 10, 3},  {"gamma", 10, 255}, {"gammas", 12, 0},
};

// The first 256 bytes give, per byte value, the text length of a one-byte code, 1 for a prefix
// byte, or 0. The escape byte 7 keeps 0 here and is named only by the last byte.
std::vector<uint8_t> expected_header() {
    std::vector<uint8_t> h(256, 0);
    h[5] = 3;
    h[9] = 3;
    h[10] = 1;
    h[12] = 1;
    // One row of 256 shared lengths per prefix byte in use, in rising order: the first row belongs
    // to 10, the second to 12. Value 11 has no row.
    std::vector<uint8_t> shared(512, 0);
    shared[1] = 5;        // alphabet after alpha
    shared[256 + 0] = 5;  // gammas after gamma
    h.insert(h.end(), shared.begin(), shared.end());
    for (char c : std::string("theand")) h.push_back(uint8_t(c));
    const uint8_t sep = 255;
    h.push_back(sep);
    auto slot = [&](const std::string& added) {
        for (char c : added) h.push_back(uint8_t(c));
        h.push_back(sep);
    };
    // Only the text after the shared part is stored: "alphabet" is 5 bytes of "alpha" plus "bet".
    // An empty slot still costs its separator, because slots are told apart by counting
    // separators.
    for (int s = 0; s < 256; ++s) {
        slot(s == 0 ? "alpha" : s == 1 ? "bet" : s == 3 ? "beta" : s == 255 ? "gamma" : "");
    }
    for (int s = 0; s < 256; ++s) slot(s == 0 ? "s" : "");
    h.push_back(7);  // escape byte
    return h;
}

TEST(DictionaryHeader, LayoutWithFrontCodingAcrossSlots) {
    Dictionary d(kPhrases);
    std::vector<uint8_t> header;
    ASSERT_EQ(write_dictionary_header(d.recs, d.base.data(), 7, header), 0);
    EXPECT_EQ(header, expected_header());
    // Each 512 is a prefix byte's 256 shared lengths plus its 256 slot separators. The 18 is the
    // stored slot text, 5 + 3 + 4 + 5 + 1, and the 2 is the separator's first appearance and the
    // escape byte.
    EXPECT_EQ(header.size(), 256u + 2 * 512 + 6 + 18 + 2);
}

TEST(DictionaryHeader, ReadsBackWhatWasWritten) {
    Dictionary d(kPhrases);
    std::vector<uint8_t> stream;
    ASSERT_EQ(write_dictionary_header(d.recs, d.base.data(), 7, stream), 0);
    const size_t h = stream.size();
    stream.push_back('x');  // substituted text follows
    DecoderTables t;
    // The result is the length of the header, not of the stream, so it also tells where the
    // substituted text begins.
    ASSERT_EQ(read_dictionary_header(stream.data(), static_cast<uint32_t>(stream.size()), t), int64_t(h));
    EXPECT_EQ(t.code_kind[5], 3u);
    EXPECT_EQ(std::string(t.store.begin() + t.code_text[5], t.store.begin() + t.code_text[5] + 3), "the");
    EXPECT_EQ(std::string(t.store.begin() + t.code_text[9], t.store.begin() + t.code_text[9] + 3), "and");
    EXPECT_EQ(t.code_kind[10], 1u);
    EXPECT_EQ(t.code_kind[12], 1u);
    EXPECT_EQ(t.code_kind[uint8_t{'x'}], 0u);
    EXPECT_EQ(pair_text(t, 10, 0), "alpha");
    EXPECT_EQ(pair_text(t, 10, 1), "alphabet");
    EXPECT_EQ(pair_text(t, 10, 2), "");
    EXPECT_EQ(pair_text(t, 10, 3), "beta");
    EXPECT_EQ(pair_text(t, 10, 255), "gamma");
    EXPECT_EQ(pair_text(t, 12, 0), "gammas");
    EXPECT_EQ(pair_text(t, 12, 1), "");
    // The escape byte turns into a prefix byte of single literal bytes.
    EXPECT_EQ(t.code_kind[7], 1u);
    for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(pair_text(t, 7, s), std::string(1, char(s)));
}

TEST(DictionaryHeader, OneByteCodesOnly) {
    Dictionary d({{"hello", 1, 32}, {"world", 2, 32}});
    std::vector<uint8_t> header;
    ASSERT_EQ(write_dictionary_header(d.recs, d.base.data(), 3, header), 0);
    // Without prefix bytes there are neither shared lengths nor slots: 256 code kinds, the 10
    // bytes of "helloworld", the separator and the escape byte.
    EXPECT_EQ(header.size(), 256u + 10 + 2);
    EXPECT_EQ(header[256 + 10], 255);  // separator
    EXPECT_EQ(header.back(), 3);
}

TEST(DictionaryHeader, SeparatorIsHighestValueFreeOfTwoBytePhrases) {
    {
        Dictionary d({{"\xFF\xFE", 1, 32}, {"a\xFF", 2, 0}, {"b\xFE", 2, 1}});
        std::vector<uint8_t> header;
        ASSERT_EQ(write_dictionary_header(d.recs, d.base.data(), 3, header), 0);
        // One prefix byte gives 256 shared lengths, and the one-byte phrase adds 2 bytes of text,
        // so the separator comes next. The two-byte phrases contain 0xFF and 0xFE, which leaves
        // 0xFD as the highest free value.
        EXPECT_EQ(header[256 + 256 + 2], 0xFD);
    }
    {
        std::string all;
        for (int v = 0; v < 256; ++v) all.push_back(char(v));
        // A record's length is a uint8_t, so the 256 values are split into 200 and 56. Together
        // they leave no value for a separator, and writing fails.
        Dictionary d({{all.substr(0, 200), 1, 0}, {all.substr(200), 1, 1}});
        std::vector<uint8_t> header{1, 2, 3};
        EXPECT_EQ(write_dictionary_header(d.recs, d.base.data(), 3, header), -1);
    }
}

TEST(DictionaryHeader, DamagedHeadersAreRejected) {
    const std::vector<uint8_t> good = expected_header();
    DecoderTables t;
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(read_dictionary_header(good.data(), static_cast<uint32_t>(n), t), -1) << "truncated to " << n;

    struct Patch {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    const Patch patches[] = {
        {"shared length on the very first slot", 256 + 0, 1},
        {"shared beyond the previous slot's text", 256 + 1, 6},
        {"shared after an empty slot", 256 + 3, 1},
        {"separator never found", 256 + 512 + 6, 'q'},
    };
    for (const Patch& p : patches) {
        std::vector<uint8_t> bad = good;
        bad[p.offset] = p.value;
        EXPECT_EQ(read_dictionary_header(bad.data(), static_cast<uint32_t>(bad.size()), t), -1) << p.what;
    }
}

// What dictionary_expand makes of `text` behind `header` with room for
// `length` bytes; the output is followed by guard bytes that must stay as they were.
struct Expansion {
    int status;
    std::string output;
};

// The helper returns a value, so it uses EXPECT_EQ: gtest's ASSERT macros work only in functions
// returning void.
Expansion expand_guarded(const std::vector<uint8_t>& header, const std::string& text, uint32_t length) {
    std::vector<uint8_t> stream = header;
    stream.insert(stream.end(), text.begin(), text.end());
    constexpr size_t GUARD = 64;
    constexpr uint8_t GUARD_BYTE = 0xA5;
    std::vector<uint8_t> out(length + GUARD, GUARD_BYTE);
    const int status = quelm::test::expand_status(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), length);
    const auto written_past =
        std::count_if(out.begin() + length, out.end(), [](uint8_t b) { return b != GUARD_BYTE; });
    EXPECT_EQ(written_past, 0) << "bytes written past the output";
    return {status, std::string(out.begin(), out.begin() + length)};
}

// A code whose text does not fit in what is left of the output is refused,
// and nothing is written past the output: a pair code (the header's two-byte
// phrases and the escape byte's literal pairs), a one-byte code, a literal.
// The damaged header has a separator moved, the one after "alpha" turned
// into 'x' and the 'e' of "beta" into a separator: it still reads, but the
// code 10 0 now stands for "alphaxbet", 4 bytes more than the chunk holds.
TEST(DictionaryHeader, CodesThatRunPastTheOutputAreRefused) {
    const std::vector<uint8_t> good = expected_header();
    std::vector<uint8_t> damaged = good;
    const size_t slots = 256 + 512 + 6 + 1;  // code kinds, shared lengths, "theand", separator
    ASSERT_EQ(std::string(damaged.begin() + slots, damaged.begin() + slots + 12), "alpha\xFF" "bet\xFF\xFF" "b");
    // Slot 0 now runs on through "bet". Slot 1 stores nothing and is just its 5 shared bytes, and
    // slots 2 and 3 are "b" and "ta". As many separators remain as before, so slot 4 and later
    // read as they did.
    damaged[slots + 5] = 'x';
    damaged[slots + 12] = 0xFF;  // "beta" becomes "b", "ta"
    DecoderTables t;
    ASSERT_EQ(read_dictionary_header(damaged.data(), static_cast<uint32_t>(damaged.size()), t),
              int64_t(good.size()));
    ASSERT_EQ(pair_text(t, 10, 0), "alphaxbet");

    struct Case {
        const char* what;
        const std::vector<uint8_t>& header;
        std::string text;
        uint32_t length;
        int status;
        std::string output = {};  // when restored
    };
    // The s suffix keeps the zero byte of code 10 0; built from a plain literal, the string would
    // end before it. Limits are exact: "xy" plus "alphabet" needs 10 bytes and gets 9.
    const Case cases[] = {
        {"pair code filling the output", good, "\x0A\x00"s, 5, 0, "alpha"},
        {"pair code one byte short of room", good, "\x0A\x00"s, 4, -1},
        {"pair code after literals", good, "xy\x0A\x01"s, 9, -1},
        {"pair code of a damaged header", damaged, "\x0A\x00"s, 5, -1},
        {"pair code of a damaged header after literals", damaged, "xy\x0A\x00"s, 7, -1},
        {"escaped literal at the end", good, "abc\x07q"s, 4, 0, "abcq"},
        {"escaped literal past the end", good, "abc\x07q"s, 3, -1},
        {"one-byte code past the end", good, "x\x05"s, 3, -1},
        {"literal past the end", good, "abcd", 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Expansion e = expand_guarded(c.header, c.text, c.length);
        EXPECT_EQ(e.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(e.output, c.output);
        }
    }
}

// The prefix count is rounded up to a power of two and multiplied by 4: 3 prefixes become 4 and
// give 16, while 8 is already a power and gives 32. With no phrases the power is 1.
TEST(LookupTable, SizeIsFourTimesPowerOfTwoOfPrefixCount) {
    struct Case {
        std::vector<Coded> phrases;
        uint32_t size;
    };
    const Case cases[] = {
        {{}, 4},
        {{{"ab", 1, 32}}, 8},                  // a, ab
        {{{"abc", 1, 32}}, 16},                // 3 prefixes
        {{{"ab", 1, 32}, {"abcde", 2, 32}}, 32},  // shared prefixes count once: 5
        {{{"abcde", 1, 32}, {"xy", 2, 32}, {"xyz", 3, 32}}, 32},  // 5 + 2 + 1 = 8
        {{{"abcde", 1, 32}, {"xy", 2, 32}, {"xyz", 3, 32}, {"pq", 4, 32}}, 64},  // 10
    };
    for (const Case& c : cases) {
        Dictionary d(c.phrases);
        LookupTable lt;
        build_lookup_table(lt, d.recs, d.base.data());
        EXPECT_EQ(lt.size, c.size);
        EXPECT_EQ(lt.keys.size(), c.size);
    }
}

}  // namespace
}  // namespace quelm::dict
