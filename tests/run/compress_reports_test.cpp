// The progress of a compression: a chunk's preparation reports the first
// half of its span and the coder the second, and a chunk prepared ahead is
// heard of only once the chunks before it are coded.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "blocksort/sort_transform.hpp"
#include "dictionary/phrase_dictionary.hpp"
#include "run/compress_reports.hpp"
#include "run/threads.hpp"
#include "support/generators.hpp"

namespace quelm {
namespace {

constexpr uint32_t CHUNK = 1000;

TEST(CompressReports, PreparationOfAChunkAheadWaitsForTheCoder) {
    std::vector<uint64_t> heard;
    const WorkProgress out = [&heard](uint64_t done) { heard.push_back(done); };
    CompressReports reports(out);
    const WorkProgress coded = reports.coder();
    // The second chunk's dictionary, while the first is still being coded: not passed on.
    reports.choice(CHUNK, CHUNK)(1, 2);
    coded(WorkSpan{0, CHUNK, 0, CHUNK}.coded_at(CHUNK / 2));
    reports.substitution(CHUNK, CHUNK)(1, 2);
    EXPECT_EQ(heard, (std::vector<uint64_t>{750}));
    // Once the first chunk is coded, the second one's preparation is heard.
    coded(WorkSpan{0, CHUNK, 0, CHUNK}.coded_at(CHUNK));
    reports.choice(CHUNK, CHUNK)(1, 2);         // half of the first sixth
    reports.substitution(CHUNK, CHUNK)(2, 2);   // the end of the second sixth
    EXPECT_EQ(heard, (std::vector<uint64_t>{750, CHUNK, CHUNK + 83, CHUNK + 333}));
}

// The preparation never reports past the chunk's first half, where coding
// starts, and the first chunk is heard from the start of the run.
TEST(CompressReports, PreparationStaysInTheChunksFirstHalf) {
    std::vector<uint64_t> heard;
    const WorkProgress out = [&heard](uint64_t done) { heard.push_back(done); };
    CompressReports reports(out);
    struct Case {
        WorkSpan span;
        uint32_t n;
        bool dictionary;
        uint64_t done, total;
        uint64_t expected;
    };
    const Case cases[] = {
        {{0, CHUNK, 0, CHUNK}, CHUNK, false, 0, 5, 0},              // a plain chunk's sort starts the chunk
        {{0, CHUNK, 0, CHUNK}, CHUNK, false, 5, 5, CHUNK / 2},      // and ends its first half
        {{0, CHUNK, 0, 600}, 300, true, 5, 5, 416},                 // the first of two blocks of a stream
        {{0, CHUNK, 300, 600}, 300, true, 5, 5, CHUNK / 2},         // the second
        {{0, CHUNK, 0, 600}, 300, true, 0, 5, 333},                 // the sort follows the substitution
    };
    for (const Case& c : cases) {
        heard.clear();
        reports.sort(c.span, c.n, c.dictionary)(c.done, c.total);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], c.expected) << c.span.payload_start << " " << c.done;
    }
    heard.clear();
    reports.choice(0, CHUNK)(0, CHUNK);
    reports.substitution(0, CHUNK)(CHUNK, CHUNK);
    EXPECT_EQ(heard, (std::vector<uint64_t>{0, 333}));
    // The coder's first report of a block follows on from there.
    EXPECT_EQ(WorkSpan({0, CHUNK, 0, CHUNK}).coded_at(0), CHUNK / 2);
}

// Without a callback nothing is built to call.
TEST(CompressReports, NoCallbackNoReports) {
    const WorkProgress none;
    CompressReports reports(none);
    EXPECT_FALSE(reports.coder());
    EXPECT_FALSE(reports.choice(0, CHUNK));
    EXPECT_FALSE(reports.sort(WorkSpan{0, CHUNK, 0, CHUNK}, CHUNK, false));
}

// A report that throws from a step shared with a helper thread (the sort,
// the phrase substitution) ends the step with that exception once the
// helper is done, rather than leaving the helper waiting for ever.
TEST(CompressReports, ThrowingReportInASharedStepEndsIt) {
    struct Stop {};
    const StepProgress stop = [](uint64_t, uint64_t) { throw Stop{}; };
    const std::vector<uint8_t> text = test::dictionary_text(4u << 20, 3);
    {
        SCOPED_TRACE("sort");
        std::vector<uint8_t> block = text;
        ThreadTeam team;
        EXPECT_THROW(sort_forward(block.data(), static_cast<uint32_t>(block.size()), &team,
                                  FORWARD_BY_BYTES_MOST, stop),
                     Stop);
    }
    {
        SCOPED_TRACE("substitution");
        PhraseDictionary dictionary;
        std::vector<uint8_t> stream;
        ThreadTeam team;
        EXPECT_THROW(dictionary_compress(dictionary, text.data(), static_cast<uint32_t>(text.size()), stream, {},
                                         &team, DictionaryProgress{{}, stop}),
                     Stop);
    }
}

}  // namespace
}  // namespace quelm
