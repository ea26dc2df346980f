// The rank coder's block loops with the range coder's state in locals: the
// same decisions, in the same order, through the same cells as encode_rank and
// decode_rank byte by byte, so they write and read the same stream.
//
// What they do differently, for the chain of dependent steps that decides
// each bit:
//  - range, low or code stay in registers for a whole run of bytes (a store to
//    a state byte may alias anything, so the coder's fields would otherwise be
//    reloaded and stored at every bit);
//  - the bit picks its part of the range without a branch (LocalEncoder,
//    LocalDecoder);
//  - the zero flag of the next byte is read ahead: after a 0 rank the next
//    byte is coded in the same slot, in the successor state after a 1, so that
//    state and its cell are read while the current flag is decoded; after a
//    nonzero one in the slot of the order's second entry, read as soon as the
//    flag says so;
//  - both candidate nodes of the exponent tree's second level and all four of
//    its third are read before the bit that chooses among them is decoded,
//    then picked by the bit;
//  - on x86-64 the front of the coding order stays in a vector register.
// X86 picks the conditional moves of x86-64 where QUELM_FAST_X86 allows it,
// masks otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "blocksort/rank_coder.hpp"
#include "coding/state_table.hpp"
#include "common/error.hpp"
#include "fast/local_range_coder.hpp"

#if QUELM_FAST_X86
#include <emmintrin.h>
#endif

namespace quelm {

// Entry 2 * s + bit: the successor of state s after the bit.
inline constexpr std::array<uint8_t, 512> NEXT_STATE = [] {
    std::array<uint8_t, 512> t{};
    for (unsigned s = 0; s < 256; ++s) {
        t[2 * s] = STATE_TABLE[s].next0;
        t[2 * s + 1] = STATE_TABLE[s].next1;
    }
    return t;
}();

// if1 when bit is 1, if0 when it is 0.
template <bool X86>
[[gnu::always_inline]] inline uint32_t pick_by(uint32_t bit, uint32_t if1, uint32_t if0) {
#if QUELM_FAST_X86
    if constexpr (X86) {
        asm("testl %[bit], %[bit]\n\t"
            "cmovnel %[if1], %[r]"
            : [r] "+r"(if0)
            : [bit] "r"(bit), [if1] "r"(if1)
            : "cc");
        return if0;
    } else
#endif
    {
        const uint32_t ones = 0u - bit;
        return (if1 & ones) | (if0 & ~ones);
    }
}

// Moves a node's cell and state on after `bit`; x is the state and p the
// cell's value that coded the bit.
[[gnu::always_inline]] inline void update_node(BitState& state, uint16_t* cells, uint32_t x, uint32_t p,
                                               uint32_t bit, const uint16_t* adapt16) {
    cells[x] = adapt16[2 * p + bit];
    state = BitState{NEXT_STATE[2 * x + bit]};
}

// A byte codes at most 11 decisions (zero flag, three tree levels, seven
// mantissa bits) and each normalises at most once: with that many bytes of
// input left in the buffer, a rank decodes without looking for its end.
inline constexpr size_t RANK_INPUT_MAX = 11;

// Entries 1..r move down to 0..r-1 and the value of entry 0 goes to entry r.
[[gnu::always_inline]] inline void move_first_to(uint8_t* order, unsigned r) {
    const uint8_t s = order[0];
    for (unsigned i = 0; i < r; ++i) order[i] = order[i + 1];
    order[r] = s;
}

// move_first_to for the loops below. A copy in 16-byte steps measured slower
// (its loads overlap the stores of the byte before, which cannot be
// forwarded), a byte loop for short moves no faster.
[[gnu::always_inline]] inline void move_first_fast(uint8_t* order, unsigned r) {
    const uint8_t s = order[0];
    std::memmove(order, order + 1, r);
    order[r] = s;
}

// The coding order during a run of ranks. Each byte's slot is the order's
// first entry and the next byte's, after a nonzero rank, its second, so the
// move of one byte stands between the next ones' slots. On x86-64 the first
// 16 entries stay in a vector register, where a move by less than 16 is a
// few masks instead of stores and loads that the next byte waits for; the
// entries from 16 on stay in memory. The portable code moves in memory.
template <bool X86>
struct OrderFront {
    explicit OrderFront(uint8_t* order) : order(order) {}
    uint32_t first() const { return order[0]; }
    uint32_t second() const { return order[1]; }
    void move_first(unsigned r) { move_first_fast(order, r); }
    void store() const {}
    uint8_t* order;
};

#if QUELM_FAST_X86
// Entry r: bytes below r set (LT), byte r set (EQ).
struct FrontMasks {
    alignas(16) uint8_t lt[16][16];
    alignas(16) uint8_t eq[16][16];
};
inline constexpr FrontMasks FRONT_MASKS = [] {
    FrontMasks m{};
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned i = 0; i < 16; ++i) {
            m.lt[r][i] = i < r ? 0xFF : 0;
            m.eq[r][i] = i == r ? 0xFF : 0;
        }
    return m;
}();

template <>
struct OrderFront<true> {
    explicit OrderFront(uint8_t* order)
        : order(order), front(_mm_loadu_si128(reinterpret_cast<const __m128i*>(order))) {}
    uint32_t first() const { return static_cast<uint32_t>(_mm_cvtsi128_si32(front)) & 0xFF; }
    uint32_t second() const { return (static_cast<uint32_t>(_mm_cvtsi128_si32(front)) >> 8) & 0xFF; }
    void move_first(unsigned r) {
        if (r < 16) [[likely]] {
            const __m128i lt = _mm_load_si128(reinterpret_cast<const __m128i*>(FRONT_MASKS.lt[r]));
            const __m128i eq = _mm_load_si128(reinterpret_cast<const __m128i*>(FRONT_MASKS.eq[r]));
            const __m128i s = _mm_set1_epi8(static_cast<char>(first()));
            const __m128i moved = _mm_and_si128(_mm_srli_si128(front, 1), lt);
            const __m128i kept = _mm_andnot_si128(_mm_or_si128(lt, eq), front);
            front = _mm_or_si128(_mm_or_si128(moved, kept), _mm_and_si128(s, eq));
        } else {
            store();
            move_first_fast(order, r);
            front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order));
        }
    }
    void store() const { _mm_storeu_si128(reinterpret_cast<__m128i*>(order), front); }
    uint8_t* order;
    __m128i front;
};
#endif

// The exponent tree and the mantissa of a rank of at least 1, read ahead as
// above. Returns the rank.
template <bool X86>
[[gnu::always_inline]] inline uint32_t decode_nonzero_rank(LocalDecoder<X86>& d, StateMap* maps, BitState* st,
                                                           const uint16_t* adapt16) {
    const uint32_t x0 = static_cast<uint8_t>(st[0]);
    const uint32_t p0 = maps[0].p[x0];
    const uint32_t x1 = static_cast<uint8_t>(st[1]), x2 = static_cast<uint8_t>(st[2]);
    const uint32_t p1 = maps[1].p[x1], p2 = maps[2].p[x2];
    const uint32_t x3 = static_cast<uint8_t>(st[3]), x4 = static_cast<uint8_t>(st[4]);
    const uint32_t x5 = static_cast<uint8_t>(st[5]), x6 = static_cast<uint8_t>(st[6]);
    const uint32_t p3 = maps[3].p[x3], p4 = maps[4].p[x4], p5 = maps[5].p[x5], p6 = maps[6].p[x6];

    const uint32_t e2 = d.decode_bit16(p0);
    update_node(st[0], maps[0].p, x0, p0, e2, adapt16);
    const uint32_t xa = pick_by<X86>(e2, x2, x1), pa = pick_by<X86>(e2, p2, p1);
    // The third level's pair under the chosen second-level node, for its 0 and its 1.
    const uint32_t xb0 = pick_by<X86>(e2, x5, x3), pb0 = pick_by<X86>(e2, p5, p3);
    const uint32_t xb1 = pick_by<X86>(e2, x6, x4), pb1 = pick_by<X86>(e2, p6, p4);

    const uint32_t b1 = d.decode_bit16(pa);
    update_node(st[1 + e2], maps[1 + e2].p, xa, pa, b1, adapt16);
    const uint32_t e21 = 2 * e2 + b1;
    const uint32_t xb = pick_by<X86>(b1, xb1, xb0), pb = pick_by<X86>(b1, pb1, pb0);

    const uint32_t b2 = d.decode_bit16(pb);
    update_node(st[3 + e21], maps[3 + e21].p, xb, pb, b2, adapt16);
    const uint32_t e = 2 * e21 + b2;

    uint32_t v = 1;
    for (uint32_t i = e; i-- > 0;) {
        const uint32_t x = static_cast<uint8_t>(st[7 + i]);
        const uint32_t p = maps[7 + i].p[x];
        const uint32_t bit = d.decode_bit16(p);
        update_node(st[7 + i], maps[7 + i].p, x, p, bit, adapt16);
        v = 2 * v + bit;
    }
    return v;
}

// Where a run of ranks leaves the decoder.
struct RankDecodeRun {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
};

// Decodes `count` ranks into y[0..count) and moves `order` along; the input
// of all of them must be in the buffer (RANK_INPUT_MAX bytes a rank), and
// `order` must have ORDER_SLACK bytes of room after its 256 entries.
template <bool X86>
inline void decode_rank_run(RankDecodeRun& run, RankModels& m, uint8_t* order, uint8_t* y, uint32_t count,
                            unsigned max_rank, const uint16_t* adapt16) {
    LocalDecoder<X86> d{run.range, run.code, run.in};
    OrderFront<X86> front(order);
    StateMap* const maps = m.rank_maps;
    uint16_t* const zero_cells = maps[14].p;
    uint32_t sym = front.first();
    BitState* st = m.rank_slots[sym].state;
    uint32_t x = static_cast<uint8_t>(st[14]);
    uint32_t p = zero_cells[x];
    for (uint32_t v = 0; v < count; ++v) {
        // The next zero flag after a 0 rank: the successor state after a 1,
        // and its cell, which is this cell updated when the state stays.
        const uint32_t x_next = NEXT_STATE[2 * x + 1];
        const uint32_t p_next = zero_cells[x_next];
        const uint32_t p_up = adapt16[2 * p + 1];
        const uint32_t zero = d.decode_bit16(p);
        if (zero) {
            zero_cells[x] = static_cast<uint16_t>(p_up);
            st[14] = BitState{static_cast<uint8_t>(x_next)};
            y[v] = static_cast<uint8_t>(sym);
            p = x_next == x ? p_up : p_next;
            x = x_next;
            continue;
        }
        update_node(st[14], zero_cells, x, p, 0, adapt16);
        // A rank of 1 or more: the next byte is coded in the slot of order[1],
        // which this byte does not change, so its flag's cell is read now
        // rather than after the mantissa's last bit.
        const uint32_t next = front.second();
        BitState* const next_st = m.rank_slots[next].state;
        const uint32_t next_x = static_cast<uint8_t>(next_st[14]);
        const uint32_t next_p = zero_cells[next_x];
        const uint32_t r = decode_nonzero_rank<X86>(d, maps, st, adapt16);
        // The one place where a decoded number becomes an index.
        if (r > max_rank) [[unlikely]]
            throw_damaged("a decoded value is impossible (a rank beyond the symbol list of its sort block)");
        y[v] = static_cast<uint8_t>(sym);
        front.move_first(r);
        sym = next;
        st = next_st;
        x = next_x;
        p = next_p;
    }
    front.store();
    run = RankDecodeRun{d.range, d.code, d.in};
}

// Codes the ranks ranks[0..count) and moves `order` along; `order` must have
// ORDER_SLACK bytes of room after its 256 entries.
template <bool X86>
inline void encode_rank_run(RangeEncoder& rc, RankModels& m, uint8_t* order, const uint8_t* ranks, uint32_t count,
                            const uint16_t* adapt16) {
    LocalEncoder<X86> enc(rc);
    OrderFront<X86> front(order);
    StateMap* const maps = m.rank_maps;
    uint16_t* const zero_cells = maps[14].p;
    uint32_t sym = front.first();
    BitState* st = m.rank_slots[sym].state;
    uint32_t x = static_cast<uint8_t>(st[14]);
    uint32_t p = zero_cells[x];
    for (uint32_t v = 0; v < count; ++v) {
        const uint32_t r = ranks[v];
        if (r == 0) {
            const uint32_t x_next = NEXT_STATE[2 * x + 1];
            const uint32_t p_next = zero_cells[x_next];
            const uint32_t p_up = adapt16[2 * p + 1];
            enc.encode_bit16(1, p);
            zero_cells[x] = static_cast<uint16_t>(p_up);
            st[14] = BitState{static_cast<uint8_t>(x_next)};
            p = x_next == x ? p_up : p_next;
            x = x_next;
            continue;
        }
        enc.encode_bit16(0, p);
        update_node(st[14], zero_cells, x, p, 0, adapt16);
        const unsigned e = rank_exponent(r);
        const unsigned e2 = e >> 2;
        const unsigned e21 = e >> 1;
        const auto node = [&](unsigned k, uint32_t bit) {
            const uint32_t xk = static_cast<uint8_t>(st[k]);
            const uint32_t pk = maps[k].p[xk];
            enc.encode_bit16(bit, pk);
            update_node(st[k], maps[k].p, xk, pk, bit, adapt16);
        };
        node(0, e2);
        node(1 + e2, e21 & 1);
        node(3 + e21, e & 1);
        for (unsigned i = e; i-- > 0;) node(7 + i, (r >> i) & 1);
        const uint32_t next = front.second();
        front.move_first(r);
        sym = next;
        st = m.rank_slots[sym].state;
        x = static_cast<uint8_t>(st[14]);
        p = zero_cells[x];
    }
    front.store();
    enc.store();
}

}  // namespace quelm
