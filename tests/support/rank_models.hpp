// Rank models for the rank coder and rank transform tests.
#pragma once

#include <cstring>
#include <memory>

#include "blocksort/rank_coder.hpp"

namespace quelm::test {

// Models as every run starts them.
inline std::unique_ptr<RankModels> fresh_models() {
    auto m = std::make_unique<RankModels>();
    init_rank_models(*m);
    return m;
}

inline bool same_models(const RankModels& a, const RankModels& b) {
    return std::memcmp(&a, &b, sizeof(RankModels)) == 0;
}

}  // namespace quelm::test
