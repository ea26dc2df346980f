// Helpers shared by the tests: temporary directories, whole-file I/O,
// running the real executable and whole-buffer coding through the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"

namespace quelm::test {

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& data);
std::string read_text(const std::filesystem::path& path);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ToolRun {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs the quelm executable with the given arguments (argv[0] is supplied).
ToolRun run_quelm(const std::vector<std::string>& args);
// The same for the qlm executable.
ToolRun run_qlm(const std::vector<std::string>& args);

// Files in `dir` whose names start with a dot: where a run's temporary
// output would be left behind.
int hidden_files(const std::filesystem::path& dir);

// The size of the partial output that process `pid` is writing in `dir`
// (a file without a name, or a hidden one), found through its open
// descriptors; -1 while it has none open. A negative `pid`: any process.
long long partial_output_size(int pid, const std::filesystem::path& dir);
// As above, for this process.
long long partial_output_size(const std::filesystem::path& dir);
// Waits (some seconds at most) until process `pid` has written part of its
// output in `dir`.
void wait_for_partial_output(int pid, const std::filesystem::path& dir);

// Starts `quelm c 1 input output` with standard output and error going
// nowhere, and with `ignored_signal` (when not 0) ignored from the start, as
// under nohup. Returns its process id.
int start_compressing(const std::filesystem::path& input, const std::filesystem::path& output,
                      int ignored_signal = 0);

// A compressed file's bytes without the check value at its end.
std::vector<uint8_t> without_trailer(std::vector<uint8_t> packed);

// Runs a bash command line in which `quelm` names the executable.
ToolRun run_shell(const std::string& command);

std::filesystem::path golden_dir();

// Whole-buffer compression and restoration through the library (threads
// chosen automatically unless the options say otherwise).
std::vector<uint8_t> compress_bytes(const std::vector<uint8_t>& input, uint32_t model_size,
                                    const CompressOptions& options = {}, CodecResult* result = nullptr);
std::vector<uint8_t> restore_bytes(const std::vector<uint8_t>& packed);
// The same, filling `restored` and returning what the restoration reported.
CodecResult restore_bytes(const std::vector<uint8_t>& packed, std::vector<uint8_t>& restored);

// How many chunks of `chunk_size` bytes of an unfiltered input the
// dictionary branch codes as dictionary streams, in order (its state carries
// from chunk to chunk).
int dictionary_chunks(const std::vector<uint8_t>& input, uint32_t chunk_size);

// The kind of the Failure that restoring `packed` throws, and its message if
// asked for; a test failure (and Refused) when restoring succeeds.
FailureKind restore_error(const std::vector<uint8_t>& packed, std::string* message = nullptr);

// dictionary_expand as a status: 0 when it fills the output, -1 when it
// reports a damaged stream (any other failure passes through).
int expand_status(const uint8_t* stream, uint32_t stream_length, uint8_t* output, uint32_t output_length);

// What one restoration did: its failure, if any, and every byte it wrote
// before it ended.
struct Outcome {
    bool failed = false;
    FailureKind kind = FailureKind::Refused;
    std::string message;
    std::vector<uint8_t> written;
    CodecResult result;  // when it did not fail
};

// Restores `packed` through the codec with these workers and memory budget.
Outcome restore_outcome(const std::vector<uint8_t>& packed, int workers, uint64_t memory_budget = 0);

// The bytes of `data`, read until `limit` bytes have been read: the read
// that would go past it throws an Io failure, "test source: read failed".
class FailingSource final : public ByteSource {
public:
    FailingSource(const std::vector<uint8_t>& data, size_t limit) : inner_(data), limit_(limit) {}
    size_t read(uint8_t* out, size_t n) override;

private:
    MemorySource inner_;
    size_t limit_;
    size_t read_ = 0;
};

// A sink that takes `limit` bytes; the write that would go past it throws
// an Io failure, "test sink: write failed". It keeps what it takes.
class FailingSink final : public ByteSink {
public:
    explicit FailingSink(size_t limit) : limit_(limit) {}
    void write(const uint8_t* data, size_t n) override;
    std::vector<uint8_t> bytes;

private:
    size_t limit_;
};

// Damaged copies of `file`, whose bytes [first, end) are the coded stream,
// each with what was done to it. Cut: 40 bytes into the stream, at a third
// and a half of the file, and 30 bytes before the stream's end. Flipped: one
// byte changed in each, `flips` copies, spread evenly over the stream from
// its first chunk to its last.
using DamagedCopies = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
DamagedCopies cut_copies(const std::vector<uint8_t>& file, size_t first, size_t end);
DamagedCopies flipped_copies(const std::vector<uint8_t>& file, size_t first, size_t end, int flips);

}  // namespace quelm::test
