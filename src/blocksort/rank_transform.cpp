#include "blocksort/rank_transform.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// An order list with room after its 257 entries for the 16-byte steps below.
constexpr unsigned ORDER_ROOM = 257 + 31;

// The first entry after entry 0 that holds c; there is one at or before the
// list's end, where the caller puts c when it is new.
[[gnu::always_inline]] inline unsigned find_after_first(const uint8_t* order, uint8_t c) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(c));
    for (unsigned i = 1;; i += 16) {
        const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order + i));
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(entries, wanted)));
        if (found != 0) return i + static_cast<unsigned>(__builtin_ctz(found));
    }
#else
    unsigned i = 1;
    while (order[i] != c) ++i;
    return i;
#endif
}

// Entries 0..i-1 move up to 1..i, 16 at a time from the top; the entries
// after i, which the top step may overwrite, are put back.
[[gnu::always_inline]] inline void move_up_to(uint8_t* order, unsigned i) {
    uint8_t after[16];
    std::memcpy(after, order + i + 1, sizeof after);
    for (unsigned k = (i - 1) / 16 + 1; k-- > 0;) {
        uint8_t step[16];
        std::memcpy(step, order + 16 * k, sizeof step);
        std::memcpy(order + 16 * k + 1, step, sizeof step);
    }
    std::memcpy(order + i + 1, after, sizeof after);
}

}  // namespace

void rank_range(uint8_t* y, uint32_t from, uint32_t to, RankState& state) {
    // A local copy: the compiler then knows that stores into y leave it alone.
    uint8_t order[ORDER_ROOM] = {};
    std::memcpy(order, state.order, sizeof state.order);
    unsigned d = state.count;
    uint32_t v = to;
    if (d == 0 && v > from) {
        // The block's last byte: nothing follows it.
        --v;
        order[0] = y[v];
        y[v] = 0;
        d = 1;
    }
    while (v-- > from) {
        const uint8_t c = y[v];
        if (order[0] == c) {
            y[v] = 0;
            continue;
        }
        // A new value is found at d; when all 256 are listed, c is found before.
        order[d] = c;
        const unsigned i = find_after_first(order, c);
        move_up_to(order, i);
        order[0] = c;
        d += (i == d);
        y[v] = static_cast<uint8_t>(i);
    }
    std::memcpy(state.order, order, sizeof state.order);
    state.count = d;
}

unsigned rank_block(uint8_t* y, uint32_t n, uint8_t* symbol_list) {
    RankState state;
    rank_range(y, 0, n, state);
    std::memcpy(symbol_list, state.order, state.count);
    return state.count;
}

void rank_states_at(const uint8_t* y, uint32_t n, const uint32_t* at, unsigned k, RankState* states) {
    // Next occurrence of every value at or after the current position (n: none).
    uint32_t next[256];
    for (uint32_t& p : next) p = n;
    uint32_t v = n;
    for (unsigned j = k; j-- > 0;) {
        for (; v > at[j]; --v) next[y[v - 1]] = v - 1;
        // The values present, by next occurrence (at most 256, once per state).
        unsigned d = 0;
        uint8_t* order = states[j].order;
        for (unsigned c = 0; c < 256; ++c)
            if (next[c] < n) order[d++] = static_cast<uint8_t>(c);
        std::sort(order, order + d, [&next](uint8_t a, uint8_t b) { return next[a] < next[b]; });
        states[j].count = d;
    }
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
