#include "container/member_jobs.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "container/detection.hpp"
#include "container/run_parameters.hpp"
#include "run/ordered_jobs.hpp"

namespace quelm {

MemberPlan plan_member_compress(uint32_t model_size, uint64_t member_length, int64_t length, const RunLimits& limits) {
    MemberRun run;
    run.chunk_size = chunk_size_for(model_size);
    run.format = BlockSortSettings{sort_block_size_for(model_size), true};
    if (length >= 0) {
        const auto n = static_cast<uint64_t>(length);
        run.member_length = n < member_length ? n : member_length;
        run.member_count = n == 0 ? 1 : (n + member_length - 1) / member_length;
    } else {
        run.member_length = member_length;
    }
    run.limits = limits;
    return plan_members(run, true);
}

namespace {

// One member in work: its input, and its compressed file once coded.
struct CompressSlot {
    std::vector<uint8_t> buffer;  // the input, when it is copied
    const uint8_t* input = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    MemorySink out;
    CodecResult result;
    uint64_t reported = 0;  // of this member's input, told to the progress
};

class MemberCompressJobs final : public OrderedJobs {
public:
    MemberCompressJobs(ByteSource& in, ByteSink& out, const MemberCompress& setup, std::span<const uint8_t> whole)
        : in_(in), out_(out), setup_(setup), whole_(whole), slots_(setup.plan.in_flight) {}

    std::optional<uint64_t> take(size_t index) override {
        const bool measured = setup_.length >= 0;
        if (members_ > 0 && (ended_ || (measured && read_ == static_cast<uint64_t>(setup_.length))))
            return std::nullopt;
        CompressSlot& slot = slots_[index];
        uint64_t want = setup_.member_length;
        if (measured && static_cast<uint64_t>(setup_.length) - read_ < want)
            want = static_cast<uint64_t>(setup_.length) - read_;
        slot.offset = read_;
        if (!whole_.empty() || want == 0) {
            slot.input = whole_.data() + read_;
            slot.length = static_cast<size_t>(want);
        } else {
            slot.buffer.resize(static_cast<size_t>(want));
            slot.length = read_fully(in_, slot.buffer.data(), slot.buffer.size());
            slot.input = slot.buffer.data();
            if (measured && slot.length != want) throw_input_ended();
        }
        // A short member is the last of an input read as it comes; an input
        // that ends with a whole member ends with the next, empty, read.
        if (slot.length < want) ended_ = true;
        if (slot.length == 0 && members_ > 0) return std::nullopt;
        read_ += slot.length;
        ++members_;
        if (setup_.member_read) setup_.member_read(slot.offset, slot.length);
        if (slot.offset == 0 && setup_.notice) {
            // The workers detect again from the same bytes and get the same.
            uint8_t window[DETECT_WINDOW] = {};
            if (slot.length) std::memcpy(window, slot.input, slot.length < DETECT_WINDOW ? slot.length : DETECT_WINDOW);
            setup_.notice(detect_file_type(window));
        }
        slot.out.bytes.clear();
        slot.reported = 0;
        return member_held_bytes(slot.length, member_coded_bound(slot.length), true) + setup_.plan.coder_budget;
    }

    void work(size_t index) override {
        CompressSlot& slot = slots_[index];
        CompressOptions co;
        co.workers = 0;
        co.memory_budget = setup_.plan.coder_budget;
        co.temporary_directory = setup_.temporary_directory;
        if (setup_.progress) co.progress = [this, &slot](uint64_t done) { told(slot, done); };
        MemorySource source(slot.input, slot.length);
        slot.result = compress_stream(source, slot.length, slot.out, setup_.model_size, {}, co);
    }

    void finish(size_t index) override {
        CompressSlot& slot = slots_[index];
        out_.write(slot.out.bytes.data(), slot.out.bytes.size());
        total_.consumed += slot.result.consumed;
        total_.written += slot.result.written;
        total_.fell_back = total_.fell_back || slot.result.fell_back;
        ++total_.members;
        told(slot, slot.length);
        // Its storage goes with the member rather than waiting for the slot's next one.
        slot.out.bytes = {};
    }

    CodecResult total() const { return total_; }

private:
    // A member's coder says how far it has come (from 0 again when it codes
    // the member a second time): the run's progress is the sum over members.
    void told(CompressSlot& slot, uint64_t done) {
        if (!setup_.progress || done <= slot.reported) return;
        const uint64_t sum = coded_.fetch_add(done - slot.reported) + (done - slot.reported);
        slot.reported = done;
        setup_.progress(sum);
    }

    ByteSource& in_;
    ByteSink& out_;
    const MemberCompress& setup_;
    std::span<const uint8_t> whole_;
    std::vector<CompressSlot> slots_;
    uint64_t read_ = 0;
    uint64_t members_ = 0;
    bool ended_ = false;
    std::atomic<uint64_t> coded_{0};
    CodecResult total_;
};

}  // namespace

CodecResult compress_members(ByteSource& in, ByteSink& out, const MemberCompress& setup,
                             std::span<const uint8_t> whole) {
    MemberCompressJobs jobs(in, out, setup, whole);
    run_in_order(jobs, setup.plan.workers, setup.plan.in_flight, setup.plan.budget);
    return jobs.total();
}

namespace {

// Bytes that a candidate takes from its check value's magic on: the check
// value and the header after it.
constexpr size_t CANDIDATE = TRAILER_SIZE + HEADER_SIZE;
// The first place a check value can start: after a header and the shortest coded stream.
constexpr size_t FIRST_TRAILER = HEADER_SIZE + 5;
constexpr size_t READ_STEP = size_t{1} << 20;

// The first place at or after `from` in bytes[0, n) where a check value's
// magic is followed by a header a compressor writes, or `n` if there is none.
// `resume` is where a later search must start again once more bytes have
// come: a magic too near the end to be judged, else `n`.
size_t find_candidate(const uint8_t* bytes, size_t n, size_t from, size_t& resume) {
    resume = n;
    while (from < n) {
        const void* hit = std::memchr(bytes + from, TRAILER_MAGIC[0], n - from);
        if (!hit) return n;
        const size_t q = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
        if (n - q < CANDIDATE) {
            resume = q;
            return n;
        }
        if (std::memcmp(bytes + q, TRAILER_MAGIC, 4) == 0 && header_is_valid(parse_header(bytes + q + TRAILER_SIZE)))
            return q;
        from = q + 1;
    }
    return n;
}

// Whether the data holds a candidate boundary after its first member's
// start, read from a source that can go back to its start, and put back there.
bool candidate_ahead(ByteSource& source) {
    std::vector<uint8_t> window(READ_STEP + CANDIDATE);
    size_t kept = 0;  // bytes carried over from the step before
    size_t from = FIRST_TRAILER;
    bool found = false;
    for (;;) {
        const size_t got = read_fully(source, window.data() + kept, READ_STEP);
        const size_t n = kept + got;
        size_t resume = n;
        if (find_candidate(window.data(), n, from < n ? from : n, resume) < n) {
            found = true;
            break;
        }
        if (got < READ_STEP) break;
        // Keep what a magic near the end needs; else nothing.
        const size_t keep_from = resume < n ? resume : n;
        kept = n - keep_from;
        std::memmove(window.data(), window.data() + keep_from, kept);
        from = 0;
    }
    if (!source.rewind()) throw Failure(FailureKind::Io, "cannot go back to the start of the compressed data");
    return found;
}

// One stretch of compressed data in work: its bytes, from a member's header
// to a candidate boundary or the end, and what restoring them on their own gave.
struct RestoreSlot {
    std::vector<uint8_t> coded;
    uint64_t offset = 0;        // of its first byte in the compressed data
    uint64_t original = 0;      // its first member's length, as the header says
    uint64_t coder_budget = 0;
    MemorySink out;
    CodecResult result;
};

class MemberRestoreJobs final : public OrderedJobs {
public:
    MemberRestoreJobs(MemberReader& reader, ByteSink& out, const RestoreOptions& options, unsigned workers,
                      uint64_t budget, size_t slots)
        : reader_(reader), out_(out), options_(options), workers_(workers), budget_(budget), slots_(slots) {}

    // True when take() stopped before a member that is to be restored on
    // the calling thread; cleared by the call.
    bool member_to_stream() {
        const bool yes = stream_;
        stream_ = false;
        return yes;
    }
    // Where the next stretch starts: after everything restored.
    void restart_at(uint64_t offset) { offset_ = offset; }

    uint64_t members_at_once = 0;
    uint64_t stretches_again = 0;

    std::optional<uint64_t> take(size_t index) override {
        RestoreSlot& slot = slots_[index];
        std::vector<uint8_t>& coded = slot.coded;
        coded.resize(HEADER_SIZE);
        const size_t head = read_fully_ahead(coded.data(), HEADER_SIZE);
        coded.resize(head);
        if (head == 0 && (taken_ || !reader_.at_first())) return std::nullopt;
        // Whatever these bytes are, the members one after another say it.
        if (head < HEADER_SIZE) return stream(coded);
        const ContainerHeader header = parse_header(coded.data());
        if (!header_is_valid(header)) return stream(coded);
        MemberRun run;
        run.format = BlockSortSettings{sort_block_size_for(header.model_size),
                                       filter_mode_row(header.filter_mode).dictionary_allowed};
        run.chunk_size = chunk_size_for(header.model_size);
        run.member_length = header.total_length;
        run.limits = RunLimits{workers_, budget_};
        const MemberPlan plan = plan_members(run, false);
        if (plan.workers == 0) return stream(coded);

        // Read on to the next candidate, the end, or more than such a member can code to.
        const uint64_t most = HEADER_SIZE + member_coded_bound(header.total_length) + CANDIDATE;
        size_t from = FIRST_TRAILER;
        size_t end = 0;
        bool at_end = false;
        for (;;) {
            size_t resume = coded.size();
            end = find_candidate(coded.data(), coded.size(), from < coded.size() ? from : coded.size(), resume);
            if (end < coded.size()) break;
            if (at_end) break;
            if (coded.size() > most) return stream(coded);
            from = resume;
            const size_t old = coded.size();
            coded.resize(old + READ_STEP);
            const size_t got = read_fully_ahead(coded.data() + old, READ_STEP);
            coded.resize(old + got);
            at_end = got < READ_STEP;
        }
        if (end < coded.size()) {
            const size_t boundary = end + TRAILER_SIZE;
            reader_.unread(coded.data() + boundary, coded.size() - boundary);
            coded.resize(boundary);
        } else if (!taken_ && reader_.at_first()) {
            // All the data is one stretch: its members one after another,
            // with every worker on their chunks.
            return stream(coded);
        }
        taken_ = true;
        slot.offset = offset_;
        offset_ += coded.size();
        slot.original = header.total_length;
        slot.coder_budget = plan.coder_budget;
        if (options_.member_started && slot.offset >= announced_) {
            options_.member_started(header.total_length);
            announced_ = offset_;
        }
        return coded.size() + header.total_length + plan.coder_budget;
    }

    void work(size_t index) override {
        RestoreSlot& slot = slots_[index];
        slot.out.bytes.clear();
        slot.out.bytes.reserve(static_cast<size_t>(slot.original));
        RestoreOptions ro;
        ro.workers = 0;
        ro.memory_budget = slot.coder_budget;
        MemorySource source(slot.coded);
        slot.result = restore_stream(source, slot.out, ro);
    }

    void finish(size_t index) override {
        RestoreSlot& slot = slots_[index];
        // Members without check values inside the stretch announce themselves only now.
        if (options_.member_started && slot.result.written > slot.original)
            options_.member_started(slot.result.written - slot.original);
        out_.write(slot.out.bytes.data(), slot.out.bytes.size());
        reader_.count(slot.result);
        members_at_once += slot.result.members;
        slot.out.bytes = {};
    }

    void failed(size_t index, size_t later, std::exception_ptr) override {
        // Put back every stretch from the failed one on, the last first, and
        // restore its members one after another: a false candidate costs
        // this member's time; damage fails here as it would without workers.
        const size_t slots = slots_.size();
        for (size_t i = later + 1; i-- > 0;) {
            RestoreSlot& slot = slots_[(index + i) % slots];
            reader_.unread(slot.coded.data(), slot.coded.size());
            slot.out.bytes = {};
        }
        stream_ = false;
        ++stretches_again;
        reader_.restore_next(out_, workers_, reader_.result().written);
        offset_ = reader_.result().consumed;
    }

private:
    size_t read_fully_ahead(uint8_t* data, size_t n) {
        size_t got = 0;
        while (got < n) {
            const size_t r = reader_.read_ahead(data + got, n - got);
            if (r == 0) break;
            got += r;
        }
        return got;
    }

    // Puts the bytes back for the calling thread, which restores the next
    // member once the stretches before it are written.
    std::optional<uint64_t> stream(std::vector<uint8_t>& coded) {
        reader_.unread(coded.data(), coded.size());
        coded.clear();
        stream_ = true;
        return std::nullopt;
    }

    MemberReader& reader_;
    ByteSink& out_;
    const RestoreOptions& options_;
    const unsigned workers_;
    const uint64_t budget_;
    std::vector<RestoreSlot> slots_;
    uint64_t offset_ = 0;     // where the next stretch starts in the compressed data
    uint64_t announced_ = 0;  // members before this offset have been told to member_started
    bool taken_ = false;
    bool stream_ = false;
};

}  // namespace

CodecResult restore_members(ByteSource& in, ByteSink& out, const RestoreOptions& options, unsigned workers) {
    MemberReader reader(in, options);
    // Data that can be read twice is looked through first, so that one
    // member is never held in memory only to find it is the only one.
    const bool one_stretch = in.rewind() && !candidate_ahead(in);
    if (!one_stretch) {
        MemberRun any;
        any.limits = RunLimits{workers, options.memory_budget};
        const uint64_t budget = plan_members(any, false).budget;
        const size_t slots = size_t{workers} + 3;
        MemberRestoreJobs jobs(reader, out, options, workers, budget, slots);
        for (;;) {
            jobs.restart_at(reader.result().consumed);
            run_in_order(jobs, workers + 1, slots, budget);
            if (!jobs.member_to_stream() || !reader.restore_next(out, workers, reader.result().written)) break;
        }
        CodecResult result = reader.result();
        result.members_at_once = jobs.members_at_once;
        result.stretches_again = jobs.stretches_again;
        return result;
    }
    while (reader.restore_next(out, workers, reader.result().written)) {
    }
    return reader.result();
}

}  // namespace quelm
