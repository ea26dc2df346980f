// The restoring side's steps, shared by the single-threaded, two-thread and
// several-worker paths: decoding a chunk's ranks in stream order, and
// restoring a decoded block (inverse sort, dictionary expansion, hand-back).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "blocksort/block_sort_driver.hpp"
#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"
#include "common/chunks.hpp"

namespace quelm {

// The rank coder's models are 66 KiB: kept off the stack.
std::unique_ptr<RankModels> fresh_rank_models();

// One decoded sort block, ready for the inverse sort.
struct RankedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    bool sorted = false;  // the inverse sort has been done already
    WorkSpan span;        // where the block's work lies in the original data
    // Set on the chunk's last block: after the inverse sort, the chunk is
    // expanded (when `stream` is set), unfiltered and written.
    uint8_t* chunk = nullptr;
    uint32_t chunk_length = 0;
    std::unique_ptr<uint8_t[]> stream;
    uint32_t stream_length = 0;
};

// Decodes flags, lengths, ranks and primary indices in stream order, a chunk
// at a time, and hands every block to `emit` (false: stop). `buffer_for` is
// asked, once per chunk and after its dictionary flag is decoded, for the
// buffer that the chunk is restored into (nullptr: stop).
class RankDecoder final : public ChunkDecoder {
public:
    using Emit = std::function<bool(RankedBlock&&)>;
    using BufferFor = std::function<uint8_t*(bool with_dictionary)>;
    RankDecoder(const BlockSortSettings& settings, RangeDecoder& rc, BufferFor buffer_for, Emit emit);

    void decode_chunk(uint32_t length) override;

private:
    const BlockSortSettings& settings_;
    RangeDecoder& rc_;
    BufferFor buffer_for_;
    const uint16_t* adapt16_;
    std::unique_ptr<RankModels> models_;
    Emit emit_;
    std::unique_ptr<uint8_t[]> stream_;  // the dictionary stream of the chunk being decoded
    bool stopped_ = false;
    uint64_t position_ = 0;  // the chunk's first byte in the original data
};

// How far a worker's inverse sort has come: the bytes of its block and
// those its walk has restored (0 until the walk starts).
struct WalkProgress {
    std::atomic<uint32_t> block_length{0};
    std::atomic<uint32_t> walked{0};
};

// Inverse sort of one block unless done already, with reports of the walk
// (to `walk` as well, when given); after a chunk's last block, dictionary
// expansion and the hand-back of the restored chunk to `restored`.
void restore_block(RankedBlock& block, const RestoredChunk& restored, const WorkProgress& work,
                   WalkProgress* walk = nullptr);

}  // namespace quelm

namespace quelm {

// restore_block for each of `blocks` in order, with the inverse sorts of
// those not yet sorted walked in one interleaved loop first. Output,
// reports and failures are those of restoring the blocks one by one: a
// failing block throws after the blocks before it are restored.
void restore_blocks_together(std::span<RankedBlock> blocks, const RestoredChunk& restored, const WorkProgress& work);

}  // namespace quelm
