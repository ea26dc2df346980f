// What the parts of the Python module share: argument checks, buffers held
// while the GIL is released, and the failure kinds as Python names them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "quelm/quelm.hpp"

namespace quelm::python {

inline constexpr size_t kFailureKinds = 6;
// Threads in all, the calling one included: the library's 64 workers and it.
inline constexpr int kMostThreads = 65;

// The name of a kind as quelm.Error.kind gives it.
constexpr const char* kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::Damaged: return "damaged";
        case FailureKind::Io: return "io";
        case FailureKind::TooLarge: return "too_large";
        case FailureKind::Memory: return "memory";
        case FailureKind::Refused: return "refused";
        case FailureKind::Exists: return "exists";
    }
    return "unknown";
}

// Options for a model size and a thread count as the Python calls take them
// (threads 0: every processor); ValueError for either out of range.
Options checked_options(int model, int threads);

// A bytes-like object's memory, held (and so not resized or freed) while
// the object lives: safe to read with the GIL released.
class PinnedBuffer {
public:
    explicit PinnedBuffer(const pybind11::object& object);
    ~PinnedBuffer();
    PinnedBuffer(const PinnedBuffer&) = delete;
    PinnedBuffer& operator=(const PinnedBuffer&) = delete;
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

pybind11::bytes to_bytes(std::span<const uint8_t> data);

// Raised as EOFError: data given to a Decompressor after its end, as bz2 does.
// (Thrown with the GIL released, so it carries no Python object.)
struct StreamEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Warns (quelm.UnverifiedWarning) when restoring found a member without a
// check value, so that the data it gave could not be verified; called with
// the GIL held. A warning turned into an error raises it.
void warn_if_unverified(const Result& result);

// Compressor and Decompressor (streams.cpp).
void register_streams(pybind11::module_& m);

}  // namespace quelm::python
