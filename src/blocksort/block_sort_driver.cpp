#include "blocksort/block_sort_driver.hpp"

#include "coding/error.hpp"

namespace quelm {

// Interim: the block-sorting coder is not in this build yet, so such files are refused.
void block_sort_compress(RunParameters&, RangeEncoder&) {
    throw Error(ErrorKind::Refused, "this build cannot compress files that need the block-sorting coder yet");
}
void block_sort_decompress(RunParameters&, RangeDecoder&) {
    throw Error(ErrorKind::Refused, "this build cannot restore files that need the block-sorting coder yet");
}

}  // namespace quelm
