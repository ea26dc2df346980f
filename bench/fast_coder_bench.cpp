// Throughput of the fast coder on input it is meant for (already-compressed,
// near-random bytes) and on highly redundant input, and next to it the range
// coder alone making the same decisions: the limit that a faster model could
// approach.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "coding/adapt_tables.hpp"
#include "coding/range_coder.hpp"
#include "common/byte_stream.hpp"
#include "fast/fast_coder.hpp"
#include "fast/local_range_coder.hpp"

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

// The model's decisions for one input: the probability that coded each bit,
// and the stream they make.
struct Decisions {
    std::vector<uint8_t> input;
    std::vector<uint8_t> probs;  // one per bit, in coding order
    std::vector<uint8_t> stream;
};

const Decisions& decisions(int kind) {
    static std::unique_ptr<Decisions> made[2];
    if (!made[kind]) {
        auto d = std::make_unique<Decisions>();
        d->input = make_input(kind);
        d->stream = encode(d->input);
        d->probs.reserve(d->input.size() * 8);
        const uint8_t* adapt8 = quelm::adapt_tables().adapt8;
        auto model = std::make_unique<quelm::FastModel>();
        for (const uint8_t byte : d->input) {
            for (int k = 7; k >= 0; --k) {
                const uint32_t p = model->probs[model->hash];
                d->probs.push_back(static_cast<uint8_t>(p));
                quelm::fast_update(*model, adapt8, (byte >> k) & 1u, p);
            }
        }
        made[kind] = std::move(d);
    }
    return *made[kind];
}

constexpr bool LOCAL_X86 = QUELM_FAST_X86 != 0;

// The coder's own encoding loop with the probabilities read from the list.
void BM_FastEncodeLimit(benchmark::State& state) {
    const Decisions& d = decisions(static_cast<int>(state.range(0)));
    std::vector<uint8_t> stream;
    for (auto _ : state) {
        quelm::MemorySink sink;
        sink.bytes.reserve(d.stream.size());
        quelm::RangeEncoder enc(sink);
        quelm::LocalEncoder<LOCAL_X86> local(enc);
        const uint8_t* p = d.probs.data();
        for (const uint8_t byte : d.input) {
#pragma GCC unroll 8
            for (int k = 7; k >= 0; --k) local.encode_bit8((byte >> k) & 1u, *p++);
        }
        local.store();
        enc.flush();
        stream = std::move(sink.bytes);
        benchmark::DoNotOptimize(stream.data());
    }
    if (stream != d.stream) state.SkipWithError("the stream differs from the fast coder's");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.input.size()));
}

// The range decoder's steps for the same stream with the probabilities read
// from the list.
void BM_FastDecodeLimit(benchmark::State& state) {
    const Decisions& d = decisions(static_cast<int>(state.range(0)));
    // Room past the end, which a decoder that went astray would read.
    std::vector<uint8_t> stream = d.stream;
    stream.resize(stream.size() + 8 * quelm::BYTE_INPUT_MAX);
    std::vector<uint8_t> restored(d.input.size());
    for (auto _ : state) {
        // The first byte is always 0; the next four start the code value.
        uint32_t code = 0;
        for (int i = 1; i < 5; ++i) code = (code << 8) | stream[static_cast<size_t>(i)];
        quelm::LocalDecoder<LOCAL_X86> dec{0xFFFFFFFFu, code, stream.data() + 5};
        const uint8_t* p = d.probs.data();
        for (uint8_t& out : restored) {
            uint32_t byte = 0;
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) byte = byte * 2 + dec.decode_bit8(*p++);
            out = static_cast<uint8_t>(byte);
        }
        benchmark::DoNotOptimize(restored.data());
    }
    if (restored != d.input) state.SkipWithError("restored bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.input.size()));
}

// Arg 0: random bytes (like JPEG payload); 1: redundant records.
BENCHMARK(BM_FastEncode)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastEncodeLimit)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastDecode)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastDecodeLimit)->ArgName("redundant")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
