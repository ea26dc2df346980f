#include "blocksort/block_sort_driver.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "blocksort/dictionary_branch.hpp"
#include "blocksort/pipeline.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "coding/error.hpp"
#include "container/container_header.hpp"
#include "filters/delta_filter.hpp"
#include "filters/x86_filter.hpp"

namespace quelm {

namespace {

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Decodes one sort block's symbol list, ranks and primary index; the block
// then holds the sorted bytes, ready for the inverse sort.
void decode_block_ranks(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* block, uint32_t n,
                        uint32_t& primary) {
    decode_rank_block(rc, models, block, n, adapt16);
    primary = rc.decode_u32();
    // A stream cut short decodes as endless garbage; stop at the first block that ran past the end.
    if (rc.overrun) throw_damaged("the coded stream ends early (truncated file)");
    if (primary >= n)
        throw_damaged("primary index " + std::to_string(primary) + " outside a sort block of " +
                      std::to_string(n) + " bytes");
}

void decode_payload(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* payload,
                    uint32_t length, uint32_t block_size) {
    for (uint32_t start = 0; start < length;) {
        const uint32_t n = min_u32(block_size, length - start);
        uint32_t primary = 0;
        decode_block_ranks(rc, models, adapt16, payload + start, n, primary);
        sort_inverse(payload + start, n, primary);
        start += n;
    }
}

uint32_t decode_stream_length(RangeDecoder& rc, uint32_t chunk_length) {
    const uint32_t stream_length = rc.decode_u32();
    if (rc.overrun) throw_damaged("the coded stream ends early (truncated file)");
    // No encoder writes a dictionary stream beyond this bound; anything larger is damage,
    // and must not turn into an allocation of up to 4 GiB.
    if (stream_length == 0 || stream_length > max_dictionary_stream(chunk_length))
        throw_damaged("dictionary stream of " + std::to_string(stream_length) + " bytes for a chunk of " +
                      std::to_string(chunk_length) + " bytes");
    return stream_length;
}

std::unique_ptr<uint8_t[]> allocate_stream(uint32_t stream_length) {
    std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[stream_length]);
    if (!stream)
        throw Error(ErrorKind::Memory, "cannot allocate " + std::to_string(stream_length) + " bytes for a dictionary stream");
    return stream;
}

void filter_forward(const RunParameters& run, uint8_t* chunk, uint32_t length) {
    switch (run.filter_mode) {
        case FILTER_DELTA:
        case FILTER_AUDIO_DELTA:
            delta_forward(chunk, length, run.channel_count, run.sample_width);
            break;
        case FILTER_X86:
            x86_filter(chunk, 1, length);
            break;
        default:
            break;
    }
}

void filter_inverse(const RunParameters& run, uint8_t* chunk, uint32_t length) {
    switch (run.filter_mode) {
        case FILTER_DELTA:
        case FILTER_AUDIO_DELTA:
            delta_inverse(chunk, length, run.channel_count, run.sample_width);
            break;
        case FILTER_X86:
            x86_filter(chunk, 0, length);
            break;
        default:
            break;
    }
}

// The rank coder's models are 66 KiB: kept off the stack.
std::unique_ptr<RankModels> fresh_rank_models() {
    auto models = std::make_unique<RankModels>();
    init_rank_models(*models);
    return models;
}

// The run's chunk buffer and a second one, taken only when two chunks are in
// work at once (on the threaded paths).
class ChunkBuffers {
public:
    explicit ChunkBuffers(RunParameters& run) : first_(run.chunk_buffer.get()), size_(chunk_buffer_size(run)) {}
    uint8_t* get(unsigned which) {
        if (which == 0) return first_;
        if (!second_) {
            second_.reset(new (std::nothrow) uint8_t[size_]);
            if (!second_)
                throw Error(ErrorKind::Memory,
                            "cannot allocate a second chunk buffer of " + std::to_string(size_) + " bytes");
        }
        return second_.get();
    }

private:
    uint8_t* first_;
    size_t size_;
    std::unique_ptr<uint8_t[]> second_;
};

bool read_chunk(RunParameters& run, uint8_t* chunk, uint32_t length) {
    return read_fully(*run.input, chunk, length) == length;
}

[[noreturn]] void throw_short_input() {
    throw Error(ErrorKind::Io, "input ended before its measured length (did it change during the run?)");
}

// One sort block on its way from the worker to the coder.
struct SortedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    // When the coder is the slower side, the worker ranks the block too:
    // data then holds the ranks, and symbols[0..symbol_count) the symbol list.
    bool ranked = false;
    unsigned symbol_count = 0;
    uint8_t symbols[256];
    bool chunk_start = false;  // code the chunk's dictionary flag (and stream length) first
    bool dictionary = false;
    uint32_t stream_length = 0;
    // On a dictionary chunk's last block: the stream itself, freed once coded.
    std::vector<uint8_t> stream;
};

// Reads, filters, chooses the payload of and sorts every block, in chunk
// order, and hands each block to `emit` (which returns false to stop). The
// dictionary's byte counts are used here only. With `double_buffered`, a
// plain chunk stays in its buffer while the next one is read into the other.
template <typename Emit>
void sort_blocks_in_order(RunParameters& run, ChunkBuffers& buffers, bool double_buffered, Emit emit) {
    PhraseDictionary dictionary;
    unsigned current = 0;
    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = min_u32(run.chunk_size, run.total_length - pos);
        uint8_t* chunk = buffers.get(current);
        if (!read_chunk(run, chunk, length)) throw_short_input();
        filter_forward(run, chunk, length);

        std::vector<uint8_t> stream;
        const bool with_dictionary = choose_dictionary_payload(dictionary, run.filter_mode, chunk, length, stream);
        uint8_t* payload = with_dictionary ? stream.data() : chunk;
        const uint32_t total = with_dictionary ? static_cast<uint32_t>(stream.size()) : length;
        for (uint32_t start = 0; start < total;) {
            SortedBlock block;
            block.data = payload + start;
            block.n = min_u32(run.sort_block_size, total - start);
            block.primary = sort_forward(block.data, block.n);
            block.chunk_start = start == 0;
            block.dictionary = with_dictionary;
            block.stream_length = total;
            start += block.n;
            // Moving the vector keeps its storage where it is: the pointers stay valid.
            if (start == total && with_dictionary) block.stream = std::move(stream);
            if (!emit(std::move(block))) return;
        }
        // A plain chunk is still being coded in its buffer; a dictionary
        // chunk's buffer is free as soon as its stream exists.
        if (double_buffered && !with_dictionary) current ^= 1;
        pos += length;
    }
}

// Codes one sorted block: the chunk's flag (and stream length) before its
// first block, then the symbol list and ranks, then the primary index.
void code_sorted_block(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, SortedBlock& block) {
    if (block.chunk_start) {
        rc.encode_flag(block.dictionary ? 1 : 0);
        if (block.dictionary) rc.encode_u32(block.stream_length);
    }
    if (block.ranked)
        encode_ranked_block(rc, models, block.data, block.n, block.symbols, block.symbol_count, adapt16);
    else
        encode_rank_block(rc, models, block.data, block.n, adapt16);
    rc.encode_u32(block.primary);
}

void compress_serial(RunParameters& run, RangeEncoder& rc) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    ChunkBuffers buffers(run);
    sort_blocks_in_order(run, buffers, false, [&](SortedBlock&& block) {
        code_sorted_block(rc, *models, adapt16, block);
        return true;
    });
    rc.flush();
}

// Worker side of compression. When the coder is still busy with the previous
// block, the worker ranks this one too rather than wait: either way the ranks,
// and the output, are the same.
void produce_sorted_blocks(RunParameters& run, ChunkBuffers& buffers, BlockHandoff<SortedBlock>& handoff) {
    sort_blocks_in_order(run, buffers, true, [&handoff](SortedBlock&& block) {
        if (handoff.consumer_busy()) {
            block.symbol_count = rank_block(block.data, block.n, block.symbols);
            block.ranked = true;
        }
        return handoff.put(std::move(block));  // false: the coder has given up
    });
    handoff.close();
}

void compress_threaded(RunParameters& run, RangeEncoder& rc) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    // Declared before the worker: blocks in its buffers are coded after the worker has returned.
    ChunkBuffers buffers(run);
    BlockHandoff<SortedBlock> handoff;
    std::optional<WorkerThread<SortedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Producer,
                       [&run, &buffers, &handoff] { produce_sorted_blocks(run, buffers, handoff); });
    } catch (const std::system_error&) {
        // No thread to be had: the run goes on single-threaded.
        compress_serial(run, rc);
        return;
    }
    while (SortedBlock* block = handoff.next()) {
        code_sorted_block(rc, *models, adapt16, *block);
        handoff.release();
    }
    worker->join_and_rethrow();
    rc.flush();
}

void decompress_serial(RunParameters& run, RangeDecoder& rc) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    uint8_t* chunk = run.chunk_buffer.get();
    rc.start();

    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = min_u32(run.chunk_size, run.total_length - pos);
        if (rc.decode_flag()) {
            const uint32_t stream_length = decode_stream_length(rc, length);
            std::unique_ptr<uint8_t[]> stream = allocate_stream(stream_length);
            decode_payload(rc, *models, adapt16, stream.get(), stream_length, run.sort_block_size);
            expand_dictionary_payload(stream.get(), stream_length, chunk, length);
        } else {
            decode_payload(rc, *models, adapt16, chunk, length, run.sort_block_size);
        }
        filter_inverse(run, chunk, length);
        run.output->write(chunk, length);
        pos += length;
    }
}

// One decoded sort block on its way from the coder to the worker.
struct RankedBlock {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t primary = 0;
    // Set on the chunk's last block: after the inverse sort, the chunk is
    // expanded (when `stream` is set), unfiltered and written.
    uint8_t* chunk = nullptr;
    uint32_t chunk_length = 0;
    std::unique_ptr<uint8_t[]> stream;
    uint32_t stream_length = 0;
};

// Worker side of restoration: inverse sort, dictionary expansion, inverse
// filter and writing, in stream order.
void restore_ranked_blocks(RunParameters& run, BlockHandoff<RankedBlock>& handoff) {
    while (RankedBlock* block = handoff.next()) {
        sort_inverse(block->data, block->n, block->primary);
        if (block->chunk) {
            if (block->stream) {
                expand_dictionary_payload(block->stream.get(), block->stream_length, block->chunk,
                                          block->chunk_length);
                block->stream.reset();
            }
            filter_inverse(run, block->chunk, block->chunk_length);
            run.output->write(block->chunk, block->chunk_length);
        }
        handoff.release();
    }
}

// Coder side of restoration: decodes flags, lengths, ranks and primary
// indices and hands each block over. Returns false when the worker has stopped.
bool decode_ranked_blocks(RunParameters& run, RangeDecoder& rc, ChunkBuffers& buffers,
                          BlockHandoff<RankedBlock>& handoff) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    unsigned current = 0;
    rc.start();

    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = min_u32(run.chunk_size, run.total_length - pos);
        const bool with_dictionary = rc.decode_flag();
        std::unique_ptr<uint8_t[]> stream;
        uint32_t stream_length = 0;
        if (with_dictionary) {
            stream_length = decode_stream_length(rc, length);
            stream = allocate_stream(stream_length);
        } else if (pos != 0) {
            // The worker may still be writing the previous chunk from its buffer.
            // A dictionary chunk is expanded only after that, so it reuses it.
            current ^= 1;
        }
        uint8_t* chunk = buffers.get(current);
        uint8_t* payload = with_dictionary ? stream.get() : chunk;
        const uint32_t total = with_dictionary ? stream_length : length;
        for (uint32_t start = 0; start < total;) {
            RankedBlock block;
            block.data = payload + start;
            block.n = min_u32(run.sort_block_size, total - start);
            decode_block_ranks(rc, *models, adapt16, block.data, block.n, block.primary);
            start += block.n;
            if (start == total) {
                block.chunk = chunk;
                block.chunk_length = length;
                block.stream = std::move(stream);
                block.stream_length = stream_length;
            }
            if (!handoff.put(std::move(block))) return false;
        }
        pos += length;
    }
    return true;
}

void decompress_threaded(RunParameters& run, RangeDecoder& rc) {
    // Declared before the worker, which writes chunks from these buffers until it is joined.
    ChunkBuffers buffers(run);
    BlockHandoff<RankedBlock> handoff;
    std::optional<WorkerThread<RankedBlock>> worker;
    try {
        worker.emplace(handoff, WorkerRole::Consumer, [&run, &handoff] { restore_ranked_blocks(run, handoff); });
    } catch (const std::system_error&) {
        decompress_serial(run, rc);
        return;
    }
    try {
        decode_ranked_blocks(run, rc, buffers, handoff);
    } catch (...) {
        // The worker holds only blocks from before the one that failed here:
        // let it finish them, and report its error first if it meets one, as
        // the single-threaded order would.
        handoff.close();
        worker->join();
        if (worker->error()) std::rethrow_exception(worker->error());
        throw;
    }
    handoff.close();
    worker->join_and_rethrow();
}

}  // namespace

void block_sort_compress(RunParameters& run, RangeEncoder& rc) {
    if (run.worker_threads > 0)
        compress_threaded(run, rc);
    else
        compress_serial(run, rc);
}

void block_sort_decompress(RunParameters& run, RangeDecoder& rc) {
    if (run.worker_threads > 0)
        decompress_threaded(run, rc);
    else
        decompress_serial(run, rc);
}

}  // namespace quelm
