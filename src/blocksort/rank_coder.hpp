// Rank coder: codes a value 0..255 as binary decisions, each through one
// bit-history state byte of the caller's slot and the map of that byte.
//
// Decisions, in order: a zero flag (byte 14); for r >= 1 the exponent
// e = floor(log2 r) as a three-level binary tree (byte 0, then byte 1 + e2,
// then byte 3 + (e >> 1)); then the e bits of r below its leading one, most
// significant first, bit i at byte 7 + i. Byte k is always coded with map k.
#pragma once

#include <cstdint>

#include "coding/range_coder.hpp"
#include "coding/state_map.hpp"

namespace quelm {

// One coding context: 15 state bytes for the decision nodes; byte 15 is unused.
struct RankSlot {
    BitState state[16];
};
static_assert(sizeof(RankSlot) == 16);

inline constexpr unsigned RANK_SLOT_COUNT = 257;
inline constexpr unsigned LIST_SLOT = 256;  // codes the symbol lists; slots 0..255 the ranks of each byte value

// The rank coder's models for a whole run: never reset between blocks or chunks.
struct RankModels {
    StateMap rank_maps[16];
    RankSlot rank_slots[RANK_SLOT_COUNT];
};

inline void init_rank_models(RankModels& m) {
    for (StateMap& map : m.rank_maps) init_state_map(map);
    for (RankSlot& slot : m.rank_slots)
        for (BitState& s : slot.state) s = BitState{0};
}

inline constexpr uint8_t FLOOR_LOG2[16] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};

inline unsigned rank_exponent(unsigned r) { return r < 16 ? FLOOR_LOG2[r] : FLOOR_LOG2[r >> 4] + 4u; }

// Both run once per byte of every sort block, so they are forced inline into
// the block loops. r must be in 0..255.
[[gnu::always_inline]] inline void encode_rank(RangeEncoder& rc, RankModels& m, RankSlot& slot, unsigned r,
                                               const uint16_t* adapt16) {
    StateMap* const maps = m.rank_maps;
    BitState* const st = slot.state;
    encode_state_bit(rc, st[14], maps[14], adapt16, r == 0);
    if (r == 0) return;
    const unsigned e = rank_exponent(r);
    const unsigned e2 = e >> 2;
    const unsigned e21 = e >> 1;
    encode_state_bit(rc, st[0], maps[0], adapt16, e2);
    encode_state_bit(rc, st[1 + e2], maps[1 + e2], adapt16, e21 & 1);
    encode_state_bit(rc, st[3 + e21], maps[3 + e21], adapt16, e & 1);
    for (unsigned i = e; i-- > 0;) encode_state_bit(rc, st[7 + i], maps[7 + i], adapt16, (r >> i) & 1);
}

// Returns a value in 0..255.
[[gnu::always_inline]] inline unsigned decode_rank(RangeDecoder& rc, RankModels& m, RankSlot& slot,
                                                   const uint16_t* adapt16) {
    StateMap* const maps = m.rank_maps;
    BitState* const st = slot.state;
    if (decode_state_bit(rc, st[14], maps[14], adapt16)) return 0;
    const unsigned e2 = decode_state_bit(rc, st[0], maps[0], adapt16);
    const unsigned e21 = 2 * e2 + decode_state_bit(rc, st[1 + e2], maps[1 + e2], adapt16);
    const unsigned e = 2 * e21 + decode_state_bit(rc, st[3 + e21], maps[3 + e21], adapt16);
    unsigned v = 1;
    for (unsigned i = e; i-- > 0;) v = 2 * v + decode_state_bit(rc, st[7 + i], maps[7 + i], adapt16);
    return v;
}

}  // namespace quelm
