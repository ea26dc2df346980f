/*
 * Turns each error case into a Failure with a kind and a complete message, so callers need no
 * wording of their own.
 */
#include "common/error.hpp"

#include <cstring>

namespace quelm {

void throw_damaged(const std::string& what) {
    throw Failure(FailureKind::Damaged, "damaged compressed file: " + what);
}

void throw_not_compressed() { throw Failure(FailureKind::Damaged, "not a compressed file"); }

void throw_stream_ends_early() { throw_damaged("the coded stream ends early (truncated file)"); }

void throw_input_ended() {
    throw Failure(FailureKind::Io, "the input ended before its measured length (did it change during the run?)");
}

void throw_out_of_memory(size_t bytes, const std::string& what) {
    throw Failure(FailureKind::Memory, "out of memory: cannot allocate " + std::to_string(bytes) + " bytes for " + what);
}

std::string system_message(int error_number) {
    // The returned std::string copies the text before this buffer goes out of scope.
    char buffer[256];
    // The GNU strerror_r returns the message, which may or may not be in buffer.
    return strerror_r(error_number, buffer, sizeof buffer);
}

void throw_io(const std::string& file, int error_number) {
    // The name is passed twice: inside the message and as the Failure's own file argument.
    throw Failure(FailureKind::Io, file + ": " + system_message(error_number), file);
}

}  // namespace quelm
