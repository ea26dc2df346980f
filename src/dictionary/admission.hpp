// Which chunks are tried with the phrase dictionary: long enough, and with
// the byte statistics of text.
#pragma once

#include <cstdint>

namespace quelm {

// A chunk must be longer than this to be tried.
inline constexpr uint32_t MAX_CHUNK_WITHOUT_DICTIONARY = 65535;
// Text uses between these many distinct byte values, inclusive.
inline constexpr uint32_t MIN_TEXT_VALUES = 81;
inline constexpr uint32_t MAX_TEXT_VALUES = 219;
// Neighbouring bytes that differ by this much or more are a wide step; text
// has fewer wide steps than one per WIDE_STEP_SPACING bytes.
inline constexpr uint32_t WIDE_STEP = 97;
inline constexpr uint32_t WIDE_STEP_SPACING = 50;

// Counts behind the text-likeness test of one chunk.
struct TextStatistics {
    uint32_t distinct_values = 0;  // distinct byte values
    uint32_t wide_steps = 0;       // neighbouring pairs that differ by WIDE_STEP or more
};

// With stop_when_not_text, counting stops once the chunk has too many distinct
// values or wide steps to be text; the counts are then partial.
TextStatistics text_statistics(const uint8_t* chunk, uint32_t length, bool stop_when_not_text = false);

// The test on a chunk of `length` bytes with these counts.
bool is_text_like(const TextStatistics& stats, uint32_t length);

// The whole test on a chunk, stopping the count early where it can.
bool admits_chunk(const uint8_t* chunk, uint32_t length);

}  // namespace quelm
