// Quelm's streaming interface: compressed data restored, and data
// compressed, from pieces of any size given one after another, with the
// output handed out in pieces, in memory bounded by the model size.
//
//     #include <quelm/stream.hpp>
//
//     quelm::RestoreStream restorer;
//     std::span<const uint8_t> in = piece;          // compressed bytes as they arrive
//     std::span<uint8_t> out = buffer;              // room for restored bytes
//     bool ended = restorer.code(in, out, last_piece);
//     // `in` now starts at what was not taken, `out` at what was not filled.
//
// The work runs on threads of the library; code() waits for them only as
// far as it must (see each class), and the callbacks of the Options may be
// called from them. Errors throw quelm::Failure, as everywhere in the
// library, and an exception thrown from the progress callback ends the run
// and is thrown from code(); after a failure every call throws it again.
// An object is used from one thread at a time; destroying one whose run has
// not ended stops the run. A moved-from object throws on code().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quelm/export.h"
#include "quelm/quelm.hpp"

namespace quelm {

// Restores compressed data of any number of members, given in pieces.
// Restored bytes are handed out as soon as they are restored, before the
// member's check value has been read: they are unverified until code()
// returns true (the end of the data, every check passed). A damaged or cut
// stream throws Failure (FailureKind::Damaged) from the call that finds it,
// which may come after part of the damaged member was handed out; the
// caller must then drop what it was given of that member. The members are
// restored one after another, each with the workers on its chunks, and at
// most 1 MiB of compressed input waits beyond what the decoder has taken,
// so memory is bounded by the model size whatever the input's length.
// Options: threads, memory_budget and progress (done = restored bytes, as
// quelm::restore counts them; total = the lengths the members read so far
// state) apply; the others are ignored.
class QUELM_API RestoreStream {
public:
    explicit RestoreStream(const Options& options = {});
    // Abandons a run that has not ended (its threads are stopped).
    ~RestoreStream();
    RestoreStream(const RestoreStream&) = delete;
    RestoreStream& operator=(const RestoreStream&) = delete;
    RestoreStream(RestoreStream&&) noexcept;
    RestoreStream& operator=(RestoreStream&&) noexcept;

    // Takes compressed bytes from the front of `in` and puts restored bytes
    // at the front of `out`, moving each span past what was used. `end`
    // says that `in` holds the last of the compressed data (an empty `in`
    // with `end` is allowed). Returns when all of `in` has been taken and no
    // restored byte is ready, when `out` is full, or when the data has
    // ended: then it returns true, with Result filled; every later call
    // takes nothing and returns true. Without `end` it never returns true.
    bool code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end);

    // True once code() has returned true.
    bool ended() const;
    // What the run did; complete once ended() (read: compressed bytes taken,
    // written: restored bytes handed out, check, members).
    const Result& result() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Compresses data given in pieces. With the input's length given up front
// (at most what one compressed file holds, or any length with
// Options::member_size), compressed bytes are handed out as the coding goes;
// without it, the input is kept (in memory up to a limit, then in a
// temporary file in Options::temporary_directory) until `end`, since the
// compressed file states its length before its data (at most half a chunk
// of the model size is kept in memory). The compressed data is exactly what
// quelm::compress gives for the whole input with the same options, all of
// which apply (Options::detected is called from the library's thread). A
// length of 4 GiB or more without Options::member_size throws Failure
// (FailureKind::TooLarge) from the constructor; an input of unknown length
// that turns out so long throws it from code(), unless member_size or
// any_input asks for members.
// Input beyond the length given, or an end before it, throws Failure
// (FailureKind::Refused). Where quelm::compress codes an input a
// second time with the fast coder (Result::fell_back: a range underflow,
// which no real input is known to cause), a stream that has handed out
// compressed bytes cannot take them back and fails instead (FailureKind::Refused).
class QUELM_API CompressStream {
public:
    explicit CompressStream(const Options& options = {}, std::optional<uint64_t> length = std::nullopt);
    ~CompressStream();
    CompressStream(const CompressStream&) = delete;
    CompressStream& operator=(const CompressStream&) = delete;
    CompressStream(CompressStream&&) noexcept;
    CompressStream& operator=(CompressStream&&) noexcept;

    // As RestoreStream::code, with original bytes in and compressed bytes out.
    bool code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end);

    bool ended() const;
    const Result& result() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quelm
