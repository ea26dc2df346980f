// The driver's choice, per chunk, between coding the chunk as it is and coding
// its phrase-dictionary stream; and the way back on the restoring side.
#pragma once

#include <cstdint>
#include <vector>

#include "dictionary/phrase_dictionary.hpp"

namespace quelm {

// True when the chunk goes out as a dictionary stream, which is then in
// `stream`; false when it goes out as it is (the chunk is never changed).
// Only chunks that the admission test finds text-like are tried. `threads`
// as for dictionary_compress.
bool choose_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, unsigned threads = 1);

// The same in two steps (see dictionary_prepare): the first, in chunk order,
// gives an empty result when the chunk goes out as it is; the second writes
// the stream, false when the chunk goes out as it is after all.
PreparedDictionary prepare_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length);
bool finish_dictionary_payload(const PreparedDictionary& prepared, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, unsigned threads = 1);

// Largest dictionary stream an encoder can write for a chunk of `length` bytes.
inline uint64_t max_dictionary_stream(uint32_t length) { return uint64_t{length} + OUTPUT_SLACK; }

// Restores the chunk's `length` bytes from a decoded dictionary stream; a
// stream that does not expand to exactly that is a damaged file.
void expand_dictionary_payload(const uint8_t* stream, uint32_t stream_length, uint8_t* chunk, uint32_t length);

}  // namespace quelm
