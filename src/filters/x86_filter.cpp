/*
 * Both directions run the same scan; the template flag only selects the operand mapping.
 */
#include "filters/x86_filter.hpp"

namespace quelm {

void x86_forward(uint8_t* buffer, uint32_t length) { x86_detail::convert_chunk<true>(buffer, length); }

void x86_inverse(uint8_t* buffer, uint32_t length) { x86_detail::convert_chunk<false>(buffer, length); }

}  // namespace quelm
