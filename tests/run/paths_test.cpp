// Every input of the run's table on every path of the plan: compressed, the
// same bytes as the calling thread alone gives; restored, the input again;
// and damaged, the same failure after the same restored bytes as alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run_tables.hpp"
#include "support/test_support.hpp"

namespace quelm::test {
namespace {

std::vector<size_t> rows_where(bool (*keep)(const RunInput&)) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < run_inputs().size(); ++i)
        if (keep(run_inputs()[i])) rows.push_back(i);
    return rows;
}

std::string row_name(const testing::TestParamInfo<size_t>& info) { return run_inputs()[info.param].name; }

class EveryPath : public testing::TestWithParam<size_t> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(prepare(run_inputs()[GetParam()], prepared)); }
    PreparedRun prepared;
};

TEST_P(EveryPath, CompressesAsAlone) {
    const RunInput& row = *prepared.row;
    // The table covers what it claims: chunks with and without the dictionary.
    if (row.filter_mode == FILTER_NONE && row.chunk_lengths.empty()) {
        const int taken = dictionary_chunks(prepared.input, row.chunk_size);
        if (row.dictionary_chunks == SOME_CHUNKS)
            EXPECT_GT(taken, 0);
        else
            EXPECT_EQ(taken, row.dictionary_chunks);
    }
    const std::vector<RunPath>& paths = run_paths(Direction::Compress);
    const Bytes alone = compress_on(prepared, paths[0]);
    for (size_t p = 1; p < paths.size(); ++p) {
        if (!path_fits(paths[p], row)) continue;
        SCOPED_TRACE(paths[p].what);
        EXPECT_TRUE(compress_on(prepared, paths[p]) == alone);
    }
}

TEST_P(EveryPath, RestoresTheInput) {
    const Bytes stream = compress_on(prepared, run_paths(Direction::Compress)[0]);
    for (const RunPath& path : run_paths(Direction::Restore)) {
        if (!path_fits(path, *prepared.row)) continue;
        SCOPED_TRACE(path.what);
        const Outcome restored = restore_on(prepared, stream, path);
        EXPECT_FALSE(restored.failed) << restored.message;
        EXPECT_TRUE(restored.written == prepared.input);
    }
}

INSTANTIATE_TEST_SUITE_P(RunInputs, EveryPath, testing::Range(size_t{0}, run_inputs().size()), row_name);

class EveryPathDamaged : public EveryPath {
protected:
    void expect_failures_as_alone(const DamagedCopies& copies) {
        for (const auto& [what, copy] : copies) {
            SCOPED_TRACE(what);
            const Outcome alone = restore_on(prepared, copy, run_paths(Direction::Restore)[0]);
            EXPECT_TRUE(alone.failed);
            expect_same_outcome(prepared, copy, alone);
        }
    }
};

// Cut copies are met by the decoder, or by the end of the stream.
TEST_P(EveryPathDamaged, CutCopiesFailAsAlone) {
    const Bytes stream = compress_on(prepared, run_paths(Direction::Compress)[0]);
    expect_failures_as_alone(cut_copies(stream, 0, stream.size()));
}

// Flips all over the stream: some break a rank or a primary index (met
// while decoding), some a sorted block or a dictionary stream (met by
// whoever walks or expands it), some only the end of the stream.
TEST_P(EveryPathDamaged, FlippedCopiesFailAsAlone) {
    const Bytes stream = compress_on(prepared, run_paths(Direction::Compress)[0]);
    expect_failures_as_alone(flipped_copies(stream, 0, stream.size(), prepared.row->flips));
}

INSTANTIATE_TEST_SUITE_P(RunInputs, EveryPathDamaged,
                         testing::ValuesIn(rows_where([](const RunInput& row) { return row.flips > 0; })), row_name);

// Each path is taken by some input of the table, in either direction.
TEST(RunTables, EveryPathHasAnInput) {
    for (const Direction direction : {Direction::Compress, Direction::Restore}) {
        for (const RunPath& path : run_paths(direction)) {
            SCOPED_TRACE(path.what);
            int inputs = 0;
            for (const RunInput& row : run_inputs()) inputs += path_fits(path, row);
            EXPECT_GT(inputs, 0);
        }
    }
}

}  // namespace
}  // namespace quelm::test
