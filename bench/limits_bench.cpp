// Each block-sort stage next to its limit, on the same 8 MiB inputs:
//
//  - forward sort: two stable counting passes over 65536 two-byte keys
//    (one shared histogram), carrying either 4-byte positions or 3-byte
//    records; nothing is extracted from the second pass's output;
//  - inverse: the bare walk through the block's real successor permutation,
//    precomputed, as split arrays (succ[], byte[]) or as one array of
//    (succ, byte) records, 5 or 8 bytes each;
//  - rank coder, both directions: the same (bit, probability) decisions with
//    the probabilities precomputed, through the range coder alone (Bare), and
//    through the range coder's steps on locals without a branch on the bit
//    (BareLocal), as the rank coder's loops run them; and that with the rank
//    coder's branches per rank (Shaped): the loops without their models.
//
// Inputs: text-like prose; 8 MiB from the start of the .text section of a
// large x86-64 shared library; and the first 8 MiB of that same file (its
// symbol tables, strings and relocations, no machine code). Every limit is
// checked against the real stage's output when its input is built.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "blocksort/rank_coder.hpp"
#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "blocksort/sort_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "coding/range_coder.hpp"
#include "coding/state_map.hpp"
#include "fast/local_range_coder.hpp"

namespace {

using namespace quelm;

constexpr size_t BLOCK = 8u << 20;
constexpr uint32_t KEYS = 65536;
const char* const LIBRARY = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
const char* const INPUT_NAMES[] = {"text", "x86-code", "elf-head"};

// Anonymous memory with huge pages asked for, as the real inverse uses.
class HugeBuffer {
public:
    explicit HugeBuffer(size_t bytes) : size_((bytes + (2u << 20) - 1) / (2u << 20) * (2u << 20)) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, size_, MADV_HUGEPAGE);
        base_ = static_cast<uint8_t*>(p);
    }
    ~HugeBuffer() { munmap(base_, size_); }
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;
    uint8_t* data() const { return base_; }

private:
    size_t size_;
    uint8_t* base_;
};

// Words of a skewed vocabulary with spaces, punctuation and line breaks.
std::vector<uint8_t> make_text() {
    std::mt19937 rng(77);
    const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
    std::vector<std::string> words(4000);
    for (std::string& w : words) {
        const unsigned len = 1 + rng() % 5 + rng() % 5;
        for (unsigned i = 0; i < len; ++i) w += letters[std::min(rng() % 26, rng() % 26)];
        if (rng() % 12 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    }
    std::vector<uint8_t> t;
    t.reserve(BLOCK + 64);
    size_t column = 0;
    while (t.size() < BLOCK) {
        const double u = std::generate_canonical<double, 32>(rng);
        const std::string& w = words[static_cast<size_t>(static_cast<double>(words.size()) * u * u * u)];
        t.insert(t.end(), w.begin(), w.end());
        column += w.size() + 1;
        const unsigned r = rng() % 100;
        if (r < 6) t.push_back(',');
        else if (r < 10) t.push_back('.');
        if (column > 72) {
            t.push_back('\n');
            column = 0;
        } else {
            t.push_back(' ');
        }
    }
    t.resize(BLOCK);
    return t;
}

template <typename T>
T load(const std::vector<uint8_t>& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// BLOCK bytes of the library: from its start, or from the start of its .text
// section. Empty when the file or the section is missing or too short.
std::vector<uint8_t> read_library(bool text_section) {
    std::ifstream f(LIBRARY, std::ios::binary);
    if (!f) return {};
    uint64_t offset = 0;
    if (text_section) {
        std::vector<uint8_t> h(64);
        if (!f.read(reinterpret_cast<char*>(h.data()), 64) || std::memcmp(h.data(), "\x7f" "ELF\x02", 5) != 0)
            return {};
        const uint64_t shoff = load<uint64_t>(h, 0x28);
        const unsigned shentsize = load<uint16_t>(h, 0x3A), shnum = load<uint16_t>(h, 0x3C),
                       shstrndx = load<uint16_t>(h, 0x3E);
        if (shentsize < 64 || shstrndx >= shnum) return {};
        std::vector<uint8_t> sh(size_t{shentsize} * shnum);
        f.seekg(static_cast<std::streamoff>(shoff));
        if (!f.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size()))) return {};
        const size_t strtab = size_t{shstrndx} * shentsize;
        std::vector<uint8_t> names(load<uint64_t>(sh, strtab + 32) + 1, 0);
        f.seekg(static_cast<std::streamoff>(load<uint64_t>(sh, strtab + 24)));
        if (!f.read(reinterpret_cast<char*>(names.data()), static_cast<std::streamsize>(names.size() - 1))) return {};
        for (unsigned s = 0; s < shnum && offset == 0; ++s) {
            const size_t e = size_t{s} * shentsize;
            const uint32_t name = load<uint32_t>(sh, e);
            if (name < names.size() && std::strcmp(reinterpret_cast<const char*>(names.data()) + name, ".text") == 0 &&
                load<uint64_t>(sh, e + 32) >= BLOCK)
                offset = load<uint64_t>(sh, e + 24);
        }
        if (offset == 0) return {};
    }
    std::vector<uint8_t> b(BLOCK);
    f.clear();
    f.seekg(static_cast<std::streamoff>(offset));
    if (!f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(BLOCK))) return {};
    return b;
}

// ---- forward limits -------------------------------------------------------

// Bucket starts of the cyclic pairs (x[i], x[i-1]): the bucket sizes of both passes.
void pair_starts(const uint8_t* x, uint32_t n, uint32_t* starts) {
    std::memset(starts, 0, KEYS * sizeof(uint32_t));
    uint32_t prev = x[n - 1];
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t cur = x[i];
        ++starts[cur << 8 | prev];
        prev = cur;
    }
    uint32_t sum = 0;
    for (uint32_t k = 0; k < KEYS; ++k) {
        const uint32_t c = starts[k];
        starts[k] = sum;
        sum += c;
    }
}

// Positions: pass 1 by (x[i-3], x[i-4]) into tmp, pass 2 by (x[p-1], x[p-2])
// into out, which ends up as the position of every row. xp is x with its
// last 4 bytes in front (xp[i + 4] = x[i]), so the context reads need no wrap.
void limit_positions(const uint8_t* xp, uint32_t n, uint32_t* counts, uint32_t* c2, uint32_t* tmp, uint32_t* out) {
    const uint8_t* const x = xp + 4;
    pair_starts(x, n, counts);
    std::memcpy(c2, counts, KEYS * sizeof(uint32_t));
    uint32_t r = uint32_t{xp[1]} << 8 | xp[0];  // (x[-3], x[-4])
    for (uint32_t i = 0; i < n; ++i) {
        tmp[counts[r]++] = i;
        r = uint32_t{x[int64_t{i} - 2]} << 8 | r >> 8;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t p = tmp[j];
        out[c2[uint32_t{x[int64_t{p} - 1]} << 8 | x[int64_t{p} - 2]]++] = p;
    }
}

// Records (x[i-1], x[i-2], x[i]): pass 1 by (x[i-3], x[i-4]) into rec, pass 2
// by the record's own first two bytes into out.
void limit_records(const uint8_t* xp, uint32_t n, uint32_t* counts, uint32_t* c2, uint8_t* rec, uint8_t* out) {
    const uint8_t* const x = xp + 4;
    pair_starts(x, n, counts);
    std::memcpy(c2, counts, KEYS * sizeof(uint32_t));
    uint32_t r = uint32_t{xp[3]} << 24 | uint32_t{xp[2]} << 16 | uint32_t{xp[1]} << 8 | xp[0];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t sym = x[i];
        uint8_t* o = rec + size_t{3} * counts[r & 0xFFFF]++;
        o[0] = static_cast<uint8_t>(r >> 24);
        o[1] = static_cast<uint8_t>(r >> 16);
        o[2] = sym;
        r = r >> 8 | uint32_t{sym} << 24;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* in = rec + size_t{3} * j;
        std::memcpy(out + size_t{3} * c2[uint32_t{in[0]} << 8 | in[1]]++, in, 3);
    }
}

// ---- coder limits ---------------------------------------------------------

// The decisions of encode_ranked_block, each as p16 << 1 | bit, with the
// models updated exactly as the coder updates them.
void log_bit(std::vector<uint32_t>& log, BitState& st, StateMap& map, const uint16_t* a16, unsigned bit) {
    const uint8_t s = static_cast<uint8_t>(st);
    const uint32_t p = map.p[s];
    log.push_back(p << 1 | bit);
    map.p[s] = a16[2 * p + bit];
    st = BitState{next_state(s, bit)};
}

void log_rank(std::vector<uint32_t>& log, RankModels& m, RankSlot& slot, unsigned r, const uint16_t* a16) {
    BitState* st = slot.state;
    log_bit(log, st[14], m.rank_maps[14], a16, r == 0);
    if (r == 0) return;
    const unsigned e = rank_exponent(r), e2 = e >> 2, e21 = e >> 1;
    log_bit(log, st[0], m.rank_maps[0], a16, e2);
    log_bit(log, st[1 + e2], m.rank_maps[1 + e2], a16, e21 & 1);
    log_bit(log, st[3 + e21], m.rank_maps[3 + e21], a16, e & 1);
    for (unsigned i = e; i-- > 0;) log_bit(log, st[7 + i], m.rank_maps[7 + i], a16, (r >> i) & 1);
}

std::vector<uint32_t> log_ranked_block(const uint8_t* ranks, uint32_t n, const uint8_t* list, unsigned d,
                                       const uint16_t* a16) {
    auto m = std::make_unique<RankModels>();
    init_rank_models(*m);
    std::vector<uint32_t> log;
    log.reserve(size_t{4} * n);
    uint8_t order[256];
    std::memcpy(order, list, d);
    for (unsigned k = 0; k < d; ++k) log_rank(log, *m, m->rank_slots[LIST_SLOT], order[k], a16);
    if (d < 256) log_rank(log, *m, m->rank_slots[LIST_SLOT], order[0], a16);
    for (uint32_t v = 0; v < n; ++v) {
        const uint8_t s = order[0];
        const unsigned r = ranks[v];
        std::memmove(order, order + 1, r);
        order[r] = s;
        log_rank(log, *m, m->rank_slots[s], r, a16);
    }
    return log;
}

void encode_log(RangeEncoder& enc, const uint32_t* log, size_t count) {
    for (size_t i = 0; i < count; ++i) enc.encode_bit(log[i] & 1, log[i] >> 1);
    enc.flush();
}

// Decodes with the logged probabilities; returns the number of bits that differ from the log.
uint32_t decode_log(RangeDecoder& dec, const uint32_t* log, size_t count) {
    dec.start();
    uint32_t wrong = 0;
    for (size_t i = 0; i < count; ++i) wrong += dec.decode_bit(log[i] >> 1) ^ (log[i] & 1);
    return wrong;
}

// The same with the coder's state in locals and the bit's part of the range
// picked without a branch, as the rank coder's loops do it.
void encode_log_local(RangeEncoder& enc, const uint32_t* log, size_t count) {
    LocalEncoder<QUELM_FAST_X86 != 0> local(enc);
    for (size_t i = 0; i < count; ++i) local.encode_bit16(log[i] & 1, log[i] >> 1);
    local.store();
    enc.flush();
}

// A decoder on locals at the start of a stream, as the range decoder starts:
// its first five bytes are the code.
LocalDecoder<QUELM_FAST_X86 != 0> local_decoder_at(const uint8_t* in) {
    uint32_t code = 0;
    for (int i = 0; i < 5; ++i) code = (code << 8) | *in++;
    return LocalDecoder<QUELM_FAST_X86 != 0>{0xFFFFFFFFu, code, in};
}

// `in` must hold the whole stream and a few bytes after it.
uint32_t decode_log_local(const uint8_t* in, const uint32_t* log, size_t count) {
    LocalDecoder<QUELM_FAST_X86 != 0> dec = local_decoder_at(in);
    uint32_t wrong = 0;
    for (size_t i = 0; i < count; ++i) wrong += dec.decode_bit16(log[i] >> 1) ^ (log[i] & 1);
    return wrong;
}

// The rank coder's control flow on the logged decisions: per rank the zero
// flag, and for a nonzero rank the three tree bits and as many mantissa bits as
// its exponent says, each with a branch where the rank loops have one, but no
// models: what the loops would take if their models cost nothing.
// `values` are the coded values in order (symbol list, end mark, ranks).
void encode_log_shaped(RangeEncoder& enc, const uint32_t* log, const uint8_t* values, size_t count) {
    LocalEncoder<QUELM_FAST_X86 != 0> local(enc);
    for (size_t v = 0; v < count; ++v) {
        const unsigned r = values[v];
        local.encode_bit16(r == 0, *log++ >> 1);
        if (r == 0) continue;
        const unsigned e = rank_exponent(r);
        local.encode_bit16(e >> 2, *log++ >> 1);
        local.encode_bit16((e >> 1) & 1, *log++ >> 1);
        local.encode_bit16(e & 1, *log++ >> 1);
        for (unsigned i = e; i-- > 0;) local.encode_bit16((r >> i) & 1, *log++ >> 1);
    }
    local.store();
    enc.flush();
}

// The same for the decoder, the branches on the decoded bits; returns the sum
// of the decoded values.
uint32_t decode_log_shaped(const uint8_t* in, const uint32_t* log, size_t count) {
    LocalDecoder<QUELM_FAST_X86 != 0> dec = local_decoder_at(in);
    uint32_t sum = 0;
    for (size_t v = 0; v < count; ++v) {
        if (dec.decode_bit16(*log++ >> 1)) continue;
        uint32_t e = dec.decode_bit16(*log++ >> 1);
        e = 2 * e + dec.decode_bit16(*log++ >> 1);
        e = 2 * e + dec.decode_bit16(*log++ >> 1);
        uint32_t r = 1;
        for (uint32_t i = e; i-- > 0;) r = 2 * r + dec.decode_bit16(*log++ >> 1);
        sum += r;
    }
    return sum;
}

// ---- inputs ---------------------------------------------------------------

struct Input {
    std::string error;              // non-empty: the case is skipped
    std::vector<uint8_t> x, xp;     // the block; with its last 4 bytes in front
    std::vector<uint8_t> y;         // sorted block
    uint32_t primary = 0;
    std::vector<uint32_t> succ;     // row of position i -> row of position i + 1
    std::vector<uint8_t> ranks;
    uint8_t list[256] = {};
    unsigned list_size = 0;
    std::vector<uint32_t> log;      // decisions of the rank coder
    std::vector<uint8_t> values;    // the values it codes: symbol list, end mark, ranks
    uint32_t value_sum = 0;
    std::vector<uint8_t> stream;    // encode_ranked_block's output
};

std::unique_ptr<Input> build_input(int kind) {
    auto in = std::make_unique<Input>();
    in->x = kind == 0 ? make_text() : read_library(kind == 1);
    if (in->x.empty()) {
        in->error = std::string("cannot read 8 MiB of ") + LIBRARY;
        return in;
    }
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    in->xp.assign(in->x.end() - 4, in->x.end());
    in->xp.insert(in->xp.end(), in->x.begin(), in->x.end());

    in->y = in->x;
    in->primary = sort_forward(in->y.data(), n);

    // Row of every position, by the positions limit itself; it must agree with the real sort.
    std::vector<uint32_t> counts(KEYS), c2(KEYS), tmp(n), pos(n);
    limit_positions(in->xp.data(), n, counts.data(), c2.data(), tmp.data(), pos.data());
    std::vector<uint32_t> row(n);
    for (uint32_t k = 0; k < n; ++k) {
        if (in->x[pos[k]] != in->y[k]) in->error = "positions limit disagrees with sort_forward";
        row[pos[k]] = k;
    }
    if (row[n - 1] != in->primary) in->error = "positions limit has another primary index";
    in->succ.resize(n);
    for (uint32_t k = 0; k < n; ++k) in->succ[k] = row[pos[k] + 1 == n ? 0 : pos[k] + 1];

    std::vector<uint8_t> rec(size_t{3} * n), out(size_t{3} * n);
    limit_records(in->xp.data(), n, counts.data(), c2.data(), rec.data(), out.data());
    for (uint32_t k = 0; k < n; ++k)
        if (out[size_t{3} * k + 2] != in->y[k]) in->error = "records limit disagrees with sort_forward";

    const uint16_t* a16 = adapt_tables().adapt16;
    in->ranks = in->y;
    in->list_size = rank_block(in->ranks.data(), n, in->list);
    {
        auto m = std::make_unique<RankModels>();
        init_rank_models(*m);
        MemorySink sink;
        RangeEncoder enc(sink);
        encode_ranked_block(enc, *m, in->ranks.data(), n, in->list, in->list_size, a16);
        enc.flush();
        in->stream = std::move(sink.bytes);
    }
    in->log = log_ranked_block(in->ranks.data(), n, in->list, in->list_size, a16);
    in->values.assign(in->list, in->list + in->list_size);
    if (in->list_size < 256) in->values.push_back(in->list[0]);
    in->values.insert(in->values.end(), in->ranks.begin(), in->ranks.end());
    for (uint8_t v : in->values) in->value_sum += v;
    {
        MemorySink sink;
        RangeEncoder enc(sink);
        encode_log(enc, in->log.data(), in->log.size());
        if (sink.bytes != in->stream) in->error = "logged decisions code another stream";
    }
    return in;
}

// Built on first use, once per run.
const Input& input(int kind) {
    static std::unique_ptr<Input> cache[3];
    if (!cache[kind]) cache[kind] = build_input(kind);
    return *cache[kind];
}

// The input of the benchmark's argument, or null after skipping the case.
const Input* start(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(INPUT_NAMES[kind]);
    const Input& in = input(kind);
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return nullptr;
    }
    return &in;
}

void finish(benchmark::State& state, const Input& in) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.x.size()));
}

// ---- forward --------------------------------------------------------------

void BM_LimForward_Real(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    std::vector<uint8_t> block(in->x.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(block.data(), in->x.data(), block.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(sort_forward(block.data(), static_cast<uint32_t>(block.size())));
        benchmark::ClobberMemory();
    }
    if (block != in->y) state.SkipWithError("sorted block differs");
    finish(state, *in);
}

void BM_LimForward_Positions(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    std::vector<uint32_t> counts(KEYS), c2(KEYS), tmp(n), out(n);
    for (auto _ : state) {
        limit_positions(in->xp.data(), n, counts.data(), c2.data(), tmp.data(), out.data());
        benchmark::ClobberMemory();
    }
    finish(state, *in);
}

void BM_LimForward_Records(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    std::vector<uint32_t> counts(KEYS), c2(KEYS);
    std::vector<uint8_t> rec(size_t{3} * n), out(size_t{3} * n);
    for (auto _ : state) {
        limit_records(in->xp.data(), n, counts.data(), c2.data(), rec.data(), out.data());
        benchmark::ClobberMemory();
    }
    finish(state, *in);
}

// ---- inverse --------------------------------------------------------------

// The real inverse sort, on fresh rows or, with `kept`, on rows kept from
// the walk before, as a thread that restores block after block has them (no
// fresh pages for the kernel to clear).
void inverse_limit(benchmark::State& state, bool kept) {
    const Input* in = start(state);
    if (!in) return;
    std::vector<uint8_t> block(in->y.size());
    std::optional<InverseStorageReuse> reuse;
    const auto restore = [&] {
        std::memcpy(block.data(), in->y.data(), block.size());
        sort_inverse(block.data(), static_cast<uint32_t>(block.size()), in->primary);
    };
    if (kept) {
        reuse.emplace();
        restore();
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(block.data(), in->y.data(), block.size());
        state.ResumeTiming();
        sort_inverse(block.data(), static_cast<uint32_t>(block.size()), in->primary);
        benchmark::ClobberMemory();
    }
    if (block != in->x) state.SkipWithError("restored block differs");
    finish(state, *in);
}

void BM_LimInverse_Real(benchmark::State& state) { inverse_limit(state, false); }
void BM_LimInverse_RealKept(benchmark::State& state) { inverse_limit(state, true); }

// r = succ[r]; out[e] = byte[r], the two arrays apart.
void BM_LimInverse_Split(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    HugeBuffer succ_buf(size_t{4} * n), byte_buf(n);
    uint32_t* const succ = reinterpret_cast<uint32_t*>(succ_buf.data());
    uint8_t* const bytes = byte_buf.data();
    std::memcpy(succ, in->succ.data(), size_t{4} * n);
    std::memcpy(bytes, in->y.data(), n);
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        uint32_t r = in->primary;
        for (uint32_t e = 0; e < n; ++e) {
            r = succ[r];
            out[e] = bytes[r];
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (out != in->x) state.SkipWithError("walk differs");
    finish(state, *in);
}

// One record of `stride` bytes per row, successor in the low 4 bytes and the
// row's byte after it: one 8-byte read per step.
void walk_records(benchmark::State& state, size_t stride) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    HugeBuffer buf(stride * n + 8);
    uint8_t* const rec = buf.data();
    for (uint32_t k = 0; k < n; ++k) {
        std::memcpy(rec + stride * k, &in->succ[k], 4);
        rec[stride * k + 4] = in->y[k];
    }
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        uint32_t r;
        std::memcpy(&r, rec + stride * in->primary, 4);
        for (uint32_t e = 0; e < n; ++e) {
            uint64_t v;
            std::memcpy(&v, rec + stride * r, 8);
            out[e] = static_cast<uint8_t>(v >> 32);
            r = static_cast<uint32_t>(v);
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (out != in->x) state.SkipWithError("walk differs");
    finish(state, *in);
}

// Four walks in one loop, as restoring on one processor walks four blocks
// (here four copies of one): the real sorts on kept rows, rows rebuilt in
// the timing, next to the bare walks of four copies of the successor
// records. Bytes are those of all four.
constexpr unsigned TOGETHER = 4;

void BM_LimInverse_Real4(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->y.size());
    std::vector<std::vector<uint8_t>> blocks(TOGETHER, std::vector<uint8_t>(n));
    const InverseStorageReuse reuse;
    // Argument 1: the rows alone, no walk.
    const bool rows_only = state.range(1) != 0;
    auto round = [&] {
        std::unique_ptr<InverseSort> sorts[TOGETHER];
        InverseSort* walks[TOGETHER];
        for (unsigned k = 0; k < TOGETHER; ++k) {
            sorts[k] = std::make_unique<InverseSort>(blocks[k].data(), n, in->primary);
            walks[k] = sorts[k].get();
        }
        if (rows_only) return;
        while (InverseSort::walk_together(std::span<InverseSort* const>(walks, TOGETHER), UINT32_MAX)) {
        }
        for (unsigned k = 0; k < TOGETHER; ++k) sorts[k]->walk(0);
    };
    for (auto& b : blocks) std::memcpy(b.data(), in->y.data(), n);
    round();  // the rows of later rounds are kept ones
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& b : blocks) std::memcpy(b.data(), in->y.data(), n);
        state.ResumeTiming();
        round();
        benchmark::ClobberMemory();
    }
    if (!rows_only)
        for (auto& b : blocks)
            if (b != in->x) state.SkipWithError("restored block differs");
    state.SetLabel(std::string(INPUT_NAMES[state.range(0)]) + (rows_only ? ", rows alone" : ""));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->x.size() * TOGETHER));
}

void BM_LimInverse_Rec5x4(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint32_t n = static_cast<uint32_t>(in->x.size());
    std::vector<std::unique_ptr<HugeBuffer>> bufs;
    uint8_t* rec[TOGETHER];
    for (unsigned k = 0; k < TOGETHER; ++k) {
        bufs.push_back(std::make_unique<HugeBuffer>(size_t{5} * n + 8));
        rec[k] = bufs.back()->data();
        for (uint32_t j = 0; j < n; ++j) {
            std::memcpy(rec[k] + size_t{5} * j, &in->succ[j], 4);
            rec[k][size_t{5} * j + 4] = in->y[j];
        }
    }
    std::vector<std::vector<uint8_t>> out(TOGETHER, std::vector<uint8_t>(n));
    for (auto _ : state) {
        uint32_t r[TOGETHER];
        for (unsigned k = 0; k < TOGETHER; ++k) std::memcpy(&r[k], rec[k] + size_t{5} * in->primary, 4);
        for (uint32_t e = 0; e < n; ++e)
            for (unsigned k = 0; k < TOGETHER; ++k) {
                uint64_t v;
                std::memcpy(&v, rec[k] + size_t{5} * r[k], 8);
                out[k][e] = static_cast<uint8_t>(v >> 32);
                r[k] = static_cast<uint32_t>(v);
            }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    for (auto& o : out)
        if (o != in->x) state.SkipWithError("walk differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->x.size() * TOGETHER));
}

void BM_LimInverse_Rec5(benchmark::State& state) { walk_records(state, 5); }
void BM_LimInverse_Rec8(benchmark::State& state) { walk_records(state, 8); }

// ---- rank coder -----------------------------------------------------------

void BM_LimEncode_Real(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint16_t* a16 = adapt_tables().adapt16;
    auto m = std::make_unique<RankModels>();
    MemorySink sink;
    sink.bytes.reserve(in->stream.size() + 16);
    for (auto _ : state) {
        init_rank_models(*m);
        sink.bytes.clear();
        RangeEncoder enc(sink);
        encode_ranked_block(enc, *m, in->ranks.data(), static_cast<uint32_t>(in->ranks.size()), in->list,
                            in->list_size, a16);
        enc.flush();
        benchmark::ClobberMemory();
    }
    if (sink.bytes != in->stream) state.SkipWithError("stream differs");
    state.counters["decisions_per_byte"] = static_cast<double>(in->log.size()) / static_cast<double>(in->x.size());
    state.counters["bits_per_byte"] = 8.0 * static_cast<double>(in->stream.size()) / static_cast<double>(in->x.size());
    finish(state, *in);
}

// The encoder's limits: `code` sends the input's decisions through a fresh
// encoder, which must write the real stage's stream.
template <class Code>
void encode_limit(benchmark::State& state, Code code) {
    const Input* in = start(state);
    if (!in) return;
    MemorySink sink;
    sink.bytes.reserve(in->stream.size() + 16);
    for (auto _ : state) {
        sink.bytes.clear();
        RangeEncoder enc(sink);
        code(enc, *in);
        benchmark::ClobberMemory();
    }
    if (sink.bytes != in->stream) state.SkipWithError("stream differs");
    finish(state, *in);
}

void BM_LimEncode_Bare(benchmark::State& state) {
    encode_limit(state, [](RangeEncoder& enc, const Input& in) { encode_log(enc, in.log.data(), in.log.size()); });
}

void BM_LimEncode_BareLocal(benchmark::State& state) {
    encode_limit(state,
                 [](RangeEncoder& enc, const Input& in) { encode_log_local(enc, in.log.data(), in.log.size()); });
}

void BM_LimEncode_Shaped(benchmark::State& state) {
    encode_limit(state, [](RangeEncoder& enc, const Input& in) {
        encode_log_shaped(enc, in.log.data(), in.values.data(), in.values.size());
    });
}

// The decoder's limits on locals, on a copy of the stream with room to read
// past its end: `decode` returns its check of what it decoded, which must be
// `expected` on every run.
template <class Decode>
void padded_decode_limit(benchmark::State& state, Decode decode, uint32_t (*expected)(const Input&),
                         const char* differs) {
    const Input* in = start(state);
    if (!in) return;
    std::vector<uint8_t> padded(in->stream);
    padded.resize(padded.size() + 16);
    bool wrong = false;
    for (auto _ : state) {
        wrong |= decode(padded.data(), *in) != expected(*in);
        benchmark::ClobberMemory();
    }
    if (wrong) state.SkipWithError(differs);
    finish(state, *in);
}

void BM_LimDecode_Shaped(benchmark::State& state) {
    padded_decode_limit(
        state,
        [](const uint8_t* stream, const Input& in) {
            return decode_log_shaped(stream, in.log.data(), in.values.size());
        },
        [](const Input& in) { return in.value_sum; }, "decoded values differ");
}

void BM_LimDecode_Real(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    const uint16_t* a16 = adapt_tables().adapt16;
    auto m = std::make_unique<RankModels>();
    std::vector<uint8_t> out(in->y.size());
    for (auto _ : state) {
        init_rank_models(*m);
        MemorySource src(in->stream);
        RangeDecoder dec(src);
        dec.start();
        decode_rank_block(dec, *m, out.data(), static_cast<uint32_t>(out.size()), a16);
        benchmark::ClobberMemory();
    }
    if (out != in->y) state.SkipWithError("decoded block differs");
    finish(state, *in);
}

void BM_LimDecode_Bare(benchmark::State& state) {
    const Input* in = start(state);
    if (!in) return;
    uint32_t wrong = 0;
    for (auto _ : state) {
        MemorySource src(in->stream);
        RangeDecoder dec(src);
        wrong |= decode_log(dec, in->log.data(), in->log.size());
        benchmark::ClobberMemory();
    }
    if (wrong != 0) state.SkipWithError("decoded bits differ");
    finish(state, *in);
}

void BM_LimDecode_BareLocal(benchmark::State& state) {
    padded_decode_limit(
        state,
        [](const uint8_t* stream, const Input& in) {
            return decode_log_local(stream, in.log.data(), in.log.size());
        },
        [](const Input&) { return uint32_t{0}; }, "decoded bits differ");
}

}  // namespace

#define QUELM_LIMIT_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
QUELM_LIMIT_BENCH(BM_LimForward_Real);
QUELM_LIMIT_BENCH(BM_LimForward_Positions);
QUELM_LIMIT_BENCH(BM_LimForward_Records);
QUELM_LIMIT_BENCH(BM_LimInverse_Real);
QUELM_LIMIT_BENCH(BM_LimInverse_RealKept);
QUELM_LIMIT_BENCH(BM_LimInverse_Split);
QUELM_LIMIT_BENCH(BM_LimInverse_Rec5);
QUELM_LIMIT_BENCH(BM_LimInverse_Rec8);
BENCHMARK(BM_LimInverse_Real4)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
QUELM_LIMIT_BENCH(BM_LimInverse_Rec5x4);
QUELM_LIMIT_BENCH(BM_LimEncode_Real);
QUELM_LIMIT_BENCH(BM_LimEncode_Bare);
QUELM_LIMIT_BENCH(BM_LimEncode_BareLocal);
QUELM_LIMIT_BENCH(BM_LimEncode_Shaped);
QUELM_LIMIT_BENCH(BM_LimDecode_Real);
QUELM_LIMIT_BENCH(BM_LimDecode_Bare);
QUELM_LIMIT_BENCH(BM_LimDecode_BareLocal);
QUELM_LIMIT_BENCH(BM_LimDecode_Shaped);
