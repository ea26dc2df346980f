// The light coder for media that is already compressed: each bit is coded with
// an adaptive 8-bit probability chosen by a hash of the last 16 bits coded.
#pragma once

#include <cstdint>
#include <span>

#include "coding/range_coder.hpp"
#include "common/chunks.hpp"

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

// The same coding in plain C++, which processors other than x86-64 (and
// sanitizer builds) run; tests check it against the two above.
void fast_encode_bytes_portable(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n);
void fast_decode_bytes_portable(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n);

// Codes every chunk that `loop` puts into `chunk_buffer` (chunk size + 4
// bytes), then flushes the encoder. The model runs on from chunk to chunk.
void fast_compress(RangeEncoder& rc, std::span<uint8_t> chunk_buffer, const ChunkLoop& loop,
                   const WorkProgress& progress = {});

// Starts the decoder and decodes every chunk that `loop` asks for into
// `chunk_buffer`, handing each to `restored`. A chunk in which the stream
// runs out is never handed on.
void fast_restore(RangeDecoder& rc, std::span<uint8_t> chunk_buffer, const DecodeLoop& loop,
                     const RestoredChunk& restored, const WorkProgress& progress = {});

}  // namespace quelm
