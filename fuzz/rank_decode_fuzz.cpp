// The rank transform's decoder on arbitrary streams: damaged lists and ranks
// are reported, never used to index outside the symbol list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "coding/range_coder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t n = 1 + (data[0] | (data[1] << 8)) % 4096;
    quelm::MemorySource in(data + 2, size - 2);
    quelm::RangeDecoder rc(in);
    auto models = std::make_unique<quelm::RankModels>();
    quelm::init_rank_models(*models);
    std::vector<uint8_t> block(n);
    rc.start();
    try {
        // Two blocks: the second starts from the models the first left behind.
        quelm::decode_rank_block(rc, *models, block.data(), n, quelm::adapt_tables().adapt16);
        quelm::decode_rank_block(rc, *models, block.data(), n, quelm::adapt_tables().adapt16);
    } catch (const quelm::Failure&) {
    }
    return 0;
}
