// The choice of filter made from the input's first 64 bytes.
#pragma once

#include <cstdint>

#include "container/filter_modes.hpp"

namespace quelm {

inline constexpr uint32_t DETECT_WINDOW = 64;

struct Detection {
    uint8_t filter_mode = FILTER_NONE;
    uint32_t channel_count = 0;
    uint8_t sample_width = 0;
    bool wave_audio = false;  // the audio message is due
    uint32_t wave_bits = 0;
    uint32_t wave_channels = 0;
};

// window: the first 64 bytes of the input, zero past its end.
Detection detect_file_type(const uint8_t window[DETECT_WINDOW]);

}  // namespace quelm
