// Binary range coder shared by every model of the run.
//
// A 1 takes the lower part of the interval; probabilities are those of a 1,
// with 16 bits (encode_bit), 8 bits (encode_bit8) or the fixed 2048/65536
// (encode_flag). Carries propagate through held-back bytes (cache + pending),
// so no byte already written ever changes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_stream.hpp"

namespace quelm {

inline constexpr uint32_t RANGE_TOP = 1u << 24;
inline constexpr size_t CODER_BUFFER_SIZE = 1u << 16;

struct RangeEncoder {
    explicit RangeEncoder(ByteSink& out) : sink(&out), buf(new uint8_t[CODER_BUFFER_SIZE]) {}
    RangeEncoder(const RangeEncoder&) = delete;
    RangeEncoder& operator=(const RangeEncoder&) = delete;

    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint32_t pending = 1;
    // Set when a 1 met a bound of 0: the bit could not be coded and the stream is unusable.
    bool underflow = false;

    ByteSink* sink;
    std::unique_ptr<uint8_t[]> buf;
    size_t fill = 0;
    uint64_t written = 0;  // bytes handed to the sink so far

    void put(uint8_t b) {
        if (fill == CODER_BUFFER_SIZE) drain();
        buf[fill++] = b;
    }
    void drain() {
        if (fill) sink->write(buf.get(), fill);
        written += fill;
        fill = 0;
    }

    void shift_low() {
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            put(static_cast<uint8_t>(cache + carry));
            for (; pending > 1; --pending) put(static_cast<uint8_t>(0xFF + carry));
            cache = static_cast<uint8_t>(low >> 24);
            pending = 0;
        }
        ++pending;
        low = (low & 0xFFFFFFu) << 8;
    }

    // One coding step with a precomputed bound: 1 keeps [low, low+bound).
    void code(unsigned bit, uint32_t bound) {
        if (bit) {
            underflow |= (bound == 0);
            range = bound;
        } else {
            low += bound;
            range -= bound;
        }
        // A single test, not a loop: the format normalises at most once per bit.
        if (range < RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }

    void encode_bit(unsigned bit, uint32_t p16) { code(bit, p16 * (range >> 16)); }
    void encode_bit8(unsigned bit, uint32_t p8) { code(bit, p8 * (range >> 8)); }
    void encode_flag(unsigned bit) { code(bit, (range >> 16) << 11); }
    void encode_u32(uint32_t value) {
        for (int i = 31; i >= 0; --i) encode_flag((value >> i) & 1u);
    }

    // Once after the last bit of the stream; also hands every byte to the sink.
    void flush() {
        for (int i = 0; i < 5; ++i) shift_low();
        drain();
    }

    // Bytes of the stream produced so far (written or buffered; held-back bytes excluded).
    uint64_t bytes_out() const { return written + fill; }
};

struct RangeDecoder {
    explicit RangeDecoder(ByteSource& in) : source(&in), buf(new uint8_t[CODER_BUFFER_SIZE]) {}
    RangeDecoder(const RangeDecoder&) = delete;
    RangeDecoder& operator=(const RangeDecoder&) = delete;

    uint32_t range = 0xFFFFFFFFu;
    uint32_t code_value = 0;

    ByteSource* source;
    std::unique_ptr<uint8_t[]> buf;
    size_t pos = 0;
    size_t fill = 0;
    uint64_t consumed_before = 0;  // bytes of earlier buffers
    uint64_t overrun = 0;          // bytes asked for past the end of the input
    bool at_end = false;
    int first_byte = 0;            // the stream's first byte (0 in every well-formed stream), -1 past the end

    // Next stream byte, or -1 past the end of the input.
    int next_byte() {
        if (pos == fill && !refill()) {
            ++overrun;
            return -1;
        }
        return buf[pos++];
    }
    bool refill() {
        if (at_end) return false;
        consumed_before += fill;
        pos = 0;
        fill = source->read(buf.get(), CODER_BUFFER_SIZE);
        if (fill == 0) at_end = true;
        return fill != 0;
    }

    void start() {
        code_value = 0;
        for (int i = 0; i < 5; ++i) {
            const int b = next_byte();
            if (i == 0) first_byte = b;
            code_value = (code_value << 8) + static_cast<uint32_t>(b);
        }
    }

    unsigned code(uint32_t bound) {
        unsigned bit;
        if (code_value < bound) {
            range = bound;
            bit = 1;
        } else {
            code_value -= bound;
            range -= bound;
            bit = 0;
        }
        if (range < RANGE_TOP) {
            range <<= 8;
            code_value = (code_value << 8) | static_cast<uint32_t>(next_byte());
        }
        return bit;
    }

    unsigned decode_bit(uint32_t p16) { return code(p16 * (range >> 16)); }
    unsigned decode_bit8(uint32_t p8) { return code(p8 * (range >> 8)); }
    unsigned decode_flag() { return code((range >> 16) << 11); }
    uint32_t decode_u32() {
        uint32_t v = 0;
        for (int i = 0; i < 32; ++i) v = v * 2 + decode_flag();
        return v;
    }

    // Stream bytes consumed so far (past-the-end reads not counted).
    uint64_t bytes_consumed() const { return consumed_before + pos; }
    // Bytes already read from the source but not consumed by the stream.
    const uint8_t* unread_data() const { return buf.get() + pos; }
    size_t unread_size() const { return fill - pos; }
};

}  // namespace quelm
