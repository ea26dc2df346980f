// Candidate pruning, free-byte selection and code assignment.
#include "dictionary/dictionary_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quelm::dict {

bool score_before(const PhraseRecord& a, const PhraseRecord& b) {
    if (a.node != b.node) return a.node > b.node;
    return a.text < b.text;
}

bool text_before(const uint8_t* base, const PhraseRecord& a, const PhraseRecord& b) {
    const uint32_t n = std::min(a.length, b.length);
    const int c = std::memcmp(base + a.text, base + b.text, n);
    if (c != 0) return c < 0;
    if (a.length != b.length) return a.length < b.length;
    return a.text < b.text;
}

void prune_chain_counts(PhraseCollection& col) {
    PhraseNode* nodes = col.nodes.data();
    for (const PhraseRecord& r : col.records) {
        const int32_t e = nodes[r.node].count;
        const int32_t g = nodes[r.parent].count;
        const int32_t tp = r.length <= 11 ? 6 : 3;
        const int32_t tc = r.length <= 10 ? 6 : 3;
        if (g == tp || g < 0) {
            nodes[r.parent].count = 0;
            const int32_t s = std::min(std::abs(g) + std::abs(e), 32767);
            nodes[r.node].count = static_cast<int16_t>(e == tc ? -s : s);
        }
    }
}

void prune_keep(PhraseCollection& col, const DictionaryParams& params) {
    PhraseNode* nodes = col.nodes.data();
    std::vector<PhraseRecord>& recs = col.records;
    // Backward, so every extension is judged before the phrase it grew from;
    // kept records are marked by a positive score in `node`.
    std::vector<int32_t> score(recs.size(), 0);
    for (size_t i = recs.size(); i-- > 0;) {
        const PhraseRecord& r = recs[i];
        const uint32_t e = static_cast<uint32_t>(std::abs(int32_t{nodes[r.node].count}));
        const uint32_t l = static_cast<uint32_t>(std::abs(int32_t{nodes[r.parent].count}));
        bool keep;
        if (e > params.keep_above) keep = true;
        else if (l == 0) keep = e > params.keep_without_parent_min;
        else keep = e > params.keep_over_parent_min && uint64_t{e} > uint64_t{params.parent_factor} * l;
        if (keep) {
            score[i] = static_cast<int32_t>(e);
        } else {
            nodes[r.parent].count = static_cast<int16_t>(std::min<uint32_t>(l + e, 32767));
        }
    }
    size_t n = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (score[i] == 0) continue;
        recs[n] = recs[i];
        recs[n].node = score[i];
        ++n;
    }
    recs.resize(n);
    recs.shrink_to_fit();
    std::vector<PhraseNode>().swap(col.nodes);
}

void prune_phrases(PhraseCollection& col, const DictionaryParams& params) {
    prune_chain_counts(col);
    prune_keep(col, params);
}

int choose_free_bytes(std::vector<PhraseRecord>& records, int32_t* byte_counts, uint8_t& escape_byte,
                      uint32_t min_free_bytes) {
    std::sort(records.begin(), records.end(), score_before);
    std::pair<int32_t, uint32_t> by_count[256];  // (count, byte value)
    for (uint32_t v = 0; v < 256; ++v) by_count[v] = {byte_counts[v], v};
    std::sort(std::begin(by_count), std::end(by_count));  // count ascending, then value

    const size_t n = records.size();
    uint32_t b = 0;
    while (b < n && b < 256 && by_count[b].first < records[b].node) {
        byte_counts[by_count[b].second] = 0;
        ++b;
    }
    if (b <= min_free_bytes) return -1;
    escape_byte = static_cast<uint8_t>(by_count[b - 1].second);
    byte_counts[escape_byte] = 1;
    const int64_t k = int64_t{b} - 1 - static_cast<int64_t>((n + 259) / 256);
    return static_cast<int>(std::max<int64_t>(0, k));
}

void assign_codes(std::vector<PhraseRecord>& recs, const uint8_t* text_base, const int32_t* byte_counts,
                  uint32_t one_byte_codes) {
    const size_t n = recs.size();
    const size_t k = std::min<size_t>(one_byte_codes, n);
    auto by_text = [text_base](const PhraseRecord& a, const PhraseRecord& b) { return text_before(text_base, a, b); };
    std::sort(recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(k), by_text);
    std::sort(recs.begin() + static_cast<std::ptrdiff_t>(k), recs.end(), by_text);
    // `parent` is unused from here on; it keeps each score while `node` may be 0.
    for (PhraseRecord& r : recs) r.parent = r.node;

    auto is_free = [byte_counts](uint32_t v) { return v != NO_SECOND_BYTE && byte_counts[v] == 0; };
    uint32_t v = 0;
    size_t end = n;

    // One-byte codes for the k best, in text order.
    size_t i = 0;
    for (; i < k; ++i, ++v) {
        while (v < 256 && !is_free(v)) ++v;
        if (v == 256) break;
        recs[i].code1 = static_cast<uint8_t>(v);
        recs[i].code2 = NO_SECOND_BYTE;
    }
    if (i < k) {
        end = i;
    } else {
        // Two-byte codes for the second group under rising prefix bytes;
        // phrases of up to 3 bytes gain nothing from a two-byte code.
        size_t j = k;
        while (j < n) {
            while (v < 256 && !is_free(v)) ++v;
            if (v == 256) break;
            const uint32_t prefix = v++;
            for (uint32_t s = 0; s < 256 && j < n; ++s) {
                if (s == NO_SECOND_BYTE) continue;
                while (j < n && recs[j].length <= 3) recs[j++].node = 0;
                if (j == n) break;
                recs[j].code1 = static_cast<uint8_t>(prefix);
                recs[j].code2 = static_cast<uint8_t>(s);
                ++j;
            }
        }
        if (j < n) {
            end = j;
        } else {
            // Free bytes left above the last prefix byte become one-byte codes
            // for the second group in text order. A short phrase that had no
            // code gets its score back, so the byte it takes carries it.
            size_t t = k;
            for (; v < 256 && t < n; ++v) {
                if (!is_free(v)) continue;
                recs[t].code1 = static_cast<uint8_t>(v);
                recs[t].code2 = NO_SECOND_BYTE;
                recs[t].node = recs[t].parent;
                ++t;
            }
        }
    }
    recs.resize(end);
    std::sort(recs.begin(), recs.end(), score_before);
    size_t kept = 0;
    while (kept < recs.size() && recs[kept].node > 0) ++kept;
    recs.resize(kept);
}

}  // namespace quelm::dict
