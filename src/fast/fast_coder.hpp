// The light coder for media that is already compressed: each bit is coded with
// an adaptive 8-bit probability chosen by a hash of the last 16 bits coded.
#pragma once

#include <cstdint>

#include "coding/range_coder.hpp"
#include "container/run_parameters.hpp"

namespace quelm {

struct FastModel {
    uint16_t hash = 0;
    uint32_t history = 0;
    uint8_t probs[65536];  // probability of a 1 in 1/256, always 31..225

    FastModel() {
        for (uint8_t& p : probs) p = 128;
    }
};

inline void fast_update(FastModel& m, const uint8_t* adapt8, unsigned bit, uint32_t p) {
    m.probs[m.hash] = adapt8[2 * p + bit];
    m.history = (m.history << 1) + bit;
    m.hash = static_cast<uint16_t>((m.hash << 5) ^ m.history);
}

// Codes n bytes; the model runs on across calls.
void fast_encode_bytes(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n);
void fast_decode_bytes(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n);

// The whole file, chunk by chunk; the encoder is flushed at the end.
void fast_compress(RunParameters& run, RangeEncoder& rc);
// Starts the decoder and writes total_length bytes to run.output.
void fast_decompress(RunParameters& run, RangeDecoder& rc);

}  // namespace quelm
