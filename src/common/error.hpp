// Raising the library's one failure type from any layer.
#pragma once

#include <cstddef>
#include <string>

#include "quelm/failure.hpp"

namespace quelm {

// A compressed file that no encoder could have written. `what` says what is
// wrong, in words that make sense without knowing the coder.
[[noreturn]] void throw_damaged(const std::string& what);

// Data that does not start the way every compressed file starts: of kind
// Damaged, as such data was not written by a compressor, but saying first
// that it is no compressed file at all.
[[noreturn]] void throw_not_compressed();

// The coded stream ran out before the data it should hold (a truncated file).
[[noreturn]] void throw_stream_ends_early();

// The input gave fewer bytes than its length measured before the run.
[[noreturn]] void throw_input_ended();

// Working storage of `bytes` bytes for `what` (e.g. "the chunk buffer") could not be had.
[[noreturn]] void throw_out_of_memory(size_t bytes, const std::string& what);

// The system's message for an error number, safe to call from any thread.
std::string system_message(int error_number);

// "file: system message", of kind Io, naming the file.
[[noreturn]] void throw_io(const std::string& file, int error_number);

}  // namespace quelm
