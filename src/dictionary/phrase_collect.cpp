// Candidate phrase collection: one pass that grows phrases in a hash table of
// nodes, extending a phrase only after it has been seen often enough.
#include "dictionary/dictionary_internal.hpp"

#include <algorithm>

namespace quelm::dict {

namespace {

inline int16_t thr(uint32_t length) { return length <= 10 ? 5 : 2; }

// Counting that wraps from 32767 to -32768.
inline void bump(int16_t& count) { count = static_cast<int16_t>(static_cast<uint16_t>(count) + 1u); }

// Counting at a class boundary saturates at 32766.
inline void bump_saturated(int16_t& count) {
    if (count < 32766) ++count;
}

struct Collector {
    PhraseNode* nodes;
    uint32_t mask;
    std::vector<PhraseRecord>& records;
    uint32_t capacity;

    bool full() const { return records.size() >= capacity; }
    uint32_t slot(uint32_t key) const { return key & mask; }

    void append(uint32_t length, uint32_t q, uint32_t node, uint32_t parent) {
        PhraseRecord r{};
        r.text = q;
        r.node = static_cast<int32_t>(node);
        r.parent = static_cast<int32_t>(parent);
        r.length = static_cast<uint8_t>(length);
        r.code2 = NO_SECOND_BYTE;
        records.push_back(r);
    }

    // A new node at `key` with its record; nothing happens when the record
    // array is full or the phrase would be too long.
    bool create(uint32_t key, uint16_t check, uint32_t length, uint32_t q, uint32_t parent) {
        if (full() || length > MAX_PHRASE_LENGTH) return false;
        PhraseNode& n = nodes[slot(key)];
        n.count = 1;
        n.check = check;
        append(length, q, slot(key), parent);
        return true;
    }

    // Grows P (key K, length L) by one byte at the free position `key`.
    void grow(uint32_t K, uint32_t L, uint32_t key, uint32_t q, uint32_t& r) {
        PhraseNode& p = nodes[slot(K)];
        if (p.count < thr(L)) {
            bump(p.count);
            return;
        }
        if (create(key, key_check(K), L + 1, q, slot(K))) bump(nodes[slot(K)].count);
        ++r;
    }

    // P (key K, length L) ends exactly at a class boundary.
    void finish_self(uint32_t K, uint32_t L, uint32_t q) {
        PhraseNode& p = nodes[slot(K)];
        if (p.count > 0) {
            bump_saturated(p.count);
        } else if (!full() && L <= MAX_PHRASE_LENGTH) {
            p.check = key_check(K);
            p.count = 1;
            append(L, q, slot(K), slot(K));
        }
    }

    // The one-byte extension N (found at `key`) of P (key K, length L) ends at a
    // class boundary.
    void finish_child(uint32_t key, uint32_t K, uint32_t L, uint32_t q) {
        PhraseNode& n = nodes[slot(key)];
        if (n.count > 0) {
            bump_saturated(n.count);
        } else if (!full() && L + 1 <= MAX_PHRASE_LENGTH) {
            bump(nodes[slot(K)].count);
            n.count = 1;
            append(L + 1, q, slot(key), slot(K));
        }
    }

    // Matches from an attempt at q whose pair P was found at key K; returns r.
    uint32_t grow_from(const uint8_t* b, uint32_t q, uint32_t K, uint32_t stop) {
        const uint8_t cls = byte_class(b[q]);
        uint32_t L = 2;
        uint32_t r = q + 2;
        for (;;) {
            const uint8_t x = b[r];
            if (byte_class(x) != cls) {
                finish_self(K, L, q);
                return r;
            }
            const uint32_t f = child_key(K, x);
            const uint32_t step = extension_step(x);
            const uint8_t y = b[r + 1];
            uint32_t key;
            if (byte_class(y) != cls) {
                if (find_extension(nodes, mask, f, key_check(K), step, key)) {
                    finish_child(key, K, L, q);
                    ++r;
                } else {
                    grow(K, L, key, q, r);
                }
                return r;
            }
            uint32_t d;
            if (find_extension(nodes, mask, child_key(f, y), key_check(f), step, d)) {
                PhraseNode& xn = nodes[slot(d)];
                const uint32_t l2 = L + 2;
                if (xn.count >= thr(l2)) {
                    K = d;
                    L = l2;
                    r += 2;
                    if (r >= stop) return r;
                    continue;
                }
                if (xn.count >= 1) {
                    bump(xn.count);
                } else if (!full() && l2 <= MAX_PHRASE_LENGTH) {
                    bump(nodes[slot(f)].count);
                    xn.count = 1;
                    xn.check = key_check(f);
                    append(l2, q, slot(d), slot(f));
                }
                return r + 2;
            }
            // P x y is absent; d is its position.
            if (find_extension(nodes, mask, f, key_check(K), step, key)) {
                PhraseNode& yn = nodes[slot(key)];
                if (yn.count < thr(L + 1)) {
                    bump(yn.count);
                    return r + 1;
                }
                if (create(d, key_check(f), L + 2, q, slot(f))) bump(nodes[slot(f)].count);
                return r + 2;
            }
            grow(K, L, key, q, r);
            return r;
        }
    }
};

}  // namespace

uint32_t record_capacity(uint32_t length) {
    const uint32_t want = std::max<uint32_t>(length / 32, 32768);
    uint32_t c = 32768;
    while (c < want) c <<= 1;
    return c;
}

void collect_phrases(PhraseCollection& col, const uint8_t* chunk, uint32_t length, int32_t* byte_counts) {
    col.capacity = record_capacity(length);
    col.mask = 2 * col.capacity - 1;
    col.nodes.assign(size_t(2) * col.capacity, PhraseNode{0, 0});
    col.nodes[0].check = 1;  // slot 0 is never free
    col.records.clear();
    col.records.reserve(col.capacity);

    auto count_bytes = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            int32_t& c = byte_counts[chunk[i]];
            c = static_cast<int32_t>(static_cast<uint32_t>(c) + 1u);
        }
    };
    if (length < 4) {  // too short for any attempt
        count_bytes(0, length);
        return;
    }

    Collector col_state{col.nodes.data(), col.mask, col.records, col.capacity};
    const uint32_t stop = length - 3;
    uint32_t q = 0;
    for (;;) {
        uint32_t r;
        if (byte_class(chunk[q]) != byte_class(chunk[q + 1])) {
            r = q + 1;
        } else {
            uint32_t k;
            if (find_pair(col_state.nodes, col.mask, chunk[q], chunk[q + 1], k)) {
                r = col_state.grow_from(chunk, q, k, stop);
            } else {
                col_state.create(k, key_check(k), 2, q, k & col.mask);
                r = q + 2;
            }
        }
        count_bytes(q, r);
        if (r >= stop) {
            count_bytes(r, length);
            return;
        }
        q = r;
    }
}

}  // namespace quelm::dict
