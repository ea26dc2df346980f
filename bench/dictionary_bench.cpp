// Phrase dictionary throughput: building and substituting a text-like chunk,
// expanding its stream, and the pass that collects candidate phrases.
#include "dictionary/dictionary_internal.hpp"
#include "dictionary/phrase_dictionary.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds exactly n bytes by appending random words and separators until long enough, then cutting.
// The fixed seed gives the same text on every run, so timings and ratios can be compared between
// builds.
std::vector<uint8_t> sample_text(size_t n) {
    static const char* words[] = {"the", "of", "and", "to", "in", "that", "was", "with", "for", "which", "house",
                                  "little", "morning", "evening", "through", "between", "nothing", "window",
                                  "question", "answered", "together", "remember", "caf\xC3\xA9", "Z\xC3\xBCrich",
                                  "(1848)", "\"yes\"", "#12", "[note]", "{x}", "a+b=c", "50%", "~/home", "<b>"};
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < n) {
        // 33 is the number of entries in words; change both together, since a larger modulus would
        // index past the table.
        const size_t a = rng() % 33, b = rng() % 33;
        // The smaller of two uniform draws favours early entries: index 0 comes up with chance
        // 65/1089, about 6 %, index 32 with 1/1089.
        std::string w = words[std::min(a, b)];
        if (rng() % 9 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        s += w;
        // The second draw happens only when the first fails: about 9 % line ends, 13 % commas, the
        // rest single spaces.
        s += rng() % 11 == 0 ? ".\n" : rng() % 7 == 0 ? ", " : " ";
        if (rng() % 200 == 0) s += "QJKVXYZ 0123456789 !?;:'`@$^&*_|\\/-\t";
    }
    // The cut may fall inside a word or between the two bytes of an accented letter.
    s.resize(n);
    return {s.begin(), s.end()};
}

void BM_DictionaryCompress(benchmark::State& state) {
    const std::vector<uint8_t> text = sample_text(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> stream;
    for (auto _ : state) {
        // A new dictionary each iteration keeps state from one pass out of the next; its
        // construction is part of the measured time.
        quelm::PhraseDictionary dict;
        const bool built = quelm::dictionary_compress(dict, text.data(), static_cast<uint32_t>(text.size()), stream);
        benchmark::DoNotOptimize(built);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["stream_ratio"] = double(stream.size()) / double(text.size());
}
BENCHMARK(BM_DictionaryCompress)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_DictionaryExpand(benchmark::State& state) {
    const std::vector<uint8_t> text = sample_text(static_cast<size_t>(state.range(0)));
    quelm::PhraseDictionary dict;
    std::vector<uint8_t> stream;
    // Compressed once outside the loop, so only expansion is timed.
    if (!quelm::dictionary_compress(dict, text.data(), static_cast<uint32_t>(text.size()), stream)) {
        state.SkipWithError("dictionary build failed");
        return;
    }
    std::vector<uint8_t> out(text.size());
    for (auto _ : state) {
        quelm::dictionary_expand(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                 static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts restored bytes, not stream bytes, which makes the rate comparable with
    // BM_DictionaryCompress.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DictionaryExpand)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// Words drawn from a vocabulary of many thousands, skewed towards the
// first ones, on indented lines: the collection's node table then holds
// far more than the caches, as with real text of this size.
std::vector<uint8_t> varied_text(size_t n) {
    std::mt19937 rng(2);
    // 131072 words of 2 to 10 letters; duplicates may occur.
    std::vector<std::string> vocabulary(1 << 17);
    for (std::string& word : vocabulary) {
        const size_t length = 2 + rng() % 9;
        for (size_t i = 0; i < length; ++i) word += static_cast<char>('a' + rng() % 26);
    }
    std::string s;
    while (s.size() < n) {
        const uint32_t a = rng() % vocabulary.size(), b = rng() % vocabulary.size(), c = rng() % vocabulary.size();
        // With the smallest of three draws, 87.5 % of picks (1 - 1/8) land in the first half of
        // the vocabulary.
        s += vocabulary[std::min({a, b, c})];
        if (rng() % 12 == 0) {
            s += ";\n";
            // Evaluates as (rng() % 4) * 4, an indent of 0, 4, 8 or 12 spaces.
            s.append(rng() % 4 * 4, ' ');
        } else {
            s += rng() % 5 == 0 ? "(" : " ";
        }
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

void BM_PhraseCollect(benchmark::State& state) {
    const std::vector<uint8_t> text = varied_text(static_cast<size_t>(state.range(0)));
    // Shared by all iterations, unlike the byte counts, which restart from zero in each.
    quelm::dict::PhraseCollection collection;
    for (auto _ : state) {
        int32_t byte_counts[256] = {};
        quelm::dict::collect_phrases(collection, text.data(), static_cast<uint32_t>(text.size()), byte_counts);
        benchmark::DoNotOptimize(collection.records.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["records"] = double(collection.records.size());
}
BENCHMARK(BM_PhraseCollect)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
