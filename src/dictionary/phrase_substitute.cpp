// Greedy longest-match substitution of a chunk, its inverse, and the two
// entry points of the phrase dictionary.
#include "common/error.hpp"
#include "dictionary/dictionary_internal.hpp"

#include <cstring>
#include <memory>
#include <string>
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
// `progress`, if any, hears the position (of `total`) every PROGRESS_STEP or so.
inline bool substitute_until(const LookupTable& table, const uint8_t* chunk, uint32_t length,
                             const int32_t* byte_counts, uint8_t escape_byte, uint32_t stop, ParsePoint& at,
                             uint8_t* dest, size_t capacity, const StepProgress* progress = nullptr,
                             uint64_t total = 0) {
    const uint32_t mask = table.size - 1;
    const uint16_t* keys = table.keys.data();
    size_t out = at.out;
    uint32_t pos = at.pos;
    bool fits = true;
    uint32_t next_report = progress != nullptr && *progress ? (pos / PROGRESS_STEP + 1) * PROGRESS_STEP : UINT32_MAX;
    while (pos < stop) {
        if (pos >= next_report) {
            (*progress)(pos, total);
            next_report = pos + PROGRESS_STEP;
        }
        const uint8_t byte = chunk[pos];
        if (pos + 1 < length) {
            // Follow the prefix path as deep as the table knows it; its
            // first step comes from the table of pairs.
            uint32_t path_key = table.size + byte;
            uint32_t next = pos + 1;  // the byte that would extend the path
            const uint32_t pair = uint32_t{byte} << 8 | chunk[next];
            if (table.pair_known(pair)) {
                path_key = table.pair_keys[pair];
                if (next + 1 != length) {
                    ++next;
                    while (extend_path(keys, mask, path_key, chunk[next]) && next + 1 != length) ++next;
                }
            }
            // The entry names the longest phrase on this path; it is used only
            // when it really starts here (collisions and inherited entries).
            const LookupEntry& entry = table.entries[path_key & mask];
            const uint32_t phrase_length = entry.length;
            if (phrase_length > 0 && phrase_length <= length - next &&
                std::memcmp(table.text_of(entry), chunk + pos, phrase_length) == 0) {
                const size_t code_length = entry.code2 == NO_SECOND_BYTE ? 1 : 2;
                if (capacity - out < code_length) {
                    fits = false;
                    break;
                }
                dest[out++] = entry.code1;
                if (code_length == 2) dest[out++] = entry.code2;
                pos += phrase_length;
                continue;
            }
        }
        // Literal; code bytes (count 0) and the escape byte go behind an escape.
        const bool escaped = byte_counts[byte] == 0 || byte == escape_byte;
        if (capacity - out < (escaped ? 2u : 1u)) {
            fits = false;
            break;
        }
        if (escaped) dest[out++] = escape_byte;
        dest[out++] = byte;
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

int64_t substitute_phrases(const LookupTable& table, const uint8_t* chunk, uint32_t length, const int32_t* byte_counts,
                           uint8_t escape_byte, uint8_t* dest, size_t capacity, StepTeam* team,
                           const StepProgress& progress) {
    auto parse = [&](uint32_t stop, ParsePoint& at, uint8_t* to, size_t room) {
        return substitute_until(table, chunk, length, byte_counts, escape_byte, stop, at, to, room);
    };
    // The calling thread's long parses, which report.
    auto parse_reporting = [&](uint32_t stop, ParsePoint& at, uint8_t* to, size_t room, uint64_t total,
                               const StepProgress& reports) {
        return substitute_until(table, chunk, length, byte_counts, escape_byte, stop, at, to, room, &reports, total);
    };
    ParsePoint head;
    if (team != nullptr && length >= 2) {
        // A helper parses the second half into the upper half of dest, noting
        // where its parse starts each step near the middle; this thread parses
        // the first half into the lower half. Where the first half's parse
        // reaches a point the helper's parse started from, the two are the
        // same parse from there on, and the helper's output moves down to
        // join. Otherwise (they never meet, or a half does not fit its room)
        // this thread parses on alone, which overwrites what the helper wrote.
        const uint32_t middle = length / 2;
        const uint32_t window_end = length - middle > MEETING_WINDOW ? middle + MEETING_WINDOW : length;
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
            tail_fits = tail_fits && parse(length, tail, dest + split, capacity - split);
        };
        bool fits = false;
        // Its reports are held while the helper parses: they must not throw then.
        HeldReports held(progress);
        const StepProgress held_reports = held.forwarding();
        const bool shared =
            team->share(parse_tail, [&] { fits = parse_reporting(middle, head, dest, split, middle, held_reports); });
        held.rethrow();
        if (shared) {
            size_t next_start = 0;  // the first start the first half's parse has not passed
            while (fits && head.pos < window_end) {
                while (next_start < starts.size() && starts[next_start].pos < head.pos) ++next_start;
                if (next_start < starts.size() && starts[next_start].pos == head.pos) {
                    if (!tail_fits) break;
                    const size_t tail_length = tail.out - starts[next_start].out;
                    std::memmove(dest + head.out, dest + split + starts[next_start].out, tail_length);
                    return static_cast<int64_t>(head.out + tail_length);
                }
                fits = parse(head.pos + 1, head, dest, split);
            }
        }
    }
    if (!parse_reporting(length, head, dest, capacity, length, progress)) return -1;
    return static_cast<int64_t>(head.out);
}

}  // namespace dict

// What a build chose for one chunk: the header and the lookup table of its
// phrases, and the state of the byte counts and escape byte that the
// substitution reads (later chunks change the dictionary's own).
struct PreparedDictionary::Build {
    std::vector<uint8_t> header;
    dict::LookupTable table;
    int32_t byte_counts[256] = {};
    uint8_t escape_byte = 0;
};

PreparedDictionary::PreparedDictionary() = default;
PreparedDictionary::~PreparedDictionary() = default;
PreparedDictionary::PreparedDictionary(PreparedDictionary&&) noexcept = default;
PreparedDictionary& PreparedDictionary::operator=(PreparedDictionary&&) noexcept = default;

PreparedDictionary dictionary_prepare(PhraseDictionary& dict, const uint8_t* chunk, uint32_t length,
                                      const DictionaryParams& params, const StepProgress& progress) {
    PreparedDictionary prepared;
    try {
        dict::PhraseCollection collection;
        dict::collect_phrases(collection, chunk, length, dict.byte_counts, progress);
        dict::prune_phrases(collection, params);
        const int one_byte_codes =
            dict::choose_free_bytes(collection.records, dict.byte_counts, dict.escape_byte, params.min_free_bytes);
        if (one_byte_codes < 0) return prepared;
        dict::assign_codes(collection.records, chunk, dict.byte_counts, static_cast<uint32_t>(one_byte_codes));

        auto build = std::make_unique<PreparedDictionary::Build>();
        if (dict::write_dictionary_header(collection.records, chunk, dict.escape_byte, build->header) < 0)
            return prepared;
        if (build->header.size() > size_t{length} + OUTPUT_SLACK) return prepared;
        dict::build_lookup_table(build->table, collection.records, chunk);
        std::memcpy(build->byte_counts, dict.byte_counts, sizeof build->byte_counts);
        build->escape_byte = dict.escape_byte;
        prepared.build_ = std::move(build);
    } catch (const std::bad_alloc&) {
    }
    return prepared;
}

bool dictionary_substitute(const PreparedDictionary& prepared, const uint8_t* chunk, uint32_t length,
                           std::vector<uint8_t>& stream, StepTeam* team, const StepProgress& progress) {
    stream.clear();
    auto give_up = [&stream]() {
        std::vector<uint8_t>().swap(stream);
        return false;
    };
    if (!prepared) return give_up();
    const PreparedDictionary::Build& build = *prepared.build_;
    try {
        const size_t area = size_t{length} + OUTPUT_SLACK;
        stream.resize(area);
        std::memcpy(stream.data(), build.header.data(), build.header.size());
        const int64_t substituted =
            dict::substitute_phrases(build.table, chunk, length, build.byte_counts, build.escape_byte,
                                     stream.data() + build.header.size(), area - build.header.size(), team,
                                     progress);
        if (substituted < 0) return give_up();  // the stream would not fit the dictionary area
        stream.resize(build.header.size() + static_cast<size_t>(substituted));
        return true;
    } catch (const std::bad_alloc&) {
        return give_up();
    }
}

bool dictionary_compress(PhraseDictionary& dict, const uint8_t* chunk, uint32_t length, std::vector<uint8_t>& stream,
                        const DictionaryParams& params, StepTeam* team, const DictionaryProgress& progress) {
    stream.clear();
    const PreparedDictionary prepared = dictionary_prepare(dict, chunk, length, params, progress.choice);
    return dictionary_substitute(prepared, chunk, length, stream, team, progress.substitution);
}

namespace {

[[noreturn]] void damaged(const char* what) { throw_damaged(std::string("the phrase dictionary of a chunk ") + what); }

}  // namespace

void dictionary_expand(const uint8_t* stream, uint32_t stream_length, uint8_t* output, uint32_t output_length) {
    dict::DecoderTables tables;
    int64_t start = -1;
    try {
        start = dict::read_dictionary_header(stream, stream_length, tables);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(size_t{stream_length} + 65536 * sizeof(dict::PairEntry), "a chunk's phrase dictionary");
    }
    if (start < 0) damaged("has a damaged header");
    const uint8_t* store = tables.store.data();
    const uint8_t* in = stream + start;
    const uint8_t* end = stream + stream_length;
    size_t out = 0;
    while (in < end) {
        const uint8_t code = *in++;
        const uint32_t kind = tables.code_kind[code];
        if (kind == 0) {
            if (out == output_length) damaged("expands beyond the chunk");
            output[out++] = code;
        } else if (kind == 1) {
            if (in == end) damaged("ends in the middle of a two-byte code");
            const dict::PairEntry& pair = tables.pairs[code * 256u + *in++];
            if (output_length - out < pair.length) damaged("expands beyond the chunk");
            if (pair.length != 0) std::memcpy(output + out, store + pair.text, pair.length);
            out += pair.length;
        } else {
            if (output_length - out < kind) damaged("expands beyond the chunk");
            std::memcpy(output + out, store + tables.code_text[code], kind);
            out += kind;
        }
    }
    if (out != output_length) damaged("expands to less than the chunk");
}

}  // namespace quelm
