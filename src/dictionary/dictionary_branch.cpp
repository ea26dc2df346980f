/*
 * Puts the admission test in front of the phrase dictionary, so a chunk that fails it costs no
 * dictionary work. One function does the whole job at once, the other only prepares it, and both
 * use the same default parameters.
 */
#include "dictionary/dictionary_branch.hpp"

#include "dictionary/admission.hpp"

namespace quelm {

bool choose_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                               std::vector<uint8_t>& stream, StepTeam* team,
                               const DictionaryProgress& progress) {
    stream.clear();
    if (!admits_chunk(chunk, length)) return false;
    if (!dictionary_compress(dictionary, chunk, length, stream, DictionaryParams{}, team, progress)) {
        // Keeps the stream empty on a false return, whatever the attempt had written.
        stream.clear();
        return false;
    }
    return true;
}

PreparedDictionary prepare_dictionary_payload(PhraseDictionary& dictionary, const uint8_t* chunk, uint32_t length,
                                              const StepProgress& progress) {
    if (!admits_chunk(chunk, length)) return {};
    return dictionary_prepare(dictionary, chunk, length, DictionaryParams{}, progress);
}

}  // namespace quelm
