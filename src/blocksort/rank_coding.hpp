// Coding of sort blocks' ranks through the rank coder: a block's symbol list,
// then its ranks in block order, each in the slot of the value whose next
// occurrence it gives (see rank_transform.hpp for the ranks themselves).
//
// Stream of one block, all through the rank coder: the D distinct values in
// order of first occurrence in the list slot, then y[0] again as the end mark
// unless D = 256; then the n ranks in block order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"

namespace quelm {

// The rank coder's models are 66 KiB: kept off the stack.
std::unique_ptr<RankModels> fresh_rank_models();

// Codes the symbol list and the n ranks of a block that rank_block has already
// ranked (possibly on another thread): the same decisions as encode_rank_block.
void encode_ranked_block(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t n,
                         const uint8_t* symbol_list, unsigned symbol_count, const uint16_t* adapt16);

// Which loop codes the ranks: Plain byte by byte through the range coder's
// own steps (encode_rank, decode_rank); Portable and Native with the coder's
// state in locals (rank_loops.hpp), in plain C++ or, for Native, with the
// x86-64 kernels where the build has them. All three code the same stream;
// Native is the default, the others are there to be checked against it.
enum class RankLoop { Plain, Portable, Native };

// Coding order of the values: the symbol list, then moved along rank by rank.
struct RankCodingOrder {
    uint8_t order[256] = {};
};

// Codes a block's symbol list and sets up `coding` for its first rank.
void encode_symbol_list(RangeEncoder& rc, RankModels& m, const uint8_t* symbol_list, unsigned symbol_count,
                        RankCodingOrder& coding, const uint16_t* adapt16);

// Codes the next `count` ranks of the block.
void encode_ranks(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t count, RankCodingOrder& coding,
                  const uint16_t* adapt16, RankLoop loop = RankLoop::Native);

// Ranks one sorted block y[0..n) in place (y is destroyed) and codes its
// symbol list and n ranks. Does nothing for n = 0.
void encode_rank_block(RangeEncoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16);

// Decodes a block's symbol list and n ranks into the sorted block y[0..n).
// Throws Failure (Damaged) on a list that repeats a value other than as its end
// mark, a list longer than the block, or a rank beyond the list. `tick`, when
// set, is told the ranks decoded so far every 2^20 ranks.
void decode_rank_block(RangeDecoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16,
                       const std::function<void(uint32_t)>& tick = {}, RankLoop loop = RankLoop::Native);

}  // namespace quelm
