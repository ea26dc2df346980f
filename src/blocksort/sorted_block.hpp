// A sort block between the thread that sorts it and the one that codes it,
// shared by the compressing paths of the block-sorting coder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "blocksort/rank_coder.hpp"
#include "coding/range_coder.hpp"
#include "common/chunks.hpp"

namespace quelm {

// Ranks of a block published piece by piece: the worker ranks the run's last
// block while the coder codes the pieces already ranked, since nothing else
// is left to overlap with the coding.
class RankProgress {
public:
    void publish(uint32_t ready) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = ready;
        changed_.notify_all();
    }
    // Waits until more than `have` ranks are ready; returns how many are.
    uint32_t wait_beyond(uint32_t have) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_ > have; });
        return ready_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t ready_ = 0;
};

// One sort block on its way from the worker to the coder.
struct SortedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    // Who ranks the block. Sorted: the coder. Ranked: when the coder is the
    // slower side, the worker ranks the block too; data then holds the ranks,
    // and symbols[0..symbol_count) the symbol list. RankedInPieces: the
    // worker ranks the block piece by piece after handing it over; symbols
    // are set, the ranks come in as `progress` says.
    enum class Stage { Sorted, Ranked, RankedInPieces };
    Stage stage = Stage::Sorted;
    unsigned symbol_count = 0;
    uint8_t symbols[256];
    RankProgress* progress = nullptr;  // RankedInPieces only
    WorkSpan span;  // where the block's work lies in the original data
    bool last_of_run = false;
    bool chunk_start = false;  // code the chunk's dictionary flag (and stream length) first
    bool dictionary = false;
    uint32_t stream_length = 0;
    // On a dictionary chunk's last block: the stream itself, freed once coded.
    std::vector<uint8_t> stream;
};

// Codes one sorted block: the chunk's flag (and stream length) before its
// first block, then the symbol list and ranks, then the primary index. The
// ranks go out in steps, each followed by a progress report. A block still
// in the Sorted stage is ranked here first.
void code_sorted_block(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, SortedBlock& block,
                       const WorkProgress& progress);

}  // namespace quelm
