/*
 * Builds the byte vectors the tests compress, from plain pseudo-random bytes to imitations of
 * text, sound and machine code. Randomness comes either from mt19937 or from a small linear
 * congruential generator, both started from the caller's seed alone. The text makers append whole
 * words until the size is reached and then cut to exactly n bytes, so the last word may be
 * incomplete. Adding, dropping or reordering a draw changes the bytes that follow it, and with
 * them the tests' inputs.
 */
#include "support/generators.hpp"

#include <cstring>
#include <random>
#include <stdexcept>

namespace quelm::test {

// An output has 32 bits, so a `bit` above 24 leaves fewer than eight random ones: 26 gives values
// 0 to 63, 27 gives 0 to 31 and 28 gives 0 to 15.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, unsigned bit) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> bit);
    return v;
}

std::vector<uint8_t> with_head(std::vector<uint8_t> data, const std::vector<uint8_t>& head) {
    if (data.size() < head.size()) throw std::invalid_argument("with_head: data shorter than its head");
    std::copy(head.begin(), head.end(), data.begin());
    return data;
}

std::vector<uint8_t> jpeg_like(size_t n, uint32_t seed) {
    return with_head(random_bytes(n, seed), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00});
}

std::vector<uint8_t> wave_like(size_t n, uint8_t channels, uint8_t bits, uint8_t step) {
    if (n < 44) throw std::invalid_argument("wave_like: shorter than a wave header");
    std::vector<uint8_t> v(n, 0);
    const char riff[] = "RIFF";
    std::copy(riff, riff + 4, v.begin());
    v[22] = channels;
    v[34] = bits;
    // The index itself is multiplied, so with step 3 byte 44 is 132 and byte 45 is 135; byte 86
    // wraps to 2.
    for (size_t i = 44; i < n; ++i) v[i] = static_cast<uint8_t>(i * step);
    return v;
}

// `words` must not be empty, and the words must not all be empty strings, or the loop would not
// end.
std::vector<uint8_t> word_text(size_t n, uint32_t seed, std::span<const char* const> words) {
    std::vector<uint8_t> out;
    uint32_t s = seed;
    while (out.size() < n) {
        s = s * 1103515245u + 12345u;
        // Uses the upper half of the state because the low bits of such a generator repeat after
        // short cycles. Seed 1 gives 16838 first, which picks word 3 out of 5.
        const char* w = words[(s >> 16) % words.size()];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> spaced_word_text(size_t n, uint32_t seed, std::span<const char* const> words) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[rng() % words.size()];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> repeated_word_text(size_t n, std::span<const char* const> words, size_t repeat) {
    std::vector<uint8_t> out;
    for (size_t i = 0; out.size() < n; ++i) {
        // Divides before taking the remainder: with repeat 3 and two words, i = 0 to 2 gives word
        // 0, 3 to 5 word 1, and 6 word 0 again. `repeat` must not be 0.
        const char* w = words[i / repeat % words.size()];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The vocabulary and the text are drawn from one state, so the seed fixes both, and different
// seeds give different words.
std::vector<uint8_t> dictionary_text(size_t n, uint32_t seed) {
    uint32_t s = seed;
    auto next = [&s] {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    };
    std::vector<std::string> words;
    for (int w = 0; w < 400; ++w) {
        std::string word;
        // Two to nine letters. Nothing keeps a word from occurring twice among the 400.
        const unsigned length = 2 + next() % 8;
        for (unsigned i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
        words.push_back(word);
    }
    std::vector<uint8_t> out;
    while (out.size() < n) {
        std::string word = words[next() % words.size()];
        // Changes a copy, so the vocabulary itself stays in lower case.
        if (next() % 8 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out.insert(out.end(), word.begin(), word.end());
        // Out of 64 values, 0 to 2 add a punctuation mark, 3 and 4 a digit, and 5 a byte from 32
        // to 126; the others add nothing. The space follows in each case.
        const unsigned r = next() % 64;
        if (r < 3)
            out.push_back(static_cast<uint8_t>(".,;"[r]));
        else if (r < 5)
            out.push_back(static_cast<uint8_t>('0' + next() % 10));
        else if (r == 5)
            out.push_back(static_cast<uint8_t>(32 + next() % 95));
        out.push_back(' ');
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> code_like(size_t n, uint32_t seed) {
    std::vector<uint8_t> out = random_bytes(n, seed);
    // The bound keeps all five bytes of an instruction inside the data. Offsets 0, 7 and 21 get
    // 0xE9, 14 and 28 get 0xE8. Zeroing the two high bytes of the little-endian operand keeps it
    // below 65536.
    for (size_t i = 0; i + 5 < n; i += 7) {
        out[i] = (i & 8) ? 0xE8 : 0xE9;
        out[i + 3] = 0;
        out[i + 4] = 0;
    }
    return out;
}

}  // namespace quelm::test
