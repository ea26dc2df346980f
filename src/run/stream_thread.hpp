// A run whose input is handed over in pieces and whose output is taken in
// pieces by a caller who keeps control between them: the run goes on a
// thread of its own, reading from a source that waits for the caller's
// pieces and writing to a sink that waits until the caller has taken the
// bytes, straight from the run's own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "common/byte_stream.hpp"

namespace quelm {

// Thrown inside a run whose owner went away before it ended, from the read
// or write that was waiting; it never reaches the owner.
class StreamAbandoned final : public std::exception {
public:
    const char* what() const noexcept override { return "the stream was abandoned"; }
};

class StreamThread {
public:
    // Reads all of its source and writes to the sink; runs on the thread.
    // It must read the source to its end (a read that gives 0 bytes) before
    // returning: input it leaves behind is a fault of the job.
    using Job = std::function<void(ByteSource& in, ByteSink& out)>;

    // Starts `job` at once. At most `held` bytes of input wait beyond what
    // the job has read; code() waits for the job when they are full.
    StreamThread(Job job, size_t held);
    // A job that has not ended is woken from any wait for input or output
    // and stopped (StreamAbandoned); returns once its thread has ended.
    ~StreamThread();
    StreamThread(const StreamThread&) = delete;
    StreamThread& operator=(const StreamThread&) = delete;

    // Moves bytes from the front of `in` to the job's input and from the
    // job's output to the front of `out`, advancing both spans. `end`: `in`
    // holds the last input. Returns true when the job has returned and all
    // its output was taken; false when `out` is full, or when all of `in`
    // was taken before the end of the input and no output is ready. Waits
    // for the job otherwise. Rethrows what the job threw, in this call and
    // in every later one.
    bool code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end);

    // Bytes taken from the caller so far, and handed out.
    uint64_t taken() const;
    uint64_t handed_out() const;

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

}  // namespace quelm
