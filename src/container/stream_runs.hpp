// The runs behind quelm::RestoreStream and quelm::CompressStream
// (include/quelm/stream.hpp): a coder on a thread of its own
// (run/stream_thread.hpp) and what the caller is told of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "container/library_runs.hpp"
#include "quelm/quelm.hpp"
#include "run/stream_thread.hpp"

namespace quelm {

// Compressed input waiting beyond what the decoder has taken, and input
// waiting beyond what the compressor has taken.
inline constexpr size_t STREAM_HELD_INPUT = size_t{1} << 20;

class StreamRun {
public:
    // Runs on the thread; returns what the run did.
    using Job = std::function<CodecResult(ByteSource& in, ByteSink& out)>;

    StreamRun(Job job, size_t held);
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    // As the public code(); once it has returned true it takes nothing.
    bool code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end);
    bool ended() const { return ended_; }
    const Result& result() const { return result_; }

private:
    CodecResult done_;  // written by the job before it returns
    Result result_;
    bool ended_ = false;
    StreamThread thread_;  // last: stopped before the rest goes
};

// How a compressing stream codes what it is given.
struct CompressStreamSetup {
    // An input of unknown length: the bytes held in memory before the rest
    // goes to a temporary file.
    size_t memory_limit = 0;
    // Codes each compressed file of an input of known length.
    StreamCompressor coder = compress_stream;
};

// The setup of quelm::CompressStream for these options.
CompressStreamSetup compress_stream_setup(const Options& options);

// The job of a compressing stream over `options`, which must outlive it.
StreamRun::Job compress_job(const Options& options, std::optional<uint64_t> length, const CompressStreamSetup& setup);

// The job of a restoring stream over `options`, which must outlive it.
StreamRun::Job restore_job(const Options& options);

}  // namespace quelm
