#include "blocksort/rank_decoder.hpp"

#include <vector>

#include <string>

#include "blocksort/dictionary_branch.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"

namespace quelm {

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Decodes one sort block's symbol list, ranks and primary index; the block
// then holds the sorted bytes, ready for the inverse sort.
void decode_block_ranks(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* block, uint32_t n,
                        uint32_t& primary, const std::function<void(uint32_t)>& tick) {
    decode_rank_block(rc, models, block, n, adapt16, tick);
    primary = rc.decode_u32();
    // A stream cut short decodes as endless garbage; stop at the first block that ran past the end.
    if (rc.overrun) throw_stream_ends_early();
    if (primary >= n)
        throw_damaged("a decoded value is impossible (primary index " + std::to_string(primary) +
                      " in a sort block of " + std::to_string(n) + " bytes)");
}

uint32_t decode_stream_length(RangeDecoder& rc, uint32_t chunk_length) {
    const uint32_t stream_length = rc.decode_u32();
    if (rc.overrun) throw_stream_ends_early();
    // No encoder writes a dictionary stream beyond this bound; anything larger is damage,
    // and must not turn into an allocation of up to 4 GiB.
    if (stream_length == 0 || stream_length > max_dictionary_stream(chunk_length))
        throw_damaged("a decoded value is impossible (a dictionary stream of " + std::to_string(stream_length) +
                      " bytes for a chunk of " + std::to_string(chunk_length) + " bytes)");
    return stream_length;
}

// Steps of a walk between two reports of its progress.
constexpr uint32_t WALK_STRETCH = uint32_t{1} << 16;

}  // namespace

std::unique_ptr<RankModels> fresh_rank_models() {
    // Left uninitialised here: init_rank_models sets every byte.
    std::unique_ptr<RankModels> models(new RankModels);
    init_rank_models(*models);
    return models;
}

RankDecoder::RankDecoder(const BlockSortSettings& settings, RangeDecoder& rc, BufferFor buffer_for, Emit emit)
    : settings_(settings), rc_(rc), buffer_for_(std::move(buffer_for)), adapt16_(adapt_tables().adapt16),
      models_(fresh_rank_models()), emit_(std::move(emit)) {
    rc_.start();
}

void RankDecoder::decode_chunk(uint32_t length) {
    if (stopped_) return;
    const bool with_dictionary = rc_.decode_flag();
    // The stream stays with the decoder until the chunk's last block takes
    // it: blocks handed out before stay valid when the chunk fails later.
    std::unique_ptr<uint8_t[]>& stream = stream_;
    stream.reset();
    uint32_t stream_length = 0;
    if (with_dictionary) {
        stream_length = decode_stream_length(rc_, length);
        stream = allocate_array<uint8_t>(stream_length, "a dictionary stream");
    }
    uint8_t* chunk = buffer_for_(with_dictionary);
    if (chunk == nullptr) {
        stopped_ = true;
        return;
    }
    uint8_t* payload = with_dictionary ? stream.get() : chunk;
    const uint32_t total = with_dictionary ? stream_length : length;
    for (uint32_t start = 0; start < total;) {
        RankedBlock block;
        block.data = payload + start;
        block.n = min_u32(settings_.sort_block_size, total - start);
        // Decoding is the first half of a block's work, the walk the second.
        block.span = WorkSpan{position_, length, start, total};
        const WorkSpan span = block.span;
        const WorkProgress& progress = settings_.progress;
        std::function<void(uint32_t)> tick;
        if (progress) tick = [&progress, span](uint32_t decoded) { progress(span.at(decoded / 2)); };
        decode_block_ranks(rc_, *models_, adapt16_, block.data, block.n, block.primary, tick);
        if (progress) progress(span.at(block.n / 2));
        start += block.n;
        if (start == total) {
            block.chunk = chunk;
            block.chunk_length = length;
            block.stream = std::move(stream);
            block.stream_length = stream_length;
        }
        if (!emit_(std::move(block))) {
            stopped_ = true;
            return;
        }
    }
    position_ += length;
}

void restore_block(RankedBlock& block, const RestoredChunk& restored, const WorkProgress& work, WalkProgress* walk) {
    if (!block.sorted) {
        if (walk) {
            walk->walked.store(0, std::memory_order_relaxed);
            walk->block_length.store(block.n, std::memory_order_relaxed);
        }
        InverseSort sort(block.data, block.n, block.primary);
        const uint32_t half = block.n / 2;
        while (!sort.walk(WALK_STRETCH)) {
            if (walk) walk->walked.store(sort.walked(), std::memory_order_relaxed);
            if (work && (sort.walked() & (PROGRESS_STEP - 1)) == 0) work(block.span.at(half + sort.walked() / 2));
        }
    }
    if (block.chunk) {
        if (block.stream) {
            expand_dictionary_payload(block.stream.get(), block.stream_length, block.chunk, block.chunk_length);
            block.stream.reset();
        }
        restored(block.chunk, block.chunk_length);
    }
    if (work) work(block.span.at(block.n));
}

void restore_blocks_together(std::span<RankedBlock> blocks, const RestoredChunk& restored, const WorkProgress& work) {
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
        if (!work) continue;
        for (size_t j = 0; j < walks.size(); ++j) {
            const uint32_t done = walks[j]->walked();
            if (done < walked[j]->n && (done & (PROGRESS_STEP - 1)) == 0)
                work(walked[j]->span.at(walked[j]->n / 2 + done / 2));
        }
    }
    // In order: each walk is finished and checked (a damaged one throws
    // here, after every block before it is restored), then its block is
    // restored as alone.
    size_t next = 0;
    for (RankedBlock& block : blocks) {
        if (next < walked.size() && walked[next] == &block) {
            walks[next]->walk(block.n);
            sorts[next].reset();
            block.sorted = true;
            ++next;
        }
        restore_block(block, restored, work);
    }
}

}  // namespace quelm
