// The runs of the library's interface that the streams share with the
// buffer and file functions (container/library.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

Result public_result(const CodecResult& r);

// Throws the Refused failure for a model size outside 1 to 10.
void check_model_size(const Options& options);

// Restores from a source, with the progress counted as the options ask;
// `members_at_once` as in RestoreOptions.
CodecResult restore_input(ByteSource& in, ByteSink& out, const Options& options, bool members_at_once = true);

// What codes one compressed file: compress_stream, or a stand-in of the same shape.
using StreamCompressor = CodecResult (*)(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                                         const DetectionNotice& notice, const CompressOptions& options);

// Compresses exactly `length` bytes of `in` (one compressed file, or
// members as Options::member_size asks), with the progress counted as the
// options ask. With `whole`, the input is that memory, read in place by the
// members. `coder` codes each compressed file but for members at once.
CodecResult compress_known(ByteSource& in, uint64_t length, ByteSink& out, const Options& options,
                           std::span<const uint8_t> whole = {}, StreamCompressor coder = compress_stream);

// The bytes of an input of unknown length held in memory before the rest
// goes to a temporary file: half a chunk, less than the coder's own buffers.
size_t read_ahead_limit(const Options& options);

// Compresses everything `in` gives until its end, whose length is not known
// before: held in memory up to `memory_limit` bytes and beyond in a
// temporary file, a member at a time, as a pipe is with Options::any_input.
// More than one compressed file holds is refused (TooLarge) unless
// any_input or member_size asks for members.
CodecResult compress_unmeasured(ByteSource& in, ByteSink& out, const Options& options, size_t memory_limit);

}  // namespace quelm
