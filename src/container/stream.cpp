// The streaming interface of include/quelm/stream.hpp: the coders of the
// buffer and file functions, run on a thread that reads the caller's pieces
// and writes into the caller's room.
#include "quelm/stream.hpp"

#include <new>
#include <utility>

#include "container/stream_runs.hpp"

namespace quelm {

namespace {

// The run's failures as the buffer functions give them.
template <typename Run>
CodecResult as_failures(Run&& run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        throw Failure(FailureKind::Memory, "out of memory");
    }
}

}  // namespace

StreamRun::StreamRun(Job job, size_t held)
    : thread_([this, job = std::move(job)](ByteSource& in, ByteSink& out) { done_ = job(in, out); }, held) {}

bool StreamRun::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    if (ended_) return true;
    ended_ = thread_.code(in, out, end);
    if (ended_) {
        result_ = public_result(done_);
    } else {
        result_.read = thread_.taken();
        result_.written = thread_.handed_out();
    }
    return ended_;
}

StreamRun::Job restore_job(const Options& options) {
    return [&options](ByteSource& in, ByteSink& out) {
        return as_failures([&] { return restore_input(in, out, options, false); });
    };
}

struct RestoreStream::State {
    explicit State(const Options& given) : options(given), run(restore_job(options), STREAM_HELD_INPUT) {}
    Options options;
    StreamRun run;
};

namespace {

const Result no_result;

}  // namespace

RestoreStream::RestoreStream(const Options& options) : state_(std::make_unique<State>(options)) {}
RestoreStream::~RestoreStream() = default;
RestoreStream::RestoreStream(RestoreStream&&) noexcept = default;
RestoreStream& RestoreStream::operator=(RestoreStream&&) noexcept = default;

bool RestoreStream::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    if (!state_) throw Failure(FailureKind::Refused, "the stream was moved away");
    return state_->run.code(in, out, end);
}

bool RestoreStream::ended() const { return state_ && state_->run.ended(); }
const Result& RestoreStream::result() const { return state_ ? state_->run.result() : no_result; }

}  // namespace quelm
