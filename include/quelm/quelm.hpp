// Quelm's library interface: lossless compression and restoration of one file
// or one memory buffer.
//
//     #include <quelm/quelm.hpp>
//
//     quelm::Options options;
//     options.model_size = 3;
//     std::vector<uint8_t> packed = quelm::compress(data, options);
//     std::vector<uint8_t> again = quelm::restore(packed);
//
//     options.progress = [](uint64_t done, uint64_t total) { ... };
//     quelm::Result r = quelm::compress_file("notes.txt", "notes.qlm", options);
//
// Errors are reported by throwing quelm::Failure, whose kind() says what went
// wrong; no function of the library prints anything or ends the process. The
// functions keep no state between calls, so several runs may go on at once on
// different threads (each needs its own working memory; see the model sizes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelm/export.h"
#include "quelm/failure.hpp"

namespace quelm {

// What compressing found at the start of the input, and so how it is coded.
struct InputKind {
    enum class Filter { None, Delta, X86 };
    bool fast_coder = false;         // already-compressed media (JPEG, GIF, MPEG audio, ASF): the fast coder
    Filter filter = Filter::None;    // for the block-sorting coder: the filter applied to every chunk
    unsigned channels = 0;           // Delta: interleaved channels (1 to 32)
    unsigned sample_width = 0;       // Delta: bytes per sample (1, 2 or 4)
    bool wave_audio = false;         // RIFF audio with a usable channel count and sample size
    unsigned wave_bits = 0;          // wave_audio: bits per sample
    unsigned wave_channels = 0;      // wave_audio: channels
};

struct Options {
    // Compressing: 1 to 10. The input is coded in chunks of 2^(model_size + 18)
    // bytes; larger chunks compress better and need more memory. Restoring
    // takes the model size from the compressed data and ignores this one.
    int model_size = 5;

    // Called as the run goes on with the bytes done out of the total: input
    // bytes read when compressing, restored bytes written when restoring (the
    // total is then the length stored in the compressed data). `done` only
    // grows, except that it starts again from 0 when a compression is coded a
    // second time (see Result::fell_back). Calls never overlap, but they may
    // come from a worker thread of the library that does the reading or
    // writing rather than from the calling thread. Keep the callback short;
    // an exception thrown from it ends the run and reaches the caller.
    std::function<void(uint64_t done, uint64_t total)> progress;

    // Compressing: called once on the calling thread when the input's kind is
    // known, before any coded byte is written.
    std::function<void(const InputKind&)> detected;

    // File functions: called on the calling thread with the name of the
    // file that the run made and that is to be removed if the process is
    // interrupted: once when the output is opened, before anything is
    // written (a hidden temporary file beside the output; an empty path
    // when there is nothing to remove: the temporary file has no name and
    // goes by itself when the process ends, or the output is a device or
    // FIFO), and once more when the finished file stands for a moment under
    // a hidden name before it is renamed over an existing output. A program
    // that removes the partial file when it is interrupted by a signal
    // notes the path here.
    std::function<void(const std::filesystem::path& partial_file)> output_opened;

    // Worker threads beside the coder: -1 uses one fewer than the processors
    // the process may run on, 0 works on the calling thread alone, any other
    // value that many (at most 64).
    // Compressing with one worker: while the coder waits for it, a
    // short-lived helper thread may share the worker's sort or phrase
    // substitution, so that two threads stay busy, never more. With two or
    // more, an input of several chunks is read (and its dictionary decided)
    // on one of them while the others sort chunks at once and the calling
    // thread codes them in order. The compressed data is the same in every case.
    // Restoring with two or more workers restores several chunks at once,
    // each on one worker, while the calling thread decodes the next; the
    // restored data, and the failure reported for damaged data, are the same
    // for every thread count.
    int threads = -1;

    // The memory, in bytes, that the chunks in work at once may take
    // together: restoring, each needs about six times the chunk size while
    // it is restored; compressing, about two to five times (buffer,
    // dictionary stream, sort). 0: a quarter of the physical memory, or what
    // one worker needs if that is more. A smaller budget works on fewer
    // chunks at once, down to one; it never makes a run fail.
    uint64_t memory_budget = 0;

    // Compressing: what to do with an input that the format cannot describe
    // as one compressed file. false: such inputs are refused, namely inputs
    // whose length cannot be measured before coding (pipes, terminals,
    // special files) and inputs of 4 GiB or more. true: an input that cannot
    // be measured is read through a temporary file in `temporary_directory`
    // (never held in memory beyond a small first piece), and an input of
    // 4 GiB or more is written as several complete compressed files one after
    // another (members), each of at most 4294967295 bytes of the input. An
    // input shorter than 4 GiB gives the same bytes either way.
    bool any_input = false;

    // Where temporary files go: a piped input read ahead, and compressed data
    // held back until it is known to be right when the output cannot be
    // rewound. Empty: $TMPDIR, else /tmp. Such files are removed as soon as
    // they are made, so that nothing is left behind by any run.
    std::filesystem::path temporary_directory;

    // File functions: false refuses to replace an output that exists
    // (FailureKind::Exists), checked before the run and again, atomically,
    // when the finished output is moved into place.
    bool replace_output = true;

    // Compressing: 0 (the default) writes one compressed file, or members
    // of at most 4294967295 bytes for an input of 4 GiB or more (with
    // any_input). Above 0: the input is cut into members of this many bytes
    // (rounded up to whole chunks of the model size, at most the whole
    // chunks that fit below 4 GiB; the last member shorter), each exactly
    // the compressed file that its bytes alone give, so the output depends
    // only on the input, the model size and this value. Members are
    // compressed and restored on several threads at once, at a cost in
    // ratio of a few hundredths of a percent for members of 16 MiB and more;
    // a reader of the format that knows only single members restores the
    // first member alone. An input that can be measured may then be of any
    // length, without any_input.
    uint64_t member_size = 0;
};

// The original bytes of each member but the last for Options::member_size
// `member_size` (not 0) at model size `model_size` (1 to 10): rounded up to
// whole chunks, and no more than the whole chunks that one member holds.
constexpr uint64_t member_length(uint64_t member_size, int model_size) {
    const uint64_t chunk = uint64_t{1} << (model_size + 18);
    const uint64_t most = (uint64_t{0xFFFFFFFF} / chunk) * chunk;
    const uint64_t chunks = member_size / chunk + (member_size % chunk != 0);
    return chunks >= most / chunk ? most : chunks * chunk;
}

// How restoring checked the data. A compressed file ends either with the
// coded data followed by one check value, or with the coded data alone; any
// other ending is reported as damage (FailureKind::Damaged).
enum class IntegrityCheck {
    Empty,     // restoring: the original was empty (the file is the header alone); nothing to check
    Absent,    // restoring: no check value followed the coded data (as from a writer of the format that
               // adds none): the restored data could not be verified
    Verified,  // restoring: the restored data matched the check value
};

struct Result {
    uint64_t read = 0;     // bytes of input used (the whole input; when restoring, header and trailer included)
    uint64_t written = 0;  // bytes of output
    // Compressing: the block-sorting coder could not code the input exactly,
    // so it was coded again with the fast coder.
    bool fell_back = false;
    // Restoring: the weakest check of the members (Absent when any member
    // carried no check value, Empty when every member was empty).
    IntegrityCheck check = IntegrityCheck::Absent;
    // Complete compressed files that the compressed data held one after
    // another, each restored to the next part of the output.
    uint64_t members = 0;
    // File functions: what could not be carried over to the output (the
    // input's permissions, times, owner), one message each; the run itself
    // succeeded.
    std::vector<std::string> warnings;
};

// An open file descriptor and the name that messages give it.
struct Descriptor {
    int fd = -1;
    std::string name;
};

// Compresses the file `input` into `output`, which is created or replaced.
// The output may not be the input file itself (also through a link). The
// output is opened once, and what was opened decides how it is written:
// - a regular file, or a name that does not exist yet: the data goes to a
//   new temporary file in the output's directory (without a name where the
//   file system allows, else a hidden one), which takes the output's name
//   only when the run has succeeded. A failed or interrupted run leaves an
//   existing output as it was; an existing file is never written in place,
//   so where no temporary file can be made beside it (a directory that
//   takes no new file) the run is refused. A symlink is replaced as a
//   whole, its target left alone.
// - a device or FIFO: written in place through the descriptor that was
//   opened and checked, and never removed. A symlink is followed, and a
//   FIFO opened, only where the kernel's protection of shared sticky
//   directories (such as /tmp) would allow: a link or FIFO there that
//   belongs neither to the user nor to the directory's owner is not used.
// - /dev/fd/N, /proc/self/fd/N, /dev/stdout, /dev/stderr: the data goes to
//   that descriptor of the caller's, at its position.
// With Options::replace_output false, an existing output of any kind is
// refused, but for /dev/null and the descriptor names above.
// The output gets the input's permission bits and times (and owner, when
// run as root).
QUELM_API Result compress_file(const std::filesystem::path& input, const std::filesystem::path& output,
                     const Options& options = {});

// Restores the compressed file `input` into `output`, with the same rules for the files.
QUELM_API Result restore_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    const Options& options = {});

// As above, with the input a descriptor of the caller's, read from its
// present position (a file, a pipe, a socket; not closed).
QUELM_API Result compress_file(const Descriptor& input, const std::filesystem::path& output,
                               const Options& options = {});
QUELM_API Result restore_file(const Descriptor& input, const std::filesystem::path& output,
                              const Options& options = {});

// Compresses everything `input` gives until its end (a pipe, a terminal, a
// file of any size: Options::any_input applies) into `output`, from its
// current position. Neither descriptor is closed. A failed run may have
// written part of the output; a descriptor cannot be taken back.
QUELM_API Result compress_descriptor(const Descriptor& input, const Descriptor& output, const Options& options = {});

// Restores the compressed data that `input` gives until its end into `output`.
QUELM_API Result restore_descriptor(const Descriptor& input, const Descriptor& output, const Options& options = {});

// Restores the compressed file `input` and checks it, writing nothing.
QUELM_API Result test_file(const std::filesystem::path& input, const Options& options = {});

// What a compressed file's headers say, read without restoring it. A
// member's coded data has no stated length, so each member is taken to end
// at the first check value that is followed by the end of the file or by
// another header, or else at the first header that could start a member,
// or else at the end of the file (so a member without a check value that is
// followed by one with one is listed as one, the first). list_file throws a damaged-file Failure
// when that reading shows the file to be cut short or damaged (a header
// that no compressor writes, coded data too short to be any, a check value
// cut off or followed by too few bytes for a header); damage inside the
// coded data is found only by restoring (test_file).
struct Listing {
    // Whether the members end with check values.
    enum class Checks {
        All,      // every member does (or the file holds only empty ones)
        Unknown,  // a member ends without one, or with one followed by bytes that form no header
                  // (which restoring would find damaged): only restoring tells which
        Missing,  // a member ends without one
    };
    // One member of the file, as its header and the scan find it.
    struct Member {
        uint64_t offset = 0;      // of its header, from the start of the file
        uint64_t compressed = 0;  // its bytes: header, coded data and check value
        uint64_t original = 0;    // bytes it restores to (0: an empty member, the header alone)
        int model_size = 0;       // its chunk size is chunk_size(model_size)
        InputKind kind;
        Checks check = Checks::All;  // All: it ends with a check value, or is empty
    };
    uint64_t compressed = 0;  // bytes of the file
    uint64_t original = 0;    // bytes of the restored data
    uint64_t members = 0;
    int model_size = 0;       // of the first member
    InputKind kind;           // of the first member
    Checks checks = Checks::All;  // the weakest of the members'
};
QUELM_API Listing list_file(const std::filesystem::path& input);
// As above, and replaces the contents of `each` with every member in the
// order of the file. A file can hold a member every 11 bytes, so the list of
// a large file can take much memory. (The list is a separate argument so that
// Listing keeps its layout for programs built against an earlier header.)
QUELM_API Listing list_file(const std::filesystem::path& input, std::vector<Listing::Member>& each);

// Compresses a buffer into a new one.
QUELM_API std::vector<uint8_t> compress(std::span<const uint8_t> data, const Options& options = {});
// As above, replacing the contents of `out`, and returning what the run found.
QUELM_API Result compress(std::span<const uint8_t> data, std::vector<uint8_t>& out, const Options& options = {});

// Restores compressed data into a new buffer.
QUELM_API std::vector<uint8_t> restore(std::span<const uint8_t> compressed, const Options& options = {});
QUELM_API Result restore(std::span<const uint8_t> compressed, std::vector<uint8_t>& out, const Options& options = {});

// The model sizes that compressing takes (Options::model_size).
inline constexpr int MIN_MODEL_SIZE = 1;
inline constexpr int MAX_MODEL_SIZE = 10;
constexpr bool model_size_in_range(long long model_size) {
    return model_size >= MIN_MODEL_SIZE && model_size <= MAX_MODEL_SIZE;
}

// The chunk size of a model size (1 to 10): 2^(model_size + 18) bytes.
constexpr uint64_t chunk_size(int model_size) { return uint64_t{1} << (model_size + 18); }

}  // namespace quelm
