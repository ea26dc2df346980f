// How a one-thread restoration of a compressed file divides between its two
// stages: decoding the ranks (the range decoder, one chain through the whole
// file) and the rest (inverse sorts, dictionary expansion, inverse filter,
// hashing). Only the first stage cannot be shared out among workers, so its
// share bounds the speed-up of restoring on several.
//
// usage: quelm_restore_stages FILE.qlm
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "run/chunk_decoder.hpp"
#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/run_parameters.hpp"

namespace {

using namespace quelm;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decodes every chunk's ranks and primary indices, and nothing more.
double decode_only(const std::vector<uint8_t>& file) {
    const ContainerHeader header = parse_header(file.data());
    const uint32_t chunk = chunk_size_for(header.model_size);
    std::vector<uint8_t> buffer(size_t{chunk} + 4);
    BlockSortRun settings;
    settings.format.sort_block_size = sort_block_size_for(header.model_size);
    settings.chunk_buffer = std::span<uint8_t>(buffer);
    MemorySource in(file.data() + HEADER_SIZE, file.size() - HEADER_SIZE);
    const Clock::time_point start = Clock::now();
    RangeDecoder rc(in);
    RankDecoder decoder(settings, rc, [&buffer](bool) { return buffer.data(); },
                        [](RankedBlock&&) { return true; });
    for (uint32_t pos = 0; pos < header.total_length; pos += chunk) {
        const uint32_t left = header.total_length - pos;
        decoder.decode_chunk(left < chunk ? left : chunk);
    }
    return seconds_since(start);
}

class NullSink final : public ByteSink {
public:
    void write(const uint8_t*, size_t) override {}
};

double restore_alone(const std::vector<uint8_t>& file) {
    MemorySource in(file);
    NullSink out;
    RestoreOptions options;
    options.workers = 0;
    const Clock::time_point start = Clock::now();
    restore_stream(in, out, options);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.qlm\n", argv[0]);
        return 2;
    }
    std::ifstream stream(argv[1], std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (file.size() < HEADER_SIZE) {
        std::fprintf(stderr, "%s: not a compressed file\n", argv[1]);
        return 1;
    }
    const ContainerHeader header = parse_header(file.data());
    if (header.filter_mode == FILTER_FAST) {
        std::fprintf(stderr, "%s: coded with the fast coder, which has no rank stage\n", argv[1]);
        return 1;
    }
    double decode = 1e30, total = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double d = decode_only(file);
        const double t = restore_alone(file);
        decode = d < decode ? d : decode;
        total = t < total ? t : total;
    }
    std::printf("decode %.2f s  restore %.2f s  decoder share %.0f %%  bound on the speed-up %.2f\n", decode, total,
                100.0 * decode / total, total / decode);
    return 0;
}
