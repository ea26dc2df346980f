/*
 * Checks the sample layout, then picks the template instance whose unsigned type is as wide as a
 * sample, so differences and sums wrap at that width.
 */
#include "filters/delta_filter.hpp"

namespace quelm {

namespace {

// The templates rely on this check: with 0 channels the stride would be 0, and the forward loop
// would subtract each sample from itself, leaving zeros that cannot be undone.
bool delta_layout_valid(uint32_t channel_count, uint32_t sample_width) {
    const bool width_ok = sample_width == 1 || sample_width == 2 || sample_width == 4;
    return width_ok && channel_count >= 1 && channel_count <= DELTA_SLOTS;
}

}  // namespace

void delta_forward(uint8_t* buffer, uint32_t length, uint32_t channel_count, uint32_t sample_width) {
    if (!delta_layout_valid(channel_count, sample_width)) return;
    switch (sample_width) {
        case 1: delta_detail::forward<uint8_t>(buffer, length, channel_count); break;
        case 2: delta_detail::forward<uint16_t>(buffer, length, channel_count); break;
        case 4: delta_detail::forward<uint32_t>(buffer, length, channel_count); break;
    }
}

void delta_inverse(uint8_t* buffer, uint32_t length, uint32_t channel_count, uint32_t sample_width) {
    if (!delta_layout_valid(channel_count, sample_width)) return;
    switch (sample_width) {
        case 1: delta_detail::inverse<uint8_t>(buffer, length, channel_count); break;
        case 2: delta_detail::inverse<uint16_t>(buffer, length, channel_count); break;
        case 4: delta_detail::inverse<uint32_t>(buffer, length, channel_count); break;
    }
}

}  // namespace quelm
