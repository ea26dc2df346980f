// The dictionary header (code table, front-coded two-byte phrases, escape
// byte) in both directions, and the encoder's prefix lookup table.
#include "dictionary/dictionary_internal.hpp"

#include <algorithm>
#include <cstring>

namespace quelm::dict {

// Gives 3 for "then" and "there"; when one text begins the other, the result is the shorter
// length.
uint32_t common_prefix_length(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
    const uint32_t limit = std::min(a_length, b_length);
    uint32_t i = 0;
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

// Writes the parts in the order the reader takes them: 256 code kinds, 256 shared lengths per
// prefix byte, the one-byte phrases back to back, the separator, each two-byte slot's remaining
// text with a separator after it, and the escape byte last.
int write_dictionary_header(const std::vector<PhraseRecord>& records, const uint8_t* text_base,
                            uint8_t escape_byte, std::vector<uint8_t>& header) {
    header.clear();
    constexpr int32_t NONE = -1;
    int32_t one_byte[256];  // record of each one-byte code, or NONE
    std::fill(std::begin(one_byte), std::end(one_byte), NONE);
    std::vector<int32_t> slots(65536, NONE);  // record of each two-byte code, prefix byte * 256 + second byte
    bool is_prefix[256] = {};
    bool in_two_byte_phrase[256] = {};
    for (size_t i = 0; i < records.size(); ++i) {
        const PhraseRecord& record = records[i];
        // As this value marks a one-byte code, the slot with second byte 32 stays empty under each
        // prefix byte.
        if (record.code2 == NO_SECOND_BYTE) {
            one_byte[record.code1] = static_cast<int32_t>(i);
        } else {
            slots[record.code1 * 256u + record.code2] = static_cast<int32_t>(i);
            is_prefix[record.code1] = true;
            // One-byte phrases may contain the separator, since their lengths are in the code
            // table; two-byte texts are found by searching for it and may not.
            for (uint32_t j = 0; j < record.length; ++j) in_two_byte_phrase[text_base[record.text + j]] = true;
        }
    }
    // Takes the highest byte value that no two-byte phrase uses.
    int separator = 255;
    while (separator >= 0 && in_two_byte_phrase[separator]) --separator;
    if (separator < 0) return -1;

    for (uint32_t value = 0; value < 256; ++value) {
        uint8_t entry = 0;
        // Phrases have at least 2 bytes, which leaves the value 1 free to mark a prefix byte and 0
        // for a literal.
        if (one_byte[value] != NONE) entry = records[one_byte[value]].length;
        else if (is_prefix[value]) entry = 1;
        header.push_back(entry);
    }

    // Walks the slots of all prefix bytes in order, calling visit(slot
    // record or NONE, shared length with the previous slot).
    auto walk_slots = [&](auto visit) {
        int32_t previous = NONE;
        for (uint32_t prefix = 0; prefix < 256; ++prefix) {
            if (!is_prefix[prefix]) continue;
            for (uint32_t second = 0; second < 256; ++second) {
                const int32_t current = slots[prefix * 256 + second];
                uint32_t shared = 0;
                // After "there", the phrase "then" shares 3 bytes and only "n" is written later.
                // An empty slot shares nothing and also resets the chain, so the phrase after it
                // is written in full.
                if (current != NONE && previous != NONE) {
                    const PhraseRecord& a = records[current];
                    const PhraseRecord& b = records[previous];
                    shared = common_prefix_length(text_base + a.text, a.length, text_base + b.text, b.length);
                }
                visit(current, shared);
                previous = current;
            }
        }
    };
    // The lengths go out in a walk of their own, ahead of the texts; both walks must visit the
    // slots in the same order for the reader to pair them up.
    walk_slots([&](int32_t, uint32_t shared) { header.push_back(static_cast<uint8_t>(shared)); });
    for (uint32_t value = 0; value < 256; ++value) {
        if (one_byte[value] == NONE) continue;
        const PhraseRecord& record = records[one_byte[value]];
        header.insert(header.end(), text_base + record.text, text_base + record.text + record.length);
    }
    header.push_back(static_cast<uint8_t>(separator));
    walk_slots([&](int32_t current, uint32_t shared) {
        if (current != NONE) {
            const PhraseRecord& record = records[current];
            header.insert(header.end(), text_base + record.text + shared, text_base + record.text + record.length);
        }
        // Written for an empty slot too, which the reader then sees as a phrase of length 0.
        header.push_back(static_cast<uint8_t>(separator));
    });
    header.push_back(escape_byte);
    return 0;
}

// Goes over the two-byte entries twice: the first pass checks them and adds up their sizes, the
// second copies them into a store that is already large enough. The second pass makes no checks of
// its own, so it must read the same entries in the same order as the first.
int64_t read_dictionary_header(const uint8_t* stream, uint32_t length, DecoderTables& tables) {
    size_t pos = 0;
    if (length < 256) return -1;
    for (uint32_t value = 0; value < 256; ++value) tables.code_kind[value] = stream[value];
    pos = 256;

    uint32_t prefixes[256];
    uint32_t prefix_count = 0;
    for (uint32_t value = 0; value < 256; ++value)
        if (tables.code_kind[value] == 1) prefixes[prefix_count++] = value;
    // pos is at most length at each of these tests, so the subtraction cannot wrap.
    if (length - pos < size_t{256} * prefix_count) return -1;
    const uint8_t* shared = stream + pos;  // 256 shared lengths per prefix byte
    pos += size_t{256} * prefix_count;

    size_t one_byte_total = 0;
    for (uint32_t value = 0; value < 256; ++value)
        if (tables.code_kind[value] >= 2) one_byte_total += tables.code_kind[value];
    // The extra byte is the separator.
    if (length - pos < one_byte_total + 1) return -1;
    const size_t one_byte_start = pos;
    pos += one_byte_total;
    const uint8_t separator = stream[pos++];

    // First pass over the two-byte entries: check them and size the store.
    const size_t entries_start = pos;
    size_t two_byte_total = 0;
    {
        uint32_t previous_length = 0;
        for (uint32_t i = 0; i < 256 * prefix_count; ++i) {
            // The first slot has no predecessor and so must share 0 bytes.
            if (shared[i] > previous_length) return -1;  // more shared than the previous slot holds
            const void* end = std::memchr(stream + pos, separator, length - pos);
            if (end == nullptr) return -1;
            const size_t added = static_cast<const uint8_t*>(end) - (stream + pos);
            const size_t slot_length = shared[i] + added;
            if (slot_length > UINT32_MAX) return -1;
            two_byte_total += slot_length;
            previous_length = static_cast<uint32_t>(slot_length);
            pos += added + 1;
        }
    }
    if (pos >= length) return -1;  // no escape byte
    const uint8_t escape = stream[pos++];

    // The last 256 bytes are for the escape byte's literals.
    tables.store.assign(one_byte_total + two_byte_total + 256, 0);
    // Slots of bytes that are not prefixes keep length 0.
    tables.pairs.assign(65536, PairEntry{0, 0});
    uint8_t* store = tables.store.data();
    size_t filled = 0;
    {
        size_t from = one_byte_start;
        for (uint32_t value = 0; value < 256; ++value) {
            tables.code_text[value] = 0;
            if (tables.code_kind[value] < 2) continue;
            std::memcpy(store + filled, stream + from, tables.code_kind[value]);
            tables.code_text[value] = static_cast<uint32_t>(filled);
            filled += tables.code_kind[value];
            from += tables.code_kind[value];
        }
    }
    {
        size_t from = entries_start;
        PairEntry previous{0, 0};
        for (uint32_t i = 0; i < 256 * prefix_count; ++i) {
            PairEntry current{0, static_cast<uint32_t>(filled)};
            // The previous text ends at or before `filled`, so source and destination do not
            // overlap.
            std::memcpy(store + filled, store + previous.text, shared[i]);
            filled += shared[i];
            const uint8_t* end = static_cast<const uint8_t*>(std::memchr(stream + from, separator, length - from));
            const size_t added = end - (stream + from);
            std::memcpy(store + filled, stream + from, added);
            filled += added;
            from += added + 1;
            current.length = static_cast<uint32_t>(filled - current.text);
            // Slots are numbered through the prefix bytes in use: i = 300 is second byte 44 of the
            // second prefix byte.
            tables.pairs[prefixes[i / 256] * 256 + i % 256] = current;
            previous = current;
        }
    }
    // The escape byte becomes a prefix byte whose every slot is one literal byte.
    tables.code_kind[escape] = 1;
    for (uint32_t second = 0; second < 256; ++second) {
        store[filled + second] = static_cast<uint8_t>(second);
        // Replaces whatever the header had put in these slots, so the escape byte followed by a
        // byte gives that byte itself, even one that serves as a code.
        tables.pairs[escape * 256u + second] = PairEntry{1, static_cast<uint32_t>(filled + second)};
    }
    return static_cast<int64_t>(pos);
}

// Copies the offset out because the text array has no alignment for a 32-bit read. For a long
// phrase, the pointer holds only until long_store grows.
const uint8_t* LookupTable::text_of(const LookupEntry& entry) const {
    if (entry.length <= INLINE_TEXT_MAX) return entry.text;
    uint32_t offset;
    std::memcpy(&offset, entry.text, sizeof offset);
    return long_store.data() + offset;
}

// Stores each phrase as a path with one slot per prefix of two bytes or more. A slot's key comes
// from its parent's key and the added byte, and its check is the low 16 bits of the parent's key.
// The sort must put a phrase after its own prefixes, so that their entries are there to be
// inherited.
void build_lookup_table(LookupTable& table, std::vector<PhraseRecord>& records, const uint8_t* text_base) {
    std::sort(records.begin(), records.end(),
              [text_base](const PhraseRecord& a, const PhraseRecord& b) { return text_before(text_base, a, b); });
    // In text order a phrase adds a new prefix for each byte past what it
    // shares with the one before.
    uint64_t prefix_total = 0;
    size_t long_total = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const PhraseRecord& record = records[i];
        uint32_t shared = 0;
        if (i > 0) {
            const PhraseRecord& previous = records[i - 1];
            shared = common_prefix_length(text_base + record.text, record.length, text_base + previous.text,
                                          previous.length);
        }
        // Single-byte prefixes are counted although they take no slot, so the total is an upper
        // bound on the slots needed.
        prefix_total += record.length - shared;
        if (record.length > INLINE_TEXT_MAX) long_total += record.length;
    }
    uint64_t power = 1;
    while (power < prefix_total) power <<= 1;
    // At most a quarter of the slots fill up: 1000 prefixes round up to 1024 and get 4096 slots.
    // With no records the size is 4.
    table.size = static_cast<uint32_t>(4 * power);
    const uint32_t mask = table.size - 1;
    table.keys.assign(table.size, 0);
    table.entries.assign(table.size, LookupEntry{});
    table.long_store.clear();
    table.long_store.reserve(long_total);

    for (const PhraseRecord& record : records) {
        const uint8_t* phrase = text_base + record.text;
        // The first byte has no slot of its own, only this starting key; the pair loop at the end
        // starts from the same one.
        uint32_t path_key = table.size + phrase[0];  // key of the prefix placed so far
        bool have_inherited = false;
        LookupEntry inherited{};
        uint32_t slot = 0;
        bool placed = true;
        for (uint32_t i = 1; i < record.length && placed; ++i) {
            const uint32_t step = extension_step(phrase[i]);
            uint32_t key = child_key(path_key, phrase[i]);
            placed = false;
            for (int probe = 0; probe < PROBE_LIMIT; ++probe, key += step) {
                const uint16_t check = table.keys[key & mask];
                // The probes follow the sequence of extend_path, which gives up at a free slot.
                // Taking the first free or matching slot is therefore what lets a lookup find the
                // path again.
                if (check == 0 || check == key_check(path_key)) {
                    placed = true;
                    break;
                }
            }
            if (!placed) break;
            slot = key & mask;
            table.keys[slot] = key_check(path_key);
            LookupEntry& entry = table.entries[slot];
            // Each slot on the path carries the longest phrase that ends at or before it. With
            // "ab" and "abcd", the slot of "abc" gets the entry of "ab", so a parse that gets no
            // further than "abc" still has a phrase to use.
            if (entry.length != 0) {
                inherited = entry;
                have_inherited = true;
            } else if (have_inherited) {
                entry = inherited;
            }
            path_key = key;
        }
        // The slots already placed stay, with their inherited entries.
        if (!placed) continue;  // no room on its path: the phrase is never substituted
        LookupEntry& entry = table.entries[slot];
        // Overwrites the entry this last slot may have inherited on the way.
        entry.length = record.length;
        entry.code1 = record.code1;
        entry.code2 = record.code2;
        if (record.length <= INLINE_TEXT_MAX) {
            std::memcpy(entry.text, phrase, record.length);
        } else {
            // Taken before the append, so it is where this phrase will start.
            const uint32_t offset = static_cast<uint32_t>(table.long_store.size());
            std::memcpy(entry.text, &offset, sizeof offset);
            table.long_store.insert(table.long_store.end(), phrase, phrase + record.length);
        }
    }
    // Has to follow the placing of all phrases, as it records what the finished table answers.
    table.pair_keys.assign(65536, 0);
    table.pair_found.assign(65536 / 64, 0);
    for (uint32_t pair = 0; pair < 65536; ++pair) {
        uint32_t path_key = table.size + (pair >> 8);
        if (!extend_path(table.keys.data(), mask, path_key, static_cast<uint8_t>(pair))) continue;
        table.pair_keys[pair] = path_key;
        // The bit, not a zero key, tells whether a pair is there, since keys wrap and may take any
        // value. "ab" is pair 97 * 256 + 98 = 24930, which is bit 34 of word 389.
        table.pair_found[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
}

}  // namespace quelm::dict
