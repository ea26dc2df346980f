// Little-endian loads and stores of the format's multi-byte fields and of
// filtered samples. A memcpy compiles to one unaligned move.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quelm {

template <typename T>
inline T byte_swap(T v) {
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(v));
    } else {
        return static_cast<T>(__builtin_bswap64(v));
    }
}

// The unsigned little-endian number of sizeof(T) bytes at p.
template <typename T>
inline T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
    return v;
}

template <typename T>
inline void store_le(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint32_t load_le32(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t load_le64(const uint8_t* p) { return load_le<uint64_t>(p); }
inline void store_le32(uint8_t* p, uint32_t v) { store_le<uint32_t>(p, v); }
inline void store_le64(uint8_t* p, uint64_t v) { store_le<uint64_t>(p, v); }

}  // namespace quelm
