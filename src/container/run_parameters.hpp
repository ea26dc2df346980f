// The values of one run, taken from the container header (restoring) or from
// the command and the detection (compressing), and set once before coding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocksort/sort_transform.hpp"
#include "quelm/quelm.hpp"
#include "run/plan.hpp"

namespace quelm {

// quelm::chunk_size as the coders hold it: at most 2^28 bytes.
inline uint32_t chunk_size_for(uint32_t model_size) {
    return static_cast<uint32_t>(chunk_size(static_cast<int>(model_size)));
}
inline uint32_t sort_block_size_for(uint32_t model_size) {
    const uint32_t c = chunk_size_for(model_size);
    return c < MAX_SORT_BLOCK ? c : MAX_SORT_BLOCK;
}

struct RunParameters {
    uint32_t total_length = 0;
    uint8_t model_size = 0;
    uint32_t chunk_size = 0;
    uint32_t sort_block_size = 0;
    uint8_t filter_mode = 0;  // the header's FilterMode
    uint32_t channel_count = 0;
    uint8_t sample_width = 0;
    // Workers and memory the block-sorting coder may take; how it uses them
    // is its plan's choice.
    RunLimits limits;
};

// Chunk size + 4 bytes, or less when the whole input is shorter than a chunk.
inline size_t chunk_buffer_size(const RunParameters& run) {
    return size_t{run.total_length < run.chunk_size ? run.total_length : run.chunk_size} + 4;
}

}  // namespace quelm
