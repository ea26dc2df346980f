// Restoring many tiny members one after another, as concatenated compressed
// files give them: the cost of each member's set-up, which should follow its
// length rather than its model size. For comparison, compressing one byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm/quelm.hpp"

namespace {

constexpr int MEMBERS = 1000;

// Arguments: model size of the members; threads (0 the calling thread alone,
// -1 every processor). Items are members.
void BM_RestoreOneByteMembers(benchmark::State& state) {
    quelm::Options options;
    options.model_size = static_cast<int>(state.range(0));
    options.threads = static_cast<int>(state.range(1));
    std::vector<uint8_t> packed;
    for (int i = 0; i < MEMBERS; ++i) {
        const uint8_t byte = static_cast<uint8_t>('a' + i % 26);
        const std::vector<uint8_t> member = quelm::compress(std::vector<uint8_t>{byte}, options);
        packed.insert(packed.end(), member.begin(), member.end());
    }
    state.SetLabel("model " + std::to_string(options.model_size) +
                   (options.threads == 0 ? ", one thread" : ", every processor"));
    for (auto _ : state) {
        const std::vector<uint8_t> restored = quelm::restore(packed, options);
        if (restored.size() != MEMBERS) state.SkipWithError("restored the wrong length");
        benchmark::DoNotOptimize(restored.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MEMBERS);
}

void BM_CompressOneByte(benchmark::State& state) {
    quelm::Options options;
    options.model_size = static_cast<int>(state.range(0));
    options.threads = static_cast<int>(state.range(1));
    const std::vector<uint8_t> input{'q'};
    for (auto _ : state) {
        const std::vector<uint8_t> packed = quelm::compress(input, options);
        benchmark::DoNotOptimize(packed.data());
    }
}

}  // namespace

BENCHMARK(BM_RestoreOneByteMembers)->ArgsProduct({{1, 10}, {0, -1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressOneByte)->ArgsProduct({{1, 10}, {0, -1}})->UseRealTime()->Unit(benchmark::kMicrosecond);
