// The 11-byte header in front of every compressed file: writing, parsing and
// checking it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/filter_modes.hpp"

namespace quelm {

inline constexpr uint32_t HEADER_SIZE = 11;

struct ContainerHeader {
    uint32_t total_length = 0;
    uint8_t model_size = 0;
    uint8_t filter_mode = FILTER_NONE;
    uint32_t channel_count = 0;
    uint8_t sample_width = 0;
};

// The header goes out in two pieces around the reading of the window: length and model
// size first (5 bytes), then the filter parameters (6 bytes).
void write_header_start(const ContainerHeader& h, uint8_t out[5]);
void write_header_end(const ContainerHeader& h, uint8_t out[6]);
ContainerHeader parse_header(const uint8_t in[HEADER_SIZE]);
// What a header holds that no compressor writes, if anything.
enum class HeaderFault : uint8_t {
    None,
    ModelSize,       // not 1 to 10
    FilterFields,    // channel count or sample width set for a mode without channels
    DeltaLayout,     // delta mode 1: not 1 to 3 channels of single bytes
    ChannelCount,    // the audio delta mode's channel count not 1 to 32
    SampleWidth,     // the audio delta mode's sample width not 1, 2 or 4
    FilterMode,      // no such mode
    EmptyFilterMode, // an empty file's header with a filter mode other than 0
};
// The check of validate_header without a throw, for scans that try many
// candidate positions.
HeaderFault header_fault(const ContainerHeader& h);
inline bool header_is_valid(const ContainerHeader& h) { return header_fault(h) == HeaderFault::None; }
// Throws a damaged-file Failure for fields no compressor writes.
void validate_header(const ContainerHeader& h);
// The same for a header after a member, whose failure says first that the
// bytes there do not start another compressed file.
void validate_following_header(const ContainerHeader& h);

// Whether the first `n` bytes of a file (all of them when there are fewer
// than a header's) can be the start of a compressed file. The length can be
// any value; four fields can not: the model size (1 to 10), the filter mode
// (0, 1, 2, 3 or 255), the channel count (at most 32) and the sample width
// (0, 1, 2 or 4). Bytes that put two of them out of range are no compressed
// file (text has letters and spaces there, random bytes have each in range
// with a chance of 1 in 25 or less); one out of range is taken as damage to a
// header. With only one or two of the fields in a cut header, all must be in
// range, and fewer than five bytes hold none: no compressed file.
bool looks_like_header(const uint8_t* bytes, size_t n);

// The header at the start of a file of which `n` bytes are at hand (all of
// them when fewer than HEADER_SIZE). Throws "not a compressed file" for bytes
// that do not look like a header, a damaged-file Failure for a header that
// is cut short or fails validate_header.
ContainerHeader first_header(const uint8_t* bytes, size_t n);

}  // namespace quelm
