#include "fast/fast_coder.hpp"

#include <memory>

#include "coding/adapt_tables.hpp"
#include "common/error.hpp"
#include "fast/local_range_coder.hpp"

namespace quelm {

namespace {

constexpr uint32_t FAST_CHECK_SPAN = uint32_t{1} << 16;

template <bool X86>
void encode_bytes(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    // The model's hash and history live in registers for the loop too.
    uint32_t hash = m.hash;
    uint32_t history = m.history;
    uint8_t* probs = m.probs;
    LocalEncoder<X86> enc(rc);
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

// The decoder and the model's context for a run of bytes whose input is all
// in the decoder's buffer.
struct DecodeRun {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
    uint32_t hash;
    uint32_t history;
};

using DecodeRunFn = void (*)(DecodeRun& s, uint8_t* probs, const uint8_t* adapt8, uint8_t* out, size_t count);

// Bit by bit, as RangeDecoder::decode_bit8 and fast_update do it.
void decode_run_portable(DecodeRun& s, uint8_t* probs, const uint8_t* adapt8, uint8_t* out, size_t count) {
    LocalDecoder<false> dec{s.range, s.code, s.in};
    uint32_t hash = s.hash;
    uint32_t history = s.history;
    for (size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 8; ++k) {
            const uint32_t p = probs[hash];
            const uint32_t bit = dec.decode_bit8(p);
            probs[hash] = adapt8[2 * p + bit];
            history = (history << 1) + bit;
            hash = ((hash << 5) ^ history) & 0xFFFFu;
        }
        out[i] = static_cast<uint8_t>(history);
    }
    s = DecodeRun{dec.range, dec.code, dec.in, hash, history};
}

#if QUELM_FAST_X86
// The same decoding, one byte per block of assembly, arranged around the
// chain that decides each bit: probability, bound, comparison, next range.
//
// The next bit's cell is E (`even`: ((hash << 5) ^ (history << 1)) & 0xFFFF)
// or E + 1, whichever this bit picks. Both cells are read before the bit is
// decoded and its conditional moves pick one, so the next probability is
// ready one step after the comparison instead of after a load. The cell after
// next is then N or N ^ 0x22, N = ((E << 5) ^ (history << 2)) & 0xFFFF, which
// the same moves pick. If the next cell is the one this bit updates (the
// current hash is E or E + 1, rare outside long runs of one value), its
// candidate is replaced by the updated value first, out of line.
//
// Registers: the three of hash (H), E and N rotate from bit to bit, as do P
// (this bit's probability) and C0 (the next bit's candidate for a 0, then its
// probability); C1 is the candidate for a 1. 14 registers in all, so the
// update table is addressed through memory: the kernel builds with a frame
// pointer as well.
#define QUELM_DECODE_BIT(k, H, E, N, P, C0)                                               \
    /* bound = p * (range >> 8), first: the scheduler favours older instructions. */      \
    "mov %k[range], %k[b]\n\t"                                                            \
    "shr $8, %k[b]\n\t"                                                                   \
    "imul %k[" P "], %k[b]\n\t"                                                           \
    /* The cell this bit updates may be a candidate for the next. */                      \
    "mov %k[" E "], %k[t]\n\t"                                                            \
    "xor %k[" H "], %k[t]\n\t"                                                            \
    "cmp $1, %k[t]\n\t"                                                                   \
    "jbe 8" #k "f\n"                                                                      \
    "7" #k ":\n\t"                                                                        \
    /* N and N ^ 0x22 in x: the cell after next, less its bit, for a 0 and a 1. */        \
    "mov %k[" E "], %k[" N "]\n\t"                                                        \
    "shl $5, %k[" N "]\n\t"                                                               \
    "lea (,%q[history],4), %k[x]\n\t"                                                     \
    "xor %k[x], %k[" N "]\n\t"                                                            \
    "movzwl %w[" N "], %k[" N "]\n\t"                                                     \
    "mov %k[" N "], %k[x]\n\t"                                                            \
    "xor $0x22, %k[x]\n\t"                                                                \
    /* A 1 keeps [0, bound). */                                                           \
    "sub %k[b], %k[range]\n\t"                                                            \
    "mov %k[code], %k[t]\n\t"                                                             \
    "sub %k[b], %k[t]\n\t"                                                                \
    "cmp %k[b], %k[code]\n\t"                                                             \
    "cmovb %k[b], %k[range]\n\t"                                                          \
    "cmovae %k[t], %k[code]\n\t"                                                          \
    "cmovb %k[c1], %k[" C0 "]\n\t"                                                        \
    "cmovb %k[x], %k[" N "]\n\t"                                                          \
    "lea 1(%q[" E "]), %k[x]\n\t"                                                         \
    "cmovb %k[x], %k[" E "]\n\t" /* E is the next hash now */                             \
    "adc %k[history], %k[history]\n\t"                                                    \
    "cmp $0x1000000, %k[range]\n\t"                                                       \
    "jae 6" #k "f\n\t"                                                                    \
    "shl $8, %k[range]\n\t"                                                               \
    "shl $8, %k[code]\n\t"                                                                \
    "movzbl (%q[in]), %k[t]\n\t"                                                          \
    "or %k[t], %k[code]\n\t"                                                              \
    "inc %q[in]\n"                                                                        \
    "6" #k ":\n\t"                                                                        \
    /* probs[H] = adapt8[2 * p + bit] */                                                  \
    "mov %k[history], %k[t]\n\t"                                                          \
    "and $1, %k[t]\n\t"                                                                   \
    "lea (%q[t],%q[" P "],2), %k[t]\n\t"                                                  \
    "mov %[adapt8], %q[x]\n\t"                                                            \
    "movzbl (%q[x],%q[t]), %k[t]\n\t"                                                     \
    "mov %b[t], (%q[probs],%q[" H "])\n\t"                                                \
    /* The candidates for the bit after next, read after the update. */                   \
    "movzbl (%q[probs],%q[" N "]), %k[" P "]\n\t"                                         \
    "movzbl 1(%q[probs],%q[" N "]), %k[c1]\n\t"

// The candidate that is the cell being updated takes the updated value.
#define QUELM_DECODE_FIX(k, H, E, P, C0)                                                  \
    "8" #k ":\n\t"                                                                        \
    "mov %[adapt8], %q[x]\n\t"                                                            \
    "cmp %k[" H "], %k[" E "]\n\t"                                                        \
    "jne 9" #k "f\n\t"                                                                    \
    "movzbl (%q[x],%q[" P "],2), %k[" C0 "]\n\t"                                          \
    "jmp 7" #k "b\n"                                                                      \
    "9" #k ":\n\t"                                                                        \
    "movzbl 1(%q[x],%q[" P "],2), %k[c1]\n\t"                                             \
    "jmp 7" #k "b\n\t"

void decode_run_x86(DecodeRun& s, uint8_t* probs, const uint8_t* adapt8, uint8_t* out, size_t count) {
    // Whole registers throughout; every value is a zero-extended 32-bit one.
    uint64_t range = s.range, code = s.code, history = s.history;
    const uint8_t* in = s.in;
    uint64_t hash = s.hash;
    uint64_t even = ((hash << 5) ^ (history << 1)) & 0xFFFFu;
    uint64_t p = probs[hash];
    uint64_t c0 = probs[even], c1 = probs[even + 1];
    for (size_t i = 0; i < count; ++i) {
        uint64_t next = 0, b, t, x;
        // Bit 0 takes hash, even, next as H, E, N; bit 1 even, next, hash;
        // and so on. P and C0 swap from bit to bit.
        asm(QUELM_DECODE_BIT(0, "hash", "even", "next", "p", "c0")
            QUELM_DECODE_BIT(1, "even", "next", "hash", "c0", "p")
            QUELM_DECODE_BIT(2, "next", "hash", "even", "p", "c0")
            QUELM_DECODE_BIT(3, "hash", "even", "next", "c0", "p")
            QUELM_DECODE_BIT(4, "even", "next", "hash", "p", "c0")
            QUELM_DECODE_BIT(5, "next", "hash", "even", "c0", "p")
            QUELM_DECODE_BIT(6, "hash", "even", "next", "p", "c0")
            QUELM_DECODE_BIT(7, "even", "next", "hash", "c0", "p")
            "jmp 5f\n\t"
            QUELM_DECODE_FIX(0, "hash", "even", "p", "c0")
            QUELM_DECODE_FIX(1, "even", "next", "c0", "p")
            QUELM_DECODE_FIX(2, "next", "hash", "p", "c0")
            QUELM_DECODE_FIX(3, "hash", "even", "c0", "p")
            QUELM_DECODE_FIX(4, "even", "next", "p", "c0")
            QUELM_DECODE_FIX(5, "next", "hash", "c0", "p")
            QUELM_DECODE_FIX(6, "hash", "even", "p", "c0")
            QUELM_DECODE_FIX(7, "even", "next", "c0", "p")
            "5:"
            : [range] "+r"(range), [code] "+r"(code), [history] "+r"(history), [hash] "+r"(hash),
              [even] "+r"(even), [next] "+r"(next), [p] "+r"(p), [c0] "+r"(c0), [c1] "+r"(c1), [in] "+r"(in),
              [b] "=&r"(b), [t] "=&r"(t), [x] "=&r"(x)
            : [probs] "r"(probs), [adapt8] "m"(adapt8)
            : "cc", "memory");
        // After eight bits the hash is in `next` and the next E in `hash`.
        const uint64_t e = hash;
        hash = next;
        even = e;
        out[i] = static_cast<uint8_t>(history);
    }
    s = DecodeRun{static_cast<uint32_t>(range), static_cast<uint32_t>(code), in, static_cast<uint32_t>(hash),
                  static_cast<uint32_t>(history)};
}
#undef QUELM_DECODE_BIT
#undef QUELM_DECODE_FIX
#endif

template <DecodeRunFn decode_run>
void decode_bytes(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    DecodeRun s{0, 0, nullptr, m.hash, m.history};
    for (uint32_t i = 0; i < n;) {
        // As many bytes as the buffered input surely holds; then one byte
        // through the decoder itself, which refills its buffer and notes a
        // stream that ends early.
        const size_t sure = (rc.fill - rc.pos) / BYTE_INPUT_MAX;
        const size_t count = sure < n - i ? sure : n - i;
        if (count != 0) {
            s.range = rc.range;
            s.code = rc.code_value;
            s.in = rc.buf.get() + rc.pos;
            decode_run(s, m.probs, adapt8, data + i, count);
            rc.range = s.range;
            rc.code_value = s.code;
            rc.pos = static_cast<size_t>(s.in - rc.buf.get());
            i += static_cast<uint32_t>(count);
            if (i == n) break;
        }
        uint32_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t p = m.probs[s.hash];
            const uint32_t bit = rc.decode_bit8(p);
            m.probs[s.hash] = adapt8[2 * p + bit];
            s.history = (s.history << 1) + bit;
            s.hash = ((s.hash << 5) ^ s.history) & 0xFFFFu;
            byte = byte * 2 + bit;
        }
        data[i++] = static_cast<uint8_t>(byte);
    }
    m.hash = static_cast<uint16_t>(s.hash);
    m.history = s.history;
}

}  // namespace

void fast_encode_bytes(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n) {
    encode_bytes<QUELM_FAST_X86 != 0>(rc, m, data, n);
}

void fast_decode_bytes(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n) {
#if QUELM_FAST_X86
    decode_bytes<decode_run_x86>(rc, m, data, n);
#else
    decode_bytes<decode_run_portable>(rc, m, data, n);
#endif
}

void fast_encode_bytes_portable(RangeEncoder& rc, FastModel& m, const uint8_t* data, uint32_t n) {
    encode_bytes<false>(rc, m, data, n);
}

void fast_decode_bytes_portable(RangeDecoder& rc, FastModel& m, uint8_t* data, uint32_t n) {
    decode_bytes<decode_run_portable>(rc, m, data, n);
}

namespace {

// The fast coder's side of the container's loops.
class FastSink final : public ChunkSink {
public:
    FastSink(RangeEncoder& rc, std::span<uint8_t> buffer, const WorkProgress& progress)
        : rc_(rc), buffer_(buffer), progress_(progress) {}
    uint8_t* next_buffer() override { return buffer_.data(); }
    bool put(uint32_t length, bool) override {
        for (uint32_t done = 0; done < length;) {
            const uint32_t piece = length - done < PROGRESS_STEP ? length - done : PROGRESS_STEP;
            fast_encode_bytes(rc_, *model_, buffer_.data() + done, piece);
            done += piece;
            if (progress_) progress_(position_ + done);
        }
        position_ += length;
        return true;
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

void fast_restore(RangeDecoder& rc, std::span<uint8_t> chunk_buffer, const DecodeLoop& loop,
                     const RestoredChunk& restored, const WorkProgress& progress) {
    FastDecoder decoder(rc, chunk_buffer, restored, progress);
    loop(decoder);
}

}  // namespace quelm
