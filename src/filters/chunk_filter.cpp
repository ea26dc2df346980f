/*
 * Routes a chunk to the delta or x86 transform that the settings select, and leaves it untouched
 * for None. The inverse needs the same settings and chunk length as the forward call, because both
 * transforms depend on them.
 */
#include "filters/chunk_filter.hpp"

#include "filters/delta_filter.hpp"
#include "filters/x86_filter.hpp"

namespace quelm {

void filter_forward(const FilterSettings& filter, uint8_t* chunk, uint32_t length) {
    switch (filter.kind) {
        case ChunkFilter::None: break;
        case ChunkFilter::Delta: delta_forward(chunk, length, filter.channel_count, filter.sample_width); break;
        case ChunkFilter::X86: x86_forward(chunk, length); break;
    }
}

void filter_inverse(const FilterSettings& filter, uint8_t* chunk, uint32_t length) {
    switch (filter.kind) {
        case ChunkFilter::None: break;
        case ChunkFilter::Delta: delta_inverse(chunk, length, filter.channel_count, filter.sample_width); break;
        case ChunkFilter::X86: x86_inverse(chunk, length); break;
    }
}

}  // namespace quelm
