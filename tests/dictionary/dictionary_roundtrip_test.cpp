/*
 * Runs generated text through the phrase dictionary and back. Seeded makers produce prose, source
 * code, mail and JSON; dictionary_compress, or dictionary_prepare followed by
 * dictionary_substitute, turns a chunk into a stream, and expand restores it for comparison. A
 * PhraseDictionary carries byte counts and an escape byte from chunk to chunk, so the order of the
 * preparing calls matters, whereas a finished stream needs only itself and the original length.
 * The later tests feed cut, altered and random streams to the expander, which has to answer 0 or
 * -1 for them.
 */
#include "dictionary/phrase_dictionary.hpp"
#include "run/threads.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quelm {
namespace {

// ---- Text-like sample data ------------------------------------------------

class TextMaker {
public:
    // The same seed repeats the same text within one build. The standard leaves the algorithm of
    // uniform_int_distribution open, so another library may produce other text; the tests
    // therefore compare results with each other, not with stored bytes.
    explicit TextMaker(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[pick(v.size())]; }
    // Zipf-like choice: early entries are much more frequent.
    template <class T>
    const T& common(const std::vector<T>& v) {
        // The smaller of two draws is squared and scaled back, which pulls the index towards 0.
        // With 8 entries, draws of 5 and 7 give 25 / 8 = 3. The highest possible draw, 7, gives 49
        // / 8 = 6, so the index stays in range.
        const size_t a = pick(v.size()), b = pick(v.size());
        return v[std::min(a, b) * std::min(a, b) / v.size()];
    }
    std::string number(int digits) {
        std::string s;
        for (int i = 0; i < digits; ++i) s.push_back(char('0' + pick(10)));
        return s;
    }

private:
    std::mt19937 rng_;
};

// Order matters, because common() favours the front of the list. Some literals are split after a
// hex escape because a following letter such as 'a' or 'b' would otherwise be read as another hex
// digit. The accented words are UTF-8 and add byte values above 0x7F.
const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "a", "that", "was", "he", "his", "with", "for", "as", "had", "it", "which",
    "not", "by", "her", "from", "were", "this", "they", "have", "been", "upon", "their", "there", "would", "could",
    "house", "little", "morning", "evening", "before", "through", "between", "nothing", "something", "garden",
    "window", "question", "answered", "together", "remember", "understand", "afterwards", "Mr.", "Mrs.", "London",
    "caf\xC3\xA9", "na\xC3\xAFve", "Z\xC3\xBCrich", "fa\xC3\xA7" "ade", "r\xC3\xA9sum\xC3\xA9", "jalape\xC3\xB1o",
    "\xC3\xBC" "ber", "Espa\xC3\xB1" "a", "cr\xC3\xA8me", "S\xC3\xA3o", "\xC3\x85" "ngstr\xC3\xB6m", "gar\xC3\xA7on",
};

std::vector<uint8_t> make_prose(size_t n, uint32_t seed) {
    TextMaker m(seed);
    const std::vector<std::string> ends = {".", ".", ".", "!", "?", ";", ":"};
    std::string s;
    while (s.size() < n) {
        std::string sentence;
        const size_t words = 4 + m.pick(14);
        for (size_t i = 0; i < words; ++i) {
            std::string w = m.common(kWords);
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which the first byte of an accented word can be where char is signed.
            if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            sentence += w;
            if (m.pick(12) == 0) sentence += ",";
            if (m.pick(40) == 0) sentence += " (" + m.number(4) + ")";
            if (m.pick(60) == 0) sentence += " \"" + m.pick(kWords) + "\"";
            sentence += i + 1 < words ? " " : "";
        }
        s += sentence + m.pick(ends) + (m.pick(6) == 0 ? "\n\n" : " ");
        // Now and then a line of symbols is added, so that byte values which prose hardly uses
        // occur too, though rarely.
        if (m.pick(50) == 0) s += "-- [" + m.number(2) + "] #" + m.number(3) + " & {" + m.number(1) + "} ~*_+=|<>/\\@$%^`\n";
    }
    // The loop ends at or beyond n, so this only ever cuts. The cut may fall inside a word or a
    // multi-byte character, which does no harm as chunks are treated as bytes.
    s.resize(n);
    return {s.begin(), s.end()};
}

// Imitates C-like code: identifiers come from common() and so repeat often, while types and
// operators are drawn evenly. The result need not compile, it only has to repeat itself the way
// source does.
std::vector<uint8_t> make_source(size_t n, uint32_t seed) {
    TextMaker m(seed);
    const std::vector<std::string> ids = {"count", "index", "buffer", "length", "result", "node", "value", "state",
                                          "next", "table", "key", "size", "offset", "Parser", "ReadFrame", "kMaxDepth",
                                          "error_code", "tmp", "x", "y", "left", "right", "data", "stream"};
    const std::vector<std::string> types = {"int", "uint32_t", "size_t", "const char*", "bool", "double", "auto"};
    const std::vector<std::string> ops = {" + ", " - ", " * ", " / ", " % ", " & ", " | ", " ^ ", " << ", " >> "};
    const std::vector<std::string> cmps = {" < ", " > ", " <= ", " >= ", " == ", " != "};
    std::string s = "#include <stdio.h>\n#include \"frame.h\"\n\n";
    while (s.size() < n) {
        s += "static " + m.pick(types) + " " + m.common(ids) + "_" + m.number(2) + "(" + m.pick(types) + " " +
             m.common(ids) + ", " + m.pick(types) + " " + m.common(ids) + ") {\n";
        const size_t lines = 3 + m.pick(12);
        for (size_t i = 0; i < lines; ++i) {
            // One to three levels of four spaces, which gives runs of 4, 8 or 12 equal bytes for
            // phrases to form from.
            const std::string indent(4 * (1 + m.pick(3)), ' ');
            // Six equally likely line shapes; the default branch is the sixth. It is also the one
            // that starts with a tab.
            switch (m.pick(6)) {
                case 0:
                    s += indent + "if (" + m.common(ids) + m.pick(cmps) + m.number(1 + m.pick(3)) + ") {\n" + indent +
                         "    return " + m.common(ids) + ";\n" + indent + "}\n";
                    break;
                case 1:
                    s += indent + "for (" + m.pick(types) + " i = 0; i < " + m.common(ids) + "; ++i) " +
                         m.common(ids) + "[i] = " + m.common(ids) + "[i]" + m.pick(ops) + "0x" + m.number(2) + ";\n";
                    break;
                case 2: s += indent + "// " + m.common(kWords) + " " + m.pick(kWords) + " " + m.pick(kWords) + "\n"; break;
                case 3: s += indent + "printf(\"%d: %s\\n\", " + m.common(ids) + ", " + m.common(ids) + "->name);\n"; break;
                case 4: s += indent + m.common(ids) + " = " + m.common(ids) + m.pick(ops) + m.common(ids) + ";\n"; break;
                default: s += "\t" + m.common(ids) + "->" + m.common(ids) + "++; /* ~!? `$@ */\n"; break;
            }
        }
        s += "}\n\n";
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

// Header lines repeat almost word for word from message to message, which yields long phrases with
// short random digits between them.
std::vector<uint8_t> make_mail(size_t n, uint32_t seed) {
    TextMaker m(seed);
    const std::vector<std::string> names = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
    const std::vector<std::string> hosts = {"example.org", "mail.example.net", "lists.example.com"};
    std::string s;
    while (s.size() < n) {
        // Drawn once per message, because the sender appears in the envelope line, in the From
        // header and in the signature.
        const std::string from = m.pick(names), to = m.pick(names);
        s += "From " + from + "@" + m.pick(hosts) + "  Mon Jan " + m.number(1) + " 1" + m.number(1) + ":" + m.number(2) +
             ":" + m.number(2) + " 2003\n";
        s += "Received: from " + m.pick(hosts) + " (HELO " + m.pick(hosts) + ") [10." + m.number(2) + "." +
             m.number(1) + "." + m.number(2) + "]\n";
        s += "Message-ID: <" + m.number(8) + "." + m.number(4) + "@" + m.pick(hosts) + ">\n";
        s += "From: \"" + from + "\" <" + from + "@" + m.pick(hosts) + ">\nTo: " + to + "@" + m.pick(hosts) + "\n";
        s += "Subject: Re: [list] " + m.common(kWords) + " " + m.common(kWords) + "?\n";
        s += "Content-Type: text/plain; charset=ISO-8859-1\n\n";
        const size_t lines = 3 + m.pick(10);
        for (size_t i = 0; i < lines; ++i) {
            if (m.pick(3) == 0) s += "> ";
            const size_t words = 3 + m.pick(10);
            for (size_t w = 0; w < words; ++w) s += m.common(kWords) + (w + 1 < words ? " " : "");
            s += m.pick(4) == 0 ? "!\n" : ".\n";
        }
        s += "-- \n" + from + " | +1 (" + m.number(3) + ") " + m.number(3) + "-" + m.number(4) + " ~ {*} [#] `%^&=_\n\n";
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

// One object per line with fixed key names around random values. The array is left open, since the
// final cut would remove a closing bracket anyway.
std::vector<uint8_t> make_json(size_t n, uint32_t seed) {
    TextMaker m(seed);
    const std::vector<std::string> keys = {"id", "name", "email", "created_at", "tags", "score", "active", "address",
                                           "city", "zip", "items", "price", "quantity", "description", "url"};
    std::string s = "[\n";
    while (s.size() < n) {
        // The symbols and the run of capitals in the last field bring in values that the word list
        // lacks, such as 'Q' and 'X', and so raise the number of distinct bytes.
        s += "  {\"" + m.pick(keys) + "\": " + m.number(1 + m.pick(6)) + ", \"name\": \"" + m.common(kWords) + " " +
             m.common(kWords) + "\", \"active\": " + (m.pick(2) ? "true" : "false") + ", \"tags\": [\"" +
             m.common(kWords) + "\", \"" + m.common(kWords) + "\"], \"price\": " + m.number(3) + "." + m.number(2) +
             ", \"url\": \"https://example.com/" + m.common(kWords) + "?q=" + m.number(4) + "&x=%2F~\", \"note\": \"" +
             m.common(kWords) + " \\u00e9 <b>" + m.pick(kWords) + "</b> @#$^*|;'`+\", \"Author\": \"" + m.pick(kWords) +
             " QVWXYZ JKG\"},\n";
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

size_t distinct_values(const std::vector<uint8_t>& v) {
    bool seen[256] = {};
    for (uint8_t b : v) seen[b] = true;
    return static_cast<size_t>(std::count(std::begin(seen), std::end(seen), true));
}

// The stream is expanded into a buffer of exactly the original length, which the caller has to
// know. The outcome goes to *status, 0 when restored and -1 when refused, and the buffer is
// returned in either case.
std::vector<uint8_t> expand(const std::vector<uint8_t>& stream, size_t length, int* status) {
    std::vector<uint8_t> out(length);
    *status = quelm::test::expand_status(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                static_cast<uint32_t>(length));
    return out;
}

// ---- Round trips ------------------------------------------------------------

TEST(DictionaryRoundTrip, TextLikeChunksRestoreExactly) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"prose", make_prose(400000, 1)},
        {"source", make_source(300000, 2)},
        {"mail", make_mail(300000, 3)},
        {"json", make_json(250000, 4)},
        {"prose, large node table", make_prose(2200000, 5)},
        {"smallest text-like chunk", make_prose(65536, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t k = distinct_values(c.data);
        // These two bounds check the sample and not the dictionary: a maker changed so that it
        // yields fewer than 81 or more than 219 distinct values is noticed here.
        EXPECT_GE(k, 81u);
        EXPECT_LE(k, 219u);
        PhraseDictionary dict;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(dictionary_compress(dict, c.data.data(), static_cast<uint32_t>(c.data.size()), stream));
        EXPECT_LT(stream.size(), c.data.size());
        // Starts at a value that is neither success nor refusal.
        int status = 1;
        EXPECT_EQ(expand(stream, c.data.size(), &status), c.data);
        EXPECT_EQ(status, 0);
    }
}

// The byte counts run on from chunk to chunk; each stream restores alone.
TEST(DictionaryRoundTrip, ChunksOfOneRunShareByteCounts) {
    PhraseDictionary dict;
    const std::vector<std::vector<uint8_t>> chunks = {make_mail(200000, 7), make_source(150000, 8),
                                                      make_mail(100000, 9)};
    // Counts the bytes of the chunks independently, as an upper bound for the dictionary's own
    // counts.
    int64_t total[256] = {};
    for (const auto& c : chunks) {
        std::vector<uint8_t> stream;
        ASSERT_TRUE(dictionary_compress(dict, c.data(), static_cast<uint32_t>(c.size()), stream));
        int status = 1;
        EXPECT_EQ(expand(stream, c.size(), &status), c);
        EXPECT_EQ(status, 0);
        for (uint8_t b : c) ++total[b];
    }
    // Counts only ever grow by the chunks' bytes, or are reset by freeing.
    for (int v = 0; v < 256; ++v) EXPECT_LE(dict.byte_counts[v], total[v] + 1) << v;
}

// Every chunk prepared first, then every substitution: the streams are those
// of one call per chunk in turn, though each later preparation has changed
// the byte counts and escape byte by the time a substitution runs.
TEST(DictionaryRoundTrip, SubstitutionAfterLaterPreparationsGivesTheSameStreams) {
    const std::vector<std::vector<uint8_t>> chunks = {make_mail(200000, 11), make_source(150000, 12),
                                                      make_prose(180000, 13), make_json(120000, 14)};
    PhraseDictionary in_turn;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& c : chunks) {
        std::vector<uint8_t> stream;
        ASSERT_TRUE(dictionary_compress(in_turn, c.data(), static_cast<uint32_t>(c.size()), stream));
        expected.push_back(stream);
    }
    PhraseDictionary ahead;
    std::vector<PreparedDictionary> prepared;
    // Preparations run in the order of the first loop, since each one starts from the byte counts
    // left by the one before.
    for (const auto& c : chunks) prepared.push_back(dictionary_prepare(ahead, c.data(), static_cast<uint32_t>(c.size())));
    // Compared before any substitution has run: preparing alone must bring the shared state to
    // where complete calls leave it.
    EXPECT_EQ(std::memcmp(ahead.byte_counts, in_turn.byte_counts, sizeof ahead.byte_counts), 0);
    EXPECT_EQ(ahead.escape_byte, in_turn.escape_byte);
    ThreadTeam team;
    // Substitution goes backwards, from chunk 3 to chunk 0, and uses the thread team for odd
    // indexes only. Neither the order nor the team may change a stream.
    for (size_t i = chunks.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> stream;
        ASSERT_TRUE(prepared[i]);
        ASSERT_TRUE(dictionary_substitute(prepared[i], chunks[i].data(), static_cast<uint32_t>(chunks[i].size()),
                                          stream, i % 2 ? &team : nullptr));
        EXPECT_TRUE(stream == expected[i]);
    }
    // Nothing prepared, nothing substituted.
    std::vector<uint8_t> stream{1, 2};
    // The stream goes in with two old bytes, so the empty result shows that a refusal clears it.
    EXPECT_FALSE(dictionary_substitute(PreparedDictionary{}, chunks[0].data(), 100, stream));
    EXPECT_TRUE(stream.empty());
}

TEST(DictionaryRoundTrip, FailedBuildKeepsItsByteCountChanges) {
    // Ten words, each kept: too few phrases to free more than 20 values.
    std::string text;
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"};
    // Ten different words can supply only about ten phrases, and each freed byte value needs a
    // phrase of its own to pay for it.
    for (int i = 0; text.size() < 100000; ++i) text += std::string(words[i % 10]) + " ";
    const std::vector<uint8_t> chunk(text.begin(), text.end());

    PhraseDictionary dict;
    // With equal counts everywhere, the values absent from the text stay at 1 and tie for rarest.
    // The tie goes to the lower values, so 0 to 9 are freed and 10 keeps its 1.
    std::fill(std::begin(dict.byte_counts), std::end(dict.byte_counts), 1);
    dict.escape_byte = 42;
    std::vector<uint8_t> stream{1, 2, 3};
    EXPECT_FALSE(dictionary_compress(dict, chunk.data(), static_cast<uint32_t>(chunk.size()), stream));
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(dict.escape_byte, 42);
    for (int v = 0; v < 10; ++v) EXPECT_EQ(dict.byte_counts[v], 0) << v;  // the ten rarest were freed
    EXPECT_EQ(dict.byte_counts[10], 1);
    int32_t expected_a = 1;
    // Starts from the 1 set above, because the chunk's bytes are added to the counts already
    // there.
    for (uint8_t b : chunk) expected_a += b == 'a';
    EXPECT_EQ(dict.byte_counts[uint8_t{'a'}], expected_a);

    // The next call starts from these counts.
    const std::vector<uint8_t> next = make_prose(100000, 10);
    ASSERT_TRUE(dictionary_compress(dict, next.data(), static_cast<uint32_t>(next.size()), stream));
    int status = 1;
    EXPECT_EQ(expand(stream, next.size(), &status), next);
}

// Byte values whose run counts wrapped below zero are always freed, so every
// literal of them is escaped: the stream grows past the chunk, and past the
// dictionary area, which makes the build give up.
TEST(DictionaryRoundTrip, EscapedLiteralsAndTheAreaLimit) {
    for (size_t escaped : {200000u, 500000u}) {
        SCOPED_TRACE(escaped);
        std::vector<uint8_t> chunk = make_prose(200000, 11);
        std::mt19937 rng(12);
        // Each round adds two bytes, a value from 0x80 to 0x9D and a newline. With 200000 rounds
        // the chunk is 600000 bytes long, and the escapes add about 200000 to the stream, less
        // what the prose saves.
        for (size_t i = 0; i < escaped; ++i) {
            chunk.push_back(static_cast<uint8_t>(0x80 + rng() % 30));
            chunk.push_back('\n');
        }
        PhraseDictionary dict;
        // Adding the chunk's occurrences to INT32_MIN leaves the count far below zero, hence below
        // any phrase score, so these values are freed however often they occur.
        for (int v = 0x80; v < 0x80 + 30; ++v) dict.byte_counts[v] = INT32_MIN;
        std::vector<uint8_t> stream;
        const bool built = dictionary_compress(dict, chunk.data(), static_cast<uint32_t>(chunk.size()), stream);
        if (escaped == 200000) {
            ASSERT_TRUE(built);
            EXPECT_GT(stream.size(), chunk.size());
            EXPECT_LE(stream.size(), chunk.size() + OUTPUT_SLACK);
            int status = 1;
            EXPECT_EQ(expand(stream, chunk.size(), &status), chunk);
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_FALSE(built);
            EXPECT_TRUE(stream.empty());
        }
    }
}

// ---- Damaged streams ----------------------------------------------------------

TEST(DictionaryDamage, TruncatedStreamsAreRejected) {
    const std::vector<uint8_t> chunk = make_json(120000, 13);
    PhraseDictionary dict;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(dictionary_compress(dict, chunk.data(), static_cast<uint32_t>(chunk.size()), stream));
    std::vector<uint8_t> out(chunk.size());
    std::vector<size_t> cuts;
    // Dense cuts cover the header and the text just behind it, wide steps cover the rest, and the
    // last cut drops a single byte. The first cut is 0, an empty vector whose data() may be null.
    for (size_t n = 0; n < std::min<size_t>(stream.size(), 3000); n += 7) cuts.push_back(n);
    for (size_t n = 3000; n < stream.size(); n += 997) cuts.push_back(n);
    cuts.push_back(stream.size() - 1);
    for (size_t n : cuts) {
        std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));  // exact-size buffer
        // The output keeps its full length, so a stream cut between two codes is refused as well:
        // it ends before the output is full.
        EXPECT_EQ(quelm::test::expand_status(cut.data(), static_cast<uint32_t>(n), out.data(), static_cast<uint32_t>(out.size())), -1)
            << n;
    }
}

TEST(DictionaryDamage, FlippedAndRandomBytesNeverEscapeTheBuffers) {
    const std::vector<uint8_t> chunk = make_mail(100000, 14);
    PhraseDictionary dict;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(dictionary_compress(dict, chunk.data(), static_cast<uint32_t>(chunk.size()), stream));
    std::mt19937 rng(15);
    int restored = 0, rejected = 0;
    auto attempt = [&](const std::vector<uint8_t>& s, size_t out_length) {
        std::vector<uint8_t> out(out_length);
        const int rc = quelm::test::expand_status(s.data(), static_cast<uint32_t>(s.size()), out.data(),
                                         static_cast<uint32_t>(out_length));
        // A failed ASSERT leaves only the lambda, not the test. The attempt then goes uncounted,
        // and the sum at the end shows it.
        ASSERT_TRUE(rc == 0 || rc == -1);
        (rc == 0 ? restored : rejected)++;
    };
    // Bit flips, biased to the header where one byte changes the most.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> s = stream;
        // Odd rounds pick a position in the first 2000 bytes, even rounds one anywhere in the
        // stream.
        const size_t pos = i % 2 ? rng() % std::min<size_t>(s.size(), 2000) : rng() % s.size();
        s[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        attempt(s, chunk.size());
    }
    // A valid header in front of random text, and random shared lengths.
    const size_t header_end = 256 + 256 * 2;
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> s = stream;
        if (i % 2) {
            for (size_t j = s.size() / 2; j < s.size(); ++j) s[j] = static_cast<uint8_t>(rng());
        } else {
            for (size_t j = 256; j < std::min(header_end, s.size()); ++j)
                if (rng() % 8 == 0) s[j] = static_cast<uint8_t>(rng());
        }
        attempt(s, chunk.size());
    }
    // Entirely random streams of all sizes, some with few code table entries.
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> s(rng() % 4000);
        for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
        // Fully random code kinds average about 127 bytes of text each, some 32000 in all, and a
        // stream of under 4000 bytes cannot hold that. Leaving about one entry in 16 with a value
        // of 0 to 3 lets some streams get further into the reader.
        if (i % 2)
            for (size_t j = 0; j < std::min<size_t>(256, s.size()); ++j) s[j] = rng() % 16 == 0 ? s[j] % 4 : 0;
        attempt(s, rng() % 6000);
    }
    EXPECT_GT(rejected, 0);
    // 300 with flipped bits, 100 with random text or shared lengths and 200 random ones.
    EXPECT_EQ(restored + rejected, 600);
}

}  // namespace
}  // namespace quelm
