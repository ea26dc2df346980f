#include "fast/fast_coder.hpp"

#include <memory>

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

namespace {

// The fast coder's side of the container's loops.
class FastSink final : public ChunkSink {
public:
    FastSink(RangeEncoder& rc, std::span<uint8_t> buffer, const WorkProgress& progress)
        : rc_(rc), buffer_(buffer), progress_(progress) {}
    uint8_t* next_buffer() override { return buffer_.data(); }
    void put(uint32_t length, bool) override {
        for (uint32_t done = 0; done < length;) {
            const uint32_t piece = length - done < PROGRESS_STEP ? length - done : PROGRESS_STEP;
            fast_encode_bytes(rc_, *model_, buffer_.data() + done, piece);
            done += piece;
            if (progress_) progress_(position_ + done);
        }
        position_ += length;
    }

private:
    RangeEncoder& rc_;
    std::span<uint8_t> buffer_;
    const WorkProgress& progress_;
    uint64_t position_ = 0;
    std::unique_ptr<FastModel> model_ = std::make_unique<FastModel>();
};

class FastDecoder final : public ChunkDecoder {
public:
    FastDecoder(RangeDecoder& rc, std::span<uint8_t> buffer, const RestoredChunk& restored,
                const WorkProgress& progress)
        : rc_(rc), buffer_(buffer), restored_(restored), progress_(progress) {
        rc_.start();
    }
    void decode_chunk(uint32_t length) override {
        uint8_t* const chunk = buffer_.data();
        // A stream cut short decodes as endless garbage: look for that every
        // 64 KiB rather than after a chunk of up to 256 MiB.
        for (uint32_t done = 0; done < length;) {
            const uint32_t piece = length - done < FAST_CHECK_SPAN ? length - done : FAST_CHECK_SPAN;
            fast_decode_bytes(rc_, *model_, chunk + done, piece);
            if (rc_.overrun) throw_stream_ends_early();
            done += piece;
            if (progress_ && (done & (PROGRESS_STEP - 1)) == 0) progress_(position_ + done);
        }
        restored_(chunk, length);
        position_ += length;
        if (progress_) progress_(position_);
    }

private:
    RangeDecoder& rc_;
    std::span<uint8_t> buffer_;
    const RestoredChunk& restored_;
    const WorkProgress& progress_;
    uint64_t position_ = 0;
    std::unique_ptr<FastModel> model_ = std::make_unique<FastModel>();
};

}  // namespace

void fast_compress(RangeEncoder& rc, std::span<uint8_t> chunk_buffer, const ChunkLoop& loop,
                   const WorkProgress& progress) {
    FastSink sink(rc, chunk_buffer, progress);
    loop(sink);
    rc.flush();
}

void fast_decompress(RangeDecoder& rc, std::span<uint8_t> chunk_buffer, const DecodeLoop& loop,
                     const RestoredChunk& restored, const WorkProgress& progress) {
    FastDecoder decoder(rc, chunk_buffer, restored, progress);
    loop(decoder);
}

}  // namespace quelm
