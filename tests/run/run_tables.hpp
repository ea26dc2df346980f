// The run layer's tests share two tables: the inputs, each cut into chunks
// and sort blocks as a run of the block-sorting coder sees them, and the
// paths, each a run's limits (workers, memory budget) together with the plan
// they stand for. A path is taken only for the inputs whose run can have its
// plan, and each run checks that the plan is indeed that one, so that a
// change in the plan's formulas cannot quietly stop a path from being tested.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/chunks.hpp"
#include "filters/chunk_filter.hpp"
#include "run/plan.hpp"
#include "support/test_support.hpp"

namespace quelm::test {

using Bytes = std::vector<uint8_t>;

// A declared dictionary chunk count meaning "one or more".
inline constexpr int SOME_CHUNKS = -1;

struct RunInput {
    const char* name;  // the test's name: letters, digits and underscores
    uint64_t length;   // the input's length, which `make` is given (and must give)
    Bytes (*make)(size_t length);
    uint32_t chunk_size;
    uint32_t sort_block_size;
    // FILTER_*; `detected`: as the container's detection finds it (the
    // channels and sample width too), else as given here.
    uint8_t filter_mode;
    bool detected;
    uint32_t channel_count;
    uint8_t sample_width;
    // Chunks that go through the dictionary, as the branch decides them; a
    // count, or SOME_CHUNKS. Checked for unfiltered inputs of equal chunks.
    int dictionary_chunks;
    // Chunk lengths when not all chunk_size but the last; their sum is the length.
    std::vector<uint32_t> chunk_lengths;
    // Restored from damaged copies too, with this many single-byte flips, when > 0.
    int flips;
};

const std::vector<RunInput>& run_inputs();

// An input made, with its run as the container's chunk loop builds it
// (limits and progress still unset).
struct PreparedRun {
    const RunInput* row = nullptr;
    Bytes input;
    std::vector<uint32_t> chunks;  // lengths, in order
    FilterSettings filter;
    Bytes buffer;                  // the run's chunk buffer
    BlockSortRun run;
};

// Checks that the input is what its row says.
void prepare(const RunInput& row, PreparedRun& prepared);

enum class Direction { Compress, Restore };

// The memory budget of a path, in terms of its run's costs.
enum class Budget {
    Default,             // 0: a quarter of the physical memory
    OneByte,             // room for nothing: one chunk at a time
    Plenty,              // 1 TiB
    AloneTwoWalks,       // two chunks and two walks
    PipelineOneWalk,     // up to three chunks and one walk
    PoolTwoChunksOneWalk,
    PoolThreeChunksTwoSorts,
};

// What a run must have for a path's plan.
enum class Needs {
    Nothing,
    SeveralBlocks,  // more than one sort block
    LongChunk,      // several chunks, or one longer than a rank piece
    Chunks,         // at least `least_chunks` chunks
};

struct RunPath {
    const char* what;
    Direction direction;
    unsigned workers;
    Budget budget;
    // The plan: its shape, its workers (no more than the run has chunks) and walks.
    RunShape shape;
    unsigned plan_workers;
    unsigned walks;
    Needs needs;
    uint64_t least_chunks;
};

// Every path of one direction; the first is the calling thread alone, one
// walk at a time: the reference.
const std::vector<RunPath>& run_paths(Direction direction);

// Whether the input's run can have the path's plan.
bool path_fits(const RunPath& path, const RunInput& row);

// The run on the path: its limits set, and its plan checked.
BlockSortRun run_on(const PreparedRun& prepared, const RunPath& path);

// The coded stream of the whole input.
Bytes compress_on(const PreparedRun& prepared, const RunPath& path);

// Restores `stream` and ends as the container does after the chunk loop:
// a stream read past its end, or one whose end is not where the restored
// data ends, is damaged. Each restored chunk goes to `out` when given.
Outcome restore_on(const PreparedRun& prepared, const Bytes& stream, const RunPath& path, ByteSink* out = nullptr,
                   const WorkProgress& progress = {});

// Restores on every path but the reference that the input's run can take;
// each must give `reference`.
void expect_same_outcome(const PreparedRun& prepared, const Bytes& stream, const Outcome& reference);

}  // namespace quelm::test
