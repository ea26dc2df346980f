// Per-channel delta filter for raw images and audio.
//
// A chunk is a run of interleaved little-endian samples of 1, 2 or 4 bytes;
// each sample is replaced by its difference (modulo 2^(8*width)) from the
// previous sample of the same channel. Every call starts from zero, so the
// first sample of each channel passes unchanged and chunks are independent.
// A trailing partial sample of m bytes is differenced modulo 2^(8*m) against
// the low m bytes of the previous sample of its channel.
//
// The forward direction walks backwards through the chunk, so each sample is
// differenced against a neighbour that is still unfiltered and no per-channel
// state is needed; the inverse walks forwards and adds the restored neighbour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/endian.hpp"

namespace quelm {

inline constexpr uint32_t DELTA_SLOTS = 32;

// In place over one chunk; channel_count 1..32, sample_width 1, 2 or 4.
// Any other width or channel count leaves the chunk unchanged.
void delta_forward(uint8_t* buffer, uint32_t length, uint32_t channel_count, uint32_t sample_width);
void delta_inverse(uint8_t* buffer, uint32_t length, uint32_t channel_count, uint32_t sample_width);

namespace delta_detail {

// The m-byte little-endian value at p (m < 4).
inline uint32_t load_partial(const uint8_t* p, uint32_t m) {
    uint32_t v = 0;
    for (uint32_t j = 0; j < m; ++j) v |= uint32_t{p[j]} << (8 * j);
    return v;
}

inline void store_partial(uint8_t* p, uint32_t m, uint32_t v) {
    for (uint32_t j = 0; j < m; ++j) p[j] = static_cast<uint8_t>(v >> (8 * j));
}

// Sample widths of T; channels 1..DELTA_SLOTS.
template <typename T>
inline void forward(uint8_t* buf, uint32_t length, uint32_t channels) {
    constexpr size_t W = sizeof(T);
    const size_t count = length / W;  // whole samples
    const uint32_t tail = static_cast<uint32_t>(length % W);
    const size_t stride = size_t{channels} * W;
    // The tail first: it needs the original value of sample count - channels.
    if (tail != 0) {
        const uint32_t prev = count >= channels ? load_le<T>(buf + count * W - stride) : 0;
        uint8_t* p = buf + count * W;
        store_partial(p, tail, load_partial(p, tail) - prev);
    }
    // Samples channels .. count-1, from the last down: the neighbour one
    // stride back has not been touched yet.
    for (size_t k = count * W; k > stride;) {
        k -= W;
        store_le<T>(buf + k, static_cast<T>(load_le<T>(buf + k) - load_le<T>(buf + k - stride)));
    }
}

template <typename T>
inline void inverse(uint8_t* buf, uint32_t length, uint32_t channels) {
    constexpr size_t W = sizeof(T);
    const size_t count = length / W;
    const uint32_t tail = static_cast<uint32_t>(length % W);
    const size_t stride = size_t{channels} * W;
    const size_t end = count * W;
    for (size_t k = stride; k < end; k += W) {
        store_le<T>(buf + k, static_cast<T>(load_le<T>(buf + k) + load_le<T>(buf + k - stride)));
    }
    if (tail != 0) {
        const uint32_t prev = count >= channels ? load_le<T>(buf + end - stride) : 0;
        store_partial(buf + end, tail, load_partial(buf + end, tail) + prev);
    }
}

}  // namespace delta_detail
}  // namespace quelm
