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

}  // namespace quelm
