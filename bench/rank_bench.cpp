// Rank transform and rank coding of one sorted 16 MiB block of text-like data,
// in both directions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blocksort/rank_coder.hpp"
#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"

namespace {

using namespace quelm;

// Times the rank transform alone, then rank encoding and rank decoding, on one synthetic block
// that all three benchmarks share. The block is generated text reordered by context, built on
// first use and never modified afterwards. The transform and encoding loops therefore copy it into
// a work buffer on each pass, and that copy is part of the measured time. Both coding loops also
// reset the models on each pass.
constexpr size_t BLOCK_SIZE = 16u << 20;

// Words from a small vocabulary with a skewed choice, with spaces, line ends
// and some punctuation: roughly the statistics of English prose.
std::vector<uint8_t> make_text(size_t n) {
    // The fixed seed repeats the same random sequence, so runs work on the same text.
    std::mt19937 rng(2024);
    std::vector<std::string> vocabulary;
    const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
    for (int w = 0; w < 3000; ++w) {
        std::string word;
        // Lengths run from 1 to 9, with 5 the most frequent.
        const int len = 1 + static_cast<int>(rng() % 5 + rng() % 5);
        for (int i = 0; i < len; ++i) {
            // Favour the common letters.
            const unsigned a = rng() % 26, b = rng() % 26;
            // The smaller of two draws leans to the front of the string: index 0 has 51 chances in
            // 676, index 25 only one.
            word += letters[std::min(a, b)];
        }
        if (rng() % 10 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        vocabulary.push_back(word);
    }
    std::vector<uint8_t> text;
    text.reserve(n + 64);
    size_t column = 0;
    while (text.size() < n) {
        // Zipf-like: small indices much more often.
        const double u = std::generate_canonical<double, 32>(rng);
        // Cubing pulls u towards 0: u = 0.5 gives 3000 * 0.125 = 375, so half of the picks come
        // from the first 375 words.
        const size_t idx = static_cast<size_t>(vocabulary.size() * u * u * u);
        const std::string& word = vocabulary[idx];
        text.insert(text.end(), word.begin(), word.end());
        column += word.size() + 1;
        const unsigned r = rng() % 100;
        if (r < 6) text.push_back(',');
        else if (r < 10) text.push_back('.');
        if (column > 70) {
            text.push_back('\n');
            column = 0;
        } else {
            text.push_back(' ');
        }
    }
    // The last word may overshoot n by a few bytes, which the 64 spare bytes reserved above
    // absorb; this cuts the text to exactly n.
    text.resize(n);
    return text;
}

// Groups the bytes by their four preceding bytes (stable), as the sort
// transform does, so that the ranks look like those of a real block.
std::vector<uint8_t> sort_by_context(const std::vector<uint8_t>& x) {
    const size_t n = x.size();
    std::vector<uint32_t> key(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = 0;
        // The nearest preceding byte lands in the top bits and so weighs most in the order: after
        // "abcd" the key is 0x64636261. Adding n before subtracting j keeps the index from
        // wrapping below zero, and the first bytes take their context from the end of the block.
        for (size_t j = 1; j <= 4; ++j) k = (k << 8) | x[(i + n - j) % n];
        key[i] = k;
    }
    std::vector<uint32_t> pos(n);
    std::iota(pos.begin(), pos.end(), 0u);
    // Stability keeps bytes with equal contexts in text order.
    std::stable_sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    std::vector<uint8_t> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[pos[i]];
    return y;
}

const std::vector<uint8_t>& sorted_block() {
    // Each benchmark calls this before its timed loop, so building the block is not measured.
    static const std::vector<uint8_t> block = sort_by_context(make_text(BLOCK_SIZE));
    return block;
}

std::vector<uint8_t> encode_block(const std::vector<uint8_t>& block) {
    auto models = std::make_unique<RankModels>();
    init_rank_models(*models);
    std::vector<uint8_t> work = block;
    MemorySink sink;
    sink.bytes.reserve(block.size());
    RangeEncoder enc(sink);
    encode_rank_block(enc, *models, work.data(), static_cast<uint32_t>(work.size()), adapt_tables().adapt16);
    // The flush must come before the bytes are moved out, as the encoder may still hold the end of
    // the stream.
    enc.flush();
    return std::move(sink.bytes);
}

void BM_RankBlockOnly(benchmark::State& state) {
    const std::vector<uint8_t>& block = sorted_block();
    std::vector<uint8_t> work(block.size());
    uint8_t list[256];
    for (auto _ : state) {
        std::memcpy(work.data(), block.data(), block.size());
        benchmark::DoNotOptimize(rank_block(work.data(), static_cast<uint32_t>(work.size()), list));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_RankBlockOnly)->Unit(benchmark::kMillisecond);

void BM_RankEncode(benchmark::State& state) {
    const std::vector<uint8_t>& block = sorted_block();
    const uint16_t* a16 = adapt_tables().adapt16;
    auto models = std::make_unique<RankModels>();
    std::vector<uint8_t> work(block.size());
    MemorySink sink;
    sink.bytes.reserve(block.size());
    size_t compressed = 0;
    for (auto _ : state) {
        // Without this reset, each pass would start from the statistics the previous one left
        // behind and code the block differently.
        init_rank_models(*models);
        std::memcpy(work.data(), block.data(), block.size());
        // Clearing keeps the capacity, so later passes reuse the memory.
        sink.bytes.clear();
        RangeEncoder enc(sink);
        encode_rank_block(enc, *models, work.data(), static_cast<uint32_t>(work.size()), a16);
        enc.flush();
        compressed = sink.bytes.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
    // A 4 MiB result from the 16 MiB block would show as 2.0.
    state.counters["bits_per_byte"] = 8.0 * static_cast<double>(compressed) / static_cast<double>(block.size());
}
BENCHMARK(BM_RankEncode)->Unit(benchmark::kMillisecond);

void BM_RankDecode(benchmark::State& state) {
    const std::vector<uint8_t>& block = sorted_block();
    const std::vector<uint8_t> stream = encode_block(block);
    const uint16_t* a16 = adapt_tables().adapt16;
    auto models = std::make_unique<RankModels>();
    std::vector<uint8_t> out(block.size());
    for (auto _ : state) {
        // The decoder must start from the same model state as encode_block did, or its predictions
        // would part from the encoder's.
        init_rank_models(*models);
        MemorySource src(stream);
        RangeDecoder dec(src);
        dec.start();
        decode_rank_block(dec, *models, out.data(), static_cast<uint32_t>(out.size()), a16);
        benchmark::ClobberMemory();
    }
    // Checked once, outside the timing, on the output of the last pass.
    if (out != block) state.SkipWithError("decoded block differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_RankDecode)->Unit(benchmark::kMillisecond);

}  // namespace
