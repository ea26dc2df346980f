#include "blocksort/block_coding.hpp"

#include <string>

#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "common/error.hpp"

namespace quelm {

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Steps of a walk between two reports of its progress.
constexpr uint32_t WALK_STRETCH = uint32_t{1} << 16;

}  // namespace

std::vector<SortedBlock> cut_sort_blocks(uint8_t* payload, uint32_t payload_length, bool dictionary,
                                         uint64_t chunk_start, uint32_t chunk_length, bool last_chunk,
                                         uint32_t sort_block_size) {
    std::vector<SortedBlock> blocks(sort_blocks_in(payload_length, sort_block_size));
    size_t next = 0;
    for_each_sort_block(payload_length, sort_block_size, [&](uint32_t start, uint32_t length, bool last) {
        SortedBlock& block = blocks[next++];
        block.data = payload + start;
        block.n = length;
        block.chunk_start = start == 0;
        block.dictionary = dictionary;
        block.stream_length = payload_length;
        block.span = WorkSpan{chunk_start, chunk_length, start, payload_length};
        block.last_of_run = last && last_chunk;
    });
    return blocks;
}

void sort_block(SortedBlock& block, StepTeam* team, const StepProgress& progress) {
    block.primary = sort_forward(block.data, block.n, team, FORWARD_BY_BYTES_MOST, progress);
}

void rank_sorted_block(SortedBlock& block) {
    block.symbol_count = rank_block(block.data, block.n, block.symbols);
    block.stage = SortedBlock::Stage::Ranked;
}

void code_sorted_block(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, SortedBlock& block,
                       const WorkProgress& progress) {
    if (block.chunk_start) {
        rc.encode_flag(block.dictionary ? 1 : 0);
        if (block.dictionary) rc.encode_u32(block.stream_length);
    }
    if (block.stage == SortedBlock::Stage::Sorted) rank_sorted_block(block);
    RankCodingOrder coding;
    encode_symbol_list(rc, models, block.symbols, block.symbol_count, coding, adapt16);
    for (uint32_t done = 0; done < block.n;) {
        const uint32_t ranked =
            block.stage == SortedBlock::Stage::RankedInPieces ? block.supply->wait_beyond(done) : block.n;
        const uint32_t ready = min_u32(ranked, done + PROGRESS_STEP);
        encode_ranks(rc, models, block.data + done, ready - done, coding, adapt16);
        done = ready;
        if (progress) progress(block.span.coded_at(done));
    }
    rc.encode_u32(block.primary);
}

uint32_t decode_stream_length(RangeDecoder& rc, uint32_t chunk_length, uint64_t max_stream_length) {
    const uint32_t stream_length = rc.decode_u32();
    if (rc.overrun) throw_stream_ends_early();
    // No encoder writes a dictionary stream beyond this bound; anything larger is damage,
    // and must not turn into an allocation of up to 4 GiB.
    if (stream_length == 0 || stream_length > max_stream_length)
        throw_damaged("a decoded value is impossible (a dictionary stream of " + std::to_string(stream_length) +
                      " bytes for a chunk of " + std::to_string(chunk_length) + " bytes)");
    return stream_length;
}

void decode_block(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, RankedBlock& block,
                  const std::function<void(uint32_t)>& tick) {
    decode_rank_block(rc, models, block.data, block.n, adapt16, tick);
    block.primary = rc.decode_u32();
    // A stream cut short decodes as endless garbage; stop at the first block that ran past the end.
    if (rc.overrun) throw_stream_ends_early();
    if (block.primary >= block.n)
        throw_damaged("a decoded value is impossible (primary index " + std::to_string(block.primary) +
                      " in a sort block of " + std::to_string(block.n) + " bytes)");
}

void walk_block(RankedBlock& block, const WalkReport& report) {
    if (block.sorted) return;
    if (report) report(block, 0);
    InverseSort sort(block.data, block.n, block.primary);
    while (!sort.walk(WALK_STRETCH))
        if (report) report(block, sort.walked());
    block.sorted = true;
}

bool walk_blocks_together(std::span<RankedBlock> blocks, const WalkReport& report,
                          const std::function<bool(RankedBlock&)>& done) {
    std::vector<std::unique_ptr<InverseSort>> sorts;
    std::vector<InverseSort*> walks;
    std::vector<RankedBlock*> walked;
    sorts.reserve(blocks.size());
    for (RankedBlock& block : blocks) {
        if (block.sorted) continue;
        // A block whose rows cannot be built (damaged, or no memory beside
        // the others) ends the group: it is tried again alone in its turn.
        try {
            sorts.push_back(std::make_unique<InverseSort>(block.data, block.n, block.primary));
        } catch (const Failure&) {
            break;
        }
        walks.push_back(sorts.back().get());
        walked.push_back(&block);
    }
    while (InverseSort::walk_together(walks, WALK_STRETCH)) {
        if (!report) continue;
        for (size_t j = 0; j < walks.size(); ++j) {
            const uint32_t steps = walks[j]->walked();
            if (steps < walked[j]->n) report(*walked[j], steps);
        }
    }
    // In order: each walk is finished and checked (a damaged one throws
    // here, after every block before it is done), then its block is done as alone.
    size_t next = 0;
    for (RankedBlock& block : blocks) {
        if (next < walked.size() && walked[next] == &block) {
            walks[next]->walk(block.n);
            sorts[next].reset();
            block.sorted = true;
            ++next;
        } else {
            walk_block(block, report);
        }
        if (!done(block)) return false;
    }
    return true;
}

}  // namespace quelm
