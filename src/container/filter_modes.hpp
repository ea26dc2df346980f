// The filter modes a container header can name, one row each: how the chunks
// of such a file are filtered and coded, which channel layouts a compressor
// writes with the mode, and how the mode is reported to the library's callers.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "filters/chunk_filter.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

enum FilterMode : uint8_t {
    FILTER_NONE = 0,
    FILTER_DELTA = 1,
    FILTER_X86 = 2,
    FILTER_AUDIO_DELTA = 3,
    FILTER_FAST = 255,
};

// The delta filter's channel slots.
inline constexpr uint32_t MAX_DELTA_CHANNELS = 32;

// The channel count and sample width a compressor writes with a mode.
enum class ChannelLayout : uint8_t {
    None,   // both 0
    Bytes,  // 1 to 3 channels of single bytes (images, AIFF)
    Audio,  // 1 to MAX_DELTA_CHANNELS channels of 1, 2 or 4 bytes (RIFF audio)
};

struct FilterModeRow {
    uint8_t value;             // the mode's byte in the header
    ChunkFilter filter;        // applied to every chunk before coding, undone after restoring
    ChannelLayout layout;
    bool fast_coder;           // coded by the fast coder rather than the block-sorting one
    bool dictionary_allowed;   // chunks may go through the phrase dictionary
    InputKind::Filter public_filter;  // the filter that InputKind reports
    bool wave_audio;           // reported as RIFF audio (the header keeps no bit depth)
};

inline constexpr FilterModeRow FILTER_MODES[] = {
    {FILTER_NONE, ChunkFilter::None, ChannelLayout::None, false, true, InputKind::Filter::None, false},
    {FILTER_DELTA, ChunkFilter::Delta, ChannelLayout::Bytes, false, false, InputKind::Filter::Delta, false},
    {FILTER_X86, ChunkFilter::X86, ChannelLayout::None, false, false, InputKind::Filter::X86, false},
    {FILTER_AUDIO_DELTA, ChunkFilter::Delta, ChannelLayout::Audio, false, false, InputKind::Filter::Delta, true},
    {FILTER_FAST, ChunkFilter::None, ChannelLayout::None, true, false, InputKind::Filter::None, false},
};

// The row of a header's mode byte; nullptr for a value that no compressor writes.
constexpr const FilterModeRow* find_filter_mode(uint8_t value) {
    for (const FilterModeRow& row : FILTER_MODES)
        if (row.value == value) return &row;
    return nullptr;
}

// The row of a mode that a validated header or the detection gave; a
// damaged-file Failure for any other value.
inline const FilterModeRow& filter_mode_row(uint8_t value) {
    const FilterModeRow* row = find_filter_mode(value);
    if (!row) throw_damaged("unknown filter mode " + std::to_string(value) + " in the header");
    return *row;
}

}  // namespace quelm
