// The block-sorting coder: chunk loop, filters, dictionary branch, sort blocks.
#pragma once

#include "coding/range_coder.hpp"
#include "container/run_parameters.hpp"

namespace quelm {

// Codes the whole input of the run; flushes the encoder at the end.
void block_sort_compress(RunParameters& run, RangeEncoder& rc);
// Starts the decoder and writes total_length restored bytes to run.output.
void block_sort_decompress(RunParameters& run, RangeDecoder& rc);

}  // namespace quelm
