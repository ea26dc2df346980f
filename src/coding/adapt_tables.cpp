/*
 * Fills both successor tables by integer arithmetic, once, on the first call for the shared copy.
 */
#include "coding/adapt_tables.hpp"

namespace quelm {

void build_adapt_tables(AdaptTables& t) {
    for (uint32_t p = 0; p < 65536; ++p) {
        const uint32_t down = p - ((p + 128) >> 8);
        t.adapt16[2 * p] = static_cast<uint16_t>(down);
        // Cannot overflow: at p = 65535 the decrease is 256, so a 1 gives 65535 again.
        t.adapt16[2 * p + 1] = static_cast<uint16_t>(down + 256);
    }
    for (uint32_t p = 0; p < 256; ++p) {
        t.adapt8[2 * p] = static_cast<uint8_t>(p - (p >> 5));
        t.adapt8[2 * p + 1] = static_cast<uint8_t>(p + ((256 - p) >> 5));
    }
}

const AdaptTables& adapt_tables() {
    static const AdaptTables* const tables = [] {
        // Never freed, so references stay valid through static destruction.
        auto* t = new AdaptTables;
        build_adapt_tables(*t);
        return t;
    }();
    return *tables;
}

}  // namespace quelm
