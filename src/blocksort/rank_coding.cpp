#include "blocksort/rank_coding.hpp"

#include <cstring>

#include "blocksort/rank_loops.hpp"
#include "blocksort/rank_transform.hpp"
#include "common/error.hpp"

namespace quelm {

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

namespace {

// flatten: the range coder's bit steps are inlined too, which the compiler
// would otherwise leave as calls in this innermost loop.
[[gnu::flatten]] void encode_ranks_plain(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t count,
                                         uint8_t* order, const uint16_t* adapt16) {
    for (uint32_t v = 0; v < count; ++v) {
        const uint8_t s = order[0];
        const unsigned r = ranks[v];
        move_first_to(order, r);
        encode_rank(rc, m, m.rank_slots[s], r, adapt16);
    }
}

}  // namespace

void encode_ranks(RangeEncoder& rc, RankModels& m, const uint8_t* ranks, uint32_t count, RankCodingOrder& coding,
                  const uint16_t* adapt16, RankLoop loop) {
    uint8_t order[256];
    std::memcpy(order, coding.order, sizeof order);
    switch (loop) {
        case RankLoop::Plain:
            encode_ranks_plain(rc, m, ranks, count, order, adapt16);
            break;
        case RankLoop::Portable:
            encode_rank_run<false>(rc, m, order, ranks, count, adapt16);
            break;
        case RankLoop::Native:
            encode_rank_run<QUELM_FAST_X86 != 0>(rc, m, order, ranks, count, adapt16);
            break;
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

namespace {

// Every 2^16 ranks: a valid stream is never read past its end, so a cut-off
// file (or garbage) stops early instead of decoding a whole block of noise;
// and every 2^20 ranks the caller hears how far the block is.
inline void check_progress(const RangeDecoder& rc, uint32_t v, const std::function<void(uint32_t)>& tick) {
    if (rc.overrun) throw_stream_ends_early();
    if ((v & 0xFFFFF) == 0 && v != 0 && tick) tick(v);
}

// One rank through the range decoder's own steps.
[[gnu::always_inline]] inline void decode_one_rank(RangeDecoder& rc, RankModels& m, uint8_t* order, uint8_t* y,
                                                   unsigned max_rank, const uint16_t* adapt16) {
    const uint8_t s = order[0];
    const unsigned r = decode_rank(rc, m, m.rank_slots[s], adapt16);
    // The one place where a decoded number becomes an index.
    if (r > max_rank) [[unlikely]]
        throw_damaged("a decoded value is impossible (a rank beyond the symbol list of its sort block)");
    move_first_to(order, r);
    *y = s;
}

[[gnu::flatten]] void decode_ranks_plain(RangeDecoder& rc, RankModels& m, uint8_t* order, uint8_t* y, uint32_t n,
                                         unsigned max_rank, const uint16_t* adapt16,
                                         const std::function<void(uint32_t)>& tick) {
    for (uint32_t v = 0; v < n; ++v) {
        if ((v & 0xFFFF) == 0) [[unlikely]]
            check_progress(rc, v, tick);
        decode_one_rank(rc, m, order, y + v, max_rank, adapt16);
    }
}

// Runs of ranks whose input is surely in the decoder's buffer go through the
// loop with the state in locals; the rank after each run through the decoder
// itself, which refills its buffer and counts reads past the end.
template <bool X86>
[[gnu::flatten]] void decode_ranks_local(RangeDecoder& rc, RankModels& m, uint8_t* order, uint8_t* y, uint32_t n,
                                         unsigned max_rank, const uint16_t* adapt16,
                                         const std::function<void(uint32_t)>& tick) {
    for (uint32_t v = 0; v < n;) {
        if ((v & 0xFFFF) == 0) [[unlikely]]
            check_progress(rc, v, tick);
        const uint32_t to_check = 0x10000 - (v & 0xFFFF);
        const size_t sure = (rc.fill - rc.pos) / RANK_INPUT_MAX;
        uint32_t count = n - v < to_check ? n - v : to_check;
        if (sure < count) count = static_cast<uint32_t>(sure);
        if (count != 0) {
            RankDecodeRun run{rc.range, rc.code_value, rc.buf.get() + rc.pos};
            decode_rank_run<X86>(run, m, order, y + v, count, max_rank, adapt16);
            rc.range = run.range;
            rc.code_value = run.code;
            rc.pos = static_cast<size_t>(run.in - rc.buf.get());
            v += count;
        } else {
            decode_one_rank(rc, m, order, y + v, max_rank, adapt16);
            ++v;
        }
    }
}

}  // namespace

void decode_rank_block(RangeDecoder& rc, RankModels& m, uint8_t* y, uint32_t n, const uint16_t* adapt16,
                       const std::function<void(uint32_t)>& tick, RankLoop loop) {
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
    switch (loop) {
        case RankLoop::Plain:
            decode_ranks_plain(rc, m, order, y, n, max_rank, adapt16, tick);
            break;
        case RankLoop::Portable:
            decode_ranks_local<false>(rc, m, order, y, n, max_rank, adapt16, tick);
            break;
        case RankLoop::Native:
            decode_ranks_local<QUELM_FAST_X86 != 0>(rc, m, order, y, n, max_rank, adapt16, tick);
            break;
    }
}

}  // namespace quelm
