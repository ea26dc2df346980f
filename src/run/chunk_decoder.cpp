/*
 * Decodes each chunk's ranked blocks from the range coder in stream order and turns decoded blocks
 * back into the original bytes. A chunk's last block carries the chunk pointer and any dictionary
 * stream, so restoring it also expands the stream and hands the chunk back. The chunk's earlier
 * blocks must be restored by then, since the expansion reads the whole stream.
 */
#include "run/chunk_decoder.hpp"

#include "blocksort/rank_coding.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/memory.hpp"
#include "dictionary/dictionary_branch.hpp"

namespace quelm {

namespace {

// The walk's share of the progress: decoding is the first half of a
// block's work, the walk the second.
WalkReport walk_reporter(const WorkProgress& work, WalkHint* hint) {
    // The reporter keeps a reference to `work` and the bare `hint` pointer, so both must outlive
    // the walk.
    if (!work && hint == nullptr) return {};
    return [&work, hint](const RankedBlock& block, uint32_t walked) {
        if (hint) {
            hint->walked.store(walked, std::memory_order_relaxed);
            if (walked == 0) hint->block_length.store(block.n, std::memory_order_relaxed);
        }
        // Halfway through the walk the report stands at three quarters of the block: n/2 for the
        // decoding plus n/4.
        if (work && walked != 0 && (walked & (PROGRESS_STEP - 1)) == 0) work(block.span.at(block.n / 2 + walked / 2));
    };
}

// After a block's walk: a chunk's last block expands its chunk when it is
// a dictionary chunk and hands it back.
bool finish_block(RankedBlock& block, const HandBack& hand, const WorkProgress& work) {
    // Only a chunk's last block has this pointer set; the others go straight to the final report.
    if (block.chunk) {
        if (block.stream) {
            InverseStorageReuse::release();
            dictionary_expand(block.stream.get(), block.stream_length, block.chunk, block.chunk_length);
            block.stream.reset();
        }
        if (!hand(block.chunk, block.chunk_length)) return false;
    }
    if (work) work(block.span.at(block.n));
    return true;
}

}  // namespace

RankDecoder::RankDecoder(const BlockSortRun& run, RangeDecoder& rc, BufferFor buffer_for, Emit emit)
    : run_(run), rc_(rc), buffer_for_(std::move(buffer_for)), adapt16_(adapt_tables().adapt16),
      models_(fresh_rank_models()), emit_(std::move(emit)) {
    rc_.start();
}

void RankDecoder::decode_chunk(uint32_t length) {
    // Once stopped, later calls read nothing, and the index and position stay at the chunk that
    // stopped.
    if (stopped_) return;
    const bool with_dictionary = rc_.decode_flag();  // the chunk's payload flag
    // The stream stays with the decoder until the chunk's last block takes
    // it: blocks handed out before stay valid when the chunk fails later.
    std::unique_ptr<uint8_t[]>& stream = stream_;
    stream.reset();
    uint32_t stream_length = 0;
    if (with_dictionary) {
        stream_length = decode_stream_length(rc_, length, max_dictionary_stream(length));
        stream = allocate_array<uint8_t>(stream_length, "a dictionary stream");
    }
    uint8_t* chunk = buffer_for_(with_dictionary);
    if (chunk == nullptr) {
        stopped_ = true;
        return;
    }
    uint8_t* payload = with_dictionary ? stream.get() : chunk;
    const uint32_t total = with_dictionary ? stream_length : length;
    const WorkProgress& progress = run_.progress;
    bool going = true;
    for_each_sort_block(total, run_.format.sort_block_size, [&](uint32_t start, uint32_t n, bool last) {
        // The callback cannot end the loop over blocks, so after a refused block the remaining
        // calls do nothing.
        if (!going) return;
        RankedBlock block;
        block.data = payload + start;
        block.n = n;
        block.chunk_index = index_;
        block.span = WorkSpan{position_, length, start, total};
        const WorkSpan span = block.span;
        std::function<void(uint32_t)> tick;
        // Decoding fills the first half of the block's span: 600 bytes decoded count as 300.
        if (progress) tick = [&progress, span](uint32_t decoded) { progress(span.at(decoded / 2)); };
        decode_block(rc_, *models_, adapt16_, block, tick);
        if (progress) progress(span.at(block.n / 2));
        if (last) {
            block.chunk = chunk;
            block.chunk_length = length;
            // Moving the pointer leaves the array at its address, so the data pointers of blocks
            // emitted earlier stay valid. Without a dictionary it is null, which makes
            // finish_block skip the expansion.
            block.stream = std::move(stream);
            block.stream_length = stream_length;
        }
        going = emit_(std::move(block));
    });
    if (!going) {
        stopped_ = true;
        return;
    }
    ++index_;
    position_ += length;
}

bool restore_block(RankedBlock& block, const HandBack& hand, const WorkProgress& work, WalkHint* hint) {
    walk_block(block, walk_reporter(work, hint));
    return finish_block(block, hand, work);
}

bool restore_blocks_together(std::span<RankedBlock> blocks, const HandBack& hand, const WorkProgress& work) {
    // The same finishing step as in restore_block, run through the callback for each block; no
    // hint is updated here.
    return walk_blocks_together(blocks, walk_reporter(work, nullptr),
                                [&hand, &work](RankedBlock& block) { return finish_block(block, hand, work); });
}

}  // namespace quelm
