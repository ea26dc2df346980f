#include "container/codec.hpp"

#include <xxhash.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coding/range_coder.hpp"
#include "common/endian.hpp"
#include "common/error.hpp"
#include "run/threads.hpp"
#include "container/chunk_loop.hpp"
#include "container/input_members.hpp"
#include "container/member_jobs.hpp"
#include "container/run_parameters.hpp"
#include "container/temporary_file.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

namespace {

// Running XXH3-64 of the original data.
class DataHash {
public:
    DataHash() : state_(XXH3_createState()) {
        if (!state_ || XXH3_64bits_reset(state_.get()) == XXH_ERROR)
            throw Failure(FailureKind::Memory, "cannot set up the integrity hash");
    }
    void update(const uint8_t* data, size_t n) {
        if (n) XXH3_64bits_update(state_.get(), data, n);
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_.get()); }

private:
    struct Free {
        void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
    };
    std::unique_ptr<XXH3_state_t, Free> state_;
};

// Counts and hashes what passes through: the report's sizes and the trailer's hash.
class CountingSink final : public ByteSink {
public:
    CountingSink(ByteSink& inner, DataHash* hash) : inner_(inner), hash_(hash) {}
    void write(const uint8_t* data, size_t n) override {
        inner_.write(data, n);
        if (hash_) hash_->update(data, n);
        count += n;
    }
    uint64_t count = 0;

private:
    ByteSink& inner_;
    DataHash* hash_;
};

// Hashes and counts every byte of the input that the coder takes.
class HashingSource final : public ByteSource {
public:
    HashingSource(ByteSource& inner, DataHash& hash) : inner_(inner), hash_(hash) {}
    size_t read(uint8_t* out, size_t n) override {
        const size_t got = inner_.read(out, n);
        hash_.update(out, got);
        count += got;
        return got;
    }
    uint64_t count = 0;

private:
    ByteSource& inner_;
    DataHash& hash_;
};

// The run's values as the header states them.
RunParameters run_for(const ContainerHeader& header) {
    RunParameters run;
    run.total_length = header.total_length;
    run.model_size = header.model_size;
    run.chunk_size = chunk_size_for(header.model_size);
    run.sort_block_size = sort_block_size_for(header.model_size);
    run.filter_mode = header.filter_mode;
    run.channel_count = header.channel_count;
    run.sample_width = header.sample_width;
    return run;
}

enum class Attempt {
    Coded,
    RangeUnderflow,  // the block-sorting coder met a bit it could not code: the file in `out` is unusable
};

// One attempt at the whole file, with the coder that the detection chooses or with the fast coder.
Attempt compress_once(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                      const DetectionNotice& notice, bool force_fast, bool simulate_underflow,
                      const CompressOptions& options, CodecResult& result) {
    CountingSink sink(out, nullptr);
    ContainerHeader header;
    header.total_length = static_cast<uint32_t>(length);
    header.model_size = static_cast<uint8_t>(model_size);
    uint8_t head[HEADER_SIZE];
    write_header_start(header, head);
    sink.write(head, 5);

    uint8_t window[DETECT_WINDOW] = {};
    const size_t window_want = length < DETECT_WINDOW ? static_cast<size_t>(length) : DETECT_WINDOW;
    const size_t window_size = read_fully(in, window, window_want);
    if (window_size != window_want)
        throw_input_ended();
    Detection detection = detect_file_type(window);
    if (force_fast) detection = Detection{FILTER_FAST, 0, 0, false, 0, 0};
    header.filter_mode = detection.filter_mode;
    header.channel_count = detection.channel_count;
    header.sample_width = detection.sample_width;
    RunParameters run = run_for(header);
    if (notice) notice(detection);
    write_header_end(header, head + 5);
    sink.write(head + 5, 6);

    DataHash hash;
    // The detection window is handed on first, so the input is never rewound.
    PushbackSource window_first(in);
    window_first.unread(window, window_size);
    HashingSource source(window_first, hash);
    if (run.total_length != 0) {
        run.limits = RunLimits{choose_workers(options.workers), options.memory_budget};
        RangeEncoder rc(sink);
        code_chunks(run, source, rc, options.progress);
        // The fast coder's probabilities never leave a bound of 0.
        if (!filter_mode_row(run.filter_mode).fast_coder && (rc.underflow || simulate_underflow))
            return Attempt::RangeUnderflow;
        uint8_t trailer[TRAILER_SIZE];
        std::memcpy(trailer, TRAILER_MAGIC, 4);
        store_le64(trailer + 4, hash.digest());
        sink.write(trailer, TRAILER_SIZE);
    }
    result.consumed = source.count;
    result.written = sink.count;
    return Attempt::Coded;
}

}  // namespace

// The bytes after a member's coded stream: those the decoder read ahead
// but did not use, then the rest of the source. Bytes looked at and found
// to belong to the next member are put back. From the start of each member,
// a read gives at most a first piece, or as much as all reads before it in
// the member: the decoder's read-ahead then grows with the member, so that a
// short member is not followed by a full buffer to copy and put back, and
// its reads still end where full-buffer reads would once the member's reads
// have grown to the decoder's buffer.
class MemberSource final : public ByteSource {
public:
    explicit MemberSource(ByteSource& inner) : pushback_(inner) {}
    size_t read(uint8_t* data, size_t n) override {
        const size_t allowed = member_read_ > FIRST_PIECE ? member_read_ : FIRST_PIECE;
        const size_t got = pushback_.read(data, n < allowed ? n : allowed);
        member_read_ += got;
        return got;
    }
    void unread(const uint8_t* data, size_t n) { pushback_.unread(data, n); }
    // Reads as the source gives, for a look ahead that is not a member's stream.
    size_t read_ahead(uint8_t* data, size_t n) { return pushback_.read(data, n); }
    // A member's coded stream starts: reads begin again with the first piece.
    void start_member() { member_read_ = 0; }

private:
    static constexpr size_t FIRST_PIECE = size_t{1} << 10;
    PushbackSource pushback_;
    uint64_t member_read_ = 0;  // bytes read since the member's stream started
};

namespace {

// Reads the next member's header if the source has more bytes: false at the
// end of the data, a damaged-file Failure for bytes that form no header.
bool next_header(MemberSource& in, ContainerHeader& header, bool first) {
    uint8_t head[HEADER_SIZE];
    const size_t got = read_fully(in, head, HEADER_SIZE);
    if (got == 0 && !first) return false;
    if (first) {
        header = first_header(head, got);
        return true;
    }
    if (got != HEADER_SIZE)
        throw_damaged(std::to_string(got) + " bytes after the compressed data are too short for another header");
    header = parse_header(head);
    validate_following_header(header);
    return true;
}

TrailerCheck weaker(TrailerCheck a, TrailerCheck b) {
    if (a == TrailerCheck::Absent || b == TrailerCheck::Absent) return TrailerCheck::Absent;
    if (a == TrailerCheck::Verified || b == TrailerCheck::Verified) return TrailerCheck::Verified;
    return TrailerCheck::Empty;
}

// The whole file with the coder the detection chooses, and again with the
// fast coder if the block-sorting coder cannot code it. `out` can rewind.
CodecResult compress_rewindable(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                                const DetectionNotice& notice, const CompressOptions& options,
                                bool simulate_underflow) {
    CodecResult result;
    if (compress_once(in, length, out, model_size, notice, false, simulate_underflow, options, result) ==
        Attempt::Coded)
        return result;

    // A bit the range coder could not code would make the file unrestorable:
    // start again with the fast coder, whose probabilities never cause that.
    if (!in.rewind() || !out.rewind())
        throw Failure(FailureKind::Refused,
                      "the block-sorting coder cannot code this input (range underflow), and the input cannot be "
                      "read again to code it with the fast coder");
    if (compress_once(in, length, out, model_size, {}, true, false, options, result) != Attempt::Coded)
        throw Failure(FailureKind::Refused, "the fast coder cannot code this input either");
    result.fell_back = true;
    return result;
}

// Compressed data that a pipe or a shared descriptor gets only when it is
// complete: below this, held in memory; beyond, in a temporary file.
constexpr size_t HOLD_IN_MEMORY = size_t{4} << 20;

CodecResult compress_with_fallback(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                                   const DetectionNotice& notice, const CompressOptions& options,
                                   bool simulate_underflow) {
    check_member_length(length);
    if (!model_size_in_range(model_size)) throw Failure(FailureKind::Refused, "model size must be 1 to 10");
    if (out.can_rewind()) return compress_rewindable(in, length, out, model_size, notice, options, simulate_underflow);
    // A sink that keeps what it got must never get the start of a file that
    // is then coded again.
    HeldSink held(options.temporary_directory, HOLD_IN_MEMORY);
    const CodecResult result = compress_rewindable(in, length, held, model_size, notice, options, simulate_underflow);
    held.release(out);
    return result;
}

}  // namespace

CodecResult compress_stream(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                            const DetectionNotice& notice, const CompressOptions& options) {
    return compress_with_fallback(in, length, out, model_size, notice, options, false);
}

CodecResult compress_stream_as_if_underflowed(ByteSource& in, uint64_t length, ByteSink& out, uint32_t model_size,
                                              const CompressOptions& options) {
    return compress_with_fallback(in, length, out, model_size, {}, options, true);
}

namespace {

// Restores one member whose header has been read, and reads what follows its
// coded stream up to the next member. `base`: the original bytes of the
// members before it, for the progress.
TrailerCheck restore_member(const ContainerHeader& header, MemberSource& in, ByteSink& out, uint64_t base,
                            const RestoreOptions& options, unsigned workers, uint64_t& consumed) {
    consumed += HEADER_SIZE;
    // The header alone, as validate_header checked.
    if (header.total_length == 0) return TrailerCheck::Empty;

    DataHash hash;
    CountingSink sink(out, &hash);
    RunParameters run = run_for(header);
    run.limits = RunLimits{workers, options.memory_budget};
    WorkProgress progress;
    if (options.progress) progress = [&options, base](uint64_t done) { options.progress(base + done); };
    {
        in.start_member();
        RangeDecoder rc(in);
        decode_chunks(run, rc, sink, progress);
        if (rc.overrun) throw_stream_ends_early();
        // No carry ever reaches the encoder's first byte, which is always 0.
        if (rc.first_byte != 0) throw_damaged("the coded stream does not start with 0");
        // The flush leaves the encoder's final low as the stream's last four
        // bytes, so a decoder that made the encoder's calls ends with nothing
        // left in its code value. A damaged stream almost never does.
        if (rc.code_value != 0) throw_damaged("the coded stream does not end where the restored data ends");
        consumed += rc.bytes_consumed();
        in.unread(rc.unread_data(), rc.unread_size());
    }

    // A well-formed stream is read exactly to its end, so what follows it is
    // nothing, one trailer, or the next member's header (from a writer that
    // adds no check value). Anything else means the stream or its end was
    // damaged, and a decoder that went astray may have stopped anywhere:
    // never restore then.
    uint8_t tail[TRAILER_SIZE];
    const size_t got = read_fully(in, tail, TRAILER_SIZE);
    if (got == 0) return TrailerCheck::Absent;
    if (got == TRAILER_SIZE && std::memcmp(tail, TRAILER_MAGIC, 4) == 0) {
        if (load_le64(tail + 4) != hash.digest())
            throw_damaged("the restored data does not match the check value stored with it");
        consumed += TRAILER_SIZE;
        return TrailerCheck::Verified;
    }
    if (got < HEADER_SIZE) throw_damaged(std::to_string(got) + " bytes after the coded stream are not a check value");
    in.unread(tail, got);
    return TrailerCheck::Absent;
}

}  // namespace

MemberReader::MemberReader(ByteSource& source, const RestoreOptions& options)
    : in_(std::make_unique<MemberSource>(source)), options_(options) {}

MemberReader::~MemberReader() = default;

bool MemberReader::restore_next(ByteSink& out, unsigned workers, uint64_t base) {
    ContainerHeader header;
    if (!next_header(*in_, header, result_.members == 0)) return false;
    if (options_.member_started) options_.member_started(header.total_length);
    uint64_t written = 0;
    CountingSink sink(out, nullptr);
    const TrailerCheck check = restore_member(header, *in_, sink, base, options_, workers, result_.consumed);
    written = sink.count;
    result_.written += written;
    result_.trailer = result_.members == 0 ? check : weaker(result_.trailer, check);
    ++result_.members;
    return true;
}

size_t MemberReader::read_ahead(uint8_t* data, size_t n) { return in_->read_ahead(data, n); }

void MemberReader::unread(const uint8_t* data, size_t n) { in_->unread(data, n); }

void MemberReader::count(const CodecResult& r) {
    if (r.members == 0) return;
    result_.consumed += r.consumed;
    result_.written += r.written;
    result_.trailer = result_.members == 0 ? r.trailer : weaker(result_.trailer, r.trailer);
    result_.members += r.members;
}

CodecResult restore_stream(ByteSource& source, ByteSink& out, const RestoreOptions& options) {
    // Once for the run, not per member: it asks the system.
    const unsigned workers = choose_workers(options.workers);
    if (workers > 0 && options.members_at_once) return restore_members(source, out, options, workers);
    MemberReader reader(source, options);
    while (reader.restore_next(out, workers, reader.result().written)) {
    }
    return reader.result();
}

}  // namespace quelm
