// The public interface of include/quelm/quelm.hpp over the codec: the runs
// over memory, files and descriptors, and turning the core's errors into Failure.
#include "quelm/quelm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <optional>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "common/endian.hpp"
#include "container/caller_reports.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/file_pair.hpp"
#include "container/file_stream.hpp"
#include "container/input_members.hpp"
#include "container/library_runs.hpp"
#include "container/member_jobs.hpp"
#include "container/member_scan.hpp"
#include "container/output_file.hpp"
#include "run/threads.hpp"

namespace quelm {

namespace {

// There is no default case, so a compiler can warn when TrailerCheck gains a value; Absent breaks
// out to the final return.
IntegrityCheck public_check(TrailerCheck check) {
    switch (check) {
        case TrailerCheck::Empty: return IntegrityCheck::Empty;
        case TrailerCheck::Verified: return IntegrityCheck::Verified;
        case TrailerCheck::Absent: break;
    }
    return IntegrityCheck::Absent;
}

}  // namespace

// Sets no warnings: run_files has commit() add them to the result afterwards.
Result public_result(const CodecResult& r) {
    Result result;
    result.read = r.consumed;
    result.written = r.written;
    result.fell_back = r.fell_back;
    result.check = public_check(r.trailer);
    result.members = r.members;
    return result;
}

// The later casts of model_size to uint32_t rely on the range kept here, so each compressing run
// calls this before it opens or codes anything. Restoring skips it, because restore_input does not
// read model_size.
void check_model_size(const Options& options) {
    if (!model_size_in_range(options.model_size))
        throw Failure(FailureKind::Refused,
                      "model size " + std::to_string(options.model_size) + " is outside 1 to 10");
}

namespace {

CompressOptions compress_options(const Options& options) {
    CompressOptions co;
    co.workers = options.threads;
    co.memory_budget = options.memory_budget;
    co.temporary_directory = options.temporary_directory;
    return co;
}

// The returned notice holds `options` by reference, so `options` must outlive every run that keeps
// the notice. Without a callback the notice is empty, and no InputKind is built.
DetectionNotice detection_notice(const Options& options) {
    if (!options.detected) return {};
    return [&options](const Detection& d) { options.detected(input_kind(d)); };
}

// The members of an input cut as Options::member_size asks, in work at
// once as the plan finds room for (one after another when it finds none).
CodecResult compress_cut(ByteSource& in, int64_t length, ByteSink& out, const Options& options,
                         CallerReports& reports, std::span<const uint8_t> whole = {}) {
    const auto model_size = static_cast<uint32_t>(options.model_size);
    MemberCompress setup;
    setup.model_size = model_size;
    setup.member_length = member_length(options.member_size, options.model_size);
    setup.length = length;
    // `length` stays signed because compress_input passes -1 for an input that could not be
    // measured.
    setup.plan = plan_member_compress(model_size, setup.member_length, length,
                                      RunLimits{choose_workers(options.threads), options.memory_budget});
    setup.notice = detection_notice(options);
    setup.temporary_directory = options.temporary_directory;
    if (options.progress) {
        setup.progress = [&reports](uint64_t coded) { reports.report(coded); };
        // A read of 100 bytes at offset 200 passes 300 to raise_total, so an unmeasured input,
        // whose total starts at 0, gets one that follows the reading.
        setup.member_read = [&reports](uint64_t offset, uint64_t n) { reports.raise_total(offset + n); };
    }
    const CodecResult result = compress_members(in, out, setup, whole);
    if (options.progress) reports.report(result.consumed);
    return result;
}

}  // namespace

CodecResult compress_known(ByteSource& in, uint64_t length, ByteSink& out, const Options& options,
                           std::span<const uint8_t> whole, StreamCompressor coder) {
    // An input to be cut into members goes to compress_cut, and `coder` is not used; `coder` only
    // gets an input that is coded whole, as one member.
    if (options.member_size != 0) {
        CallerReports reports(length, options.progress);
        return compress_cut(in, static_cast<int64_t>(length), out, options, reports, whole);
    }
    CompressOptions co = compress_options(options);
    const DetectionNotice notice = detection_notice(options);
    const auto model_size = static_cast<uint32_t>(options.model_size);
    if (!options.progress) return coder(in, length, out, model_size, notice, co);
    // Progress is the input coded, as the coders report it from inside chunks.
    CallerReports reports(length, options.progress);
    co.progress = [&reports](uint64_t done) { reports.report(done); };
    RestartingSource source(in, reports, 0);
    const CodecResult result = coder(source, length, out, model_size, notice, co);
    // The last report is the full length, wherever the coder's own reports stopped.
    reports.report(length);
    return result;
}

namespace {

// Compresses one whole input held in memory.
CodecResult compress_memory(std::span<const uint8_t> data, ByteSink& out, const Options& options) {
    MemorySource in(data.data(), data.size());
    // The bytes go along twice, as a source and as a span: compress_known passes the span on when
    // it cuts the input into members, and otherwise reads the source alone.
    return compress_known(in, data.size(), out, options, data);
}

// Where a compression of a file goes: `open` is called once the input has
// been measured (so that an input refused for its length leaves the output
// untouched), `mark` before each member, so that a rewindable output goes
// back no further than the member's start.
struct CompressTarget {
    std::function<ByteSink&()> open;
    // May be empty, as run_descriptors leaves it: its sink cannot be rewound, so there is no
    // position to mark.
    std::function<void()> mark;
};

// Codes the members of an input one after another as they come, each the
// compressed file of its bytes alone, and adds up what they did.
class MembersInTurn {
public:
    MembersInTurn(const Options& options, CallerReports& reports)
        : options_(options), reports_(reports), co_(compress_options(options)), notice_(detection_notice(options)) {}

    void code(ByteSource& member, uint64_t length, uint64_t offset, ByteSink& out) {
        const auto model_size = static_cast<uint32_t>(options_.model_size);
        CodecResult r;
        if (options_.progress) {
            reports_.raise_total(offset + length);
            // Set anew for each member because the offset is captured by value: for a member at
            // offset 1000, the coder's 200 is reported as 1200, so progress runs on from one
            // member to the next.
            co_.progress = [this, offset](uint64_t done) { reports_.report(offset + done); };
            RestartingSource source(member, reports_, offset);
            r = compress_stream(source, length, out, model_size, notice_, co_);
            reports_.report(offset + length);
        } else {
            r = compress_stream(member, length, out, model_size, notice_, co_);
        }
        // The input's kind is told once, from its first member.
        notice_ = nullptr;
        total.consumed += r.consumed;
        total.written += r.written;
        // One member that fell back is enough to report the whole run as fallen back.
        total.fell_back = total.fell_back || r.fell_back;
        ++total.members;
    }

    CodecResult total;

private:
    const Options& options_;
    CallerReports& reports_;
    CompressOptions co_;
    DetectionNotice notice_;
};

// Compresses everything a file gives from its position, as one member or
// (with Options::any_input) several.
CodecResult compress_input(std::FILE* in, const std::string& name, const CompressTarget& target,
                           const Options& options) {
    MemberInputOptions mo;
    mo.any_input = options.any_input;
    mo.memory_limit = read_ahead_limit(options);
    mo.temporary_directory = options.temporary_directory;

    const auto model_size = static_cast<uint32_t>(options.model_size);
    CallerReports reports(0, options.progress);
    ByteSink* out = nullptr;
    // `out` is null until this has run, so it must come before the first member is coded.
    // for_each_member calls it ahead of the coder, and the planned path below calls it by hand.
    auto measured = [&](uint64_t length) {
        reports.raise_total(length);
        out = &target.open();
    };
    if (options.member_size != 0) {
        mo.member_limit = member_length(options.member_size, options.model_size);
        mo.members_asked = true;
        // A measured stream is left at the position it had, so for_each_member can measure it
        // again when the plan finds no room for workers. Without any_input, an input that cannot
        // be measured already fails here.
        const int64_t length = measure_input(in, name, mo);
        const MemberPlan plan = plan_member_compress(model_size, mo.member_limit, length,
                                                     RunLimits{choose_workers(options.threads), options.memory_budget});
        // With no room for members at once, the members one after another
        // below read no more than the coder takes at a time.
        if (plan.workers > 0) {
            measured(length >= 0 ? static_cast<uint64_t>(length) : 0);
            FileSource source(in, name);
            const CodecResult result = compress_cut(source, length, *out, options, reports);
            // The members were planned for the measured length. One byte more throws here, and
            // run_files then does not reach its commit.
            if (length >= 0) check_input_ended(in, name, static_cast<uint64_t>(length));
            return result;
        }
    }
    MembersInTurn members(options, reports);
    for_each_member(in, name, mo, measured, [&](ByteSource& member, uint64_t length, uint64_t offset) {
        if (target.mark) target.mark();
        members.code(member, length, offset, *out);
    });
    return members.total;
}

// Fails once an input has given more than one compressed file holds.
class CappedSource final : public ByteSource {
public:
    explicit CappedSource(ByteSource& inner) : inner_(inner) {}
    size_t read(uint8_t* data, size_t n) override {
        const size_t got = inner_.read(data, n);
        // A count of 4294967295 passes and 4294967296 throws. Each byte is counted once, because
        // the coder rewinds the copy that for_each_unmeasured_member holds in memory or in its
        // temporary file, not this source.
        read_ += got;
        if (read_ > MEMBER_LIMIT)
            throw Failure(FailureKind::TooLarge, "input of more than " + std::to_string(MEMBER_LIMIT) +
                                                     " bytes is too large: the format holds at most " +
                                                     std::to_string(MEMBER_LIMIT) + " bytes");
        return got;
    }

private:
    ByteSource& inner_;
    uint64_t read_ = 0;
};

}  // namespace

// Half a chunk is the longest unmeasured input that is coded straight from memory; a longer one
// goes through a temporary file. for_each_unmeasured_member lowers the limit further when a member
// may hold less than that.
size_t read_ahead_limit(const Options& options) { return static_cast<size_t>(chunk_size(options.model_size) / 2); }

CodecResult compress_unmeasured(ByteSource& in, ByteSink& out, const Options& options, size_t memory_limit) {
    MemberInputOptions mo;
    mo.any_input = true;
    mo.memory_limit = memory_limit;
    mo.temporary_directory = options.temporary_directory;
    if (options.member_size != 0) {
        mo.member_limit = member_length(options.member_size, options.model_size);
        mo.members_asked = true;
    }
    CappedSource capped(in);
    // With neither option set, the input has to fit into one member. for_each_unmeasured_member
    // looks for a byte beyond a full member before it codes that member, so the cap throws before
    // anything has been written to `out`.
    ByteSource& source = options.any_input || options.member_size != 0 ? in : capped;
    CallerReports reports(0, options.progress);
    MembersInTurn members(options, reports);
    for_each_unmeasured_member(source, mo, [&](ByteSource& member, uint64_t length, uint64_t offset) {
        members.code(member, length, offset, out);
    });
    return members.total;
}

CodecResult restore_input(ByteSource& in, ByteSink& out, const Options& options, bool members_at_once) {
    RestoreOptions ro;
    ro.workers = options.threads;
    ro.memory_budget = options.memory_budget;
    ro.members_at_once = members_at_once;
    if (!options.progress) return restore_stream(in, out, ro);
    // Progress is the data decoded and walked inside a chunk, and then
    // written; the total grows with each member's length.
    CallerReports reports(0, options.progress);
    uint64_t announced = 0;
    // The total is a running sum: members of 100 and 50 bytes announce 100, then 150. The
    // callbacks hold locals of this function by reference, so they must not be kept beyond the
    // restore_stream call.
    ro.member_started = [&reports, &announced](uint64_t length) {
        announced += length;
        reports.raise_total(announced);
    };
    ro.progress = [&reports](uint64_t done) { reports.report(done); };
    ReportingSink counted(out, reports);
    const CodecResult result = restore_stream(in, counted, ro);
    reports.report(announced);
    return result;
}

namespace {

// Turns what escapes a run into the library's one failure type, naming `input`.
template <typename Run>
auto guarded(const std::filesystem::path& input, Run&& run) -> decltype(run()) {
    // Exceptions of other types pass through unchanged, as does a Failure that already names a
    // file.
    try {
        return run();
    } catch (const Failure& e) {
        // Failures that name no file are about the input, but for running out of memory.
        if (e.file().empty() && e.kind() != FailureKind::Memory && !input.empty()) throw e.about(input);
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure(FailureKind::Memory, "out of memory");
    }
}

Result run_memory(bool compressing, std::span<const uint8_t> data, std::vector<uint8_t>& out,
                  const Options& options) {
    if (compressing) {
        check_model_size(options);
        // With a member_size the input is cut up, so its whole length may exceed what one member
        // holds. Without one, more than 4294967295 bytes are refused before any coding.
        if (options.member_size == 0) check_member_length(data.size());
    }
    // The empty path makes guarded() pass on a Failure that names no file as it is, since a run
    // over memory has no file to name.
    return guarded({}, [&] {
        MemorySource source(data.data(), data.size());
        MemorySink sink;
        const CodecResult r =
            compressing ? compress_memory(data, sink, options) : restore_input(source, sink, options);
        // Assigned only once the run has succeeded: a Failure leaves the caller's vector as it
        // was, and a success replaces its content rather than adding to it.
        out = std::move(sink.bytes);
        return public_result(r);
    });
}

// A file run over an input that is opened by `open_input`.
template <typename OpenInput>
Result run_files(bool compressing, const std::filesystem::path& input, const std::filesystem::path& output,
                 const Options& options, OpenInput&& open_input) {
    // Checked outside guarded(), so a failure about this option is not given the input's name, and
    // before either file is opened.
    if (compressing) check_model_size(options);
    FilePair files(input, output);
    return guarded(input, [&] {
        open_input(files);
        // Lives inside the run while `files` lives outside it, so the sink is gone before the
        // OutputFile whose stream it writes to.
        std::optional<FileSink> sink;
        auto open = [&]() -> ByteSink& {
            OutputFile& out = files.open_output(options);
            return sink.emplace(out.stream(), output.string(), out.owned());
        };
        CodecResult r;
        if (compressing) {
            // The mark callback dereferences `sink`, which is empty until `open` has run;
            // compress_input keeps to that order.
            r = compress_input(files.in, input.string(), {open, [&sink] { sink->mark(); }}, options);
        } else {
            FileSource source(files.in, input.string());
            // open() is an argument, so the output is opened before restore_input reads its first
            // byte. A damaged input then throws with the output opened but not committed.
            r = restore_input(source, open(), options);
        }
        Result result = public_result(r);
        // Comes last because it puts the output in place: a throw from any step above skips it.
        // Its warnings go straight into the result, which therefore has to be built first.
        files.commit(result.warnings);
        return result;
    });
}

Result run_files(bool compressing, const std::filesystem::path& input, const std::filesystem::path& output,
                 const Options& options) {
    return run_files(compressing, input, output, options, [](FilePair& files) { files.open_input(); });
}

Result run_files(bool compressing, const Descriptor& input, const std::filesystem::path& output,
                 const Options& options) {
    // Any path made from input.name here lives until the inner run returns, as the reference kept
    // by FilePair needs.
    return run_files(compressing, input.name, output, options,
                     [&input](FilePair& files) { files.open_input(input.fd); });
}

Result run_descriptors(bool compressing, const Descriptor& input, const Descriptor& output, const Options& options) {
    if (compressing) check_model_size(options);
    return guarded(input.name, [&] {
        // As with a named file: a directory's reads fail and its "length" is meaningless.
        struct stat st {};
        // A failing fstat is not reported here: a descriptor that is not open fails next, when
        // stream_on_copy duplicates it.
        if (fstat(input.fd, &st) == 0 && S_ISDIR(st.st_mode)) throw_io(input.name, EISDIR);
        DescriptorFile in(input, "rb");
        DescriptorFile out(output, "wb");
        // Never rewound: the descriptor may be shared.
        FileSink sink(out.get(), output.name, false);
        FileSource source(in.get(), input.name);
        const CodecResult r =
            compressing ? compress_input(in.get(), input.name, {[&sink]() -> ByteSink& { return sink; }, {}}, options)
                        : restore_input(source, sink, options);
        // Closed by hand because the destructor ignores what fclose returns, and a full disk may
        // show only when the last buffered bytes go out. The sink must not be used after this.
        out.close(output.name);
        return public_result(r);
    });
}

// Takes restored data and keeps nothing.
class DiscardSink final : public ByteSink {
public:
    // test_file goes through the same restore_input as a real restore; only the writing is left
    // out.
    void write(const uint8_t*, size_t) override {}
};

}  // namespace

Result compress_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
    return run_files(true, input, output, options);
}

Result restore_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
    return run_files(false, input, output, options);
}

Result compress_file(const Descriptor& input, const std::filesystem::path& output, const Options& options) {
    return run_files(true, input, output, options);
}

Result restore_file(const Descriptor& input, const std::filesystem::path& output, const Options& options) {
    return run_files(false, input, output, options);
}

Result compress_descriptor(const Descriptor& input, const Descriptor& output, const Options& options) {
    return run_descriptors(true, input, output, options);
}

Result restore_descriptor(const Descriptor& input, const Descriptor& output, const Options& options) {
    return run_descriptors(false, input, output, options);
}

Result test_file(const std::filesystem::path& input, const Options& options) {
    const std::filesystem::path no_output;  // FilePair keeps a reference: not a temporary
    // With an empty output path check_input skips the same-file comparison, and as open_output is
    // not called, no output file comes into being.
    FilePair files(input, no_output);
    return guarded(input, [&] {
        files.open_input();
        FileSource source(files.in, input.string());
        DiscardSink discard;
        return public_result(restore_input(source, discard, options));
    });
}

namespace {

// `each` may be null, which the one-argument list_file passes when only the listing as a whole is
// wanted.
Listing list_members(const std::filesystem::path& input, std::vector<Listing::Member>* each) {
    const std::filesystem::path no_output;  // FilePair keeps a reference: not a temporary
    FilePair files(input, no_output);
    return guarded(input, [&] {
        files.open_input();
        struct stat st {};
        if (fstat(fileno(files.in), &st) != 0) throw_io(input.string(), errno);
        Listing listing = scan_members(files.in, input.string(), each);
        // This is the file's size as fstat gave it before the scan, not a sum over the members
        // found.
        listing.compressed = static_cast<uint64_t>(st.st_size);
        return listing;
    });
}

}  // namespace

Listing list_file(const std::filesystem::path& input) { return list_members(input, nullptr); }

Listing list_file(const std::filesystem::path& input, std::vector<Listing::Member>& each) {
    return list_members(input, &each);
}

std::vector<uint8_t> compress(std::span<const uint8_t> data, const Options& options) {
    std::vector<uint8_t> out;
    run_memory(true, data, out, options);
    return out;
}

Result compress(std::span<const uint8_t> data, std::vector<uint8_t>& out, const Options& options) {
    return run_memory(true, data, out, options);
}

std::vector<uint8_t> restore(std::span<const uint8_t> compressed, const Options& options) {
    std::vector<uint8_t> out;
    // The Result is dropped here; a caller who needs the integrity check or the member count has
    // to use the overload that returns it.
    run_memory(false, compressed, out, options);
    return out;
}

Result restore(std::span<const uint8_t> compressed, std::vector<uint8_t>& out, const Options& options) {
    return run_memory(false, compressed, out, options);
}

}  // namespace quelm
