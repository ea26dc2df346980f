// What the block-sorting format fixes for one run: how long its sort blocks
// are, and whether a chunk may go out as a phrase-dictionary stream; and the
// one way a chunk's payload is cut into sort blocks.
#pragma once

#include <cstdint>

namespace quelm {

struct BlockSortSettings {
    uint32_t sort_block_size = 0;     // at most MAX_SORT_BLOCK
    bool dictionary_allowed = false;  // chunks may go out as phrase-dictionary streams
};

// Sort blocks of a payload of `total` bytes: all of sort_block_size bytes
// but the last. `visit(start, length, last)` for each, in order.
template <typename Visit>
void for_each_sort_block(uint32_t total, uint32_t sort_block_size, Visit visit) {
    for (uint32_t start = 0; start < total;) {
        const uint32_t length = total - start < sort_block_size ? total - start : sort_block_size;
        visit(start, length, start + length == total);
        start += length;
    }
}

// Sort blocks of a payload of `total` bytes.
inline uint64_t sort_blocks_in(uint64_t total, uint32_t sort_block_size) {
    return sort_block_size == 0 ? 0 : (total + sort_block_size - 1) / sort_block_size;
}

}  // namespace quelm
