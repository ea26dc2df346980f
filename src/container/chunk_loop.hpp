// The chunk loop of a run, for either coder: each chunk is read, filtered
// and handed to the coder the header names; restoring, each restored chunk
// is unfiltered and written.
#pragma once

#include "coding/range_coder.hpp"
#include "common/byte_stream.hpp"
#include "common/chunks.hpp"
#include "container/run_parameters.hpp"
#include "filters/chunk_filter.hpp"
#include "run/plan.hpp"

namespace quelm {

// The block-sorting coder's view of the run: its format, chunks and limits.
BlockSortRun block_sort_run(const RunParameters& run, std::span<uint8_t> chunk_buffer, const WorkProgress& progress);

// The filter that the header's filter fields stand for.
FilterSettings filter_of(const RunParameters& run);

// Reads run.total_length (> 0) bytes from `in` and codes them; flushes the
// encoder. `progress` hears how many bytes are coded, from inside chunks.
void code_chunks(const RunParameters& run, ByteSource& in, RangeEncoder& rc, const WorkProgress& progress = {});

// Decodes run.total_length (> 0) bytes and writes them to `out`.
void decode_chunks(const RunParameters& run, RangeDecoder& rc, ByteSink& out, const WorkProgress& progress = {});

}  // namespace quelm
