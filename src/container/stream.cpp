// The streaming interface of include/quelm/stream.hpp: the coders of the
// buffer and file functions, run on a thread that reads the caller's pieces
// and writes into the caller's room.
#include "quelm/stream.hpp"

#include <new>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "container/input_members.hpp"
#include "container/stream_runs.hpp"

namespace quelm {

namespace {

// Exactly `length` bytes of the caller's input: the coder is never given
// more, and an input that ends before is refused.
class GivenLengthSource final : public ByteSource {
public:
    // Invariant: read_ never exceeds length_, so the subtraction in read() cannot wrap.
    GivenLengthSource(ByteSource& inner, uint64_t length) : inner_(inner), length_(length) {}
    size_t read(uint8_t* data, size_t n) override {
        // With length_ 10 and read_ 8, a request for 4 bytes is cut to 2. Comparing with the
        // remainder avoids a sum that could overflow.
        if (n > length_ - read_) n = static_cast<size_t>(length_ - read_);
        // At the length the coder sees an end of input, and inner_ is left untouched, so that a
        // surplus byte is still there for check_ended().
        if (n == 0) return 0;
        const size_t got = inner_.read(data, n);
        read_ += got;
        // A short read is taken as the end of the input: 7 bytes from inner_ where 10 were given
        // as the length fails with "7 of the 10".
        if (got < n)
            throw Failure(FailureKind::Refused, "the input ended after " + std::to_string(read_) + " of the " +
                                                    std::to_string(length_) + " bytes given as its length");
        return got;
    }
    // Fails when the caller's input goes on beyond the length.
    void check_ended() {
        uint8_t extra = 0;
        // Reads inner_ directly, past the limit that read() keeps. Called before the coder is
        // done, it would swallow a byte of its data.
        if (inner_.read(&extra, 1) != 0)
            throw Failure(FailureKind::Refused,
                          "the input holds more than the " + std::to_string(length_) + " bytes given as its length");
    }

private:
    ByteSource& inner_;
    const uint64_t length_;
    uint64_t read_ = 0;
};

// The run's failures as the buffer functions give them.
template <typename Run>
CodecResult as_failures(Run&& run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        // Only a failed allocation is translated; other exceptions pass through as they are.
        throw Failure(FailureKind::Memory, "out of memory");
    }
}

}  // namespace

StreamRun::StreamRun(Job job, size_t held)
    : thread_([this, job = std::move(job)](ByteSource& in, ByteSink& out) { done_ = job(in, out); }, held) {}

bool StreamRun::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    // Once ended, further calls leave both spans alone and keep the result.
    if (ended_) return true;
    ended_ = thread_.code(in, out, end);
    if (ended_) {
        // done_ is read only after the thread reports the end; until then the result carries just
        // the running counts.
        result_ = public_result(done_);
    } else {
        result_.read = thread_.taken();
        result_.written = thread_.handed_out();
    }
    return ended_;
}

CompressStreamSetup compress_stream_setup(const Options& options) {
    CompressStreamSetup setup;
    setup.memory_limit = read_ahead_limit(options);
    return setup;
}

StreamRun::Job compress_job(const Options& options, std::optional<uint64_t> length, const CompressStreamSetup& setup) {
    if (!length) {
        const size_t limit = setup.memory_limit;
        // Holds options by reference, so the caller's object must outlive the job; limit is a
        // copy, since setup may be a temporary.
        return [&options, limit](ByteSource& in, ByteSink& out) {
            return as_failures([&] { return compress_unmeasured(in, out, options, limit); });
        };
    }
    const uint64_t given = *length;
    const StreamCompressor coder = setup.coder;
    return [&options, given, coder](ByteSource& in, ByteSink& out) {
        return as_failures([&] {
            GivenLengthSource exact(in, given);
            const CodecResult result = compress_known(exact, given, out, options, {}, coder);
            // A surplus shows only after the coder has returned, when output may already have been
            // handed out: that output counts only once the run has ended without a failure.
            exact.check_ended();
            return result;
        });
    };
}

StreamRun::Job restore_job(const Options& options) {
    return [&options](ByteSource& in, ByteSink& out) {
        return as_failures([&] { return restore_input(in, out, options, false); });
    };
}

struct RestoreStream::State {
    explicit State(const Options& given) : options(given), run(restore_job(options), STREAM_HELD_INPUT) {}
    // Declared before run, whose job refers to this copy: it is built first and destroyed last.
    Options options;
    StreamRun run;
};

struct CompressStream::State {
    State(const Options& given, std::optional<uint64_t> length)
        : options(given), run(compress_job(options, length, compress_stream_setup(options)), STREAM_HELD_INPUT) {}
    // As in RestoreStream::State, this must stay ahead of run.
    Options options;
    StreamRun run;
};

namespace {

// Gives result() something lasting to refer to when a stream has been moved away.
const Result no_result;

}  // namespace

RestoreStream::RestoreStream(const Options& options) : state_(std::make_unique<State>(options)) {}
// Defaulted here, where State is complete, as unique_ptr needs to delete it.
RestoreStream::~RestoreStream() = default;
// Only the pointer moves: State keeps its address, so the job's references into it stay valid.
RestoreStream::RestoreStream(RestoreStream&&) noexcept = default;
RestoreStream& RestoreStream::operator=(RestoreStream&&) noexcept = default;

bool RestoreStream::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    if (!state_) throw Failure(FailureKind::Refused, "the stream was moved away");
    return state_->run.code(in, out, end);
}

bool RestoreStream::ended() const { return state_ && state_->run.ended(); }
const Result& RestoreStream::result() const { return state_ ? state_->run.result() : no_result; }

CompressStream::CompressStream(const Options& options, std::optional<uint64_t> length) {
    check_model_size(options);
    // Both checks come before State is made, so refused options start no run. A nonzero
    // member_size skips the length check.
    if (length && options.member_size == 0) check_member_length(*length);
    state_ = std::make_unique<State>(options, length);
}
CompressStream::~CompressStream() = default;
CompressStream::CompressStream(CompressStream&&) noexcept = default;
CompressStream& CompressStream::operator=(CompressStream&&) noexcept = default;

bool CompressStream::code(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool end) {
    if (!state_) throw Failure(FailureKind::Refused, "the stream was moved away");
    return state_->run.code(in, out, end);
}

// A stream that was moved away reports false here, while code() throws.
bool CompressStream::ended() const { return state_ && state_->run.ended(); }
const Result& CompressStream::result() const { return state_ ? state_->run.result() : no_result; }

}  // namespace quelm
