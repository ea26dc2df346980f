// Arbitrary bytes restored as a compressed file: damage must end in an Failure,
// never in a crash, a hang or an out-of-bounds access.
#include <cstddef>
#include <cstdint>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= quelm::HEADER_SIZE) {
        // Keep the fuzzer's memory in bounds: large model sizes and lengths only cost time here.
        const quelm::ContainerHeader h = quelm::parse_header(data);
        if (h.model_size > 2 || h.total_length > (4u << 20)) return 0;
    }
    quelm::MemorySource in(data, size);
    quelm::MemorySink out;
    try {
        quelm::restore_stream(in, out);
    } catch (const quelm::Failure&) {
    }
    return 0;
}
