// Building blocks of the phrase dictionary, shared by its sources and tests.
#pragma once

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
inline constexpr uint8_t byte_class(uint8_t b) { return b > 32 ? 1 : 0; }

// Hash keys; all arithmetic wraps modulo 2^32.
inline constexpr uint32_t pair_key(uint32_t a, uint32_t b) { return a * 256u + b + 16u; }
inline constexpr uint32_t child_key(uint32_t k, uint32_t x) { return k * 137u + x + 219u; }
inline constexpr uint16_t key_check(uint32_t k) { return static_cast<uint16_t>(k); }
inline constexpr uint32_t pair_next_key(uint32_t k) { return k + (k & 255u) * 256u + 317u; }
inline constexpr uint32_t extension_step(uint32_t x) { return x * 256u + 317u; }

// ---- Collection -----------------------------------------------------------

struct PhraseNode {
    int16_t count;
    uint16_t check;  // 0: free slot
};

struct PhraseRecord {
    uint32_t text;   // offset of the recorded occurrence from the text base (the chunk)
    int32_t node;    // own node slot; after pruning the phrase's score
    int32_t parent;  // slot whose count feeds this phrase; after pruning free for code assignment
    uint8_t length;  // 2 .. MAX_PHRASE_LENGTH
    uint8_t code1;
    uint8_t code2;   // NO_SECOND_BYTE for a one-byte code
};

struct PhraseCollection {
    std::vector<PhraseNode> nodes;      // T = 2 * capacity slots; released by pruning
    std::vector<PhraseRecord> records;  // creation order, at most `capacity`
    uint32_t capacity = 0;
    uint32_t mask = 0;                  // T - 1
};

// Record capacity C for a chunk: the smallest power of two >= max(length / 32, 32768).
uint32_t record_capacity(uint32_t length);

// Looks a pair up; returns true when found. `key` receives the key at which it
// was found, or the position for a new node (the 14th probe key after 13 misses).
inline bool find_pair(const PhraseNode* nodes, uint32_t mask, uint8_t a, uint8_t b, uint32_t& key) {
    uint32_t k = pair_key(a, b);
    for (int i = 0; i < PROBE_LIMIT; ++i, k = pair_next_key(k)) {
        const uint16_t check = nodes[k & mask].check;
        if (check == 0) break;
        if (check == key_check(k)) {
            key = k;
            return true;
        }
    }
    key = k;
    return false;
}

// Extension lookup: probes first, first + step, ... expecting `expect`.
inline bool find_extension(const PhraseNode* nodes, uint32_t mask, uint32_t first, uint16_t expect,
                           uint32_t step, uint32_t& key) {
    uint32_t k = first;
    for (int i = 0; i < PROBE_LIMIT; ++i, k += step) {
        const uint16_t check = nodes[k & mask].check;
        if (check == 0) break;
        if (check == expect) {
            key = k;
            return true;
        }
    }
    key = k;
    return false;
}

// One pass over the chunk: fills the node table and the candidate records and
// adds every byte of the chunk to byte_counts (wrapping 32-bit sums).
void collect_phrases(PhraseCollection& col, const uint8_t* chunk, uint32_t length, int32_t* byte_counts);

// ---- Pruning and codes ----------------------------------------------------

// Pass 1: moves counts along chains of nodes that were extended once.
void prune_chain_counts(PhraseCollection& col);
// Pass 2: keeps the records whose count is high enough, with their score in
// `node`; hands dropped counts to parents; releases the node table.
void prune_keep(PhraseCollection& col, const DictionaryParams& params);
void prune_phrases(PhraseCollection& col, const DictionaryParams& params);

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
    uint32_t code_kind[256] = {};  // 0 literal, 1 two-byte code, L >= 2 one-byte code of L bytes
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
    uint32_t size = 0;  // M, a power of two >= 4
    std::vector<uint16_t> keys;
    std::vector<LookupEntry> entries;
    std::vector<uint8_t> long_store;
    const uint8_t* text_of(const LookupEntry& e) const;
};

// Sorts the records by text and indexes every prefix of every phrase.
void build_lookup_table(LookupTable& table, std::vector<PhraseRecord>& records, const uint8_t* text_base);

// Writes the substituted text of the chunk into dest; returns the number of
// bytes written, or -1 when it would need more than `capacity` bytes. With
// threads >= 2 a helper thread parses the second half; the result is the same.
int64_t substitute_phrases(const LookupTable& table, const uint8_t* chunk, uint32_t length,
                           const int32_t* byte_counts, uint8_t escape_byte, uint8_t* dest, size_t capacity,
                           unsigned threads = 1);

}  // namespace quelm::dict
