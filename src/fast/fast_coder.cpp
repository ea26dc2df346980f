#include "fast/fast_coder.hpp"

#include "coding/adapt_tables.hpp"
#include "common/error.hpp"

namespace quelm {

namespace {
constexpr uint32_t FAST_CHECK_SPAN = uint32_t{1} << 16;
}  // namespace

void fast_encode_bytes(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    // The model's hash and history live in registers for the loop.
    uint32_t hash = m.hash;
    uint32_t history = m.history;
    uint8_t* probs = m.probs;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t byte = data[i];
        for (int k = 7; k >= 0; --k) {
            const uint32_t bit = (byte >> k) & 1u;
            const uint32_t p = probs[hash];
            probs[hash] = adapt8[2 * p + bit];
            history = (history << 1) + bit;
            hash = ((hash << 5) ^ history) & 0xFFFFu;
            rc.encode_bit8(bit, p);
        }
    }
    m.hash = static_cast<uint16_t>(hash);
    m.history = history;
}

void fast_decode_bytes(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    uint32_t hash = m.hash;
    uint32_t history = m.history;
    uint8_t* probs = m.probs;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t p = probs[hash];
            const uint32_t bit = rc.decode_bit8(p);
            probs[hash] = adapt8[2 * p + bit];
            history = (history << 1) + bit;
            hash = ((hash << 5) ^ history) & 0xFFFFu;
            byte = byte * 2 + bit;
        }
        data[i] = static_cast<uint8_t>(byte);
    }
    m.hash = static_cast<uint16_t>(hash);
    m.history = history;
}

void fast_compress(RunParameters& run, RangeEncoder& rc) {
    auto model = std::make_unique<FastModel>();
    uint8_t* buffer = run.chunk_buffer.get();
    uint32_t pos = 0;
    do {
        const uint32_t n = run.total_length - pos < run.chunk_size ? run.total_length - pos : run.chunk_size;
        if (read_fully(*run.input, buffer, n) != n)
            throw Failure(FailureKind::Io, "input ended before its measured length (did it change during the run?)");
        fast_encode_bytes(rc, *model, buffer, n);
        pos += n;
    } while (pos < run.total_length);
    rc.flush();
}

void fast_decompress(RunParameters& run, RangeDecoder& rc) {
    auto model = std::make_unique<FastModel>();
    uint8_t* buffer = run.chunk_buffer.get();
    rc.start();
    uint32_t pos = 0;
    do {
        const uint32_t n = run.total_length - pos < run.chunk_size ? run.total_length - pos : run.chunk_size;
        // A stream cut short decodes as endless garbage: look for that every
        // 64 KiB rather than after a chunk of up to 256 MiB.
        for (uint32_t done = 0; done < n;) {
            const uint32_t piece = n - done < FAST_CHECK_SPAN ? n - done : FAST_CHECK_SPAN;
            fast_decode_bytes(rc, *model, buffer + done, piece);
            if (rc.overrun) throw_damaged("the coded stream ends early (truncated file)");
            done += piece;
        }
        run.output->write(buffer, n);
        pos += n;
    } while (pos < run.total_length);
}

}  // namespace quelm
