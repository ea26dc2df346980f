#include "blocksort/rank_transform.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.hpp"

namespace quelm {

namespace {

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

}  // namespace quelm
