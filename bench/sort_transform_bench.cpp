// Throughput of the order-4 sort transform, both directions, on a 16 MiB
// text-like block and a 16 MiB block of random bytes; and the inverse walk
// alone on 8 MiB random blocks, one at a time or several in one loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocksort/sort_transform.hpp"
#include "run/threads.hpp"

namespace {

constexpr size_t BLOCK_SIZE = 16u << 20;

// Kind 0: words from a small vocabulary with spaces, punctuation and line
// breaks; kind 1: uniform random bytes.
std::vector<uint8_t> make_block(int kind) {
    std::mt19937 rng(2024);
    std::vector<uint8_t> b;
    b.reserve(BLOCK_SIZE + 32);
    if (kind == 1) {
        b.resize(BLOCK_SIZE);
        for (auto& v : b) v = static_cast<uint8_t>(rng() >> 24);
        return b;
    }
    static const char* const words[] = {
        "the",     "of",      "and",    "to",      "in",      "is",     "that",   "for",     "it",
        "as",      "was",     "with",   "be",      "by",      "on",     "not",    "he",      "this",
        "are",     "or",      "his",    "from",    "at",      "which",  "but",    "have",    "an",
        "had",     "they",    "you",    "were",    "their",   "one",    "all",    "we",      "can",
        "her",     "has",     "there",  "been",    "if",      "more",   "when",   "will",    "would",
        "who",     "so",      "no",     "compress", "archive", "stream", "window", "history", "model",
        "context", "predict", "symbol", "counter", "station", "river",  "market", "village", "engine"};
    std::geometric_distribution<int> pick(0.08);
    size_t line = 0;
    while (b.size() < BLOCK_SIZE) {
        const char* w = words[static_cast<size_t>(pick(rng)) % std::size(words)];
        const size_t len = std::strlen(w);
        if (line == 0 || rng() % 17 == 0) {
            b.push_back(static_cast<uint8_t>(w[0] - 'a' + 'A'));
            b.insert(b.end(), w + 1, w + len);
        } else {
            b.insert(b.end(), w, w + len);
        }
        line += len + 1;
        if (rng() % 13 == 0) b.push_back(',');
        if (line > 70) {
            b.push_back('.');
            b.push_back('\n');
            line = 0;
        } else {
            b.push_back(' ');
        }
    }
    b.resize(BLOCK_SIZE);
    return b;
}

// Arguments: 0 text or 1 random; threads (1, or 2 for the shared sort).
void BM_SortForward(benchmark::State& state) {
    const auto input = make_block(static_cast<int>(state.range(0)));
    const unsigned threads = static_cast<unsigned>(state.range(1));
    state.SetLabel(std::string(state.range(0) == 0 ? "text" : "random") + (threads > 1 ? ", two threads" : ""));
    std::vector<uint8_t> block(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(block.data(), input.data(), input.size());
        state.ResumeTiming();
        quelm::ThreadTeam team;
        const uint32_t primary =
            quelm::sort_forward(block.data(), static_cast<uint32_t>(block.size()), threads > 1 ? &team : nullptr);
        benchmark::DoNotOptimize(primary);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_SortInverse(benchmark::State& state) {
    auto sorted = make_block(static_cast<int>(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "text" : "random");
    const uint32_t primary = quelm::sort_forward(sorted.data(), static_cast<uint32_t>(sorted.size()));
    std::vector<uint8_t> block(sorted.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(block.data(), sorted.data(), sorted.size());
        state.ResumeTiming();
        quelm::sort_inverse(block.data(), static_cast<uint32_t>(block.size()), primary);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sorted.size()));
}

// The walks of k random 8 MiB blocks (argument k), one after the other when
// the second argument is 0, in one interleaved loop when it is 1. The rows
// are rebuilt outside the timing; bytes are those of all k blocks.
void BM_InverseWalk(benchmark::State& state) {
    constexpr uint32_t WALK_BLOCK = 8u << 20;
    const auto k = static_cast<size_t>(state.range(0));
    const bool together = state.range(1) != 0;
    state.SetLabel(std::to_string(k) + (together ? " interleaved" : " one by one"));
    std::vector<std::vector<uint8_t>> sorted(k);
    std::vector<uint32_t> primaries(k);
    std::mt19937 rng(77);
    for (size_t j = 0; j < k; ++j) {
        sorted[j].resize(WALK_BLOCK);
        for (auto& v : sorted[j]) v = static_cast<uint8_t>(rng() >> 24);
        primaries[j] = quelm::sort_forward(sorted[j].data(), WALK_BLOCK);
    }
    std::vector<std::vector<uint8_t>> blocks = sorted;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<quelm::InverseSort>> sorts;
        std::vector<quelm::InverseSort*> group;
        for (size_t j = 0; j < k; ++j) {
            blocks[j] = sorted[j];
            sorts.push_back(std::make_unique<quelm::InverseSort>(blocks[j].data(), WALK_BLOCK, primaries[j]));
            group.push_back(sorts.back().get());
        }
        state.ResumeTiming();
        if (together) quelm::InverseSort::walk_together(group, WALK_BLOCK);
        for (auto* sort : group) sort->walk(WALK_BLOCK);
        benchmark::ClobberMemory();
        state.PauseTiming();
        sorts.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * WALK_BLOCK));
}

// Sorting a short text-like block (first argument: its length) with the
// tables of two-byte counters (second argument 0) or one context byte at a
// time (1): where the tables' fixed set-up stops mattering.
void BM_SortForwardOfShortBlocks(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const bool by_bytes = state.range(1) != 0;
    state.SetLabel(by_bytes ? "by bytes" : "counter tables");
    auto input = make_block(0);
    input.resize(n);
    std::vector<uint8_t> block(n);
    for (auto _ : state) {
        std::memcpy(block.data(), input.data(), n);
        const uint32_t primary = quelm::sort_forward(block.data(), n, nullptr, by_bytes ? n : 0);
        benchmark::DoNotOptimize(primary);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Rebuilding the rows of a short text-like block (first argument: its
// length) with the table of two-byte counters (second argument 0) or from
// the rows' order (1): where the table's fixed set-up stops mattering.
void BM_InverseRowsOfShortBlocks(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const bool row_order = state.range(1) != 0;
    state.SetLabel(row_order ? "row order" : "counter table");
    auto sorted = make_block(0);
    sorted.resize(n);
    const uint32_t primary = quelm::sort_forward(sorted.data(), n);
    std::vector<uint8_t> block(sorted);
    for (auto _ : state) {
        quelm::InverseSort sort(block.data(), n, primary, row_order ? n : 0);
        benchmark::DoNotOptimize(sort.walked());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// Wall time: with two threads the helper's CPU time is not in the process's own.
BENCHMARK(BM_SortForward)->ArgsProduct({{0, 1}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortInverse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InverseWalk)->Args({1, 0})->Args({2, 0})->Args({2, 1})->Args({3, 1})->Args({4, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InverseRowsOfShortBlocks)
    ->ArgsProduct({{1, 1024, 16384, 65536, 131072, 262144, 1048576}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortForwardOfShortBlocks)
    ->ArgsProduct({{1, 256, 1024, 4096, 16384, 65536}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
