// The driver's choice, per chunk, between coding the chunk as it is and coding
// its phrase-dictionary stream; and the way back on the restoring side.
#pragma once

#include <cstdint>
#include <vector>

#include "dictionary/phrase_dictionary.hpp"

namespace quelm {

// Counts behind the text-likeness test of one chunk.
struct TextStatistics {
    uint32_t distinct_values = 0;  // k: distinct byte values
    uint32_t wide_steps = 0;       // j: neighbouring pairs that differ by 97 or more
};

// With stop_when_not_text, counting stops once the chunk has too many distinct
// values or wide steps to be text; the counts are then partial.
TextStatistics text_statistics(const uint8_t* chunk, uint32_t length, bool stop_when_not_text = false);

// Only unfiltered chunks longer than 65535 bytes, with 81..219 distinct values
// and few wide steps between neighbours, are tried with the dictionary.
bool is_text_like(const TextStatistics& stats, uint32_t length, uint8_t filter_mode);

// True when the chunk goes out as a dictionary stream, which is then in
// `stream`; false when it goes out as it is (the chunk is never changed).
// `threads` as for dictionary_compress.
bool choose_dictionary_payload(PhraseDictionary& dictionary, uint8_t filter_mode, const uint8_t* chunk,
                               uint32_t length, std::vector<uint8_t>& stream, unsigned threads = 1);

// Largest dictionary stream an encoder can write for a chunk of `length` bytes.
inline uint64_t max_dictionary_stream(uint32_t length) { return uint64_t{length} + OUTPUT_SLACK; }

// Restores the chunk's `length` bytes from a decoded dictionary stream; a
// stream that does not expand to exactly that is a damaged file.
void expand_dictionary_payload(const uint8_t* stream, uint32_t stream_length, uint8_t* chunk, uint32_t length);

}  // namespace quelm
