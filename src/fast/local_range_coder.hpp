// The range coder's state in locals for a run of bytes, for the fast coder,
// the rank coder's loops and for benchmarks that time the range coder alone
// on the same decisions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coding/range_coder.hpp"

// The x86-64 kernels need GCC or Clang. AddressSanitizer takes a register of
// its own, which the decoder's kernel cannot spare, and neither it nor
// MemorySanitizer sees into inline assembly: such builds run the portable code.
#if defined(__has_feature)
#define QUELM_HAS_FEATURE(x) __has_feature(x)
#else
#define QUELM_HAS_FEATURE(x) 0
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && \
    !QUELM_HAS_FEATURE(address_sanitizer) && !QUELM_HAS_FEATURE(memory_sanitizer)
#define QUELM_FAST_X86 1
#else
#define QUELM_FAST_X86 0
#endif

namespace quelm {

// The coders below keep the range coder's state in locals for a whole run of
// bytes: every bit stores to a byte cell of the model, and a byte store may
// alias anything in memory, so working on the coder's fields would reload and
// store them at every bit. The arithmetic is the range coder's own, step for
// step. The bit picks its part of the range without a branch: on the
// near-random data this coder is meant for, a branch on the bit would be
// mispredicted half the time. X86 picks the x86-64 code where
// QUELM_FAST_X86 allows it, the portable code otherwise.
//
// The encoder leaves the underflow flag alone: the fast coder's cells stay
// within 31..225, the rank coder's 16-bit cells at 127 or more, and the range
// is at least 2^24 before each bit, so no bound is ever 0.

// The bit's part of the range. Compilers tend to turn a select on the bit into
// a branch, so the x86-64 code spells out the conditional moves; the portable
// code uses masks.
template <bool X86>
[[gnu::always_inline]] inline void encode_split(uint32_t bit, uint32_t bound, uint32_t& range, uint64_t& low) {
    uint32_t rest = range - bound;  // a 0 keeps the upper part
    uint64_t raised = low + bound;
#if QUELM_FAST_X86
    if constexpr (X86) {
        asm("testl %[bit], %[bit]\n\t"
            "cmovnel %[bound], %[rest]\n\t"
            "cmovneq %[low], %[raised]"
            : [rest] "+r"(rest), [raised] "+r"(raised)
            : [bit] "r"(bit), [bound] "r"(bound), [low] "r"(low)
            : "cc");
    } else
#endif
    {
        const uint32_t keep = bit - 1u;  // all ones for a 0
        rest = (bound & ~keep) | (rest & keep);
        raised = low + (bound & keep);
    }
    range = rest;
    low = raised;
}

// Writes the byte that settles, `first` (carry added), and the held-back FF
// bytes after it, then returns the buffer's new fill.
[[gnu::noinline]] inline size_t settle_bytes(RangeEncoder& rc, size_t fill, uint8_t first, uint32_t pending,
                                      uint8_t carry) {
    rc.fill = fill;
    rc.put(first);
    for (; pending > 1; --pending) rc.put(static_cast<uint8_t>(0xFF + carry));
    return rc.fill;
}

template <bool X86>
struct LocalEncoder {
    explicit LocalEncoder(RangeEncoder& rc)
        : rc(rc), low(rc.low), range(rc.range), pending(rc.pending), cache(rc.cache), buf(rc.buf.get()),
          fill(rc.fill) {}
    // Hands the state back to the coder.
    void store() const {
        rc.low = low;
        rc.range = range;
        rc.pending = pending;
        rc.cache = cache;
        rc.fill = fill;
    }

    // RangeEncoder::shift_low on the locals. Usually the top byte settles
    // and goes straight into the buffer; held-back FF bytes or a full buffer
    // take the long way.
    [[gnu::always_inline]] void shift_low() {
        // Low below 0xFF000000, or with a carry: the top byte settles.
        if (low - 0xFF000000u >= 0x01000000u) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            const uint8_t first = static_cast<uint8_t>(cache + carry);
            if (pending == 1 && fill < CODER_BUFFER_SIZE) [[likely]]
                buf[fill++] = first;
            else
                fill = settle_bytes(rc, fill, first, pending, carry);
            cache = static_cast<uint8_t>(low >> 24);
            pending = 0;
        }
        ++pending;
        low = (low & 0xFFFFFFu) << 8;
    }
    [[gnu::always_inline]] void encode_bit8(uint32_t bit, uint32_t p8) { encode_bound(bit, p8 * (range >> 8)); }
    [[gnu::always_inline]] void encode_bit16(uint32_t bit, uint32_t p16) { encode_bound(bit, p16 * (range >> 16)); }
    [[gnu::always_inline]] void encode_bound(uint32_t bit, uint32_t bound) {
        encode_split<X86>(bit, bound, range, low);
        if (range < RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }

    RangeEncoder& rc;
    uint64_t low;
    uint32_t range;
    uint32_t pending;
    uint8_t cache;
    uint8_t* buf;
    size_t fill;
};

// A byte needs at most 8 input bytes (one normalisation per bit): with that
// many left in the buffer, a byte decodes without looking for its end.
constexpr size_t BYTE_INPUT_MAX = 8;

// RangeDecoder::decode_bit8 on locals, for bytes that have BYTE_INPUT_MAX
// bytes of input each in the buffer.
template <bool X86>
struct LocalDecoder {
    [[gnu::always_inline]] uint32_t decode_bit8(uint32_t p8) { return decode_bound(p8 * (range >> 8)); }
    [[gnu::always_inline]] uint32_t decode_bit16(uint32_t p16) { return decode_bound(p16 * (range >> 16)); }
    [[gnu::always_inline]] uint32_t decode_bound(uint32_t bound) {
        uint32_t rest = range - bound;
        uint32_t above = code - bound;
        uint32_t one;
#if QUELM_FAST_X86
        if constexpr (X86) {
            bool below;
            asm("cmpl %[bound], %[code]\n\t"
                "cmovbl %[bound], %[rest]\n\t"
                "cmovbl %[code], %[above]"
                : [rest] "+r"(rest), [above] "+r"(above), "=@ccb"(below)
                : [bound] "r"(bound), [code] "r"(code));
            one = below;
        } else
#endif
        {
            one = code < bound;
            const uint32_t keep = one - 1u;  // all ones for a 0
            rest = (bound & ~keep) | (rest & keep);
            above = (code & ~keep) | (above & keep);
        }
        range = rest;
        code = above;
        if (range < RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
        return one;
    }

    uint32_t range;
    uint32_t code;
    const uint8_t* in;
};

}  // namespace quelm
