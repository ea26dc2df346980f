// Throughput of the filters in both directions on 8 MiB chunks: the delta
// filter at sample widths 1, 2 and 4 with several channel counts, and the x86
// call/jump filter on machine code (this benchmark's own executable, repeated)
// and on random bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filters/delta_filter.hpp"
#include "filters/x86_filter.hpp"

namespace {

constexpr size_t CHUNK = 8u << 20;

// Interleaved little-endian samples of a slowly varying signal with a little
// noise, one phase per channel, as raw audio or image rows would be.
std::vector<uint8_t> make_samples(uint32_t width, uint32_t channels) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<uint8_t> b(CHUNK);
    const double amplitude = width == 1 ? 100.0 : width == 2 ? 20000.0 : 1.5e9;
    const size_t count = CHUNK / width;
    for (size_t k = 0; k < count; ++k) {
        const size_t frame = k / channels;
        const uint32_t c = static_cast<uint32_t>(k % channels);
        const double v = amplitude * std::sin(0.002 * static_cast<double>(frame) + c) + noise(rng);
        const uint32_t s = static_cast<uint32_t>(static_cast<int64_t>(v));
        for (uint32_t j = 0; j < width; ++j) b[k * width + j] = static_cast<uint8_t>(s >> (8 * j));
    }
    return b;
}

// Kind 0: the running executable's bytes, repeated to fill the chunk (real
// x86-64 code with its calls and jumps); kind 1: uniform random bytes.
std::vector<uint8_t> make_code(int kind) {
    std::vector<uint8_t> b;
    b.reserve(CHUNK);
    if (kind == 0) {
        std::ifstream f("/proc/self/exe", std::ios::binary);
        std::vector<uint8_t> exe((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        while (!exe.empty() && b.size() < CHUNK) {
            const size_t take = std::min(exe.size(), CHUNK - b.size());
            b.insert(b.end(), exe.begin(), exe.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
    std::mt19937 rng(11);
    while (b.size() < CHUNK) b.push_back(static_cast<uint8_t>(rng() >> 24));
    return b;
}

// Runs step over a fresh copy of input each iteration; only step is timed.
template <typename Step>
void time_in_place(benchmark::State& state, const std::vector<uint8_t>& input, Step step) {
    std::vector<uint8_t> chunk(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(chunk.data(), input.data(), input.size());
        state.ResumeTiming();
        step(chunk.data(), static_cast<uint32_t>(chunk.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_DeltaForward(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    const auto input = make_samples(width, channels);
    time_in_place(state, input, [&](uint8_t* p, uint32_t n) { quelm::delta_forward(p, n, channels, width); });
}

void BM_DeltaInverse(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    auto input = make_samples(width, channels);
    quelm::delta_forward(input.data(), static_cast<uint32_t>(input.size()), channels, width);
    time_in_place(state, input, [&](uint8_t* p, uint32_t n) { quelm::delta_inverse(p, n, channels, width); });
}

void BM_X86Forward(benchmark::State& state) {
    const auto input = make_code(static_cast<int>(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "code" : "random");
    time_in_place(state, input, [](uint8_t* p, uint32_t n) { quelm::x86_forward(p, n); });
}

void BM_X86Inverse(benchmark::State& state) {
    auto input = make_code(static_cast<int>(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "code" : "random");
    quelm::x86_forward(input.data(), static_cast<uint32_t>(input.size()));
    time_in_place(state, input, [](uint8_t* p, uint32_t n) { quelm::x86_inverse(p, n); });
}

// {sample width, channels}: 8-bit grey, RGB, RGBA and 24-bit stereo taken
// as six byte channels; 16-bit mono and stereo; 32-bit mono and stereo.
void delta_layouts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "channels"});
    for (const auto& wc : std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {1, 4}, {1, 6}, {2, 1}, {2, 2}, {4, 1}, {4, 2}})
        b->Args({wc.first, wc.second});
}

}  // namespace

BENCHMARK(BM_DeltaForward)->Apply(delta_layouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaInverse)->Apply(delta_layouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X86Forward)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X86Inverse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
