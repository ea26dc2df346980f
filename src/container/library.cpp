// The public interface of include/quelm/quelm.hpp over the codec: opening and
// checking files, counting bytes for the progress callback, and turning the
// core's errors into Failure.
#include "quelm/quelm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "common/endian.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/file_stream.hpp"
#include "container/input_members.hpp"
#include "container/member_scan.hpp"
#include "container/output_file.hpp"

namespace quelm {

namespace {

using ProgressFn = std::function<void(uint64_t, uint64_t)>;

// The run's progress as the options' callback wants it, whichever threads
// report: calls one at a time, `done` only growing and never past the total
// (but for a restart from 0 when a compression is coded again).
class ProgressRelay {
public:
    ProgressRelay(uint64_t total, const ProgressFn& progress) : total_(total), progress_(progress) {}
    void report(uint64_t done) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done > total_) done = total_;
        if (reported_ && done <= done_) return;
        done_ = done;
        reported_ = true;
        progress_(done_, total_);
    }
    // Back to `done`, where the member that is coded again starts.
    void restart(uint64_t done) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = done;
        reported_ = true;
        progress_(done_, total_);
    }
    // The total as far as it is known: an input read ahead a member at a
    // time, or compressed data whose members say their lengths one by one.
    void raise_total(uint64_t total) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total > total_) total_ = total;
    }

private:
    std::mutex mutex_;
    uint64_t total_;
    const ProgressFn& progress_;
    uint64_t done_ = 0;
    bool reported_ = false;
};

// The input of a compression, which the relay hears of when it is read again.
class RestartingSource final : public ByteSource {
public:
    RestartingSource(ByteSource& inner, ProgressRelay& relay, uint64_t offset)
        : inner_(inner), relay_(relay), offset_(offset) {}
    size_t read(uint8_t* data, size_t n) override { return inner_.read(data, n); }
    bool rewind() override {
        if (!inner_.rewind()) return false;
        relay_.restart(offset_);
        return true;
    }

private:
    ByteSource& inner_;
    ProgressRelay& relay_;
    uint64_t offset_;
};

// Counts the restored bytes written to `inner`, a step at a time, so that
// progress moves while a large chunk is written.
class ProgressSink final : public ByteSink {
public:
    ProgressSink(ByteSink& inner, ProgressRelay& relay) : inner_(inner), relay_(relay) {}
    void write(const uint8_t* data, size_t n) override {
        for (size_t put = 0; put < n;) {
            const size_t step = n - put < PROGRESS_STEP ? n - put : PROGRESS_STEP;
            inner_.write(data + put, step);
            put += step;
            done_ += step;
            relay_.report(done_);
        }
    }
    bool rewind() override {
        if (!inner_.rewind()) return false;
        done_ = 0;
        return true;
    }

private:
    ByteSink& inner_;
    ProgressRelay& relay_;
    uint64_t done_ = 0;
};

IntegrityCheck public_check(TrailerCheck check) {
    switch (check) {
        case TrailerCheck::Empty: return IntegrityCheck::Empty;
        case TrailerCheck::Verified: return IntegrityCheck::Verified;
        case TrailerCheck::Absent: break;
    }
    return IntegrityCheck::Absent;
}

Result public_result(const CodecResult& r) {
    Result result;
    result.read = r.consumed;
    result.written = r.written;
    result.fell_back = r.fell_back;
    result.check = public_check(r.trailer);
    result.members = r.members;
    return result;
}

void check_model_size(const Options& options) {
    if (!model_size_in_range(options.model_size))
        throw Failure(FailureKind::Refused,
                      "model size " + std::to_string(options.model_size) + " is outside 1 to 10");
}

CompressOptions compress_options(const Options& options) {
    CompressOptions co;
    co.threads = options.threads;
    co.memory_budget = options.memory_budget;
    co.temporary_directory = options.temporary_directory;
    return co;
}

DetectionNotice detection_notice(const Options& options) {
    if (!options.detected) return {};
    return [&options](const Detection& d) { options.detected(input_kind(d)); };
}

// Compresses one whole input held in memory.
CodecResult compress_memory(ByteSource& in, uint64_t length, ByteSink& out, const Options& options) {
    CompressOptions co = compress_options(options);
    const DetectionNotice notice = detection_notice(options);
    const auto model_size = static_cast<uint32_t>(options.model_size);
    if (!options.progress) return compress_stream(in, length, out, model_size, notice, co);
    // Progress is the input coded, as the coders report it from inside chunks.
    ProgressRelay relay(length, options.progress);
    co.progress = [&relay](uint64_t done) { relay.report(done); };
    RestartingSource source(in, relay, 0);
    const CodecResult result = compress_stream(source, length, out, model_size, notice, co);
    relay.report(length);
    return result;
}

// Where a compression of a file goes: `open` is called once the input has
// been measured (so that an input refused for its length leaves the output
// untouched), `mark` before each member, so that a rewindable output goes
// back no further than the member's start.
struct CompressTarget {
    std::function<ByteSink&()> open;
    std::function<void()> mark;
};

// Compresses everything a file gives from its position, as one member or
// (with Options::any_input) several.
CodecResult compress_input(std::FILE* in, const std::string& name, const CompressTarget& target,
                           const Options& options) {
    MemberInputOptions mo;
    mo.any_input = options.any_input;
    // No more than half a chunk in memory: less than the coder's own buffers.
    mo.memory_limit = static_cast<size_t>(chunk_size(options.model_size) / 2);
    mo.temporary_directory = options.temporary_directory;

    CompressOptions co = compress_options(options);
    const auto model_size = static_cast<uint32_t>(options.model_size);
    DetectionNotice notice = detection_notice(options);
    ProgressRelay relay(0, options.progress);
    ByteSink* out = nullptr;
    CodecResult total;
    auto measured = [&](uint64_t length) {
        relay.raise_total(length);
        out = &target.open();
    };
    auto code = [&](ByteSource& member, uint64_t length, uint64_t offset) {
        if (target.mark) target.mark();
        CodecResult r;
        if (options.progress) {
            relay.raise_total(offset + length);
            co.progress = [&relay, offset](uint64_t done) { relay.report(offset + done); };
            RestartingSource source(member, relay, offset);
            r = compress_stream(source, length, *out, model_size, notice, co);
            relay.report(offset + length);
        } else {
            r = compress_stream(member, length, *out, model_size, notice, co);
        }
        // The input's kind is told once, from its first member.
        notice = nullptr;
        total.consumed += r.consumed;
        total.written += r.written;
        total.fell_back = total.fell_back || r.fell_back;
        ++total.members;
    };
    for_each_member(in, name, mo, measured, code);
    return total;
}

// Restores from a source, with the progress counted as the options ask.
CodecResult restore_input(ByteSource& in, ByteSink& out, const Options& options) {
    RestoreOptions ro;
    ro.threads = options.threads;
    ro.memory_budget = options.memory_budget;
    if (!options.progress) return restore_stream(in, out, ro);
    // Progress is the data decoded and walked inside a chunk, and then
    // written; the total grows with each member's length.
    ProgressRelay relay(0, options.progress);
    uint64_t announced = 0;
    ro.member_started = [&relay, &announced](uint64_t length) {
        announced += length;
        relay.raise_total(announced);
    };
    ro.progress = [&relay](uint64_t done) { relay.report(done); };
    ProgressSink counted(out, relay);
    const CodecResult result = restore_stream(in, counted, ro);
    relay.report(announced);
    return result;
}

// Turns what escapes a run into the library's one failure type, naming `input`.
template <typename Run>
auto guarded(const std::filesystem::path& input, Run&& run) -> decltype(run()) {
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
        check_member_length(data.size());
    }
    return guarded({}, [&] {
        MemorySource source(data.data(), data.size());
        MemorySink sink;
        const CodecResult r =
            compressing ? compress_memory(source, data.size(), sink, options) : restore_input(source, sink, options);
        out = std::move(sink.bytes);
        return public_result(r);
    });
}

// The two files of one run. The input is opened first, so that an input
// that cannot be read leaves the output untouched; the output is opened
// when the run has checked the input, as an OutputFile: put in place only
// by commit(), and otherwise left as it was.
class FilePair {
public:
    FilePair(const std::filesystem::path& input, const std::filesystem::path& output)
        : input_(input), output_(output) {}
    FilePair(const FilePair&) = delete;
    FilePair& operator=(const FilePair&) = delete;
    ~FilePair() {
        if (in) std::fclose(in);
    }

    // Opens the input by name and checks it against the output; nothing is done to the output yet.
    void open_input() {
        in = std::fopen(input_.c_str(), "rb");
        if (!in) fail_io(input_, errno);
        check_input();
    }

    // The input is a descriptor of the caller's, read from its position.
    void open_input(int fd) {
        in = stream_on_copy(fd, "rb", input_.string());
        check_input();
    }

    OutputFile& open_output(const Options& options) {
        OutputRules rules;
        rules.replace = options.replace_output;
        rules.note_partial = options.output_opened;
        return output_file_.emplace(output_, rules);
    }

    // Puts the output in place with the input's permissions and times.
    void commit(std::vector<std::string>& warnings) {
        output_file_->commit(S_ISREG(in_stat_.st_mode) ? &in_stat_ : nullptr, warnings);
        std::fclose(in);
        in = nullptr;
    }

    [[noreturn]] static void fail_io(const std::filesystem::path& file, int error) { throw_io(file.string(), error); }

    std::FILE* in = nullptr;

private:
    void check_input() {
        if (fstat(fileno(in), &in_stat_) != 0) fail_io(input_, errno);
        // A directory opens for reading on Linux, but its reads fail and its "length" is meaningless.
        if (S_ISDIR(in_stat_.st_mode)) fail_io(input_, EISDIR);
        if (output_.empty()) return;
        struct stat out_stat {};
        if (stat(output_.c_str(), &out_stat) == 0 && in_stat_.st_dev == out_stat.st_dev &&
            in_stat_.st_ino == out_stat.st_ino)
            throw Failure(FailureKind::Refused,
                          output_.string() + ": the output is the input file; refusing to overwrite it", output_);
    }

    const std::filesystem::path& input_;
    const std::filesystem::path& output_;
    struct stat in_stat_ {};
    std::optional<OutputFile> output_file_;
};

// A file run over an input that is opened by `open_input`.
template <typename OpenInput>
Result run_files(bool compressing, const std::filesystem::path& input, const std::filesystem::path& output,
                 const Options& options, OpenInput&& open_input) {
    if (compressing) check_model_size(options);
    FilePair files(input, output);
    return guarded(input, [&] {
        open_input(files);
        std::optional<FileSink> sink;
        auto open = [&]() -> ByteSink& {
            OutputFile& out = files.open_output(options);
            return sink.emplace(out.stream(), output.string(), out.owned());
        };
        CodecResult r;
        if (compressing) {
            r = compress_input(files.in, input.string(), {open, [&sink] { sink->mark(); }}, options);
        } else {
            FileSource source(files.in, input.string());
            r = restore_input(source, open(), options);
        }
        Result result = public_result(r);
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
    return run_files(compressing, input.name, output, options,
                     [&input](FilePair& files) { files.open_input(input.fd); });
}

// A stream of its own over a descriptor that the caller keeps open.
class DescriptorFile {
public:
    DescriptorFile(const Descriptor& d, const char* mode) : file_(stream_on_copy(d.fd, mode, d.name)) {}
    ~DescriptorFile() {
        if (file_) std::fclose(file_);
    }
    DescriptorFile(const DescriptorFile&) = delete;
    DescriptorFile& operator=(const DescriptorFile&) = delete;
    std::FILE* get() { return file_; }
    // Flushes and closes; write errors that were buffered show here.
    void close(const std::string& name) {
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fflush(f) != 0 || std::ferror(f)) {
            const int error = errno;
            std::fclose(f);
            throw_io(name, error);
        }
        if (std::fclose(f) != 0) throw_io(name, errno);
    }

private:
    std::FILE* file_ = nullptr;
};

Result run_descriptors(bool compressing, const Descriptor& input, const Descriptor& output, const Options& options) {
    if (compressing) check_model_size(options);
    return guarded(input.name, [&] {
        // As with a named file: a directory's reads fail and its "length" is meaningless.
        struct stat st {};
        if (fstat(input.fd, &st) == 0 && S_ISDIR(st.st_mode)) throw_io(input.name, EISDIR);
        DescriptorFile in(input, "rb");
        DescriptorFile out(output, "wb");
        // Never rewound: the descriptor may be shared.
        FileSink sink(out.get(), output.name, false);
        FileSource source(in.get(), input.name);
        const CodecResult r =
            compressing ? compress_input(in.get(), input.name, {[&sink]() -> ByteSink& { return sink; }, {}}, options)
                        : restore_input(source, sink, options);
        out.close(output.name);
        return public_result(r);
    });
}

// Takes restored data and keeps nothing.
class DiscardSink final : public ByteSink {
public:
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
    FilePair files(input, no_output);
    return guarded(input, [&] {
        files.open_input();
        FileSource source(files.in, input.string());
        DiscardSink discard;
        return public_result(restore_input(source, discard, options));
    });
}

namespace {

Listing list_members(const std::filesystem::path& input, std::vector<Listing::Member>* each) {
    const std::filesystem::path no_output;  // FilePair keeps a reference: not a temporary
    FilePair files(input, no_output);
    return guarded(input, [&] {
        files.open_input();
        struct stat st {};
        if (fstat(fileno(files.in), &st) != 0) throw_io(input.string(), errno);
        Listing listing = scan_members(files.in, input.string(), each);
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
    run_memory(false, compressed, out, options);
    return out;
}

Result restore(std::span<const uint8_t> compressed, std::vector<uint8_t>& out, const Options& options) {
    return run_memory(false, compressed, out, options);
}

}  // namespace quelm
