#include "container/chunk_loop.hpp"

#include <span>

#include "blocksort/block_sort_driver.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "container/container_header.hpp"
#include "fast/fast_coder.hpp"

namespace quelm {

namespace {

BlockSortSettings block_sort_settings(const RunParameters& run, std::span<uint8_t> chunk_buffer,
                                      const WorkProgress& progress) {
    BlockSortSettings settings;
    settings.sort_block_size = run.sort_block_size;
    // Only unfiltered chunks may go through the phrase dictionary.
    settings.dictionary_allowed = filter_mode_row(run.filter_mode).dictionary_allowed;
    settings.worker_threads = run.worker_threads;
    settings.memory_budget = run.memory_budget;
    settings.chunk_count = run.chunk_size == 0 ? 0 : (uint64_t{run.total_length} + run.chunk_size - 1) / run.chunk_size;
    settings.chunk_buffer = chunk_buffer;
    settings.progress = progress;
    return settings;
}

// Lengths of the run's chunks, in order: all of chunk size but the last.
template <typename Visit>
void for_each_chunk(const RunParameters& run, Visit visit) {
    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t left = run.total_length - pos;
        const uint32_t length = left < run.chunk_size ? left : run.chunk_size;
        pos += length;
        visit(length, pos == run.total_length);
    }
}

}  // namespace

FilterSettings filter_of(const RunParameters& run) {
    FilterSettings filter;
    filter.kind = filter_mode_row(run.filter_mode).filter;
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
            if (read_fully(in, chunk, length) != length)
                throw_input_ended();
            filter_forward(filter, chunk, length);
            sink.put(length, last);
        });
    };
    if (run.filter_mode == FILTER_FAST)
        fast_compress(rc, chunk_buffer, loop, progress);
    else
        block_sort_compress(block_sort_settings(run, chunk_buffer, progress), rc, loop);
}

void decode_chunks(const RunParameters& run, RangeDecoder& rc, ByteSink& out, const WorkProgress& progress) {
    const size_t buffer_size = chunk_buffer_size(run);
    auto buffer = allocate_array<uint8_t>(buffer_size, "the chunk buffer");
    const std::span<uint8_t> chunk_buffer(buffer.get(), buffer_size);
    const FilterSettings filter = filter_of(run);
    const DecodeLoop loop = [&run](ChunkDecoder& decoder) {
        for_each_chunk(run, [&decoder](uint32_t length, bool) { decoder.decode_chunk(length); });
    };
    const RestoredChunk restored = [&filter, &out](uint8_t* chunk, uint32_t length) {
        filter_inverse(filter, chunk, length);
        out.write(chunk, length);
    };
    if (run.filter_mode == FILTER_FAST)
        fast_decompress(rc, chunk_buffer, loop, restored, progress);
    else
        block_sort_decompress(block_sort_settings(run, chunk_buffer, progress), rc, loop, restored);
}

}  // namespace quelm
