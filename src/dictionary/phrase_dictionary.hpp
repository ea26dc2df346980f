// Phrase dictionary for text-like chunks: frequent phrases become one- or
// two-byte codes taken from byte values the chunk hardly uses; the dictionary
// travels in front of the substituted text as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/chunks.hpp"
#include "common/team.hpp"

namespace quelm {

// Room the dictionary stream may take beyond the chunk's own length.
inline constexpr uint32_t OUTPUT_SLACK = 300000;

struct DictionaryParams {
    uint32_t min_free_bytes = 20;
    uint32_t keep_above = 16384;
    uint32_t keep_over_parent_min = 256;
    uint32_t keep_without_parent_min = 64;
    uint32_t parent_factor = 1;
};

// State that persists across the chunks of one run (compressing side only).
struct PhraseDictionary {
    int32_t byte_counts[256] = {};  // byte frequencies of all chunks so far; 0 marks a usable code byte
    uint8_t escape_byte = 0;        // chosen anew by every build that frees enough byte values
};

// Reports of the two passes over a chunk: choosing its phrases, then
// substituting them (each in bytes of the chunk passed).
struct DictionaryProgress {
    StepProgress choice;
    StepProgress substitution;
};

// True when `stream` now holds the dictionary stream (header + substituted
// text); false when the dictionary does not serve this chunk (too few free
// byte values, or a stream that would not fit), and `stream` is left empty:
// the chunk is then coded without it. The stream never exceeds length +
// OUTPUT_SLACK bytes. With a team the substitution is shared with its
// helper; the stream is the same.
bool dictionary_compress(PhraseDictionary& dict, const uint8_t* chunk, uint32_t length,
                        std::vector<uint8_t>& stream, const DictionaryParams& params = {}, StepTeam* team = nullptr,
                        const DictionaryProgress& progress = {});

// The same in two steps, so that the substitution may run on another thread
// while later chunks are prepared. The first step reads and changes `dict`
// (so chunks go through it in order); the second reads only the chunk and
// what the first chose.
class PreparedDictionary {
public:
    PreparedDictionary();
    ~PreparedDictionary();
    PreparedDictionary(PreparedDictionary&&) noexcept;
    PreparedDictionary& operator=(PreparedDictionary&&) noexcept;
    // False when the dictionary does not serve the chunk.
    explicit operator bool() const { return build_ != nullptr; }

    struct Build;

private:
    friend PreparedDictionary dictionary_prepare(PhraseDictionary&, const uint8_t*, uint32_t,
                                                 const DictionaryParams&, const StepProgress&);
    friend bool dictionary_substitute(const PreparedDictionary&, const uint8_t*, uint32_t, std::vector<uint8_t>&,
                                      StepTeam*, const StepProgress&);
    std::unique_ptr<Build> build_;
};

// Chooses the chunk's phrases and codes, changing `dict` as
// dictionary_compress does; an empty result when the dictionary does not
// serve the chunk. What it returns refers to the chunk, which must stay.
PreparedDictionary dictionary_prepare(PhraseDictionary& dict, const uint8_t* chunk, uint32_t length,
                                      const DictionaryParams& params = {}, const StepProgress& progress = {});

// Writes the stream of a prepared chunk, as dictionary_compress does; false
// (and `stream` empty) when `prepared` is empty or the stream would not fit.
bool dictionary_substitute(const PreparedDictionary& prepared, const uint8_t* chunk, uint32_t length,
                           std::vector<uint8_t>& stream, StepTeam* team = nullptr,
                           const StepProgress& progress = {});

// Fills output with exactly output_length bytes from a dictionary stream.
// Throws Failure (Damaged) for a stream that does not expand to exactly that,
// without ever writing outside output.
void dictionary_expand(const uint8_t* stream, uint32_t stream_length, uint8_t* output, uint32_t output_length);

}  // namespace quelm
