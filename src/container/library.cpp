// The public interface of include/quelm/quelm.hpp over the codec: opening and
// checking files, counting bytes for the progress callback, and turning the
// core's errors into Failure.
#include "quelm/quelm.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "common/endian.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/file_stream.hpp"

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
    void restart() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = 0;
        reported_ = true;
        progress_(0, total_);
    }

private:
    std::mutex mutex_;
    const uint64_t total_;
    const ProgressFn& progress_;
    uint64_t done_ = 0;
    bool reported_ = false;
};

// The input of a compression, which the relay hears of when it is read again.
class RestartingSource final : public ByteSource {
public:
    RestartingSource(ByteSource& inner, ProgressRelay& relay) : inner_(inner), relay_(relay) {}
    size_t read(uint8_t* data, size_t n) override { return inner_.read(data, n); }
    bool rewind() override {
        if (!inner_.rewind()) return false;
        relay_.restart();
        return true;
    }

private:
    ByteSource& inner_;
    ProgressRelay& relay_;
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

InputKind input_kind(const Detection& d) {
    InputKind kind;
    kind.fast_coder = d.filter_mode == FILTER_FAST;
    if (d.filter_mode == FILTER_DELTA || d.filter_mode == FILTER_AUDIO_DELTA) kind.filter = InputKind::Filter::Delta;
    if (d.filter_mode == FILTER_X86) kind.filter = InputKind::Filter::X86;
    kind.channels = d.channel_count;
    kind.sample_width = d.sample_width;
    kind.wave_audio = d.wave_audio;
    kind.wave_bits = d.wave_bits;
    kind.wave_channels = d.wave_channels;
    return kind;
}

Result public_result(const CodecResult& r) {
    Result result;
    result.read = r.consumed;
    result.written = r.written;
    result.fell_back = r.fell_back;
    switch (r.trailer) {
        case TrailerCheck::Empty: result.check = IntegrityCheck::Empty; break;
        case TrailerCheck::Absent: result.check = IntegrityCheck::Absent; break;
        case TrailerCheck::Verified: result.check = IntegrityCheck::Verified; break;
    }
    return result;
}

void check_model_size(const Options& options) {
    if (options.model_size < 1 || options.model_size > 10)
        throw Failure(FailureKind::Refused,
                      "model size " + std::to_string(options.model_size) + " is outside 1 to 10");
}

constexpr uint64_t MAX_INPUT = 0xFFFFFFFFull;

std::string too_large_text(uint64_t length) {
    return "input of " + std::to_string(length) + " bytes is too large: the format holds at most 4294967295 bytes";
}

// Compresses or restores between a source and a sink, with the progress
// counted as the options ask. `length` is the input's length when compressing.
CodecResult run_codec(bool compressing, ByteSource& in, uint64_t length, ByteSink& out, const Options& options) {
    if (compressing) {
        CompressOptions co;
        co.threads = options.threads;
        DetectionNotice notice;
        if (options.detected) notice = [&options](const Detection& d) { options.detected(input_kind(d)); };
        const auto model_size = static_cast<uint32_t>(options.model_size);
        if (!options.progress) return compress_stream(in, length, out, model_size, notice, co);
        // Progress is the input coded, as the coders report it from inside chunks.
        ProgressRelay relay(length, options.progress);
        co.progress = [&relay](uint64_t done) { relay.report(done); };
        RestartingSource source(in, relay);
        const CodecResult result = compress_stream(source, length, out, model_size, notice, co);
        relay.report(length);
        return result;
    }
    RestoreOptions ro;
    ro.threads = options.threads;
    if (!options.progress) return decompress_stream(in, out, ro);
    // The restored length is the header's first field; read it here and hand
    // the bytes on, so that the source never has to be rewound.
    uint8_t head[HEADER_SIZE];
    const size_t got = read_fully(in, head, HEADER_SIZE);
    const uint64_t total = got >= 4 ? load_le32(head) : 0;
    ReplaySource replay(head, got, in);
    // Progress is the data decoded and walked inside a chunk, and then written.
    ProgressRelay relay(total, options.progress);
    ro.progress = [&relay](uint64_t done) { relay.report(done); };
    ProgressSink counted(out, relay);
    const CodecResult result = decompress_stream(replay, counted, ro);
    relay.report(total);
    return result;
}

Result run_memory(bool compressing, std::span<const uint8_t> data, std::vector<uint8_t>& out,
                  const Options& options) {
    if (compressing) {
        check_model_size(options);
        if (data.size() > MAX_INPUT) throw Failure(FailureKind::TooLarge, too_large_text(data.size()));
    }
    try {
        MemorySource source(data.data(), data.size());
        MemorySink sink;
        const CodecResult r = run_codec(compressing, source, data.size(), sink, options);
        out = std::move(sink.bytes);
        return public_result(r);
    } catch (const std::bad_alloc&) {
        throw Failure(FailureKind::Memory, "out of memory");
    }
}

// Stored in front of a length-first message: why an input must be measured.
constexpr const char* LENGTH_FIRST = "the compressed file stores the input's length first";

// The two files of one run. A regular output (or one that does not exist
// yet) is written to a new temporary file beside it, which replaces the
// output only when the run has succeeded; so a failed run leaves an existing
// output as it was, and concurrent runs onto one name each leave a complete
// file or none. Devices and FIFOs are written in place. Unless the run is
// committed, the destructor closes both files and removes the temporary file
// (or a regular output written in place).
class FilePair {
public:
    FilePair(const std::filesystem::path& input, const std::filesystem::path& output)
        : input_(input), output_(output) {}
    FilePair(const FilePair&) = delete;
    FilePair& operator=(const FilePair&) = delete;
    ~FilePair() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        if (!committed_ && !partial_.empty()) ::unlink(partial_.c_str());
    }

    // Opens the input and checks it against the output; nothing is done to the output yet.
    void open_input() {
        in = std::fopen(input_.c_str(), "rb");
        if (!in) fail_io(input_, errno);
        struct stat out_stat {};
        if (fstat(fileno(in), &in_stat_) != 0) fail_io(input_, errno);
        // A directory opens for reading on Linux, but its reads fail and its "length" is meaningless.
        if (S_ISDIR(in_stat_.st_mode)) fail_io(input_, EISDIR);
        if (stat(output_.c_str(), &out_stat) == 0 && in_stat_.st_dev == out_stat.st_dev &&
            in_stat_.st_ino == out_stat.st_ino)
            throw Failure(FailureKind::Refused,
                          output_.string() + ": the output is the input file; refusing to overwrite it", output_);
    }

    // The input's length, measured by seeking to its end. Pipes, devices and
    // special files cannot be measured that way (a seek fails, or gives 0 for
    // a file that still has bytes to read); they are refused, never coded as
    // shorter than they are.
    uint64_t input_length() {
        off_t end = 0;
        if (fseeko(in, 0, SEEK_END) != 0 || (end = ftello(in)) < 0 || fseeko(in, 0, SEEK_SET) != 0)
            throw Failure(FailureKind::Refused,
                          input_.string() + ": cannot compress this input: its length cannot be measured (" +
                              system_message(errno) + "), and " + LENGTH_FIRST,
                          input_);
        if (end == 0) check_no_more_input(0);
        return static_cast<uint64_t>(end);
    }

    // Fails when the input has bytes beyond the `measured` ones that were read.
    void check_no_more_input(uint64_t measured) {
        if (std::fgetc(in) == EOF) {
            if (std::ferror(in)) fail_io(input_, errno);
            return;
        }
        throw Failure(FailureKind::Refused,
                      input_.string() + ": cannot compress this input: it holds more than its measured length of " +
                          std::to_string(measured) + " bytes (a special file, or it grew during the run), and " +
                          LENGTH_FIRST,
                      input_);
    }

    void open_output(const Options& options) {
        struct stat existing {};
        const bool special = stat(output_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
        if (special) {
            // A device or FIFO: written as it is, and never removed.
            out = std::fopen(output_.c_str(), "wb");
            if (!out) fail_io(output_, errno);
        } else if (!open_temporary()) {
            // The directory takes no new file, but the output itself may be writable.
            out = std::fopen(output_.c_str(), "wb");
            if (!out) fail_io(output_, errno);
            partial_ = output_;
            in_place_ = true;
        }
        if (options.output_opened) options.output_opened(partial_);
    }

    // Flushes and closes the output (its write errors only show here), gives
    // it the input's permissions and times, and moves it into place.
    void commit(std::vector<std::string>& warnings) {
        if (std::fflush(out) != 0 || std::ferror(out)) fail_io(output_, errno);
        if (!partial_.empty()) copy_metadata(fileno(out), warnings);
        std::FILE* closing = out;
        out = nullptr;
        if (std::fclose(closing) != 0) fail_io(output_, errno);
        if (!partial_.empty() && !in_place_ && std::rename(partial_.c_str(), output_.c_str()) != 0)
            fail_io(output_, errno);
        committed_ = true;
        std::fclose(in);
        in = nullptr;
    }

    [[noreturn]] static void fail_io(const std::filesystem::path& file, int error) { throw_io(file.string(), error); }

    std::FILE* in = nullptr;
    std::FILE* out = nullptr;

private:
    // A new file beside the output, private until it is complete. False when
    // the directory cannot take one.
    bool open_temporary() {
        const std::filesystem::path name_part = output_.filename();
        if (name_part.empty() || name_part == "." || name_part == "..") return false;  // no file to stand beside
        const std::filesystem::path dir = output_.has_parent_path() ? output_.parent_path() : ".";
        // Hidden, and named after the output it is to become.
        std::string base(".");
        base += output_.filename().string();
        base += ".quelm-XXXXXX";
        std::string name = (dir / base).string();
        const int fd = mkstemp(name.data());
        if (fd < 0) return false;
        out = fdopen(fd, "wb");
        if (!out) {
            const int error = errno;
            ::close(fd);
            ::unlink(name.c_str());
            fail_io(output_, error);
        }
        partial_ = name;
        return true;
    }

    // The input's permission bits (never more) and times, and as root its
    // owner and group. Failing to set them does not fail the run.
    void copy_metadata(int fd, std::vector<std::string>& warnings) const {
        auto warn = [&](const char* what) {
            warnings.push_back(output_.string() + ": cannot set its " + what + " (" + system_message(errno) + ")");
        };
        if (geteuid() == 0 && fchown(fd, in_stat_.st_uid, in_stat_.st_gid) != 0) warn("owner and group");
        if (fchmod(fd, in_stat_.st_mode & 0777) != 0) warn("permissions");
        const struct timespec times[2] = {in_stat_.st_atim, in_stat_.st_mtim};
        if (futimens(fd, times) != 0) warn("access and modification times");
    }

    const std::filesystem::path& input_;
    const std::filesystem::path& output_;
    struct stat in_stat_ {};
    std::filesystem::path partial_;  // the file this run made and removes on failure
    bool in_place_ = false;          // partial_ is the output itself
    bool committed_ = false;
};

Result run_files(bool compressing, const std::filesystem::path& input, const std::filesystem::path& output,
                 const Options& options) {
    if (compressing) check_model_size(options);
    FilePair files(input, output);
    try {
        files.open_input();
        uint64_t length = 0;
        if (compressing) {
            length = files.input_length();
            if (length > MAX_INPUT) throw Failure(FailureKind::TooLarge, input.string() + ": " + too_large_text(length), input);
        }
        files.open_output(options);
        FileSource source(files.in, input.string());
        FileSink sink(files.out, output.string());
        const CodecResult r = run_codec(compressing, source, length, sink, options);
        if (compressing) files.check_no_more_input(length);
        Result result = public_result(r);
        files.commit(result.warnings);
        return result;
    } catch (const Failure& e) {
        // Failures that name no file are about the input, but for running out of memory.
        if (e.file().empty() && e.kind() != FailureKind::Memory) throw e.about(input);
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure(FailureKind::Memory, "out of memory");
    }
}

}  // namespace

Result compress_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
    return run_files(true, input, output, options);
}

Result restore_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
    return run_files(false, input, output, options);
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
