// Phrase-dictionary expansion of arbitrary streams: a damaged header or text
// is refused, and the expansion never reads or writes past its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "dictionary/phrase_dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t length = 1 + (data[0] | (data[1] << 8)) * 4;
    std::vector<uint8_t> stream(data + 2, data + size);
    std::vector<uint8_t> output(length);
    try {
        quelm::dictionary_expand(stream.data(), static_cast<uint32_t>(stream.size()), output.data(), length);
    } catch (const quelm::Failure& e) {
        if (e.kind() != quelm::FailureKind::Damaged) throw;
    }
    return 0;
}
