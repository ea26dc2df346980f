// Progress of a compression through the block-sorting coder, from the
// threads that prepare chunks and the one that codes them. A chunk's span of
// the original data is reported in two halves: its preparation (the phrase
// dictionary's choice and substitution, then the sorts of its blocks), then
// the coding of its ranks (WorkSpan::coded_at). So a long chunk shows
// progress from its start rather than only once its ranks are coded.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/chunks.hpp"

namespace quelm {

class CompressReports {
public:
    explicit CompressReports(const WorkProgress& out) : out_(out) {}

    // The coder's reports, and what the preparation reports wait for.
    WorkProgress coder() {
        if (!out_) return {};
        return [this](uint64_t done) {
            uint64_t seen = coded_.load(std::memory_order_relaxed);
            while (seen < done && !coded_.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
            }
            out_(done);
        };
    }

    // The dictionary's passes over the chunk [start, start + length).
    StepProgress choice(uint64_t start, uint32_t length) { return share_of(start, length, 0, CHOICE_END); }
    StepProgress substitution(uint64_t start, uint32_t length) {
        return share_of(start, length, CHOICE_END, SUBSTITUTION_END);
    }

    // The sort of the block at `span`, `n` bytes of its chunk's payload.
    StepProgress sort(const WorkSpan& span, uint32_t n, bool dictionary) {
        if (!out_ || span.payload_length == 0) return {};
        const double from = dictionary ? SUBSTITUTION_END : 0;
        const double block_from = double(span.payload_start) / span.payload_length;
        const double block_share = double(n) / span.payload_length;
        return [this, span, from, block_from, block_share](uint64_t done, uint64_t total) {
            const double in_block = block_from + block_share * double(done) / double(total);
            pass_on(span.chunk_start, span.chunk_length, from + (PREPARED - from) * in_block);
        };
    }

private:
    // Shares of a chunk's span, in twelfths: the preparation takes the first
    // half; of it a dictionary chunk's choice and substitution a third each.
    static constexpr double CHOICE_END = 2.0 / 12;
    static constexpr double SUBSTITUTION_END = 4.0 / 12;
    static constexpr double PREPARED = 6.0 / 12;

    StepProgress share_of(uint64_t start, uint32_t length, double from, double to) {
        if (!out_) return {};
        return [this, start, length, from, to](uint64_t done, uint64_t total) {
            pass_on(start, length, from + (to - from) * double(done) / double(total));
        };
    }

    // Passed on only once every chunk before this one is coded: a chunk
    // prepared ahead on another thread would carry the reports past the
    // coder, which then had nothing to report until it caught up.
    void pass_on(uint64_t start, uint32_t length, double share) {
        if (coded_.load(std::memory_order_relaxed) < start) return;
        const uint64_t half = length / 2;
        const auto at = static_cast<uint64_t>(share * length);
        out_(start + std::min(at, half));
    }

    const WorkProgress& out_;
    std::atomic<uint64_t> coded_{0};
};

}  // namespace quelm
