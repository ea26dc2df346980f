// A compressed file damaged on purpose: the restore either throws Failure or
// gives back exactly the original bytes (or, for a file that the damage made
// into whole copies of itself one after another, the original as many
// times). Wrong data never passes, whether the restore reports it as
// verified or as unverified (no trailer).
//
// Input: a control part, then the data part that is compressed.
//   byte 0        bit 0: model size 1 or 2; bits 1-2: number of damages - 1
//                 (1 to 4); bit 3: threads 1 instead of 0 (compress and restore)
//   7 bytes each  one damage record: kind, P (24 bits LE), N (16 bits LE), V
//   the rest      the data part
// A damage record, applied in order to the compressed file:
//   kind & 0x07   0 flip bit V&7 of the byte at P
//                 1 overwrite N bytes from P with V
//                 2 truncate the file at P
//                 3 insert N bytes (at most 4096) of value V at P
//                 4 set header byte P%11 to V
//                 5 add (int16)N << (V&15) to the length field
//                 6 set the length field to N | V<<16
//                 7 insert at P a copy of the file's last N bytes (at most 4096):
//                   N = 12 at the end gives a second trailer
//   kind & 0x80   P counts back from the end of the file (P = 0: the end)
//   kind & 0x40   ops 1 and 3: pseudo-random bytes seeded by V instead of V
// Positions past the end are clamped to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"

namespace {

constexpr size_t RECORD_SIZE = 7;
constexpr size_t MAX_INSERT = 4096;
// Bounds on the damaged header: memory and time, not coverage. Every length
// change that stays at a few times the harness's own inputs is still restored.
constexpr uint32_t MAX_MODEL_SIZE = 4;
constexpr uint32_t MAX_LENGTH = 1u << 20;

struct Random {
    uint32_t state;
    explicit Random(uint8_t seed) : state(0x9E3779B9u ^ (uint32_t{seed} * 0x01000193u)) {}
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state >> 24);
    }
};

uint32_t get_length(const std::vector<uint8_t>& f) {
    return uint32_t{f[0]} | uint32_t{f[1]} << 8 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 24;
}

void set_length(std::vector<uint8_t>& f, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(v >> (8 * i));
}

void damage(std::vector<uint8_t>& f, const uint8_t* r) {
    const uint8_t kind = r[0];
    const size_t p = size_t{r[1]} | size_t{r[2]} << 8 | size_t{r[3]} << 16;
    const size_t n = size_t{r[4]} | size_t{r[5]} << 8;
    const uint8_t v = r[6];
    const bool from_end = kind & 0x80;
    const bool random = kind & 0x40;
    const size_t size = f.size();
    const size_t at = from_end ? (p >= size ? 0 : size - p) : std::min(p, size);
    switch (kind & 0x07) {
        case 0:
            if (size) f[std::min(at, size - 1)] ^= static_cast<uint8_t>(1u << (v & 7));
            break;
        case 1: {
            Random rnd(v);
            for (size_t i = at; i < size && i - at < n; ++i) f[i] = random ? rnd.next() : v;
            break;
        }
        case 2:
            f.resize(at);
            break;
        case 3: {
            Random rnd(v);
            std::vector<uint8_t> bytes(std::min(n, MAX_INSERT));
            for (auto& b : bytes) b = random ? rnd.next() : v;
            f.insert(f.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
            break;
        }
        case 4:
            if (p % quelm::HEADER_SIZE < size) f[p % quelm::HEADER_SIZE] = v;
            break;
        case 5:
            if (size >= 4) {
                const int64_t delta = int64_t{static_cast<int16_t>(n)} * (int64_t{1} << (v & 15));
                set_length(f, static_cast<uint32_t>(int64_t{get_length(f)} + delta));
            }
            break;
        case 6:
            if (size >= 4) set_length(f, static_cast<uint32_t>(n | uint32_t{v} << 16));
            break;
        case 7: {
            const size_t take = std::min({n, size, MAX_INSERT});
            const std::vector<uint8_t> copy(f.end() - static_cast<ptrdiff_t>(take), f.end());
            f.insert(f.begin() + static_cast<ptrdiff_t>(at), copy.begin(), copy.end());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t model_size = 1 + (data[0] & 1);
    const size_t damages = 1 + ((data[0] >> 1) & 3);
    const int threads = (data[0] >> 3) & 1;
    const size_t control = 1 + damages * RECORD_SIZE;
    if (size < control) return 0;
    const uint8_t* original = data + control;
    const size_t length = size - control;

    quelm::MemorySource in(original, length);
    quelm::MemorySink packed;
    quelm::CompressOptions copts;
    copts.workers = threads;
    quelm::compress_stream(in, length, packed, model_size, {}, copts);

    std::vector<uint8_t>& file = packed.bytes;
    for (size_t i = 0; i < damages; ++i) damage(file, data + 1 + i * RECORD_SIZE);
    if (file.size() >= quelm::HEADER_SIZE) {
        const quelm::ContainerHeader h = quelm::parse_header(file.data());
        if (h.model_size > MAX_MODEL_SIZE || h.total_length > MAX_LENGTH) return 0;
    }

    quelm::MemorySource back(file);
    quelm::MemorySink restored;
    quelm::RestoreOptions ropts;
    ropts.workers = threads;
    quelm::CodecResult result;
    try {
        result = quelm::restore_stream(back, restored, ropts);
    } catch (const quelm::Failure&) {
        return 0;  // the damage was seen
    }
    const std::vector<uint8_t>& got = restored.bytes;
    // A damage that leaves whole copies of the file one after another (a copy
    // of all of it inserted at its start or end) makes a file of several
    // members, which rightly restores to the original as many times.
    bool right = got.size() == length || (result.members > 1 && length && got.size() % length == 0);
    for (size_t at = 0; right && length && at < got.size(); at += length)
        right = std::memcmp(got.data() + at, original, length) == 0;
    if (!right) {
        size_t first = 0;
        while (first < got.size() && first < length && got[first] == original[first]) ++first;
        const char* check = result.trailer == quelm::TrailerCheck::Verified ? "verified"
                            : result.trailer == quelm::TrailerCheck::Absent ? "absent (unverified)"
                                                                            : "other";
        std::fprintf(stderr,
                     "damage_fuzz: a damaged file restored without an error to wrong data: %zu bytes instead of "
                     "%zu, first difference at %zu, trailer %s (damaged file %zu bytes)\n",
                     got.size(), length, first, check, file.size());
        std::abort();
    }
    return 0;
}
