// Next-occurrence rank transform of a sorted block. The rank of a byte is the
// number of distinct values between it and the next occurrence of its value
// (or the end of the block): the move-to-front rank of the block read
// backwards. Coding runs forwards, so the value whose next occurrence is coded
// is always known to the decoder, and its rank is coded in that value's slot
// (rank_coding.hpp).
#pragma once

#include <cstdint>

namespace quelm {

// Replaces y[0..n) (n >= 1) by its ranks and writes its distinct values, in
// order of first occurrence, to symbol_list[0..D). Returns D (1..256).
unsigned rank_block(uint8_t* y, uint32_t n, uint8_t* symbol_list);

// Ranking and coding in pieces, so that the first ranks of a block can be
// coded while later ones are still being ranked (the ranking runs backwards,
// the coding forwards). The state of the ranking at position p is the list of
// the distinct values of y[p..n) in order of first occurrence.
struct RankState {
    uint8_t order[257];  // one spare entry for the search sentinel
    unsigned count = 0;
};

// States of the unranked block y[0..n) at the positions at[0..k), ascending
// and below n, in one backward pass. The state at 0 is the symbol list.
void rank_states_at(const uint8_t* y, uint32_t n, const uint32_t* at, unsigned k, RankState* states);

// Ranks y[from..to) in place; `state` is the state at `to` on entry (count 0
// when to is the block's end) and the state at `from` on return.
void rank_range(uint8_t* y, uint32_t from, uint32_t to, RankState& state);

}  // namespace quelm
