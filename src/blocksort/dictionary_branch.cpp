#include "blocksort/dictionary_branch.hpp"

#include "common/error.hpp"
#include "container/container_header.hpp"

namespace quelm {

TextStatistics text_statistics(const uint8_t* chunk, uint32_t length, bool stop_when_not_text) {
    TextStatistics stats;
    if (length == 0) return stats;
    // Both counts only grow, so a chunk that cannot be text any more is
    // settled early: most binary chunks within their first few kilobytes.
    constexpr uint32_t SPAN = 1u << 14;
    const uint32_t wide_limit = length / 50;
    bool seen[256] = {};
    uint32_t wide = 0;
    uint32_t prev = chunk[0];
    seen[prev] = true;
    for (uint32_t start = 1; start < length; start += SPAN) {
        const uint32_t end = length - start < SPAN ? length : start + SPAN;
        for (uint32_t i = start; i < end; ++i) {
            const uint32_t c = chunk[i];
            seen[c] = true;
            const uint32_t step = c > prev ? c - prev : prev - c;
            wide += step >= 97;
            prev = c;
        }
        if (stop_when_not_text) {
            uint32_t distinct = 0;
            for (bool v : seen) distinct += v;
            if (distinct > 219 || wide >= wide_limit) {
                stats.distinct_values = distinct;
                stats.wide_steps = wide;
                return stats;
            }
        }
    }
    for (bool v : seen) stats.distinct_values += v;
    stats.wide_steps = wide;
    return stats;
}

bool is_text_like(const TextStatistics& stats, uint32_t length, uint8_t filter_mode) {
    return stats.distinct_values >= 81 && stats.distinct_values <= 219 && stats.wide_steps < length / 50 &&
           filter_mode == FILTER_NONE && length > 65535;
}

bool choose_dictionary_payload(PhraseDictionary& dictionary, uint8_t filter_mode, const uint8_t* chunk,
                               uint32_t length, std::vector<uint8_t>& stream, unsigned threads) {
    stream.clear();
    if (filter_mode != FILTER_NONE || length <= 65535) return false;
    if (!is_text_like(text_statistics(chunk, length, true), length, filter_mode)) return false;
    if (dictionary_compress(dictionary, chunk, length, stream, DictionaryParams{}, threads) != 0) {
        stream.clear();
        return false;
    }
    return true;
}

void expand_dictionary_payload(const uint8_t* stream, uint32_t stream_length, uint8_t* chunk, uint32_t length) {
    if (dictionary_expand(stream, stream_length, chunk, length) != 0)
        throw_damaged("the phrase dictionary of a chunk does not restore it");
}

}  // namespace quelm
