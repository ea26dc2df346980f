#include "blocksort/block_sort_driver.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blocksort/dictionary_branch.hpp"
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

// Codes a payload as consecutive sort blocks: sorted order, its ranks, then the
// primary index. The payload is destroyed (ranks overwrite it).
void encode_payload(RangeEncoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* payload,
                    uint32_t length, uint32_t block_size) {
    for (uint32_t start = 0; start < length;) {
        const uint32_t n = min_u32(block_size, length - start);
        const uint32_t primary = sort_forward(payload + start, n);
        encode_rank_block(rc, models, payload + start, n, adapt16);
        rc.encode_u32(primary);
        start += n;
    }
}

void decode_payload(RangeDecoder& rc, RankModels& models, const uint16_t* adapt16, uint8_t* payload,
                    uint32_t length, uint32_t block_size) {
    for (uint32_t start = 0; start < length;) {
        const uint32_t n = min_u32(block_size, length - start);
        decode_rank_block(rc, models, payload + start, n, adapt16);
        const uint32_t primary = rc.decode_u32();
        // A stream cut short decodes as endless garbage; stop at the first block that ran past the end.
        if (rc.overrun) throw_damaged("the coded stream ends early (truncated file)");
        if (primary >= n)
            throw_damaged("primary index " + std::to_string(primary) + " outside a sort block of " +
                          std::to_string(n) + " bytes");
        sort_inverse(payload + start, n, primary);
        start += n;
    }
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

}  // namespace

void block_sort_compress(RunParameters& run, RangeEncoder& rc) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    PhraseDictionary dictionary;
    std::vector<uint8_t> stream;
    uint8_t* chunk = run.chunk_buffer.get();

    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = min_u32(run.chunk_size, run.total_length - pos);
        if (read_fully(*run.input, chunk, length) != length)
            throw Error(ErrorKind::Io, "input ended before its measured length (did it change during the run?)");
        filter_forward(run, chunk, length);

        if (choose_dictionary_payload(dictionary, run.filter_mode, chunk, length, stream)) {
            rc.encode_flag(1);
            rc.encode_u32(static_cast<uint32_t>(stream.size()));
            encode_payload(rc, *models, adapt16, stream.data(), static_cast<uint32_t>(stream.size()),
                           run.sort_block_size);
            // Released with the chunk: the next text-like chunk builds its own.
            std::vector<uint8_t>().swap(stream);
        } else {
            rc.encode_flag(0);
            encode_payload(rc, *models, adapt16, chunk, length, run.sort_block_size);
        }
        pos += length;
    }
    rc.flush();
}

void block_sort_decompress(RunParameters& run, RangeDecoder& rc) {
    const uint16_t* adapt16 = adapt_tables().adapt16;
    auto models = fresh_rank_models();
    uint8_t* chunk = run.chunk_buffer.get();
    rc.start();

    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = min_u32(run.chunk_size, run.total_length - pos);
        if (rc.decode_flag()) {
            const uint32_t stream_length = rc.decode_u32();
            if (rc.overrun) throw_damaged("the coded stream ends early (truncated file)");
            // No encoder writes a dictionary stream beyond this bound; anything larger is damage,
            // and must not turn into an allocation of up to 4 GiB.
            if (stream_length == 0 || stream_length > max_dictionary_stream(length))
                throw_damaged("dictionary stream of " + std::to_string(stream_length) + " bytes for a chunk of " +
                              std::to_string(length) + " bytes");
            std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[stream_length]);
            if (!stream)
                throw Error(ErrorKind::Memory,
                            "cannot allocate " + std::to_string(stream_length) + " bytes for a dictionary stream");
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

}  // namespace quelm
