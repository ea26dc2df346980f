// Throughput of the range coder alone: bits with 16-bit and 8-bit
// probabilities, as the rank coder and the fast coder feed it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"

namespace {

constexpr size_t BIT_COUNT = 1u << 22;

struct BitSequence {
    std::vector<uint8_t> bits;
    std::vector<uint16_t> probs;  // probability of a 1 in 1/65536 (or 1/256 for the 8-bit run)
};

// Bits drawn with the probability they are coded at, so the coder sees a
// well-predicted stream like a real model's.
BitSequence make_bits(bool eight_bit) {
    std::mt19937 rng(12345);
    BitSequence s;
    s.bits.resize(BIT_COUNT);
    s.probs.resize(BIT_COUNT);
    for (size_t i = 0; i < BIT_COUNT; ++i) {
        const uint32_t p = eight_bit ? 31 + rng() % 195 : 127 + rng() % 65282;
        const uint32_t scaled = eight_bit ? p << 8 : p;
        s.probs[i] = static_cast<uint16_t>(p);
        s.bits[i] = (rng() & 0xFFFF) < scaled ? 1 : 0;
    }
    return s;
}

std::vector<uint8_t> encode(const BitSequence& s, bool eight_bit) {
    quelm::MemorySink sink;
    sink.bytes.reserve(BIT_COUNT / 4);
    quelm::RangeEncoder enc(sink);
    if (eight_bit) {
        for (size_t i = 0; i < BIT_COUNT; ++i) enc.encode_bit8(s.bits[i], s.probs[i]);
    } else {
        for (size_t i = 0; i < BIT_COUNT; ++i) enc.encode_bit(s.bits[i], s.probs[i]);
    }
    enc.flush();
    return std::move(sink.bytes);
}

// Reported bytes are coded bits / 8: a byte of input to a bitwise model.
void BM_Encode(benchmark::State& state) {
    const bool eight_bit = state.range(0) == 8;
    const BitSequence s = make_bits(eight_bit);
    size_t out = 0;
    for (auto _ : state) {
        const auto stream = encode(s, eight_bit);
        out = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (BIT_COUNT / 8)));
    state.counters["stream_bytes"] = static_cast<double>(out);
}

void BM_Decode(benchmark::State& state) {
    const bool eight_bit = state.range(0) == 8;
    const BitSequence s = make_bits(eight_bit);
    const auto stream = encode(s, eight_bit);
    for (auto _ : state) {
        quelm::MemorySource src(stream);
        quelm::RangeDecoder dec(src);
        dec.start();
        unsigned ones = 0;
        if (eight_bit) {
            for (size_t i = 0; i < BIT_COUNT; ++i) ones += dec.decode_bit8(s.probs[i]);
        } else {
            for (size_t i = 0; i < BIT_COUNT; ++i) ones += dec.decode_bit(s.probs[i]);
        }
        benchmark::DoNotOptimize(ones);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (BIT_COUNT / 8)));
}

BENCHMARK(BM_Encode)->ArgName("pbits")->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->ArgName("pbits")->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
