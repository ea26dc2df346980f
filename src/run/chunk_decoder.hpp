// The restoring side's steps that every plan shares: decoding a chunk's
// blocks in stream order, and restoring a decoded block (its walk, the
// chunk's dictionary expansion, the hand-back of the restored chunk).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "blocksort/block_coding.hpp"
#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"
#include "common/chunks.hpp"
#include "run/plan.hpp"

namespace quelm {

// Decodes flags, lengths, ranks and primary indices in stream order, a chunk
// at a time, and hands every block to `emit` (false: stop). `buffer_for` is
// asked, once per chunk and after its dictionary flag is decoded, for the
// buffer that the chunk is restored into (nullptr: stop).
class RankDecoder final : public ChunkDecoder {
public:
    using Emit = std::function<bool(RankedBlock&&)>;
    using BufferFor = std::function<uint8_t*(bool with_dictionary)>;
    RankDecoder(const BlockSortRun& run, RangeDecoder& rc, BufferFor buffer_for, Emit emit);

    void decode_chunk(uint32_t length) override;

    // The chunk being decoded (or the next one).
    uint64_t chunk_index() const { return index_; }

private:
    const BlockSortRun& run_;
    RangeDecoder& rc_;
    BufferFor buffer_for_;
    const uint16_t* adapt16_;
    std::unique_ptr<RankModels> models_;
    Emit emit_;
    std::unique_ptr<uint8_t[]> stream_;  // the dictionary stream of the chunk being decoded
    bool stopped_ = false;
    uint64_t index_ = 0;
    uint64_t position_ = 0;  // the chunk's first byte in the original data
};

// Where restored chunks go, one at a time and in order; false when the
// chunk is not taken (its turn will not come: an earlier chunk failed).
using HandBack = std::function<bool(uint8_t* chunk, uint32_t length)>;

// How far a worker's walk has come, for the calling thread to decide
// whether to wait for it: the bytes of its block and those restored so far.
struct WalkHint {
    std::atomic<uint32_t> block_length{0};
    std::atomic<uint32_t> walked{0};
};

// The inverse sort of the block unless done already, with reports of the
// walk (to `hint` as well, when given); after a chunk's last block, its
// dictionary expansion and its hand-back. False when the chunk was not taken.
bool restore_block(RankedBlock& block, const HandBack& hand, const WorkProgress& work, WalkHint* hint = nullptr);

// restore_block for each of `blocks` in order, with the walks of those not
// yet sorted in one interleaved loop first. Output, reports and failures are
// those of restoring the blocks one by one: a failing block throws after the
// blocks before it are restored.
bool restore_blocks_together(std::span<RankedBlock> blocks, const HandBack& hand, const WorkProgress& work);

}  // namespace quelm
