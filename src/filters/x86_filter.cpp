#include "filters/x86_filter.hpp"

namespace quelm {

void x86_filter(uint8_t* buffer, int direction, uint32_t length) {
    if (direction == 0) {
        x86_detail::convert_chunk<false>(buffer, length);
    } else {
        x86_detail::convert_chunk<true>(buffer, length);
    }
}

}  // namespace quelm
