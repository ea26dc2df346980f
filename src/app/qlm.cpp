// qlm: the compressor with the command line of the usual Unix compressors.
// FILE becomes FILE.qlm and back, several files in one run, standard input
// to standard output as a filter (also under tar -I), testing and listing.
// The library does the coding and all the file handling; this program only
// chooses names, prints and counts what failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/interrupt.hpp"
#include "app/progress.hpp"
#include "app/qlm_options.hpp"
#include "quelm/quelm.hpp"

#ifndef QUELM_VERSION
#define QUELM_VERSION "unknown"
#endif

namespace {

using quelm::app::QlmCommand;
using quelm::app::QlmMode;

const char PROGRAM[] = "qlm";
const char SUFFIX[] = ".qlm";
const char STDIN_NAME[] = "(stdin)";
const char STDOUT_NAME[] = "(stdout)";

const char USAGE[] =
    "Usage: qlm [OPTION]... [FILE]...\n"
    "Compress each FILE into FILE.qlm, or restore FILE.qlm into FILE; the inputs are kept.\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -z, --compress       compress (the default)\n"
    "  -d, --decompress     restore (also --uncompress)\n"
    "  -t, --test           check that each compressed FILE restores exactly; write nothing\n"
    "  -l, --list           show the sizes, model size and kind of each compressed FILE\n"
    "  -c, --stdout         write to standard output (several FILEs one after another)\n"
    "  -o, --output=FILE    write to FILE (one input only; - is standard output)\n"
    "  -k, --keep           keep the input files (the default)\n"
    "      --rm             remove each input file once its output is complete (when\n"
    "                       restoring, only once the restored data is verified)\n"
    "  -f, --force          replace existing outputs; write compressed data to a terminal\n"
    "                       and read it from one; compress FILEs that end in .qlm\n"
    "  -1 ... -10           model size (default 5); also --model=N\n"
    "  -T, --threads=N      threads: 0 (the default) uses every core the process may use,\n"
    "                       1 codes on one thread\n"
    "  -M, --memory=SIZE    memory for the chunks in work at once, such as 500M or 2G\n"
    "                       (default a quarter of the physical memory); with less, fewer\n"
    "                       chunks are in work, never fewer than one thread needs\n"
    "  -q, --quiet          no warnings and no progress display\n"
    "  -v, --verbose        a summary line for each file\n"
    "  -h, --help           show this text\n"
    "  -V, --version        show the version\n"
    "\n"
    "Model sizes: chunk size, and peak memory on one processor to compress / to restore\n"
    "(restoring walks up to four blocks at once; -M 1 keeps it to one; other thread\n"
    "counts take other amounts: see the manual page):\n"
// The measured figures, generated at build time from doc/memory_table.tsv.
#include "memory_table.inc"
    "\n"
    "Exit status: 0 success; 1 a failure or a refused command line; 2 with -t, some\n"
    "file carries no check value, so it restores but cannot be verified.\n";

// Standard error in front of anything else written there, so that a
// message does not land inside the progress line.
void message(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

bool ends_with_suffix(const std::string& name) {
    const size_t n = sizeof SUFFIX - 1;
    return name.size() >= n && name.compare(name.size() - n, n, SUFFIX) == 0;
}

// "delta, 3 channels x 1 byte"
std::string counted(unsigned n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string kind_text(const quelm::Listing& listing) {
    const quelm::InputKind& k = listing.kind;
    if (listing.original == 0 && listing.members <= 1) return "empty";
    if (k.fast_coder) return "media, fast coder";
    if (k.wave_audio) {
        // A compressed file keeps the sample width of its filter, not the bit
        // depth: one byte stands for 8-bit and for 24-bit samples alike.
        unsigned bits = k.wave_bits;
        if (bits == 0 && (k.sample_width == 2 || k.sample_width == 4)) bits = k.sample_width * 8;
        const std::string depth = bits != 0 ? counted(bits, "bit") : "8 or 24 bits";
        return "wave audio, " + depth + ", " + counted(k.wave_channels, "channel");
    }
    switch (k.filter) {
        case quelm::InputKind::Filter::Delta:
            return "delta, " + counted(k.channels, "channel") + " x " + counted(k.sample_width, "byte");
        case quelm::InputKind::Filter::X86: return "executable, x86 filter";
        case quelm::InputKind::Filter::None: break;
    }
    return "block-sorting";
}

// Whether the members carry check values; "unknown" when only restoring can tell.
const char* checks_text(quelm::Listing::Checks checks) {
    switch (checks) {
        case quelm::Listing::Checks::All: return "yes";
        case quelm::Listing::Checks::Unknown: return "unknown";
        case quelm::Listing::Checks::Missing: return "no";
    }
    return "no";
}

std::string ratio_text(uint64_t original, uint64_t compressed) {
    if (compressed == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(original) / static_cast<double>(compressed));
    return text;
}

class Runner {
public:
    explicit Runner(const QlmCommand& command) : cmd_(command) {
        inputs_ = cmd_.files;
        if (inputs_.empty()) inputs_.push_back("-");
    }

    int run() {
        if (!terminals_allowed()) return 1;
        if (cmd_.mode == QlmMode::List) return list_all();
        for (const std::string& input : inputs_) {
            if (!one(input)) failed_ = true;
        }
        if (failed_) return 1;
        return unverified_ ? 2 : 0;
    }

private:
    bool writes_data() const { return cmd_.mode == QlmMode::Compress || cmd_.mode == QlmMode::Restore; }

    // Standard output is where the data of `input` goes.
    bool to_stdout(const std::string& input) const {
        if (!writes_data()) return false;
        if (cmd_.to_stdout) return true;
        return input == "-" && !cmd_.output_given;
    }

    // Compressed data on a terminal is of no use to anyone and may upset it.
    bool terminals_allowed() const {
        if (cmd_.force) return true;
        bool reads_stdin = false, writes_stdout = false;
        for (const std::string& input : inputs_) {
            reads_stdin |= input == "-";
            writes_stdout |= to_stdout(input);
        }
        if (cmd_.mode == QlmMode::Compress && writes_stdout && isatty(STDOUT_FILENO) == 1) {
            message("compressed data not written to a terminal; use -f to force");
            return false;
        }
        if ((cmd_.mode == QlmMode::Restore || cmd_.mode == QlmMode::Test) && reads_stdin &&
            isatty(STDIN_FILENO) == 1) {
            message("compressed data not read from a terminal; use -f to force");
            return false;
        }
        return true;
    }

    // Refuses a named input that is no file to code; true when it may go on.
    bool usable_input(const std::string& input, bool writing_stdout) {
        struct stat st {};
        if (stat(input.c_str(), &st) != 0) {
            message(input + ": " + std::strerror(errno));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            message(input + ": is a directory -- skipped");
            return false;
        }
        // Devices would be read without end or are not meant to be replaced
        // by a name beside them; a pipe or a device may go to standard output.
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !writing_stdout && !cmd_.force) {
            message(input + ": is not a regular file -- skipped");
            return false;
        }
        return true;
    }

    quelm::Options options_for(quelm::app::ProgressDisplay& progress) const {
        quelm::Options options;
        options.model_size = cmd_.model_size;
        options.threads = cmd_.threads;
        options.memory_budget = cmd_.memory_budget;
        options.any_input = true;
        options.replace_output = cmd_.force;
        options.output_opened = quelm::app::arm_interruptions;
        options.progress = [&progress](uint64_t done, uint64_t total) {
            progress.update(done, total);
            quelm::app::note_progress_line(progress.shown());
        };
        return options;
    }

    quelm::app::ProgressDisplay progress_for(const std::string& name) const {
        quelm::app::ProgressDisplay progress(STDERR_FILENO, cmd_.verbosity >= 1 && isatty(STDERR_FILENO) == 1);
        if (inputs_.size() > 1) progress.set_label(name);
        return progress;
    }

    // Compresses, restores or tests one input; false when it failed.
    bool one(const std::string& input) {
        const bool from_stdin = input == "-";
        const bool writing_stdout = to_stdout(input);
        const std::string in_name = from_stdin ? STDIN_NAME : input;
        if (!from_stdin && !usable_input(input, writing_stdout)) return false;

        std::string out_name;
        if (writing_stdout) {
            out_name = STDOUT_NAME;
        } else if (cmd_.output_given) {
            out_name = cmd_.output;
        } else if (cmd_.mode == QlmMode::Compress) {
            if (ends_with_suffix(input) && !cmd_.force) {
                message(input + ": already has the " + SUFFIX + " suffix -- skipped");
                return false;
            }
            out_name = input + SUFFIX;
        } else if (cmd_.mode == QlmMode::Restore) {
            const std::string stem = input.substr(0, input.size() - (sizeof SUFFIX - 1));
            if (!ends_with_suffix(input) || stem.empty() || stem.back() == '/') {
                message(input + ": the name does not end in " + SUFFIX +
                        ", so the restored file has no name; use -c or -o -- skipped");
                return false;
            }
            out_name = stem;
        }

        quelm::app::ProgressDisplay progress = progress_for(in_name);
        const quelm::Options options = options_for(progress);
        quelm::Result result;
        try {
            result = code(input, out_name, writing_stdout, options);
        } catch (const quelm::Failure& e) {
            progress.finish();
            quelm::app::disarm_interruptions();
            if (e.kind() == quelm::FailureKind::Exists)
                message(out_name + ": already exists; use -f to overwrite");
            else
                message(e.what());
            return false;
        } catch (const std::exception& e) {
            progress.finish();
            quelm::app::disarm_interruptions();
            message(in_name + ": " + e.what());
            return false;
        }
        progress.finish();
        quelm::app::disarm_interruptions();
        report(in_name, out_name, result);

        bool removable = cmd_.remove_input && writes_data() && !from_stdin && !writing_stdout;
        // The compressed file goes only when its restore was checked: unchecked,
        // it may be the one good copy of data that restored wrong.
        if (removable && cmd_.mode == QlmMode::Restore && result.check == quelm::IntegrityCheck::Absent) {
            message(input + ": kept, as the restored data could not be verified");
            removable = false;
        }
        if (removable && unlink(input.c_str()) != 0) {
            message(input + ": cannot remove it: " + std::strerror(errno));
            return false;
        }
        return true;
    }

    quelm::Result code(const std::string& input, const std::string& out_name, bool writing_stdout,
                       const quelm::Options& options) {
        const bool compressing = cmd_.mode == QlmMode::Compress;
        const bool from_stdin = input == "-";
        if (cmd_.mode == QlmMode::Test) {
            if (!from_stdin) return quelm::test_file(input, options);
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd < 0) throw quelm::Failure(quelm::FailureKind::Io, std::string("/dev/null: ") + std::strerror(errno));
            try {
                const quelm::Result r = quelm::restore_descriptor({STDIN_FILENO, STDIN_NAME}, {null_fd, "/dev/null"}, options);
                close(null_fd);
                return r;
            } catch (...) {
                close(null_fd);
                throw;
            }
        }
        if (!writing_stdout) {
            // A named output is the library's to write safely; standard
            // input is read as the descriptor it is, from its position.
            if (from_stdin) {
                const quelm::Descriptor in{STDIN_FILENO, STDIN_NAME};
                return compressing ? quelm::compress_file(in, out_name, options)
                                   : quelm::restore_file(in, out_name, options);
            }
            return compressing ? quelm::compress_file(input, out_name, options)
                               : quelm::restore_file(input, out_name, options);
        }
        int fd = STDIN_FILENO;
        if (!from_stdin) {
            fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw quelm::Failure(quelm::FailureKind::Io, input + ": " + std::strerror(errno), input);
        }
        const quelm::Descriptor in{fd, from_stdin ? std::string(STDIN_NAME) : input};
        const quelm::Descriptor out{STDOUT_FILENO, STDOUT_NAME};
        try {
            const quelm::Result r =
                compressing ? quelm::compress_descriptor(in, out, options) : quelm::restore_descriptor(in, out, options);
            if (!from_stdin) close(fd);
            return r;
        } catch (...) {
            if (!from_stdin) close(fd);
            throw;
        }
    }

    // Warnings, notes and the summary of a run that succeeded.
    void report(const std::string& in_name, const std::string& out_name, const quelm::Result& result) {
        const bool warn = cmd_.verbosity >= 1;
        if (warn)
            for (const std::string& w : result.warnings) message(w);
        if (warn && result.fell_back)
            message(in_name + ": coded with the fast coder, as the block-sorting coder could not code it");
        if (cmd_.mode == QlmMode::Test) {
            if (result.check == quelm::IntegrityCheck::Absent) {
                unverified_ = true;
                message(in_name + ": no check value follows the compressed data; it restores, but cannot be verified");
            } else if (cmd_.verbosity >= 2) {
                std::fprintf(stderr, "%s: OK\n", in_name.c_str());
            }
            return;
        }
        // Said even with -q: a restore that succeeds without this line was checked.
        if (cmd_.mode == QlmMode::Restore && result.check == quelm::IntegrityCheck::Absent)
            message(in_name + ": no check value follows the compressed data; the restored data could not be verified");
        if (cmd_.verbosity < 2) return;
        const auto read = static_cast<unsigned long long>(result.read);
        const auto written = static_cast<unsigned long long>(result.written);
        if (cmd_.mode == QlmMode::Compress && read > 0)
            std::fprintf(stderr, "%s: %.2f%% (%llu => %llu bytes, %s)\n", in_name.c_str(),
                         100.0 * static_cast<double>(written) / static_cast<double>(read), read, written,
                         out_name.c_str());
        else
            std::fprintf(stderr, "%s: %llu => %llu bytes, %s\n", in_name.c_str(), read, written, out_name.c_str());
    }

    int list_all() {
        std::printf("%12s %12s %7s %5s %7s %7s  %-31s  %s\n", "Compressed", "Original", "Ratio", "Model", "Members",
                    "Check", "Kind", "Name");
        uint64_t compressed = 0, original = 0, members = 0;
        unsigned listed = 0;
        quelm::Listing::Checks checks = quelm::Listing::Checks::All;
        for (const std::string& input : inputs_) {
            if (input == "-") {
                message("-l lists named files only, not standard input");
                failed_ = true;
                continue;
            }
            if (!usable_input(input, false)) {
                failed_ = true;
                continue;
            }
            quelm::Listing l;
            try {
                l = quelm::list_file(input);
            } catch (const quelm::Failure& e) {
                message(e.what());
                failed_ = true;
                continue;
            } catch (const std::exception& e) {
                message(input + ": " + e.what());
                failed_ = true;
                continue;
            }
            const bool empty = l.original == 0 && l.members <= 1;
            std::printf("%12llu %12llu %7s %5d %7llu %7s  %-31s  %s\n", static_cast<unsigned long long>(l.compressed),
                        static_cast<unsigned long long>(l.original), ratio_text(l.original, l.compressed).c_str(),
                        l.model_size, static_cast<unsigned long long>(l.members), empty ? "-" : checks_text(l.checks),
                        kind_text(l).c_str(), input.c_str());
            compressed += l.compressed;
            original += l.original;
            members += l.members;
            checks = std::max(checks, l.checks);
            ++listed;
        }
        if (listed > 1)
            std::printf("%12llu %12llu %7s %5s %7llu %7s  %-31s  %u files\n", static_cast<unsigned long long>(compressed),
                        static_cast<unsigned long long>(original), ratio_text(original, compressed).c_str(), "-",
                        static_cast<unsigned long long>(members), checks_text(checks), "", listed);
        std::fflush(stdout);
        return failed_ ? 1 : 0;
    }

    const QlmCommand& cmd_;
    std::vector<std::string> inputs_;
    bool failed_ = false;
    bool unverified_ = false;  // a tested file carries no check value
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const quelm::app::QlmParse parsed = quelm::app::parse_qlm_command_line(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, parsed.error.c_str(),
                     PROGRAM);
        return 1;
    }
    const QlmCommand& command = parsed.command;
    if (command.help) {
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (command.version) {
        std::printf("%s (Quelm) %s\n", PROGRAM, QUELM_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    quelm::app::catch_interruptions(PROGRAM);
    // A write beyond a file-size limit fails like any other write, with a message.
    std::signal(SIGXFSZ, SIG_IGN);
    return Runner(command).run();
}
