// The filter of a run, applied in place to every chunk before coding and
// undone after restoring.
#pragma once

#include <cstdint>

namespace quelm {

enum class ChunkFilter { None, Delta, X86 };

struct FilterSettings {
    ChunkFilter kind = ChunkFilter::None;
    uint32_t channel_count = 0;  // Delta: interleaved channels, 1 to 32
    uint32_t sample_width = 0;   // Delta: bytes per sample, 1, 2 or 4
};

void filter_forward(const FilterSettings& filter, uint8_t* chunk, uint32_t length);
void filter_inverse(const FilterSettings& filter, uint8_t* chunk, uint32_t length);

}  // namespace quelm
