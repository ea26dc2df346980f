#include "blocksort/dictionary_branch.hpp"

#include "common/error.hpp"
#include "dictionary/admission.hpp"

namespace quelm {

bool choose_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, unsigned threads) {
    stream.clear();
    if (!admits_chunk(chunk, length)) return false;
    if (dictionary_compress(dictionary, chunk, length, stream, DictionaryParams{}, threads) != 0) {
        stream.clear();
        return false;
    }
    return true;
}

void expand_dictionary_payload(const uint8_t* stream, uint32_t stream_length, uint8_t* chunk, uint32_t length) {
    if (dictionary_expand(stream, stream_length, chunk, length) != 0)
        throw_damaged("the phrase dictionary of a chunk does not restore it (its stream is inconsistent)");
}

}  // namespace quelm
