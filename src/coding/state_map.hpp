// Probability maps over bit-history states: one 16-bit probability of a 1 per
// state, shared by every context whose state byte uses the map. Coding a bit
// reads the cell of the state, then moves the cell towards the bit through the
// precomputed adaptation table and the state to its successor.
#pragma once

#include <cstdint>

#include "coding/range_coder.hpp"
#include "coding/state_table.hpp"

namespace quelm {

struct StateMap {
    uint16_t p[256];
};

// Each cell starts at the estimate (ones + 1) / (zeros + ones + 2) of its
// state's counts: worked out once, at compile time, so that setting up a
// run's maps is a copy rather than 256 divisions each.
inline constexpr StateMap FRESH_STATE_MAP = [] {
    StateMap map{};
    for (unsigned s = 0; s < 256; ++s) {
        const uint32_t zeros = STATE_TABLE[s].zeros;
        const uint32_t ones = STATE_TABLE[s].ones;
        map.p[s] = static_cast<uint16_t>(((ones + 1) << 16) / (zeros + ones + 2));
    }
    return map;
}();

inline void init_state_map(StateMap& map) { map = FRESH_STATE_MAP; }

// A bit-history state as a context holds it: one byte, 0 for a fresh context.
// A type of its own rather than a plain byte because stores to a plain byte may
// alias anything, which would make the compiler reload the range coder's
// fields from memory after every decision.
enum class BitState : uint8_t {};

inline uint8_t next_state(uint8_t state, unsigned bit) {
    return bit ? STATE_TABLE[state].next1 : STATE_TABLE[state].next0;
}

// adapt16 is AdaptTables::adapt16: entry 2 * p + bit is the successor of p.
// The cell is updated from the p that coded the bit, the state from the state
// before it.
[[gnu::always_inline]] inline void encode_state_bit(RangeEncoder& rc, BitState& state, StateMap& map,
                                                    const uint16_t* adapt16, unsigned bit) {
    const uint8_t s = static_cast<uint8_t>(state);
    const uint32_t p = map.p[s];
    rc.encode_bit(bit, p);
    map.p[s] = adapt16[2 * p + bit];
    state = BitState{next_state(s, bit)};
}

[[gnu::always_inline]] inline unsigned decode_state_bit(RangeDecoder& rc, BitState& state, StateMap& map,
                                                        const uint16_t* adapt16) {
    const uint8_t s = static_cast<uint8_t>(state);
    const uint32_t p = map.p[s];
    const unsigned bit = rc.decode_bit(p);
    map.p[s] = adapt16[2 * p + bit];
    state = BitState{next_state(s, bit)};
    return bit;
}

}  // namespace quelm
