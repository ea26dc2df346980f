// The one error type of the library: what went wrong, in words a user can act on.
#pragma once

#include <stdexcept>
#include <string>

namespace quelm {

enum class ErrorKind {
    Damaged,   // a compressed file that no encoder could have written
    Io,        // a read, write, flush or close failed, or the input changed
    TooLarge,  // an input longer than the 32-bit length field can describe
    Memory,    // working storage could not be allocated
    Refused,   // the request itself cannot be served (e.g. output is the input)
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

[[noreturn]] inline void throw_damaged(const std::string& what) {
    throw Error(ErrorKind::Damaged, "damaged compressed file: " + what);
}

}  // namespace quelm
