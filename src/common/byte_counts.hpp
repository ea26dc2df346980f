// Counting the byte values of a stretch of data.
#pragma once

#include <cstdint>

namespace quelm {

// Adds the byte values of p[0..len) to counts[256] (wrapping 32-bit sums).
// Four tables in turn, so that runs of one value (common in sorted blocks
// and in text) do not wait on each other's increments.
inline void add_byte_counts(const uint8_t* p, uint32_t len, uint32_t* counts) {
    uint32_t tables[4][256] = {};
    uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        ++tables[0][p[i]];
        ++tables[1][p[i + 1]];
        ++tables[2][p[i + 2]];
        ++tables[3][p[i + 3]];
    }
    for (; i < len; ++i) ++tables[0][p[i]];
    for (unsigned c = 0; c < 256; ++c) counts[c] += tables[0][c] + tables[1][c] + tables[2][c] + tables[3][c];
}

}  // namespace quelm
