// The inverse sort on arbitrary blocks and primary indices: it restores
// something or reports damage, and stays inside the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocksort/sort_transform.hpp"
#include "common/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t primary = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
    std::vector<uint8_t> block(data + 4, data + size);
    try {
        quelm::sort_inverse(block.data(), static_cast<uint32_t>(block.size()), primary % (block.size() + 2));
    } catch (const quelm::Failure&) {
    }
    return 0;
}
