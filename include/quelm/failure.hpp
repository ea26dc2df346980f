// The one exception type of the library, from its lowest layer to its public
// interface.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "quelm/export.h"

namespace quelm {

enum class FailureKind {
    Damaged,   // the compressed data was not written by a Quelm compressor, or was changed since
    Io,        // a file could not be opened, read, written or closed, or the input changed during the run
    TooLarge,  // the input is 4 GiB or longer; the format holds at most 4294967295 bytes
    Memory,    // working memory could not be allocated (a larger model size needs more)
    Refused,   // the request cannot be served: a model size outside 1 to 10, an output that is the input file
    Exists,    // the output exists and Options::replace_output is false
};

// what() is a complete message for a user: for the file functions it starts
// with the name of the file concerned ("notes.qlm: damaged compressed file:
// ..."), unless no one file is to blame (running out of memory).
class QUELM_API Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string& message, std::filesystem::path file = {})
        : std::runtime_error(message), kind_(kind), file_(std::move(file)) {}
    FailureKind kind() const noexcept { return kind_; }
    // The file the failure concerns; empty for the memory functions and when no file is to blame.
    const std::filesystem::path& file() const noexcept { return file_; }

    // This failure as one about `file`, whose name goes in front of the
    // message; a failure that names a file already stays as it is.
    Failure about(const std::filesystem::path& file) const {
        if (!file_.empty()) return *this;
        return Failure(kind_, file.string() + ": " + what(), file);
    }

private:
    FailureKind kind_;
    std::filesystem::path file_;
};

}  // namespace quelm
