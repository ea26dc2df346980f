/*
 * Runs the data through one allocated buffer: compressing, each chunk is read, filtered in place
 * and coded; restoring, it is decoded, unfiltered in place and written. Both directions hand the
 * coder their loop over the chunks as a callback. Chunk lengths are computed from the run's
 * parameters alone, so both directions cut the data alike.
 */
#include "container/chunk_loop.hpp"

#include <span>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "container/container_header.hpp"
#include "fast/fast_coder.hpp"
#include "run/block_sort.hpp"

namespace quelm {

namespace {


// Lengths of the run's chunks, in order: all of chunk size but the last.
// `visit(length, last)` returns false to stop.
template <typename Visit>
void for_each_chunk(const RunParameters& run, Visit visit) {
    // A total of 10 with chunks of 4 gives 4, 4 and 2, the 2 with `last` true. `pos` never passes
    // the total, so it cannot overflow; a chunk size of 0 would keep it from moving.
    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t left = run.total_length - pos;
        const uint32_t length = left < run.chunk_size ? left : run.chunk_size;
        pos += length;
        if (!visit(length, pos == run.total_length)) return;
    }
}

}  // namespace

BlockSortRun block_sort_run(const RunParameters& run, std::span<uint8_t> chunk_buffer, const WorkProgress& progress) {
    BlockSortRun settings;
    settings.format.sort_block_size = run.sort_block_size;
    // Only unfiltered chunks may go through the phrase dictionary.
    settings.format.dictionary_allowed = filter_mode_row(run.filter_mode).dictionary_allowed;
    settings.limits = run.limits;
    // Rounds up: 10 bytes in chunks of 4 give 13 / 4 = 3. The sum is made in 64 bits, as it may
    // not fit in 32.
    settings.chunk_count = run.chunk_size == 0 ? 0 : (uint64_t{run.total_length} + run.chunk_size - 1) / run.chunk_size;
    settings.chunk_buffer = chunk_buffer;
    settings.progress = progress;
    return settings;
}

FilterSettings filter_of(const RunParameters& run) {
    FilterSettings filter;
    filter.kind = filter_mode_row(run.filter_mode).filter;
    // Other filters keep FilterSettings' own defaults for these two.
    if (filter.kind == ChunkFilter::Delta) {
        filter.channel_count = run.channel_count;
        filter.sample_width = run.sample_width;
    }
    return filter;
}

void code_chunks(const RunParameters& run, ByteSource& in, RangeEncoder& rc, const WorkProgress& progress) {
    const size_t buffer_size = chunk_buffer_size(run);
    auto buffer = allocate_array<uint8_t>(buffer_size, "the chunk buffer");
    const std::span<uint8_t> chunk_buffer(buffer.get(), buffer_size);
    const FilterSettings filter = filter_of(run);
    const ChunkLoop loop = [&run, &in, &filter](ChunkSink& sink) {
        for_each_chunk(run, [&](uint32_t length, bool last) {
            uint8_t* chunk = sink.next_buffer();
            if (chunk == nullptr) return false;  // the coder takes no more chunks
            if (read_fully(in, chunk, length) != length)
                throw_input_ended();
            // Filtering comes before put(), which hands the chunk to the coder.
            filter_forward(filter, chunk, length);
            return sink.put(length, last);
        });
    };
    if (filter_mode_row(run.filter_mode).fast_coder)
        fast_compress(rc, chunk_buffer, loop, progress);
    else
        block_sort_compress(block_sort_run(run, chunk_buffer, progress), rc, loop);
}

void decode_chunks(const RunParameters& run, RangeDecoder& rc, ByteSink& out, const WorkProgress& progress) {
    const size_t buffer_size = chunk_buffer_size(run);
    auto buffer = allocate_array<uint8_t>(buffer_size, "the chunk buffer");
    const std::span<uint8_t> chunk_buffer(buffer.get(), buffer_size);
    const FilterSettings filter = filter_of(run);
    const DecodeLoop loop = [&run](ChunkDecoder& decoder) {
        // Decoding needs no `last`, and the loop runs to the total unless something throws.
        for_each_chunk(run, [&decoder](uint32_t length, bool) {
            decoder.decode_chunk(length);
            return true;
        });
    };
    const RestoredChunk restored = [&filter, &out](uint8_t* chunk, uint32_t length) {
        // The sink that restore_member passes hashes what it is given, so it must get the
        // unfiltered bytes.
        filter_inverse(filter, chunk, length);
        out.write(chunk, length);
    };
    if (filter_mode_row(run.filter_mode).fast_coder)
        fast_restore(rc, chunk_buffer, loop, restored, progress);
    else
        block_sort_restore(block_sort_run(run, chunk_buffer, progress), rc, loop, restored);
}

}  // namespace quelm
