#include "blocksort/rank_coding.hpp"

#include <cstring>

#include "blocksort/rank_transform.hpp"
#include "common/error.hpp"

namespace quelm {

namespace {

// Entries 1..r move down to 0..r-1 and the value of entry 0 goes to entry r:
// the order of the values by their next occurrence after the current byte.
inline void move_first_to(uint8_t* order, unsigned r) {
    const uint8_t s = order[0];
    for (unsigned i = 0; i < r; ++i) order[i] = order[i + 1];
    order[r] = s;
}

}  // namespace

std::unique_ptr<RankModels> fresh_rank_models() {
    // Left uninitialised here: init_rank_models sets every byte.
    std::unique_ptr<RankModels> models(new RankModels);
    init_rank_models(*models);
    return models;
}

void encode_symbol_list(RangeEncoder& rc, RankModels& m, const uint8_t* symbol_list, unsigned symbol_count,
                        RankCodingOrder& coding, const uint16_t* adapt16) {
    std::memcpy(coding.order, symbol_list, symbol_count);
    RankSlot& list = m.rank_slots[LIST_SLOT];
    for (unsigned k = 0; k < symbol_count; ++k) encode_rank(rc, m, list, coding.order[k], adapt16);
    if (symbol_count < 256) encode_rank(rc, m, list, coding.order[0], adapt16);
}

// flatten: the range coder's bit steps are inlined too, which the compiler
// would otherwise leave as calls in this innermost loop.
[[gnu::flatten]] void encode_ranks(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t count,
                                   RankCodingOrder& coding, const uint16_t* adapt16) {
    uint8_t order[256];
    std::memcpy(order, coding.order, sizeof order);
    for (uint32_t v = 0; v < count; ++v) {
        const uint8_t s = order[0];
        const unsigned r = ranks[v];
        move_first_to(order, r);
        encode_rank(rc, m, m.rank_slots[s], r, adapt16);
    }
    std::memcpy(coding.order, order, sizeof order);
}

void encode_ranked_block(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t n,
                         const uint8_t* symbol_list, unsigned symbol_count, const uint16_t* adapt16) {
    RankCodingOrder coding;
    encode_symbol_list(rc, m, symbol_list, symbol_count, coding, adapt16);
    encode_ranks(rc, m, ranks, n, coding, adapt16);
}

void encode_rank_block(RangeEncoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16) {
    if (n == 0) return;
    uint8_t symbol_list[256];
    const unsigned d = rank_block(y, n, symbol_list);
    encode_ranked_block(rc, m, y, n, symbol_list, d, adapt16);
}

[[gnu::flatten]] void decode_rank_block(RangeDecoder& rc, RankModels& m, uint8_t* y, uint32_t n,
                                        const uint16_t* adapt16, const std::function<void(uint32_t)>& tick) {
    if (n == 0) return;
    uint8_t order[256];
    bool listed[256] = {};

    RankSlot& list = m.rank_slots[LIST_SLOT];
    order[0] = static_cast<uint8_t>(decode_rank(rc, m, list, adapt16));
    listed[order[0]] = true;
    unsigned d = 1;
    while (d < 256) {
        const unsigned c = decode_rank(rc, m, list, adapt16);
        if (c == order[0]) break;
        if (listed[c]) throw_damaged("a decoded value is impossible (the symbol list of a sort block repeats a value)");
        listed[c] = true;
        order[d++] = static_cast<uint8_t>(c);
    }
    if (d > n) throw_damaged("a decoded value is impossible (a symbol list longer than its sort block)");

    const unsigned max_rank = d - 1;
    for (uint32_t v = 0; v < n; ++v) {
        // A valid stream is never read past its end: stop a cut-off file (or
        // garbage) early instead of decoding a whole block of noise.
        if ((v & 0xFFFF) == 0) [[unlikely]] {
            if (rc.overrun) throw_stream_ends_early();
            if ((v & 0xFFFFF) == 0 && v != 0 && tick) tick(v);
        }
        const uint8_t s = order[0];
        const unsigned r = decode_rank(rc, m, m.rank_slots[s], adapt16);
        // The one place where a decoded number becomes an index.
        if (r > max_rank) [[unlikely]]
            throw_damaged("a decoded value is impossible (a rank beyond the symbol list of its sort block)");
        move_first_to(order, r);
        y[v] = s;
    }
}

}  // namespace quelm
