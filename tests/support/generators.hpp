// Deterministic test data: the same arguments give the same bytes on every
// run, so that tests may depend on exact sizes and positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace quelm::test {

// Pseudo-random bytes from mt19937(seed): bits [bit, bit + 8) of one output per byte.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, unsigned bit = 24);

// `data` with its first bytes replaced by `head` (data must be at least as long).
std::vector<uint8_t> with_head(std::vector<uint8_t> data, const std::vector<uint8_t>& head);

// random_bytes(n, seed) behind a JFIF signature, which sends a file to the
// fast coder. n >= 11.
std::vector<uint8_t> jpeg_like(size_t n, uint32_t seed = 1);

// A RIFF file with `channels` and `bits` per sample where detection reads
// them (bytes 22 and 34), then bytes 44.. stepping by `step` (mod 256), 0
// elsewhere. n >= 44.
std::vector<uint8_t> wave_like(size_t n, uint8_t channels, uint8_t bits, uint8_t step);

// Words drawn from `words` by a linear congruential generator started at
// `seed`, written as given (each word carries its own spacing), cut at n bytes.
std::vector<uint8_t> word_text(size_t n, uint32_t seed, std::span<const char* const> words);

// Words drawn from `words` by mt19937(seed), each followed by a space or, one
// time in eleven, a newline; cut at n bytes.
std::vector<uint8_t> spaced_word_text(size_t n, uint32_t seed, std::span<const char* const> words);

// The words of `words` in turn, each `repeat` times running; cut at n bytes.
std::vector<uint8_t> repeated_word_text(size_t n, std::span<const char* const> words, size_t repeat);

// Text the dictionary branch takes: words from a fixed vocabulary with
// capitals, digits and punctuation, and now and then any printable byte, so
// that enough distinct values occur.
std::vector<uint8_t> dictionary_text(size_t n, uint32_t seed);

// Machine-code-like bytes: call and jump opcodes followed by small offsets.
std::vector<uint8_t> code_like(size_t n, uint32_t seed);

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

std::vector<uint8_t> bytes_of(const std::string& s);

}  // namespace quelm::test
