/*
 * Judges from a single pass over a chunk whether its bytes look like text, by counting distinct
 * values and wide jumps between neighbours. The early stop and the final verdict use the same two
 * limit helpers, so partial counts from a stopped pass are refused by is_text_like as well.
 */
#include "dictionary/admission.hpp"

namespace quelm {

namespace {

bool too_many_values(uint32_t distinct) { return distinct > MAX_TEXT_VALUES; }
// The division rounds down: a chunk of 65536 bytes gives 1310, so 1310 wide steps are too many and
// 1309 are not.
bool too_many_wide_steps(uint32_t wide, uint32_t length) { return wide >= length / WIDE_STEP_SPACING; }

}  // namespace

TextStatistics text_statistics(const uint8_t* chunk, uint32_t length, bool stop_when_not_text) {
    TextStatistics stats;
    if (length == 0) return stats;
    // Both counts only grow, so a chunk that cannot be text any more is
    // settled early: most binary chunks within their first few kilobytes.
    constexpr uint32_t SPAN = 1u << 14;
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
            wide += step >= WIDE_STEP;
            prev = c;
        }
        if (stop_when_not_text) {
            uint32_t distinct = 0;
            for (bool v : seen) distinct += v;
            // Measured against the whole length, not the part read so far, so stopping here cannot
            // differ from the full count. Too few distinct values is not tested, as later spans
            // may still add some.
            if (too_many_values(distinct) || too_many_wide_steps(wide, length)) {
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

bool is_text_like(const TextStatistics& stats, uint32_t length) {
    return length > MAX_CHUNK_WITHOUT_DICTIONARY && stats.distinct_values >= MIN_TEXT_VALUES &&
           !too_many_values(stats.distinct_values) && !too_many_wide_steps(stats.wide_steps, length);
}

bool admits_chunk(const uint8_t* chunk, uint32_t length) {
    return length > MAX_CHUNK_WITHOUT_DICTIONARY && is_text_like(text_statistics(chunk, length, true), length);
}

}  // namespace quelm
