// Greedy longest-match substitution of a chunk, its inverse, and the two
// entry points of the phrase dictionary.
#include "common/error.hpp"
#include "common/threads.hpp"
#include "dictionary/dictionary_internal.hpp"

#include <cstring>
#include <new>
#include <vector>

namespace quelm {
namespace dict {

namespace {

// Where a greedy parse stands: the next chunk position and the output length.
struct ParsePoint {
    uint32_t pos = 0;
    size_t out = 0;
};

// Parses on from `at` until it reaches `stop` (or passes it with a phrase),
// writing into dest[at.out..capacity). False when the next step would not
// fit; `at` is then where that step starts. The parse at a position depends
// on nothing but the position, which lets two threads parse apart.
inline bool substitute_until(const LookupTable& lt, const uint8_t* chunk, uint32_t n, const int32_t* byte_counts,
                             uint8_t escape_byte, uint32_t stop, ParsePoint& at, uint8_t* dest, size_t capacity) {
    const uint32_t mask = lt.size - 1;
    const uint16_t* keys = lt.keys.data();
    size_t out = at.out;
    uint32_t pos = at.pos;
    bool fits = true;
    while (pos < stop) {
        const uint8_t c = chunk[pos];
        if (pos + 1 < n) {
            // Follow the prefix path as deep as the table knows it.
            uint32_t K = lt.size + c;
            uint32_t p = pos + 1;
            for (;;) {
                const uint8_t x = chunk[p];
                const uint32_t step = extension_step(x);
                uint32_t key = child_key(K, x);
                bool match = false;
                for (int probe = 0; probe < PROBE_LIMIT; ++probe, key += step) {
                    const uint16_t check = keys[key & mask];
                    if (check == 0) break;
                    if (check == key_check(K)) {
                        match = true;
                        break;
                    }
                }
                if (!match) break;
                K = key;
                if (p + 1 == n) break;
                ++p;
            }
            // The entry names the longest phrase on this path; it is used only
            // when it really starts here (collisions and inherited entries).
            const LookupEntry& e = lt.entries[K & mask];
            const uint32_t L = e.length;
            if (L > 0 && L <= n - p && std::memcmp(lt.text_of(e), chunk + pos, L) == 0) {
                const size_t need = e.code2 == NO_SECOND_BYTE ? 1 : 2;
                if (capacity - out < need) {
                    fits = false;
                    break;
                }
                dest[out++] = e.code1;
                if (need == 2) dest[out++] = e.code2;
                pos += L;
                continue;
            }
        }
        // Literal; code bytes (count 0) and the escape byte go behind an escape.
        const bool escaped = byte_counts[c] == 0 || c == escape_byte;
        if (capacity - out < (escaped ? 2u : 1u)) {
            fits = false;
            break;
        }
        if (escaped) dest[out++] = escape_byte;
        dest[out++] = c;
        ++pos;
    }
    at = ParsePoint{pos, out};
    return fits;
}

// How far past the middle the two halves' parses may run apart before the
// second half's work is given up. Greedy parses of text meet again within a
// few phrases.
constexpr uint32_t MEETING_WINDOW = 16384;

}  // namespace

int64_t substitute_phrases(const LookupTable& lt, const uint8_t* chunk, uint32_t n, const int32_t* byte_counts,
                           uint8_t escape_byte, uint8_t* dest, size_t capacity, unsigned threads) {
    auto parse = [&](uint32_t stop, ParsePoint& at, uint8_t* to, size_t room) {
        return substitute_until(lt, chunk, n, byte_counts, escape_byte, stop, at, to, room);
    };
    ParsePoint head;
    if (threads >= 2 && n >= 2) {
        // A helper parses the second half into the upper half of dest, noting
        // where its parse starts each step near the middle; this thread parses
        // the first half into the lower half. Where the first half's parse
        // reaches a point the helper's parse started from, the two are the
        // same parse from there on, and the helper's output moves down to
        // join. Otherwise (they never meet, or a half does not fit its room)
        // this thread parses on alone, which overwrites what the helper wrote.
        const uint32_t middle = n / 2;
        const uint32_t window_end = n - middle > MEETING_WINDOW ? middle + MEETING_WINDOW : n;
        const size_t split = capacity / 2;
        // Every step moves on by at least one position, so the window holds
        // at most MEETING_WINDOW starts: reserved here, the helper never allocates.
        std::vector<ParsePoint> starts;
        starts.reserve(MEETING_WINDOW);
        ParsePoint tail{middle, 0};
        bool tail_fits = false;
        auto parse_tail = [&] {
            for (tail_fits = true; tail_fits && tail.pos < window_end;) {
                starts.push_back(tail);
                tail_fits = parse(tail.pos + 1, tail, dest + split, capacity - split);
            }
            tail_fits = tail_fits && parse(n, tail, dest + split, capacity - split);
        };
        bool fits = false;
        if (run_beside(parse_tail, [&] { fits = parse(middle, head, dest, split); })) {
            size_t k = 0;
            while (fits && head.pos < window_end) {
                while (k < starts.size() && starts[k].pos < head.pos) ++k;
                if (k < starts.size() && starts[k].pos == head.pos) {
                    if (!tail_fits) break;
                    const size_t length = tail.out - starts[k].out;
                    std::memmove(dest + head.out, dest + split + starts[k].out, length);
                    return static_cast<int64_t>(head.out + length);
                }
                fits = parse(head.pos + 1, head, dest, split);
            }
        }
    }
    if (!parse(n, head, dest, capacity)) return -1;
    return static_cast<int64_t>(head.out);
}

}  // namespace dict

int dictionary_compress(PhraseDictionary& dict, const uint8_t* chunk, uint32_t length, std::vector<uint8_t>& stream,
                        const DictionaryParams& params, unsigned threads) {
    stream.clear();
    auto give_up = [&stream]() {
        std::vector<uint8_t>().swap(stream);
        return -1;
    };
    try {
        dict::PhraseCollection col;
        dict::collect_phrases(col, chunk, length, dict.byte_counts);
        dict::prune_phrases(col, params);
        const int k = dict::choose_free_bytes(col.records, dict.byte_counts, dict.escape_byte, params.min_free_bytes);
        if (k < 0) return give_up();
        dict::assign_codes(col.records, chunk, dict.byte_counts, static_cast<uint32_t>(k));

        std::vector<uint8_t> header;
        if (dict::write_dictionary_header(col.records, chunk, dict.escape_byte, header) < 0) return give_up();
        const size_t area = size_t{length} + OUTPUT_SLACK;
        if (header.size() > area) return give_up();

        dict::LookupTable table;
        dict::build_lookup_table(table, col.records, chunk);
        std::vector<dict::PhraseRecord>().swap(col.records);

        stream.resize(area);
        std::memcpy(stream.data(), header.data(), header.size());
        const int64_t t = dict::substitute_phrases(table, chunk, length, dict.byte_counts, dict.escape_byte,
                                                   stream.data() + header.size(), area - header.size(), threads);
        if (t < 0) return give_up();  // the stream would not fit the dictionary area
        stream.resize(header.size() + static_cast<size_t>(t));
        return 0;
    } catch (const std::bad_alloc&) {
        return give_up();
    }
}

int dictionary_expand(const uint8_t* stream, uint32_t stream_length, uint8_t* output, uint32_t output_length) {
    try {
        dict::DecoderTables t;
        const int64_t start = dict::read_dictionary_header(stream, stream_length, t);
        if (start < 0) return -1;
        const uint8_t* store = t.store.data();
        const uint8_t* p = stream + start;
        const uint8_t* end = stream + stream_length;
        size_t out = 0;
        while (p < end) {
            const uint8_t v = *p++;
            const uint32_t kind = t.code_kind[v];
            if (kind == 0) {
                if (out == output_length) return -1;
                output[out++] = v;
            } else if (kind == 1) {
                if (p == end) return -1;
                const dict::PairEntry& e = t.pairs[v * 256u + *p++];
                if (output_length - out < e.length) return -1;
                if (e.length != 0) std::memcpy(output + out, store + e.text, e.length);
                out += e.length;
            } else {
                if (output_length - out < kind) return -1;
                std::memcpy(output + out, store + t.code_text[v], kind);
                out += kind;
            }
        }
        return out == output_length ? 0 : -1;
    } catch (const std::bad_alloc&) {
        throw Failure(FailureKind::Memory, "out of memory while restoring a dictionary chunk");
    }
}

}  // namespace quelm
