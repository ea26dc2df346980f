// Compress-then-restore of arbitrary input at model size 1 gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelm::MemorySource in(data, size);
    quelm::MemorySink packed;
    // No exception is caught here, so a Failure from either direction ends the run just as a
    // mismatch does.
    quelm::compress_stream(in, size, packed, 1);
    quelm::MemorySource back(packed.bytes);
    quelm::MemorySink restored;
    quelm::restore_stream(back, restored);
    // Sizes are compared first so that memcmp stays inside both buffers; empty input skips it, as
    // the pointers may then be null.
    if (restored.bytes.size() != size || (size && std::memcmp(restored.bytes.data(), data, size) != 0)) std::abort();
    return 0;
}
