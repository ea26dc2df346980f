// One sort block coded and restored. Compressing: a sorted block (ranked here
// or by whoever had time) goes out as its chunk's payload flag before the
// chunk's first block, then its symbol list and ranks, then its primary
// index. Restoring: the same read back, then the inverse sort's walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "blocksort/block_sort_settings.hpp"
#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"
#include "common/chunks.hpp"
#include "common/team.hpp"

namespace quelm {

// Ranks of a block that come in while the block is coded (the ranking runs
// backwards, the coding forwards, so the first pieces can go out early).
class RankSupply {
public:
    // Waits until more than `have` ranks are ready; returns how many are.
    virtual uint32_t wait_beyond(uint32_t have) = 0;

protected:
    ~RankSupply() = default;
};

// One sort block on its way from its sort to the coder.
struct SortedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    // Sorted: the coder ranks the block. Ranked: data holds the ranks, and
    // symbols[0..symbol_count) the symbol list. RankedInPieces: the symbols
    // are set and the ranks come in as `supply` says.
    enum class Stage { Sorted, Ranked, RankedInPieces };
    Stage stage = Stage::Sorted;
    unsigned symbol_count = 0;
    uint8_t symbols[256];
    RankSupply* supply = nullptr;  // RankedInPieces only
    WorkSpan span;  // where the block's work lies in the original data
    bool last_of_run = false;
    bool chunk_start = false;  // code the chunk's dictionary flag (and stream length) first
    bool dictionary = false;
    uint32_t stream_length = 0;
    // On a dictionary chunk's last block: the stream itself, freed once coded.
    std::vector<uint8_t> stream;
};

// The sort blocks of one chunk's payload (the chunk itself, or its
// dictionary stream of `payload_length` bytes when `dictionary`), not yet
// sorted: where each lies, and which is the run's last. The chunk starts at
// byte `chunk_start` of the original data and is `chunk_length` bytes long.
std::vector<SortedBlock> cut_sort_blocks(uint8_t* payload, uint32_t payload_length, bool dictionary,
                                         uint64_t chunk_start, uint32_t chunk_length, bool last_chunk,
                                         uint32_t sort_block_size);

// Sorts the block, with the team's help if any; `progress` as for sort_forward.
void sort_block(SortedBlock& block, StepTeam* team = nullptr, const StepProgress& progress = {});
// Ranks a sorted block in place: it moves on to the Ranked stage.
void rank_sorted_block(SortedBlock& block);

// Codes one sorted block: the chunk's flag (and stream length) before its
// first block, then the symbol list and ranks, then the primary index. The
// ranks go out in steps, each followed by a progress report (the second
// half of the chunk's span, WorkSpan::coded_at). A block still
// in the Sorted stage is ranked here first.
void code_sorted_block(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, SortedBlock& block,
                       const WorkProgress& progress);

// One decoded sort block, ready for the inverse sort.
struct RankedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    bool sorted = false;  // the inverse sort has been done already
    WorkSpan span;        // where the block's work lies in the original data
    uint64_t chunk_index = 0;
    // Set on the chunk's last block: after the inverse sort, the chunk is
    // expanded (when `stream` is set), unfiltered and written.
    uint8_t* chunk = nullptr;
    uint32_t chunk_length = 0;
    std::unique_ptr<uint8_t[]> stream;
    uint32_t stream_length = 0;
};

// After a chunk's payload flag (true: a dictionary stream), the stream's
// length; a length of 0 or beyond `max_stream_length` is damage.
uint32_t decode_stream_length(RangeDecoder& rc, uint32_t chunk_length, uint64_t max_stream_length);

// Decodes one sort block's symbol list, ranks and primary index into
// block.data[0..block.n); `tick` hears how many ranks are decoded, now and then.
void decode_block(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, RankedBlock& block,
                  const std::function<void(uint32_t)>& tick);

// How far a walk has come: called as a walk starts (0) and after each
// stretch of it, with the bytes of its block restored so far.
using WalkReport = std::function<void(const RankedBlock& block, uint32_t walked)>;

// The inverse sort of the block, unless done already.
void walk_block(RankedBlock& block, const WalkReport& report);

// The inverse sorts of those of `blocks` not yet sorted, walked in one
// interleaved loop; then, in order, each block's walk is finished and
// checked (a damaged one throws here, after `done` has had every block
// before it) and `done` is called with the block. A block whose rows cannot
// be built beside the others (damaged, or no memory) is walked alone in its
// turn. False as soon as `done` returns false: the blocks after are left.
bool walk_blocks_together(std::span<RankedBlock> blocks, const WalkReport& report,
                          const std::function<bool(RankedBlock&)>& done);

}  // namespace quelm
