/*
 * Puts the admission test ahead of the phrase-dictionary coder, in one call or as prepare then
 * finish, so a chunk it turns down never reaches the dictionary's state.
 */
#include "blocksort/dictionary_branch.hpp"

#include "common/error.hpp"
#include "dictionary/admission.hpp"

namespace quelm {

bool choose_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, unsigned threads) {
    stream.clear();
    if (!admits_chunk(chunk, length)) return false;
    if (!dictionary_compress(dictionary, chunk, length, stream, DictionaryParams{}, threads)) {
        // Whatever the attempt wrote is dropped, so false comes with an empty stream.
        stream.clear();
        return false;
    }
    return true;
}

PreparedDictionary prepare_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length) {
    // The empty result tests false, by which sort_and_rank skips the finishing step and sorts the
    // chunk itself.
    if (!admits_chunk(chunk, length)) return {};
    return dictionary_prepare(dictionary, chunk, length, DictionaryParams{});
}

bool finish_dictionary_payload(const PreparedDictionary& prepared, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, unsigned threads) {
    return dictionary_substitute(prepared, chunk, length, stream, threads);
}

void expand_dictionary_payload(const uint8_t* stream, uint32_t stream_length, uint8_t* chunk, uint32_t length) {
    dictionary_expand(stream, stream_length, chunk, length);
}

}  // namespace quelm
