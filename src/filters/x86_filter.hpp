// x86 call/jump filter for executables.
//
// Each E8 (near call) or E9 (near jump) byte that has four bytes after it in
// the chunk is taken as an opcode with a signed 32-bit little-endian operand.
// The forward direction turns the operand from a displacement relative to the
// operand's own position i into an offset from the chunk's start, so calls to
// one target carry one number wherever they stand:
//   -i <= x < n-i  ->  x + i   (an offset in 0 .. n-1)
//   n-i <= x < n   ->  x - n   (a value in -i .. -1)
//   otherwise      ->  x
// The inverse maps the three image ranges back one to one. Operand bytes are
// never scanned as opcodes, so both directions find the same hits.
#pragma once

#include <cstdint>

#include "common/endian.hpp"

namespace quelm {

// In place over one chunk of `length` bytes.
void x86_forward(uint8_t* buffer, uint32_t length);
void x86_inverse(uint8_t* buffer, uint32_t length);

namespace x86_detail {

// Operand x at operand position i in a chunk of n bytes. Computed in 64 bits
// so that no value of x, i or n can overflow.
inline int64_t convert_forward(int64_t x, int64_t i, int64_t n) {
    if (x >= -i && x < n - i) return x + i;
    if (x >= n - i && x < n) return x - n;
    return x;
}

inline int64_t convert_inverse(int64_t x, int64_t i, int64_t n) {
    if (x >= 0 && x < n) return x - i;
    if (x >= -i && x < 0) return x + n;
    return x;
}

template <bool Forward>
inline void convert_chunk(uint8_t* buf, uint32_t n) {
    if (n < 5) return;
    const uint32_t last = n - 4;  // opcodes stand before this position
    uint32_t p = 0;
    while (p < last) {
        if ((buf[p] & 0xFE) != 0xE8) {
            ++p;
            continue;
        }
        const uint32_t i = p + 1;
        const int64_t x = static_cast<int32_t>(load_le32(buf + i));
        const int64_t y = Forward ? convert_forward(x, i, n) : convert_inverse(x, i, n);
        store_le32(buf + i, static_cast<uint32_t>(y));
        p += 5;
    }
}

}  // namespace x86_detail
}  // namespace quelm
