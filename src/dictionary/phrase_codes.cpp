// Candidate pruning, free-byte selection and code assignment.
#include "dictionary/dictionary_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quelm::dict {

bool score_before(const PhraseRecord& a, const PhraseRecord& b) {
    if (a.score() != b.score()) return a.score() > b.score();
    return a.text < b.text;
}

bool text_before(const uint8_t* base, const PhraseRecord& a, const PhraseRecord& b) {
    const uint32_t common = std::min(a.length, b.length);
    const int order = std::memcmp(base + a.text, base + b.text, common);
    if (order != 0) return order < 0;
    if (a.length != b.length) return a.length < b.length;
    return a.text < b.text;
}

void prune_chain_counts(PhraseCollection& collection) {
    PhraseNode* nodes = collection.nodes.data();
    for (const PhraseRecord& record : collection.records) {
        const int32_t own_count = nodes[record.node_slot()].count;
        const int32_t parent_count = nodes[record.parent_slot()].count;
        // The count of a node extended exactly once: its extension threshold
        // plus the one count its extension's creation added.
        const int32_t parent_extended_once = record.length <= 11 ? 6 : 3;
        const int32_t own_extended_once = record.length <= 10 ? 6 : 3;
        if (parent_count == parent_extended_once || parent_count < 0) {
            nodes[record.parent_slot()].count = 0;
            const int32_t chain_count = std::min(std::abs(parent_count) + std::abs(own_count), 32767);
            nodes[record.node_slot()].count =
                static_cast<int16_t>(own_count == own_extended_once ? -chain_count : chain_count);
        }
    }
}

void prune_keep(PhraseCollection& collection, const DictionaryParams& params) {
    PhraseNode* nodes = collection.nodes.data();
    std::vector<PhraseRecord>& records = collection.records;
    // Backward, so every extension is judged before the phrase it grew from;
    // kept records are marked by a positive score.
    std::vector<int32_t> scores(records.size(), 0);
    for (size_t i = records.size(); i-- > 0;) {
        const PhraseRecord& record = records[i];
        const uint32_t own_count = static_cast<uint32_t>(std::abs(int32_t{nodes[record.node_slot()].count}));
        const uint32_t parent_count = static_cast<uint32_t>(std::abs(int32_t{nodes[record.parent_slot()].count}));
        bool keep;
        if (own_count > params.keep_above) {
            keep = true;
        } else if (parent_count == 0) {
            keep = own_count > params.keep_without_parent_min;
        } else {
            keep = own_count > params.keep_over_parent_min &&
                   uint64_t{own_count} > uint64_t{params.parent_factor} * parent_count;
        }
        if (keep) {
            scores[i] = static_cast<int32_t>(own_count);
        } else {
            const uint32_t handed_down = std::min<uint32_t>(parent_count + own_count, 32767);
            nodes[record.parent_slot()].count = static_cast<int16_t>(handed_down);
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (scores[i] == 0) continue;
        records[kept] = records[i];
        records[kept].set_score(scores[i]);
        ++kept;
    }
    records.resize(kept);
    records.shrink_to_fit();
    std::vector<PhraseNode>().swap(collection.nodes);
}

void prune_phrases(PhraseCollection& collection, const DictionaryParams& params) {
    prune_chain_counts(collection);
    prune_keep(collection, params);
}

int choose_free_bytes(std::vector<PhraseRecord>& records, int32_t* byte_counts, uint8_t& escape_byte,
                      uint32_t min_free_bytes) {
    std::sort(records.begin(), records.end(), score_before);
    std::pair<int32_t, uint32_t> by_count[256];  // (count, byte value)
    for (uint32_t value = 0; value < 256; ++value) by_count[value] = {byte_counts[value], value};
    std::sort(std::begin(by_count), std::end(by_count));  // count ascending, then value

    // Values are freed rarest first while the i-th rarest occurs less often
    // than the i-th best phrase scores.
    const size_t phrase_count = records.size();
    uint32_t freed = 0;
    while (freed < phrase_count && freed < 256 && by_count[freed].first < records[freed].score()) {
        byte_counts[by_count[freed].second] = 0;
        ++freed;
    }
    if (freed <= min_free_bytes) return -1;
    escape_byte = static_cast<uint8_t>(by_count[freed - 1].second);
    byte_counts[escape_byte] = 1;
    const int64_t one_byte_codes = int64_t{freed} - 1 - static_cast<int64_t>((phrase_count + 259) / 256);
    return static_cast<int>(std::max<int64_t>(0, one_byte_codes));
}

void assign_codes(std::vector<PhraseRecord>& records, const uint8_t* text_base, const int32_t* byte_counts,
                  uint32_t one_byte_codes) {
    const size_t count = records.size();
    // The first group, the best phrases, gets the one-byte codes.
    const size_t first_group = std::min<size_t>(one_byte_codes, count);
    auto by_text = [text_base](const PhraseRecord& a, const PhraseRecord& b) { return text_before(text_base, a, b); };
    std::sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(first_group), by_text);
    std::sort(records.begin() + static_cast<std::ptrdiff_t>(first_group), records.end(), by_text);
    // Each score is kept aside: a short phrase passed over for a two-byte code
    // gets score 0, and its score back if a one-byte code is left for it.
    for (PhraseRecord& record : records) record.save_score();

    auto is_free = [byte_counts](uint32_t value) { return value != NO_SECOND_BYTE && byte_counts[value] == 0; };
    uint32_t code_byte = 0;  // the next byte value to try as a code
    size_t coded_end = count;

    // One-byte codes for the first group, in text order.
    size_t i = 0;
    for (; i < first_group; ++i, ++code_byte) {
        while (code_byte < 256 && !is_free(code_byte)) ++code_byte;
        if (code_byte == 256) break;
        records[i].code1 = static_cast<uint8_t>(code_byte);
        records[i].code2 = NO_SECOND_BYTE;
    }
    if (i < first_group) {
        coded_end = i;
    } else {
        // Two-byte codes for the second group under rising prefix bytes;
        // phrases of up to 3 bytes gain nothing from a two-byte code.
        size_t j = first_group;
        while (j < count) {
            while (code_byte < 256 && !is_free(code_byte)) ++code_byte;
            if (code_byte == 256) break;
            const uint32_t prefix = code_byte++;
            for (uint32_t second = 0; second < 256 && j < count; ++second) {
                if (second == NO_SECOND_BYTE) continue;
                while (j < count && records[j].length <= 3) records[j++].set_score(0);
                if (j == count) break;
                records[j].code1 = static_cast<uint8_t>(prefix);
                records[j].code2 = static_cast<uint8_t>(second);
                ++j;
            }
        }
        if (j < count) {
            coded_end = j;
        } else {
            // Free bytes left above the last prefix byte become one-byte codes
            // for the second group in text order. A short phrase that had no
            // code gets its score back, so the byte it takes carries it.
            size_t next = first_group;
            for (; code_byte < 256 && next < count; ++code_byte) {
                if (!is_free(code_byte)) continue;
                records[next].code1 = static_cast<uint8_t>(code_byte);
                records[next].code2 = NO_SECOND_BYTE;
                records[next].set_score(records[next].saved_score());
                ++next;
            }
        }
    }
    records.resize(coded_end);
    std::sort(records.begin(), records.end(), score_before);
    size_t kept = 0;
    while (kept < records.size() && records[kept].score() > 0) ++kept;
    records.resize(kept);
}

}  // namespace quelm::dict
