/*
 * Gives the tests their surroundings: files and temporary directories, the built programs run as
 * child processes, compression and restoring in memory, and damaged copies of packed data. Child
 * processes come in two kinds. run_captured waits for its child and returns status and output,
 * while start_compressing returns at once, so that a test can watch the partial output through
 * /proc and act on the running process. The in-memory helpers either pass a Failure on or turn it
 * into a value the test can compare.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "dictionary/dictionary_branch.hpp"
#include "dictionary/phrase_dictionary.hpp"

namespace quelm::test {

namespace {

// qlm's default options come from the environment: the tests run it as if
// none were set, whatever the shell that started them holds.
[[maybe_unused]] const bool no_default_options = [] {
    // Runs while this file's globals are initialized, before main, so programs started later by
    // fork and exec inherit an environment without the variable.
    unsetenv("QLM_DEFAULTS");
    return true;
}();

}  // namespace

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelm-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string, and the path can be
    // taken only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Runs argv (argv[0] a path) with standard output and error in files.
ToolRun run_captured(std::vector<std::string> args) {
    // Lives until the function returns, so the two files are read before their directory is
    // removed. Files, unlike pipes, cannot fill up and block a child that writes a lot before it
    // is waited for.
    TempDir dir;
    const std::string out_path = (dir / "stdout").string();
    const std::string err_path = (dir / "stderr").string();
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change from here until execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from
        // the test process, and 127 is the status a shell uses for a command it cannot find.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ToolRun run;
    // A child ended by a signal gives -1, which no exit status can be, as those run from 0 to 255.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

}  // namespace

ToolRun run_quelm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUELM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv);
}

ToolRun run_qlm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QLM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv);
}

int hidden_files(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().filename().string()[0] == '.';
    return n;
}

// Finds the file through the open descriptors of a process, since an unnamed file has no directory
// entry. Returns the size of the first match, 0 for one still empty, and -1 when there is none. A
// negative pid searches the processes listed in /proc.
long long partial_output_size(int pid, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    if (pid < 0) {
        std::error_code ec;
        for (const auto& process : fs::directory_iterator("/proc", ec)) {
            const std::string name = process.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // The name is all digits, so the pid passed on is not negative and the recursion goes
            // one level deep.
            const long long size = partial_output_size(std::stoi(name), dir);
            if (size >= 0) return size;
        }
        return -1;
    }
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // Links in /proc show resolved paths, so the directory is resolved too. The closing slash
    // keeps /tmp/a from matching files in /tmp/ab.
    const std::string where = fs::weakly_canonical(dir).string() + "/";
    std::error_code ec;
    // A process that has ended, or whose descriptors may not be read, sets the error code and
    // gives an empty loop, hence -1.
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || target.compare(0, where.size(), where) != 0) continue;
        const std::string name = target.substr(where.size());
        // An unnamed file shows as "#INODE (deleted)"; a hidden one by its name.
        if (name.empty() || (name[0] != '#' && name[0] != '.')) continue;
        struct stat st {};
        // stat follows the descriptor's link to the open file itself, which works even when the
        // file has no name.
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<long long>(st.st_size);
    }
    return -1;
}

long long partial_output_size(const std::filesystem::path& dir) { return partial_output_size(getpid(), dir); }

// Gives up after 4000 waits of 2 ms, about 8 seconds or somewhat more, and does not say so; a test
// that depends on the output has to check for it.
void wait_for_partial_output(int pid, const std::filesystem::path& dir) {
    for (int i = 0; i < 4000 && partial_output_size(pid, dir) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Returns the child's pid without waiting, so the caller has to collect it with waitpid.
int start_compressing(const std::filesystem::path& input, const std::filesystem::path& output, int ignored_signal) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the program starts with it that way.
        if (ignored_signal != 0) signal(ignored_signal, SIG_IGN);
        const int nowhere = open("/dev/null", O_WRONLY);
        dup2(nowhere, 1);
        dup2(nowhere, 2);
        execl(QUELM_EXE, QUELM_EXE, "c", "1", input.c_str(), output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// `packed` must be at least TRAILER_SIZE long, or the subtraction wraps around.
std::vector<uint8_t> without_trailer(std::vector<uint8_t> packed) {
    packed.resize(packed.size() - TRAILER_SIZE);
    return packed;
}

ToolRun run_shell(const std::string& command) {
    // Defines a bash function in front of the command so that `quelm` means the built program. The
    // path stands in single quotes and so must not contain one.
    return run_captured({"/bin/bash", "-c", "quelm() { '" + std::string(QUELM_EXE) + "' \"$@\"; }; " + command});
}

std::vector<uint8_t> compress_bytes(const std::vector<uint8_t>& input, uint32_t model_size,
                                    const CompressOptions& options, CodecResult* result) {
    MemorySource in(input);
    MemorySink out;
    const CodecResult r = compress_stream(in, input.size(), out, model_size, {}, options);
    if (result) *result = r;
    return out.bytes;
}

std::vector<uint8_t> restore_bytes(const std::vector<uint8_t>& packed) {
    std::vector<uint8_t> restored;
    restore_bytes(packed, restored);
    return restored;
}

CodecResult restore_bytes(const std::vector<uint8_t>& packed, std::vector<uint8_t>& restored) {
    MemorySource in(packed);
    MemorySink out;
    const CodecResult r = restore_stream(in, out);
    // Comes after restore_stream, so `restored` keeps its old contents when that throws.
    restored = std::move(out.bytes);
    return r;
}

FailureKind restore_error(const std::vector<uint8_t>& packed, std::string* message) {
    try {
        restore_bytes(packed);
    } catch (const Failure& e) {
        if (message) *message = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "restoring succeeded";
    // The test has already been marked as failed; this value merely satisfies the return type, and
    // `message` is left as it was.
    return FailureKind::Refused;
}

std::filesystem::path golden_dir() { return std::filesystem::path(QUELM_TEST_DATA) / "golden"; }

int expand_status(const uint8_t* stream, uint32_t stream_length, uint8_t* output, uint32_t output_length) {
    try {
        dictionary_expand(stream, stream_length, output, output_length);
        return 0;
    } catch (const Failure& e) {
        // Damage becomes -1; a failure of another kind is not an expected answer here and goes on
        // to the test.
        if (e.kind() != FailureKind::Damaged) throw;
        return -1;
    }
}

int dictionary_chunks(const std::vector<uint8_t>& input, uint32_t chunk_size) {
    // One dictionary serves the whole loop, since what it keeps from earlier chunks can influence
    // the choice for later ones. `chunk_size` must not be 0, or the loop would not advance.
    PhraseDictionary dictionary;
    std::vector<uint8_t> stream;
    int count = 0;
    for (size_t pos = 0; pos < input.size(); pos += chunk_size) {
        const size_t length = std::min<size_t>(chunk_size, input.size() - pos);
        count += choose_dictionary_payload(dictionary, input.data() + pos, static_cast<uint32_t>(length), stream);
    }
    return count;
}

size_t FailingSource::read(uint8_t* out, size_t n) {
    // Judges by the bytes asked for, not those available: with a limit of 100 and 90 read, a
    // request for 20 throws even if the inner source has only 5 left.
    if (read_ + n > limit_) throw Failure(FailureKind::Io, "test source: read failed");
    const size_t got = inner_.read(out, n);
    read_ += got;
    return got;
}

void FailingSink::write(const uint8_t* data, size_t n) {
    // Checked before inserting, so a write that crosses the limit leaves none of its bytes behind.
    if (bytes.size() + n > limit_) throw Failure(FailureKind::Io, "test sink: write failed");
    bytes.insert(bytes.end(), data, data + n);
}

DamagedCopies cut_copies(const std::vector<uint8_t>& file, size_t first, size_t end) {
    DamagedCopies copies;
    // The file must reach at least 40 bytes beyond `first`, and `end` must be 30 or more.
    for (size_t keep : {first + 40, file.size() / 3, file.size() / 2, end - 30}) {
        copies.emplace_back("cut to " + std::to_string(keep),
                            std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)));
    }
    return copies;
}

DamagedCopies flipped_copies(const std::vector<uint8_t>& file, size_t first, size_t end, int flips) {
    DamagedCopies copies;
    const size_t span = end - first - 16;
    for (int i = 0; i < flips; ++i) {
        // Spreads the flips evenly from first + 8 to end - 8: with first 20, end 136 and three
        // flips they fall on 28, 78 and 128. A single flip goes to first + 8. `end` must lie at
        // least 16 past `first`.
        const size_t at = first + 8 + span * static_cast<size_t>(i) / static_cast<size_t>(flips > 1 ? flips - 1 : 1);
        std::vector<uint8_t> copy = file;
        // The masks go round through 0x11, 0x22, 0x44 and 0x88, so each flip changes two bits of
        // its byte.
        copy[at] ^= static_cast<uint8_t>(0x11 << (i % 4));
        copies.emplace_back("flip at " + std::to_string(at), std::move(copy));
    }
    return copies;
}

Outcome restore_outcome(const std::vector<uint8_t>& packed, int workers, uint64_t memory_budget) {
    MemorySource in(packed);
    MemorySink out;
    RestoreOptions options;
    options.workers = workers;
    options.memory_budget = memory_budget;
    Outcome outcome;
    try {
        outcome.result = restore_stream(in, out, options);
    } catch (const Failure& e) {
        outcome.failed = true;
        outcome.kind = e.kind();
        outcome.message = e.what();
    }
    // Taken after the catch, so the bytes written before a failure are part of the outcome.
    outcome.written = out.bytes;
    return outcome;
}

}  // namespace quelm::test
