// Candidate phrase collection: one pass that grows phrases in a hash table of
// nodes, extending a phrase only after it has been seen often enough.
#include "dictionary/dictionary_internal.hpp"

#include "common/byte_counts.hpp"

#include <algorithm>

namespace quelm::dict {

namespace {

// How often a phrase of `length` bytes must be seen before it is extended.
inline int16_t extension_threshold(uint32_t length) { return length <= 10 ? 5 : 2; }

// Counting that wraps from 32767 to -32768.
inline void bump(int16_t& count) { count = static_cast<int16_t>(static_cast<uint16_t>(count) + 1u); }

// Counting at a class boundary saturates at 32766.
inline void bump_saturated(int16_t& count) {
    if (count < 32766) ++count;
}

// In the comments below, P is the phrase matched so far from an attempt's
// start, x and y the two bytes after it.
struct Collector {
    // Steps of two bytes fetched ahead of the lookups; see prefetch_ahead.
    static constexpr int LOOKAHEAD = 2;

    PhraseNode* nodes;
    uint32_t mask;
    std::vector<PhraseRecord>& records;
    uint32_t capacity;

    bool full() const { return records.size() >= capacity; }
    uint32_t slot(uint32_t key) const { return key & mask; }

    void append(uint32_t length, uint32_t start, uint32_t node_slot, uint32_t parent_slot) {
        PhraseRecord record{};
        record.text = start;
        record.set_slots(static_cast<int32_t>(node_slot), static_cast<int32_t>(parent_slot));
        record.length = static_cast<uint8_t>(length);
        record.code2 = NO_SECOND_BYTE;
        records.push_back(record);
    }

    // A new node at `key` with its record; nothing happens when the record
    // array is full or the phrase would be too long.
    bool create(uint32_t key, uint16_t check, uint32_t length, uint32_t start, uint32_t parent_slot) {
        if (full() || length > MAX_PHRASE_LENGTH) return false;
        PhraseNode& node = nodes[slot(key)];
        node.count = 1;
        node.check = check;
        append(length, start, slot(key), parent_slot);
        return true;
    }

    // Grows P (key phrase_key, length phrase_length) by one byte at the free
    // position `free_key`, once P has been seen often enough; moves `end` on.
    void grow(uint32_t phrase_key, uint32_t phrase_length, uint32_t free_key, uint32_t start, uint32_t& end) {
        PhraseNode& phrase_node = nodes[slot(phrase_key)];
        if (phrase_node.count < extension_threshold(phrase_length)) {
            bump(phrase_node.count);
            return;
        }
        if (create(free_key, key_check(phrase_key), phrase_length + 1, start, slot(phrase_key)))
            bump(nodes[slot(phrase_key)].count);
        ++end;
    }

    // P (key phrase_key, length phrase_length) ends exactly at a class boundary.
    void finish_self(uint32_t phrase_key, uint32_t phrase_length, uint32_t start) {
        PhraseNode& phrase_node = nodes[slot(phrase_key)];
        if (phrase_node.count > 0) {
            bump_saturated(phrase_node.count);
        } else if (!full() && phrase_length <= MAX_PHRASE_LENGTH) {
            phrase_node.check = key_check(phrase_key);
            phrase_node.count = 1;
            append(phrase_length, start, slot(phrase_key), slot(phrase_key));
        }
    }

    // The one-byte extension P x (found at key `child`) of P (key phrase_key,
    // length phrase_length) ends at a class boundary.
    void finish_child(uint32_t child, uint32_t phrase_key, uint32_t phrase_length, uint32_t start) {
        PhraseNode& child_node = nodes[slot(child)];
        if (child_node.count > 0) {
            bump_saturated(child_node.count);
        } else if (!full() && phrase_length + 1 <= MAX_PHRASE_LENGTH) {
            bump(nodes[slot(phrase_key)].count);
            child_node.count = 1;
            append(phrase_length + 1, start, slot(child), slot(phrase_key));
        }
    }

    // Fetches the slots of the likely next steps of an attempt in class
    // run_class, where `key` is the first key of the phrase ending before
    // `at`: the next steps find their phrase at its first key and extend it
    // by two bytes, up to the class boundary. Most probes miss the caches;
    // this way the next steps' misses overlap with the current one.
    void prefetch_ahead(const uint8_t* chunk, uint32_t key, uint32_t at, uint32_t length, uint8_t run_class) const {
        for (int i = 0; i < LOOKAHEAD && at + 1 < length; ++i, at += 2) {
            if (byte_class(chunk[at]) != run_class) return;
            key = child_key(key, chunk[at]);
            if (byte_class(chunk[at + 1]) != run_class) {  // a one-byte extension ends the run
                __builtin_prefetch(nodes + slot(key));
                return;
            }
            key = child_key(key, chunk[at + 1]);
            __builtin_prefetch(nodes + slot(key));
        }
    }

    // Matches from an attempt at `start` whose pair was found at key `pair`;
    // returns where the next attempt starts.
    uint32_t grow_from(const uint8_t* chunk, uint32_t start, uint32_t pair, uint32_t stop) {
        const uint8_t start_class = byte_class(chunk[start]);
        uint32_t phrase_key = pair;
        uint32_t phrase_length = 2;
        uint32_t end = start + 2;
        for (;;) {
            const uint8_t next = chunk[end];
            if (byte_class(next) != start_class) {
                finish_self(phrase_key, phrase_length, start);
                return end;
            }
            // P x is looked up from its first probe key; P x y hashes on from
            // that key too, wherever P x was found.
            const uint32_t child_first_key = child_key(phrase_key, next);
            const uint32_t step = extension_step(next);
            const uint8_t after_next = chunk[end + 1];
            uint32_t child;
            if (byte_class(after_next) != start_class) {
                if (find_extension(nodes, mask, child_first_key, key_check(phrase_key), step, child)) {
                    finish_child(child, phrase_key, phrase_length, start);
                    ++end;
                } else {
                    grow(phrase_key, phrase_length, child, start, end);
                }
                return end;
            }
            const uint32_t grandchild_first_key = child_key(child_first_key, after_next);
            // Most ways out of this step look P x up or count it: fetch its slot now.
            __builtin_prefetch(nodes + slot(child_first_key));
            prefetch_ahead(chunk, grandchild_first_key, end + 2, stop + 3, start_class);
            uint32_t grandchild;
            if (find_extension(nodes, mask, grandchild_first_key, key_check(child_first_key), step, grandchild)) {
                PhraseNode& grandchild_node = nodes[slot(grandchild)];
                const uint32_t grandchild_length = phrase_length + 2;
                if (grandchild_node.count >= extension_threshold(grandchild_length)) {
                    phrase_key = grandchild;
                    phrase_length = grandchild_length;
                    end += 2;
                    if (end >= stop) return end;
                    continue;
                }
                if (grandchild_node.count >= 1) {
                    bump(grandchild_node.count);
                } else if (!full() && grandchild_length <= MAX_PHRASE_LENGTH) {
                    bump(nodes[slot(child_first_key)].count);
                    grandchild_node.count = 1;
                    grandchild_node.check = key_check(child_first_key);
                    append(grandchild_length, start, slot(grandchild), slot(child_first_key));
                }
                return end + 2;
            }
            // P x y is absent; `grandchild` is its position.
            if (find_extension(nodes, mask, child_first_key, key_check(phrase_key), step, child)) {
                PhraseNode& child_node = nodes[slot(child)];
                if (child_node.count < extension_threshold(phrase_length + 1)) {
                    bump(child_node.count);
                    return end + 1;
                }
                if (create(grandchild, key_check(child_first_key), phrase_length + 2, start, slot(child_first_key)))
                    bump(nodes[slot(child_first_key)].count);
                return end + 2;
            }
            grow(phrase_key, phrase_length, child, start, end);
            return end;
        }
    }
};

}  // namespace

uint32_t record_capacity(uint32_t length) {
    const uint32_t want = std::max<uint32_t>(length / 32, 32768);
    uint32_t capacity = 32768;
    while (capacity < want) capacity <<= 1;
    return capacity;
}

void collect_phrases(PhraseCollection& collection, const uint8_t* chunk, uint32_t length, int32_t* byte_counts,
                     const StepProgress& progress) {
    // The counts are wrapping 32-bit sums: added through their unsigned view.
    uint32_t* const unsigned_counts = reinterpret_cast<uint32_t*>(byte_counts);
    collection.capacity = record_capacity(length);
    collection.mask = 2 * collection.capacity - 1;
    collection.nodes.assign(size_t(2) * collection.capacity, PhraseNode{0, 0});
    collection.nodes[0].check = 1;  // slot 0 is never free
    collection.records.clear();
    collection.records.reserve(collection.capacity);

    if (length < 4) {  // too short for any attempt
        add_byte_counts(chunk, length, unsigned_counts);
        return;
    }

    Collector collector{collection.nodes.data(), collection.mask, collection.records, collection.capacity};
    const uint32_t stop = length - 3;
    uint32_t start = 0;
    uint32_t next_report = progress ? PROGRESS_STEP : UINT32_MAX;
    // The attempts cover the chunk end to end, so its bytes are counted in
    // one sweep rather than attempt by attempt; the bytes before the start
    // are counted whenever progress hears of it.
    uint32_t counted = 0;
    for (;;) {
        if (start >= next_report) {
            add_byte_counts(chunk + counted, start - counted, unsigned_counts);
            counted = start;
            progress(start, length);
            next_report = start + PROGRESS_STEP;
        }
        uint32_t end;
        if (byte_class(chunk[start]) != byte_class(chunk[start + 1])) {
            end = start + 1;
        } else {
            uint32_t key;
            if (find_pair(collector.nodes, collection.mask, chunk[start], chunk[start + 1], key)) {
                end = collector.grow_from(chunk, start, key, stop);
            } else {
                collector.create(key, key_check(key), 2, start, key & collection.mask);
                end = start + 2;
            }
        }
        if (end >= stop) {
            add_byte_counts(chunk + counted, length - counted, unsigned_counts);
            return;
        }
        start = end;
    }
}

}  // namespace quelm::dict
