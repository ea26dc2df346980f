// Throughput of the fast coder on input it is meant for (already-compressed,
// near-random bytes) and on highly redundant input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"
#include "fast/fast_coder.hpp"

namespace {

constexpr size_t INPUT_SIZE = 4u << 20;

std::vector<uint8_t> make_input(int kind) {
    std::vector<uint8_t> v(INPUT_SIZE);
    std::mt19937 rng(99);
    if (kind == 0) {
        for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    } else {
        // Short repeating records with a little noise.
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>("header:value;"[i % 13] ^ (rng() % 64 == 0));
    }
    return v;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& input) {
    quelm::MemorySink sink;
    sink.bytes.reserve(input.size() + input.size() / 8);
    quelm::RangeEncoder enc(sink);
    auto model = std::make_unique<quelm::FastModel>();
    quelm::fast_encode_bytes(enc, *model, input.data(), static_cast<uint32_t>(input.size()));
    enc.flush();
    return std::move(sink.bytes);
}

void BM_FastEncode(benchmark::State& state) {
    const auto input = make_input(static_cast<int>(state.range(0)));
    size_t out = 0;
    for (auto _ : state) {
        const auto stream = encode(input);
        out = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(input.size());
}

void BM_FastDecode(benchmark::State& state) {
    const auto input = make_input(static_cast<int>(state.range(0)));
    const auto stream = encode(input);
    std::vector<uint8_t> restored(input.size());
    for (auto _ : state) {
        quelm::MemorySource src(stream);
        quelm::RangeDecoder dec(src);
        auto model = std::make_unique<quelm::FastModel>();
        dec.start();
        quelm::fast_decode_bytes(dec, *model, restored.data(), static_cast<uint32_t>(restored.size()));
        benchmark::DoNotOptimize(restored.data());
    }
    if (restored != input) state.SkipWithError("restored bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Arg 0: random bytes (like JPEG payload); 1: redundant records.
BENCHMARK(BM_FastEncode)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastDecode)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
