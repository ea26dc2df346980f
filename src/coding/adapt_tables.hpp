// Precomputed probability updates: 16-bit maps adapt at rate 1/256, the fast
// coder's 8-bit cells at rate 1/32. Entry 2*p + bit is the successor of p.
#pragma once

#include <cstdint>

namespace quelm {

struct AdaptTables {
    uint16_t adapt16[131072];
    uint8_t adapt8[512];
};

void build_adapt_tables(AdaptTables& t);

// The tables are constant once built; built on first use.
const AdaptTables& adapt_tables();

}  // namespace quelm
