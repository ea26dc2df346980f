#include "fast/fast_coder.hpp"

#include <memory>

#include "coding/adapt_tables.hpp"
#include "common/error.hpp"

namespace quelm {

namespace {

constexpr uint32_t FAST_CHECK_SPAN = uint32_t{1} << 16;

// The coders below keep the range coder's state in locals for a whole run of
// bytes: every bit stores to a byte cell of the model, and a byte store may
// alias anything in memory, so working on the coder's fields would reload and
// store them at every bit. The arithmetic is the range coder's own, step for
// step. The bit picks its half of the range through masks, not a branch: on
// the near-random data this coder is meant for, a branch on the bit would be
// mispredicted half the time.
//
// No bound is ever 0 here: every cell stays within 31..225 and the range is
// at least 2^24 before each bit, so the encoder's underflow flag is left alone.

// The bit's part of the range. Compilers tend to turn a select on the bit into
// a branch, so on x86-64 the conditional moves are spelt out; elsewhere masks
// do the same without a branch.
[[gnu::always_inline]] inline void encode_split(uint32_t bit, uint32_t bound, uint32_t& range, uint64_t& low) {
    uint32_t rest = range - bound;  // a 0 keeps the upper part
    uint64_t raised = low + bound;
#if defined(__x86_64__) && defined(__GNUC__)
    asm("testl %[bit], %[bit]\n\t"
        "cmovnel %[bound], %[rest]\n\t"
        "cmovneq %[low], %[raised]"
        : [rest] "+r"(rest), [raised] "+r"(raised)
        : [bit] "r"(bit), [bound] "r"(bound), [low] "r"(low)
        : "cc");
#else
    const uint32_t keep = bit - 1u;  // all ones for a 0
    rest = (bound & ~keep) | (rest & keep);
    raised = low + (bound & keep);
#endif
    range = rest;
    low = raised;
}

// Returns the bit whose part of the range holds the code value.
[[gnu::always_inline]] inline uint32_t decode_split(uint32_t bound, uint32_t& range, uint32_t& code) {
    uint32_t rest = range - bound;
    uint32_t above = code - bound;
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    bool one;
    asm("cmpl %[bound], %[code]\n\t"
        "cmovbl %[bound], %[rest]\n\t"
        "cmovbl %[code], %[above]"
        : [rest] "+r"(rest), [above] "+r"(above), "=@ccb"(one)
        : [bound] "r"(bound), [code] "r"(code));
#else
    const uint32_t one = code < bound;
    const uint32_t keep = one - 1u;  // all ones for a 0
    rest = (bound & ~keep) | (rest & keep);
    above = (code & ~keep) | (above & keep);
#endif
    range = rest;
    code = above;
    return one;
}

// Writes the byte that settles, `first` (carry added), and the held-back FF
// bytes after it, then returns the buffer's new fill.
[[gnu::noinline]] size_t settle_bytes(RangeEncoder& rc, size_t fill, uint8_t first, uint32_t pending,
                                      uint8_t carry) {
    rc.fill = fill;
    rc.put(first);
    for (; pending > 1; --pending) rc.put(static_cast<uint8_t>(0xFF + carry));
    return rc.fill;
}

struct LocalEncoder {
    explicit LocalEncoder(RangeEncoder& rc)
        : rc(rc), low(rc.low), range(rc.range), pending(rc.pending), cache(rc.cache), buf(rc.buf.get()),
          fill(rc.fill) {}
    // Hands the state back to the coder.
    void store() const {
        rc.low = low;
        rc.range = range;
        rc.pending = pending;
        rc.cache = cache;
        rc.fill = fill;
    }

    // RangeEncoder::shift_low on the locals. Usually the top byte settles
    // and goes straight into the buffer; held-back FF bytes or a full buffer
    // take the long way.
    [[gnu::always_inline]] void shift_low() {
        // Low below 0xFF000000, or with a carry: the top byte settles.
        if (low - 0xFF000000u >= 0x01000000u) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            const uint8_t first = static_cast<uint8_t>(cache + carry);
            if (pending == 1 && fill < CODER_BUFFER_SIZE) [[likely]]
                buf[fill++] = first;
            else
                fill = settle_bytes(rc, fill, first, pending, carry);
            cache = static_cast<uint8_t>(low >> 24);
            pending = 0;
        }
        ++pending;
        low = (low & 0xFFFFFFu) << 8;
    }
    [[gnu::always_inline]] void encode_bit8(uint32_t bit, uint32_t p8) {
        const uint32_t bound = p8 * (range >> 8);
        encode_split(bit, bound, range, low);
        if (range < RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }

    RangeEncoder& rc;
    uint64_t low;
    uint32_t range;
    uint32_t pending;
    uint8_t cache;
    uint8_t* buf;
    size_t fill;
};

// A byte needs at most 8 input bytes (one normalisation per bit): with that
// many left in the buffer, a byte decodes without looking for its end.
constexpr size_t BYTE_INPUT_MAX = 8;

struct LocalDecoder {
    explicit LocalDecoder(RangeDecoder& rc)
        : rc(rc), range(rc.range), code(rc.code_value), in(rc.buf.get() + rc.pos) {}
    void store() const {
        rc.range = range;
        rc.code_value = code;
        rc.pos = static_cast<size_t>(in - rc.buf.get());
    }
    // The bytes still in the buffer.
    size_t left() const { return rc.fill - static_cast<size_t>(in - rc.buf.get()); }

    // RangeDecoder::decode_bit8, for a byte that has BYTE_INPUT_MAX bytes of
    // input in the buffer.
    [[gnu::always_inline]] uint32_t decode_bit8(uint32_t p8) {
        const uint32_t bound = p8 * (range >> 8);
        const uint32_t one = decode_split(bound, range, code);
        if (range < RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
        return one;
    }

    RangeDecoder& rc;
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
};

}  // namespace

void fast_encode_bytes(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    // The model's hash and history live in registers for the loop too.
    uint32_t hash = m.hash;
    uint32_t history = m.history;
    uint8_t* probs = m.probs;
    LocalEncoder enc(rc);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t byte = data[i];
#pragma GCC unroll 8
        for (int k = 7; k >= 0; --k) {
            const uint32_t bit = (byte >> k) & 1u;
            const uint32_t p = probs[hash];
            probs[hash] = adapt8[2 * p + bit];
            history = (history << 1) + bit;
            hash = ((hash << 5) ^ history) & 0xFFFFu;
            enc.encode_bit8(bit, p);
        }
    }
    enc.store();
    m.hash = static_cast<uint16_t>(hash);
    m.history = history;
}

void fast_decode_bytes(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    uint32_t hash = m.hash;
    uint32_t history = m.history;
    uint8_t* probs = m.probs;
    for (uint32_t i = 0; i < n;) {
        LocalDecoder dec(rc);
        // As many bytes as the buffered input surely holds; then one byte
        // through the coder itself, which refills its buffer and notes a
        // stream that ends early.
        const size_t sure = dec.left() / BYTE_INPUT_MAX;
        const uint32_t stop = sure < n - i ? i + static_cast<uint32_t>(sure) : n;
        // The next bit's cell is `even` or `even + 1`, whichever the bit
        // picks: both are read while the bit is decoded, before this bit's
        // cell is updated (if the next cell is this one, the update is taken
        // instead). The line of the cell after next is fetched a bit early.
        uint32_t p = probs[hash];
        for (; i < stop; ++i) {
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const uint32_t even = ((hash << 5) ^ (history << 1)) & 0xFFFFu;
                const uint32_t p0 = probs[even];
                const uint32_t p1 = probs[even + 1];
                __builtin_prefetch(probs + (((even << 5) ^ (history << 2)) & 0xFFFFu));
                const uint32_t bit = dec.decode_bit8(p);
                const uint32_t updated = adapt8[2 * p + bit];
                probs[hash] = updated;
                const uint32_t next = even | bit;
                uint32_t next_p = p0 ^ ((p0 ^ p1) & (0u - bit));
                if (next == hash) [[unlikely]] next_p = updated;
                p = next_p;
                hash = next;
                history = (history << 1) + bit;
            }
            data[i] = static_cast<uint8_t>(history);
        }
        dec.store();
        if (i == n) break;
        uint32_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t p = probs[hash];
            const uint32_t bit = rc.decode_bit8(p);
            probs[hash] = adapt8[2 * p + bit];
            history = (history << 1) + bit;
            hash = ((hash << 5) ^ history) & 0xFFFFu;
            byte = byte * 2 + bit;
        }
        data[i++] = static_cast<uint8_t>(byte);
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
