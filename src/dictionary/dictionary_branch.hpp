// The choice, per chunk, between coding the chunk as it is and coding its
// phrase-dictionary stream: only chunks that the admission test finds
// text-like are tried.
#pragma once

#include <cstdint>
#include <vector>

#include "common/team.hpp"
#include "dictionary/phrase_dictionary.hpp"

namespace quelm {

// True when the chunk goes out as a dictionary stream, which is then in
// `stream`; false when it goes out as it is (the chunk is never changed).
bool choose_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, StepTeam* team = nullptr,
                               const DictionaryProgress& progress = {});

// The same in two steps: this first one, in chunk order, gives an empty
// result when the chunk goes out as it is; dictionary_substitute then writes
// the stream (false when the chunk goes out as it is after all).
PreparedDictionary prepare_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                                              const StepProgress& progress = {});

// Largest dictionary stream an encoder can write for a chunk of `length` bytes.
inline uint64_t max_dictionary_stream(uint32_t length) { return uint64_t{length} + OUTPUT_SLACK; }

}  // namespace quelm
