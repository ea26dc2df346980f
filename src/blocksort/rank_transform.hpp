// Next-occurrence rank transform of a sorted block. The rank of a byte is the
// number of distinct values between it and the next occurrence of its value
// (or the end of the block): the move-to-front rank of the block read
// backwards. Coding runs forwards, so the value whose next occurrence is coded
// is always known to the decoder, and its rank is coded in that value's slot.
//
// Stream of one block, all through the rank coder: the D distinct values in
// order of first occurrence in the list slot, then y[0] again as the end mark
// unless D = 256; then the n ranks in block order.
#pragma once

#include <cstdint>
#include <functional>

#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"

namespace quelm {

// Replaces y[0..n) (n >= 1) by its ranks and writes its distinct values, in
// order of first occurrence, to symbol_list[0..D). Returns D (1..256).
unsigned rank_block(uint8_t* y, uint32_t n, uint8_t* symbol_list);

// Codes the symbol list and the n ranks of a block that rank_block has already
// ranked (possibly on another thread): the same decisions as encode_rank_block.
void encode_ranked_block(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t n,
                         const uint8_t* symbol_list, unsigned symbol_count, const uint16_t* adapt16);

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

// Coding order of the values: the symbol list, then moved along rank by rank.
struct RankCodingOrder {
    uint8_t order[256] = {};
};

// Codes a block's symbol list and sets up `coding` for its first rank.
void encode_symbol_list(RangeEncoder& rc, RankModels& m, const uint8_t* symbol_list, unsigned symbol_count,
                        RankCodingOrder& coding, const uint16_t* adapt16);

// Codes the next `count` ranks of the block.
void encode_ranks(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t count, RankCodingOrder& coding,
                  const uint16_t* adapt16);

// Ranks one sorted block y[0..n) in place (y is destroyed) and codes its
// symbol list and n ranks. Does nothing for n = 0.
void encode_rank_block(RangeEncoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16);

// Decodes a block's symbol list and n ranks into the sorted block y[0..n).
// Throws Failure (Damaged) on a list that repeats a value other than as its end
// mark, a list longer than the block, or a rank beyond the list. `tick`, when
// set, is told the ranks decoded so far every 2^20 ranks.
void decode_rank_block(RangeDecoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16,
                       const std::function<void(uint32_t)>& tick = {});

}  // namespace quelm
