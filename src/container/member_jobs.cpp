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
    unsigned own_workers = 0;
    MemorySink out;
    CodecResult result;
    uint64_t reported = 0;  // of this member's input, told to the progress
};

class MemberCompressJobs final : public OrderedJobs {
public:
    MemberCompressJobs(ByteSource& in, ByteSink& out, const MemberCompress& setup, std::span<const uint8_t> whole)
        : in_(in), out_(out), setup_(setup), whole_(whole), slots_(setup.plan.in_flight) {
        if (setup.length >= 0) {
            const auto n = static_cast<uint64_t>(setup.length);
            count_ = n == 0 ? 1 : (n + setup.member_length - 1) / setup.member_length;
        }
    }

    std::optional<TakenJob> take(size_t index) override {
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
        slot.own_workers = member_own_workers(setup_.plan, members_, count_);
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
        return TakenJob{member_held_bytes(slot.length, member_coded_bound(slot.length), true) + setup_.plan.coder_budget};
    }

    uint64_t work(size_t index) override {
        CompressSlot& slot = slots_[index];
        CompressOptions co;
        co.workers = static_cast<int>(slot.own_workers);
        co.memory_budget = setup_.plan.coder_budget;
        co.temporary_directory = setup_.temporary_directory;
        if (setup_.progress) co.progress = [this, &slot](uint64_t done) { told(slot, done); };
        MemorySource source(slot.input, slot.length);
        slot.out.bytes.reserve(static_cast<size_t>(member_coded_bound(slot.length)));
        slot.result = compress_stream(source, slot.length, slot.out, setup_.model_size, {}, co);
        // Only the compressed member waits for its turn.
        slot.buffer = {};
        return slot.out.bytes.capacity();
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
    uint64_t count_ = 0;  // members in all, when the input was measured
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
// Members shorter than this are restored on the calling thread.
constexpr uint64_t WORTH_A_WORKER = uint64_t{64} << 10;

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

// The stretches that the data's candidate boundaries cut it into, read
// from a source that can go back to its start, and put back there.
uint64_t stretches_ahead(ByteSource& source) {
    std::vector<uint8_t> window(READ_STEP + CANDIDATE);
    size_t kept = 0;  // bytes carried over from the step before
    size_t from = FIRST_TRAILER;
    uint64_t stretches = 1;
    for (;;) {
        const size_t got = read_fully(source, window.data() + kept, READ_STEP);
        const size_t n = kept + got;
        size_t resume = n;
        for (size_t at; (at = find_candidate(window.data(), n, from < n ? from : n, resume)) < n;) {
            ++stretches;
            from = at + TRAILER_SIZE + FIRST_TRAILER;
        }
        if (got < READ_STEP) break;
        // Keep what a magic near the end needs, and what lies past a boundary
        // that no check value can start in; else nothing.
        size_t keep_from = resume < n ? resume : n;
        if (from > n) keep_from = n, from -= n;
        else from = from > keep_from ? from - keep_from : 0;
        kept = n - keep_from;
        std::memmove(window.data(), window.data() + keep_from, kept);
    }
    if (!source.rewind()) throw Failure(FailureKind::Io, "cannot go back to the start of the compressed data");
    return stretches;
}

// One stretch of compressed data in work: its bytes, from a member's header
// to a candidate boundary or the end, and what restoring them on their own gave.
struct RestoreSlot {
    std::vector<uint8_t> coded;
    uint64_t offset = 0;        // of its first byte in the compressed data
    uint64_t original = 0;      // its first member's length, as the header says
    uint64_t coder_budget = 0;
    bool here = false;          // restored member by member on the calling thread, from the data itself
    unsigned own_workers = 0;
    MemorySink out;
    CodecResult result;
};

class MemberRestoreJobs final : public OrderedJobs {
public:
    MemberRestoreJobs(MemberReader& reader, ByteSink& out, const RestoreOptions& options, unsigned workers,
                      uint64_t budget, size_t slots, uint64_t stretches)
        : reader_(reader), out_(out), options_(options), workers_(workers), budget_(budget), slots_(slots),
          stretches_(stretches) {}

    uint64_t members_at_once = 0;
    uint64_t stretches_again = 0;

    std::optional<TakenJob> take(size_t index) override {
        RestoreSlot& slot = slots_[index];
        std::vector<uint8_t>& coded = slot.coded;
        slot.here = false;
        coded.resize(HEADER_SIZE);
        const size_t head = read_fully_ahead(coded.data(), HEADER_SIZE);
        coded.resize(head);
        if (head == 0 && (taken_ || !reader_.at_first())) return std::nullopt;
        taken_ = true;
        // Whatever these bytes are, the members one after another say it.
        if (head < HEADER_SIZE) return here(slot);
        const ContainerHeader header = parse_header(coded.data());
        // A short member restores in less time than a hand-over takes.
        if (!header_is_valid(header) || header.total_length < WORTH_A_WORKER) return here(slot);
        MemberRun run;
        run.format = BlockSortSettings{sort_block_size_for(header.model_size),
                                       filter_mode_row(header.filter_mode).dictionary_allowed};
        run.chunk_size = chunk_size_for(header.model_size);
        run.member_length = header.total_length;
        run.limits = RunLimits{workers_, budget_};
        const MemberPlan plan = plan_members(run, false);
        if (plan.workers == 0) return here(slot);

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
            if (coded.size() > most) return here(slot);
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
        } else if (first_stretch_ && reader_.at_first()) {
            // All the data is one stretch: its members one after another,
            // with every worker on their chunks.
            return here(slot);
        }
        first_stretch_ = false;
        // Its place among the stretches counted ahead, as far as the
        // stretches taken so far tell (a false boundary counts as one).
        slot.own_workers = member_own_workers(plan, stretch_index_++, stretches_);
        slot.offset = offset_;
        offset_ += coded.size();
        slot.original = header.total_length;
        slot.coder_budget = plan.coder_budget;
        if (options_.member_started && slot.offset >= announced_) {
            options_.member_started(header.total_length);
            announced_ = offset_;
        }
        return TakenJob{coded.size() + header.total_length + plan.coder_budget};
    }

    uint64_t work(size_t index) override {
        RestoreSlot& slot = slots_[index];
        if (slot.here) {
            // In its turn, on the calling thread: straight from the data to the output.
            reader_.restore_next(out_, workers_, reader_.result().written);
            offset_ = reader_.result().consumed;
            return 0;
        }
        slot.out.bytes.clear();
        slot.out.bytes.reserve(static_cast<size_t>(slot.original));
        RestoreOptions ro;
        ro.memory_budget = slot.coder_budget;
        MemorySource source(slot.coded);
        MemberReader members(source, ro);
        while (members.restore_next(slot.out, slot.own_workers, members.result().written)) {
        }
        slot.result = members.result();
        // The coded bytes wait too: a failure before it puts them back.
        return slot.coded.capacity() + slot.out.bytes.capacity();
    }

    void finish(size_t index) override {
        RestoreSlot& slot = slots_[index];
        if (slot.here) return;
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
    // member from them once the stretches before it are written.
    TakenJob here(RestoreSlot& slot) {
        reader_.unread(slot.coded.data(), slot.coded.size());
        slot.coded.clear();
        slot.here = true;
        ++stretch_index_;
        return TakenJob{0, true};
    }

    MemberReader& reader_;
    ByteSink& out_;
    const RestoreOptions& options_;
    const unsigned workers_;
    const uint64_t budget_;
    std::vector<RestoreSlot> slots_;
    uint64_t offset_ = 0;     // where the next stretch starts in the compressed data
    uint64_t announced_ = 0;  // members before this offset have been told to member_started
    const uint64_t stretches_;   // counted ahead, or 0
    uint64_t stretch_index_ = 0; // of the next stretch, counting those taken here too
    bool taken_ = false;         // some bytes were read
    bool first_stretch_ = true;  // no stretch has gone to a worker yet
};

}  // namespace

CodecResult restore_members(ByteSource& in, ByteSink& out, const RestoreOptions& options, unsigned workers) {
    MemberReader reader(in, options);
    // Data that can be read twice is looked through first, so that one
    // member is never held in memory only to find it is the only one, and
    // the last members can share out the workers. 0: not known.
    const uint64_t stretches = in.rewind() ? stretches_ahead(in) : 0;
    if (stretches != 1) {
        MemberRun any;
        any.limits = RunLimits{workers, options.memory_budget};
        const uint64_t budget = plan_members(any, false).budget;
        const size_t slots = members_in_work(workers + 1);
        MemberRestoreJobs jobs(reader, out, options, workers, budget, slots, stretches);
        run_in_order(jobs, workers + 1, slots, budget);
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
