// Building blocks of the phrase dictionary, shared by its sources and tests.
#pragma once

#include "common/chunks.hpp"
#include "dictionary/phrase_dictionary.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelm::dict {

inline constexpr uint32_t MAX_PHRASE_LENGTH = 254;
inline constexpr int PROBE_LIMIT = 13;
inline constexpr uint8_t NO_SECOND_BYTE = 32;
inline constexpr uint32_t INLINE_TEXT_MAX = 12;

// Byte class: 0 for control bytes and the space, 1 for everything above.
inline constexpr uint8_t byte_class(uint8_t byte) { return byte > 32 ? 1 : 0; }

// Hash keys; all arithmetic wraps modulo 2^32.
inline constexpr uint32_t pair_key(uint32_t first, uint32_t second) { return first * 256u + second + 16u; }
inline constexpr uint32_t child_key(uint32_t parent_key, uint32_t byte) { return parent_key * 137u + byte + 219u; }
inline constexpr uint16_t key_check(uint32_t key) { return static_cast<uint16_t>(key); }
inline constexpr uint32_t pair_next_key(uint32_t key) { return key + (key & 255u) * 256u + 317u; }
inline constexpr uint32_t extension_step(uint32_t byte) { return byte * 256u + 317u; }

// ---- Collection -----------------------------------------------------------

struct PhraseNode {
    int16_t count;
    uint16_t check;  // 0: free slot
};

// One candidate phrase. Records are many (up to one per 32 bytes of a large
// chunk), so two of their words serve in turn rather than side by side: while
// the node table lives they hold the phrase's own slot and the slot whose
// count feeds it; once pruning has released the table, the first holds the
// phrase's score and the second is free, and code assignment keeps a copy of
// the score there. The accessors say which meaning is read or written.
struct PhraseRecord {
    uint32_t text;   // offset of the recorded occurrence from the text base (the chunk)
    uint8_t length;  // 2 .. MAX_PHRASE_LENGTH
    uint8_t code1;
    uint8_t code2;   // NO_SECOND_BYTE for a one-byte code

    // Collection and pruning: the phrase's own node slot, and the slot whose
    // count feeds it (its own slot for a pair).
    int32_t node_slot() const { return slot_or_score_; }
    int32_t parent_slot() const { return slot_or_saved_score_; }
    void set_slots(int32_t node_slot, int32_t parent_slot) {
        slot_or_score_ = node_slot;
        slot_or_saved_score_ = parent_slot;
    }

    // From pruning on: the phrase's score; code assignment sets it to 0 for a
    // phrase it leaves without a code.
    int32_t score() const { return slot_or_score_; }
    void set_score(int32_t score) { slot_or_score_ = score; }

    // Code assignment: the score as it was before any was set to 0.
    int32_t saved_score() const { return slot_or_saved_score_; }
    void save_score() { slot_or_saved_score_ = slot_or_score_; }

private:
    int32_t slot_or_score_ = 0;
    int32_t slot_or_saved_score_ = 0;
};
// Separate words for the slots and the scores would make every record array
// half as large again.
static_assert(sizeof(PhraseRecord) == 16);

struct PhraseCollection {
    std::vector<PhraseNode> nodes;      // 2 * capacity slots; released by pruning
    std::vector<PhraseRecord> records;  // creation order, at most `capacity`
    uint32_t capacity = 0;
    uint32_t mask = 0;                  // number of slots - 1
};

// Record capacity for a chunk: the smallest power of two >= max(length / 32, 32768).
uint32_t record_capacity(uint32_t length);

// Looks a pair up; returns true when found. `key` receives the key at which it
// was found, or the position for a new node (the 14th probe key after 13 misses).
inline bool find_pair(const PhraseNode* nodes, uint32_t mask, uint8_t first, uint8_t second, uint32_t& key) {
    uint32_t probe_key = pair_key(first, second);
    for (int i = 0; i < PROBE_LIMIT; ++i, probe_key = pair_next_key(probe_key)) {
        const uint16_t check = nodes[probe_key & mask].check;
        if (check == 0) break;
        if (check == key_check(probe_key)) {
            key = probe_key;
            return true;
        }
    }
    key = probe_key;
    return false;
}

// Extension lookup: probes first_key, first_key + step, ... for a node whose
// check is `expected_check`; `key` as for find_pair.
inline bool find_extension(const PhraseNode* nodes, uint32_t mask, uint32_t first_key, uint16_t expected_check,
                           uint32_t step, uint32_t& key) {
    uint32_t probe_key = first_key;
    for (int i = 0; i < PROBE_LIMIT; ++i, probe_key += step) {
        const uint16_t check = nodes[probe_key & mask].check;
        if (check == 0) break;
        if (check == expected_check) {
            key = probe_key;
            return true;
        }
    }
    key = probe_key;
    return false;
}

// One pass over the chunk: fills the node table and the candidate records and
// adds every byte of the chunk to byte_counts (wrapping 32-bit sums).
// `progress` hears the bytes passed every PROGRESS_STEP or so.
void collect_phrases(PhraseCollection& collection, const uint8_t* chunk, uint32_t length, int32_t* byte_counts,
                     const StepProgress& progress = {});

// ---- Pruning and codes ----------------------------------------------------

// Pass 1: moves counts along chains of nodes that were extended once.
void prune_chain_counts(PhraseCollection& collection);
// Pass 2: keeps the records whose count is high enough, each with its count
// as its score; hands dropped counts to parents; releases the node table.
void prune_keep(PhraseCollection& collection, const DictionaryParams& params);
void prune_phrases(PhraseCollection& collection, const DictionaryParams& params);

// Sorts by score (descending), frees rare byte values and picks the escape
// byte. Returns the number of one-byte codes, or -1 when too few values free.
int choose_free_bytes(std::vector<PhraseRecord>& records, int32_t* byte_counts, uint8_t& escape_byte,
                      uint32_t min_free_bytes);

// Gives codes to the records (sorted by descending score on entry) and leaves
// only coded records, sorted by descending score.
void assign_codes(std::vector<PhraseRecord>& records, const uint8_t* text_base, const int32_t* byte_counts,
                  uint32_t one_byte_codes);

// Total orders used by the sorts; ties end on the text offset, which is unique
// per record (one record per attempt position at most).
bool score_before(const PhraseRecord& a, const PhraseRecord& b);
bool text_before(const uint8_t* base, const PhraseRecord& a, const PhraseRecord& b);

// ---- Header and lookup table ----------------------------------------------

uint32_t common_prefix_length(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length);

// Appends the dictionary header for the coded records to `header` (cleared
// first). Returns 0, or -1 when every byte value occurs in a two-byte phrase.
int write_dictionary_header(const std::vector<PhraseRecord>& records, const uint8_t* text_base,
                            uint8_t escape_byte, std::vector<uint8_t>& header);

struct PairEntry {
    uint32_t length;
    uint32_t text;  // offset in the phrase store
};

struct DecoderTables {
    uint32_t code_kind[256] = {};  // 0 literal, 1 two-byte code, n >= 2 one-byte code of n bytes
    uint32_t code_text[256] = {};  // offset in the phrase store
    std::vector<PairEntry> pairs;  // 65536, prefix byte * 256 + second byte
    std::vector<uint8_t> store;
};

// Reads a header; returns the offset of the substituted text, or -1 for a
// damaged header. Never reads outside stream[0 .. length).
int64_t read_dictionary_header(const uint8_t* stream, uint32_t length, DecoderTables& tables);

struct LookupEntry {
    uint8_t text[INLINE_TEXT_MAX];  // inline text, or the long-store offset in its first 4 bytes
    uint8_t length;                 // 0: empty
    uint8_t code1;
    uint8_t code2;
};

struct LookupTable {
    uint32_t size = 0;  // number of slots, a power of two >= 4
    std::vector<uint16_t> keys;
    std::vector<LookupEntry> entries;
    std::vector<uint8_t> long_store;
    // The first step of every path, found once per pair of bytes rather
    // than probed again at every position of the chunk: the key that
    // (first, second) leads to, where its bit in pair_found is set.
    std::vector<uint32_t> pair_keys;   // 65536, first * 256 + second
    std::vector<uint64_t> pair_found;  // 65536 bits
    const uint8_t* text_of(const LookupEntry& entry) const;
    bool pair_known(uint32_t pair) const { return (pair_found[pair >> 6] >> (pair & 63)) & 1; }
};

// Moves `path_key` on to its child by `extension`, if the table holds it.
inline bool extend_path(const uint16_t* keys, uint32_t mask, uint32_t& path_key, uint8_t extension) {
    const uint32_t step = extension_step(extension);
    uint32_t key = child_key(path_key, extension);
    for (int probe = 0; probe < PROBE_LIMIT; ++probe, key += step) {
        const uint16_t check = keys[key & mask];
        if (check == 0) return false;
        if (check == key_check(path_key)) {
            path_key = key;
            return true;
        }
    }
    return false;
}

// Sorts the records by text and indexes every prefix of every phrase.
void build_lookup_table(LookupTable& table, std::vector<PhraseRecord>& records, const uint8_t* text_base);

// Writes the substituted text of the chunk into dest; returns the number of
// bytes written, or -1 when it would need more than `capacity` bytes. With
// a team, its helper parses the second half; the result is the same.
// `progress` hears the calling thread's parse now and then (with a team,
// its half counts as the whole).
int64_t substitute_phrases(const LookupTable& table, const uint8_t* chunk, uint32_t length,
                           const int32_t* byte_counts, uint8_t escape_byte, uint8_t* dest, size_t capacity,
                           StepTeam* team = nullptr, const StepProgress& progress = {});

}  // namespace quelm::dict
