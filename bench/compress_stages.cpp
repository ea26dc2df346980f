// How a one-thread compression divides between its stages: reading and
// filtering; the phrase dictionary's choice of phrases and codes (chunk by
// chunk in order: its byte counts carry over) and its substitution; the
// forward sort and the ranking; and coding the ranks (the range coder and the
// rank models, one chain through the whole file). On several workers the
// coder and the reader (filter and choice) each stay on one thread, side by
// side, and the slower of the two bounds the speed-up; any worker does the rest.
//
// usage: quelm_compress_stages FILE [MODEL]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "coding/range_coder.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "common/byte_stream.hpp"
#include "container/chunk_loop.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/detection.hpp"
#include "container/run_parameters.hpp"
#include "filters/chunk_filter.hpp"

namespace {

using namespace quelm;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class NullSink final : public ByteSink {
public:
    void write(const uint8_t*, size_t) override {}
};

struct Stages {
    // choose: the dictionary's phrases and codes (in chunk order, on the
    // reader); substitute: the rest of the dictionary (on any worker).
    double filter = 0, choose = 0, substitute = 0, sort = 0, rank = 0, code = 0;
};

// The block-sorting path of one thread, stage by stage, with the same calls.
Stages stages_of(const std::vector<uint8_t>& file, uint32_t model) {
    uint8_t window[DETECT_WINDOW] = {};
    for (size_t i = 0; i < DETECT_WINDOW && i < file.size(); ++i) window[i] = file[i];
    const Detection detection = detect_file_type(window);
    RunParameters run;
    run.total_length = static_cast<uint32_t>(file.size());
    run.model_size = static_cast<uint8_t>(model);
    run.chunk_size = chunk_size_for(model);
    run.sort_block_size = sort_block_size_for(model);
    run.filter_mode = detection.filter_mode;
    run.channel_count = detection.channel_count;
    run.sample_width = detection.sample_width;
    const FilterSettings filter = filter_of(run);
    std::vector<uint8_t> chunk(size_t{run.chunk_size} + 4);
    std::vector<uint8_t> stream;
    PhraseDictionary dictionary;
    NullSink sink;
    RangeEncoder rc(sink);
    auto models = fresh_rank_models();
    const uint16_t* adapt16 = adapt_tables().adapt16;
    uint8_t symbols[256];
    Stages s;
    for (uint32_t pos = 0; pos < run.total_length;) {
        const uint32_t length = run.total_length - pos < run.chunk_size ? run.total_length - pos : run.chunk_size;
        Clock::time_point t = Clock::now();
        std::copy(file.begin() + pos, file.begin() + pos + length, chunk.begin());
        filter_forward(filter, chunk.data(), length);
        s.filter += seconds_since(t);
        t = Clock::now();
        PreparedDictionary prepared;
        if (run.filter_mode == FILTER_NONE) prepared = prepare_dictionary_payload(dictionary, chunk.data(), length);
        s.choose += seconds_since(t);
        t = Clock::now();
        const bool with_dictionary = prepared && dictionary_substitute(prepared, chunk.data(), length, stream);
        s.substitute += seconds_since(t);
        uint8_t* payload = with_dictionary ? stream.data() : chunk.data();
        const uint32_t total = with_dictionary ? static_cast<uint32_t>(stream.size()) : length;
        t = Clock::now();
        rc.encode_flag(with_dictionary ? 1 : 0);
        if (with_dictionary) rc.encode_u32(total);
        s.code += seconds_since(t);
        for (uint32_t start = 0; start < total;) {
            const uint32_t n = total - start < run.sort_block_size ? total - start : run.sort_block_size;
            t = Clock::now();
            const uint32_t primary = sort_forward(payload + start, n);
            s.sort += seconds_since(t);
            t = Clock::now();
            const unsigned count = rank_block(payload + start, n, symbols);
            s.rank += seconds_since(t);
            t = Clock::now();
            encode_ranked_block(rc, *models, payload + start, n, symbols, count, adapt16);
            rc.encode_u32(primary);
            s.code += seconds_since(t);
            start += n;
        }
        pos += length;
    }
    rc.flush();
    return s;
}

double compress_alone(const std::vector<uint8_t>& file, uint32_t model) {
    MemorySource in(file);
    NullSink out;
    CompressOptions options;
    options.workers = 0;
    const Clock::time_point start = Clock::now();
    compress_stream(in, file.size(), out, model, {}, options);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [MODEL]\n", argv[0]);
        return 2;
    }
    const uint32_t model = argc == 3 ? static_cast<uint32_t>(std::atoi(argv[2])) : 5;
    std::ifstream input(argv[1], std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (file.empty() || model < 1 || model > 10) {
        std::fprintf(stderr, "%s: an empty file or a model size out of 1..10\n", argv[1]);
        return 1;
    }
    Stages best;
    double total = 1e30;
    for (int round = 0; round < 3; ++round) {
        const Stages s = stages_of(file, model);
        const double t = compress_alone(file, model);
        if (round == 0 || s.code < best.code) best = s;
        total = t < total ? t : total;
    }
    // The coder and the reader (filter and the dictionary's choice) each run
    // on one thread, beside each other: the slower of the two bounds the speed-up.
    const double reader = best.filter + best.choose;
    const double bound = best.code > reader ? best.code : reader;
    std::printf("compress %.2f s: filter %.2f, dictionary choice %.2f and substitution %.2f, sort %.2f, rank %.2f, "
                "code %.2f s\n",
                total, best.filter, best.choose, best.substitute, best.sort, best.rank, best.code);
    std::printf("coder share %.0f %%, reader share %.0f %%: bound on the speed-up %.2f\n", 100.0 * best.code / total,
                100.0 * reader / total, total / bound);
    return 0;
}
