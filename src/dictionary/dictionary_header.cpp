// The dictionary header (code table, front-coded two-byte phrases, escape
// byte) in both directions, and the encoder's prefix lookup table.
#include "dictionary/dictionary_internal.hpp"

#include <algorithm>
#include <cstring>

namespace quelm::dict {

uint32_t common_prefix_length(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
    const uint32_t n = std::min(a_length, b_length);
    uint32_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

int write_dictionary_header(const std::vector<PhraseRecord>& records, const uint8_t* text_base,
                            uint8_t escape_byte, std::vector<uint8_t>& header) {
    header.clear();
    constexpr int32_t NONE = -1;
    int32_t one_byte[256];
    std::fill(std::begin(one_byte), std::end(one_byte), NONE);
    std::vector<int32_t> slots(65536, NONE);
    bool is_prefix[256] = {};
    bool used[256] = {};
    for (size_t i = 0; i < records.size(); ++i) {
        const PhraseRecord& r = records[i];
        if (r.code2 == NO_SECOND_BYTE) {
            one_byte[r.code1] = static_cast<int32_t>(i);
        } else {
            slots[r.code1 * 256u + r.code2] = static_cast<int32_t>(i);
            is_prefix[r.code1] = true;
            for (uint32_t j = 0; j < r.length; ++j) used[text_base[r.text + j]] = true;
        }
    }
    int separator = 255;
    while (separator >= 0 && used[separator]) --separator;
    if (separator < 0) return -1;

    for (uint32_t v = 0; v < 256; ++v) {
        uint8_t entry = 0;
        if (one_byte[v] != NONE) entry = records[one_byte[v]].length;
        else if (is_prefix[v]) entry = 1;
        header.push_back(entry);
    }

    // Walks the slots of all prefix bytes in order, calling visit(slot
    // record or NONE, shared length with the previous slot).
    auto walk_slots = [&](auto visit) {
        int32_t prev = NONE;
        for (uint32_t p = 0; p < 256; ++p) {
            if (!is_prefix[p]) continue;
            for (uint32_t s = 0; s < 256; ++s) {
                const int32_t cur = slots[p * 256 + s];
                uint32_t shared = 0;
                if (cur != NONE && prev != NONE) {
                    const PhraseRecord& a = records[cur];
                    const PhraseRecord& b = records[prev];
                    shared = common_prefix_length(text_base + a.text, a.length, text_base + b.text, b.length);
                }
                visit(cur, shared);
                prev = cur;
            }
        }
    };
    walk_slots([&](int32_t, uint32_t shared) { header.push_back(static_cast<uint8_t>(shared)); });
    for (uint32_t v = 0; v < 256; ++v) {
        if (one_byte[v] == NONE) continue;
        const PhraseRecord& r = records[one_byte[v]];
        header.insert(header.end(), text_base + r.text, text_base + r.text + r.length);
    }
    header.push_back(static_cast<uint8_t>(separator));
    walk_slots([&](int32_t cur, uint32_t shared) {
        if (cur != NONE) {
            const PhraseRecord& r = records[cur];
            header.insert(header.end(), text_base + r.text + shared, text_base + r.text + r.length);
        }
        header.push_back(static_cast<uint8_t>(separator));
    });
    header.push_back(escape_byte);
    return 0;
}

int64_t read_dictionary_header(const uint8_t* stream, uint32_t length, DecoderTables& t) {
    size_t pos = 0;
    if (length < 256) return -1;
    for (uint32_t v = 0; v < 256; ++v) t.code_kind[v] = stream[v];
    pos = 256;

    uint32_t prefixes[256];
    uint32_t prefix_count = 0;
    for (uint32_t v = 0; v < 256; ++v)
        if (t.code_kind[v] == 1) prefixes[prefix_count++] = v;
    if (length - pos < size_t{256} * prefix_count) return -1;
    const uint8_t* shared = stream + pos;  // 256 shared lengths per prefix byte
    pos += size_t{256} * prefix_count;

    size_t one_byte_total = 0;
    for (uint32_t v = 0; v < 256; ++v)
        if (t.code_kind[v] >= 2) one_byte_total += t.code_kind[v];
    if (length - pos < one_byte_total + 1) return -1;
    const size_t one_byte_start = pos;
    pos += one_byte_total;
    const uint8_t separator = stream[pos++];

    // First pass over the two-byte entries: check them and size the store.
    const size_t entries_start = pos;
    size_t two_byte_total = 0;
    {
        uint32_t prev_length = 0;
        for (uint32_t i = 0; i < 256 * prefix_count; ++i) {
            if (shared[i] > prev_length) return -1;  // more shared than the previous slot holds
            const void* end = std::memchr(stream + pos, separator, length - pos);
            if (end == nullptr) return -1;
            const size_t added = static_cast<const uint8_t*>(end) - (stream + pos);
            const size_t slot_length = shared[i] + added;
            if (slot_length > UINT32_MAX) return -1;
            two_byte_total += slot_length;
            prev_length = static_cast<uint32_t>(slot_length);
            pos += added + 1;
        }
    }
    if (pos >= length) return -1;  // no escape byte
    const uint8_t escape = stream[pos++];

    t.store.assign(one_byte_total + two_byte_total + 256, 0);
    t.pairs.assign(65536, PairEntry{0, 0});
    uint8_t* store = t.store.data();
    size_t fill = 0;
    {
        size_t src = one_byte_start;
        for (uint32_t v = 0; v < 256; ++v) {
            t.code_text[v] = 0;
            if (t.code_kind[v] < 2) continue;
            std::memcpy(store + fill, stream + src, t.code_kind[v]);
            t.code_text[v] = static_cast<uint32_t>(fill);
            fill += t.code_kind[v];
            src += t.code_kind[v];
        }
    }
    {
        size_t src = entries_start;
        PairEntry prev{0, 0};
        for (uint32_t i = 0; i < 256 * prefix_count; ++i) {
            PairEntry cur{0, static_cast<uint32_t>(fill)};
            std::memcpy(store + fill, store + prev.text, shared[i]);
            fill += shared[i];
            const uint8_t* end = static_cast<const uint8_t*>(std::memchr(stream + src, separator, length - src));
            const size_t added = end - (stream + src);
            std::memcpy(store + fill, stream + src, added);
            fill += added;
            src += added + 1;
            cur.length = static_cast<uint32_t>(fill - cur.text);
            t.pairs[prefixes[i / 256] * 256 + i % 256] = cur;
            prev = cur;
        }
    }
    // The escape byte becomes a prefix byte whose every slot is one literal byte.
    t.code_kind[escape] = 1;
    for (uint32_t s = 0; s < 256; ++s) {
        store[fill + s] = static_cast<uint8_t>(s);
        t.pairs[escape * 256u + s] = PairEntry{1, static_cast<uint32_t>(fill + s)};
    }
    return static_cast<int64_t>(pos);
}

const uint8_t* LookupTable::text_of(const LookupEntry& e) const {
    if (e.length <= INLINE_TEXT_MAX) return e.text;
    uint32_t offset;
    std::memcpy(&offset, e.text, sizeof offset);
    return long_store.data() + offset;
}

void build_lookup_table(LookupTable& lt, std::vector<PhraseRecord>& records, const uint8_t* base) {
    std::sort(records.begin(), records.end(),
              [base](const PhraseRecord& a, const PhraseRecord& b) { return text_before(base, a, b); });
    uint64_t prefixes = 0;
    size_t long_total = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const PhraseRecord& r = records[i];
        uint32_t shared = 0;
        if (i > 0) {
            const PhraseRecord& p = records[i - 1];
            shared = common_prefix_length(base + r.text, r.length, base + p.text, p.length);
        }
        prefixes += r.length - shared;
        if (r.length > INLINE_TEXT_MAX) long_total += r.length;
    }
    uint64_t pow = 1;
    while (pow < prefixes) pow <<= 1;
    lt.size = static_cast<uint32_t>(4 * pow);
    const uint32_t mask = lt.size - 1;
    lt.keys.assign(lt.size, 0);
    lt.entries.assign(lt.size, LookupEntry{});
    lt.long_store.clear();
    lt.long_store.reserve(long_total);

    for (const PhraseRecord& r : records) {
        const uint8_t* t = base + r.text;
        uint32_t K = lt.size + t[0];
        bool have_inherited = false;
        LookupEntry inherited{};
        uint32_t slot = 0;
        bool placed = true;
        for (uint32_t i = 1; i < r.length && placed; ++i) {
            const uint32_t step = extension_step(t[i]);
            uint32_t key = child_key(K, t[i]);
            placed = false;
            for (int probe = 0; probe < PROBE_LIMIT; ++probe, key += step) {
                const uint16_t check = lt.keys[key & mask];
                if (check == 0 || check == key_check(K)) {
                    placed = true;
                    break;
                }
            }
            if (!placed) break;
            slot = key & mask;
            lt.keys[slot] = key_check(K);
            LookupEntry& e = lt.entries[slot];
            if (e.length != 0) {
                inherited = e;
                have_inherited = true;
            } else if (have_inherited) {
                e = inherited;
            }
            K = key;
        }
        if (!placed) continue;  // no room on its path: the phrase is never substituted
        LookupEntry& e = lt.entries[slot];
        e.length = r.length;
        e.code1 = r.code1;
        e.code2 = r.code2;
        if (r.length <= INLINE_TEXT_MAX) {
            std::memcpy(e.text, t, r.length);
        } else {
            const uint32_t offset = static_cast<uint32_t>(lt.long_store.size());
            std::memcpy(e.text, &offset, sizeof offset);
            lt.long_store.insert(lt.long_store.end(), t, t + r.length);
        }
    }
}

}  // namespace quelm::dict
