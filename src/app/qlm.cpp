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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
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
    "  -r, --recursive      walk the directories among the FILEs, in name order and not\n"
    "                       into links: compress every file not ending in .qlm, or\n"
    "                       restore, test or list every file that does\n"
    "  -1 ... -10           model size (default 5); also --model=N\n"
    "  -T, --threads=N      threads: 0 (the default) uses every core the process may use,\n"
    "                       1 codes on one thread\n"
    "  -M, --memory=SIZE    memory for the chunks in work at once, such as 500M or 2G\n"
    "                       (default a quarter of the physical memory); with less, fewer\n"
    "                       chunks are in work, never fewer than one thread needs\n"
    "  -B, --member-size=SIZE\n"
    "                       compress into independent members of SIZE bytes each, such\n"
    "                       as 64M (rounded up to whole chunks of the model size, at most\n"
    "                       the whole chunks below 4 GiB; the last member shorter).\n"
    "                       With -B, every core compresses and restores, at a ratio cost\n"
    "                       of a few hundredths of a percent for members of 16 MiB and\n"
    "                       more, and a reader that knows only single members restores\n"
    "                       the first member alone. Without -B, one member (below 4 GiB)\n"
    "                       that any reader restores, compressed and restored with less\n"
    "                       parallelism. The output depends only on the input, the\n"
    "                       model size and SIZE, never on -T, -M or the machine\n"
    "  -q, --quiet          no progress, no warnings but for a missing check value\n"
    "  -v, --verbose        a line for each file with its sizes, speed and time, and\n"
    "                       totals after several files\n"
    "      --progress       show the progress display even with -q (on a terminal only)\n"
    "      --no-progress    never show the progress display\n"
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
    "file carries no check value, so it restores but cannot be verified.\n"
    "\n"
    "Called as unqlm, qlm restores (as qlm -d); as qlmcat, it restores to standard\n"
    "output (as qlm -dc).\n"
    "QLM_DEFAULTS holds options read before the command line's, which win where they\n"
    "disagree, such as QLM_DEFAULTS=\"-9 -T4\" (not -o, -h or -V; no FILEs).\n";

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

std::string kind_text(const quelm::InputKind& k, bool empty) {
    if (empty) return "empty";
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

// "8 MiB": a chunk size, a power of two from 512 KiB on.
std::string chunk_text(int model_size) {
    const uint64_t bytes = quelm::chunk_size(model_size);
    if (bytes < (uint64_t{1} << 20)) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes >> 20) + " MiB";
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

// "30.12%": the compressed size in percent of the original, or "empty".
std::string percent_text(uint64_t original, uint64_t compressed) {
    if (original == 0) return "empty";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * static_cast<double>(compressed) / static_cast<double>(original));
    return text;
}

// "12.3 MiB/s, 0.81 s": the speed in bytes of original data per second, and the time.
std::string speed_text(uint64_t original, double seconds) {
    char text[64];
    const double speed = seconds > 0 ? static_cast<double>(original) / seconds / (1 << 20) : 0;
    std::snprintf(text, sizeof text, "%.1f MiB/s, %.2f s", speed, seconds);
    return text;
}

std::string ratio_text(uint64_t original, uint64_t compressed) {
    if (compressed == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(original) / static_cast<double>(compressed));
    return text;
}

// -l shows the member size of files of at most this many members (-lv of any).
constexpr uint64_t MEMBERS_FOR_SIZE = uint64_t{1} << 20;

// The original length of each member but the last when the members are
// independent, as -B writes them: several members, all but the last of one
// length, the last no longer; 0 otherwise.
uint64_t independent_member_length(const std::vector<quelm::Listing::Member>& members) {
    if (members.size() < 2) return 0;
    const uint64_t length = members.front().original;
    if (length == 0 || members.back().original > length) return 0;
    for (size_t i = 1; i + 1 < members.size(); ++i)
        if (members[i].original != length) return 0;
    return length;
}

class Runner {
public:
    explicit Runner(const QlmCommand& command) : cmd_(command) {
        for (const std::string& file : cmd_.files) add_input(file);
        if (cmd_.files.empty()) inputs_.push_back("-");
    }

    int run() {
        if (!terminals_allowed()) return 1;
        if (cmd_.mode == QlmMode::List) return list_all();
        for (const std::string& input : inputs_) {
            if (!one(input)) failed_ = true;
        }
        report_totals();
        if (failed_) return 1;
        return unverified_ ? 2 : 0;
    }

private:
    // A file of the command line; with -r, a directory (or a link to one)
    // stands for the files under it.
    void add_input(const std::string& file) {
        struct stat st {};
        if (cmd_.recursive && file != "-" && stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(file);
        else
            inputs_.push_back(file);
    }

    // Adds the files under `dir` that this mode works on, in name order,
    // depth first: when compressing, those not ending in .qlm; otherwise
    // those that do. Symbolic links to directories are not followed; a link
    // to a file is an input as a named one is. Failures are counted and the
    // walk goes on.
    void walk(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) {
            message(dir + ": " + ec.message());
            failed_ = true;
            return;
        }
        std::sort(names.begin(), names.end());
        const bool verbose = cmd_.verbosity >= 2;
        for (const std::string& name : names) {
            const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) {
                message(path + ": " + std::strerror(errno));
                failed_ = true;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                walk(path);
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                    if (verbose) message(path + ": a symbolic link to a directory -- not followed");
                    continue;
                }
            } else if (!S_ISREG(st.st_mode)) {
                // A FIFO found in a tree would be read until someone writes
                // to it; devices and sockets are no files to code either.
                if (cmd_.verbosity >= 1) message(path + ": is not a regular file -- skipped");
                continue;
            }
            const bool has_suffix = ends_with_suffix(name);
            if (cmd_.mode != QlmMode::Compress) {
                if (has_suffix && name.size() > sizeof SUFFIX - 1) inputs_.push_back(path);
            } else if (has_suffix) {
                if (verbose) message(path + ": already has the " + SUFFIX + " suffix -- skipped");
            } else {
                inputs_.push_back(path);
            }
        }
    }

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
        // Compress-only: restoring, testing and listing ignore -B.
        if (cmd_.mode == QlmMode::Compress) options.member_size = cmd_.member_size;
        options.any_input = true;
        options.replace_output = cmd_.force;
        options.output_opened = quelm::app::arm_interruptions;
        options.progress = [&progress](uint64_t done, uint64_t total) { progress.update(done, total); };
        return options;
    }

    quelm::app::ProgressDisplay progress_for(const std::string& name) const {
        quelm::app::ProgressDisplay progress(STDERR_FILENO,
                                             quelm::app::progress_wanted(cmd_, isatty(STDERR_FILENO) == 1));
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
            if (!ends_with_suffix(input)) {
                message(input + ": the name does not end in " + SUFFIX +
                        ", so the restored file has no name; use -c or -o -- skipped");
                return false;
            }
            if (stem.empty() || stem.back() == '/') {
                message(input + ": the name is only the " + SUFFIX +
                        " suffix, so the restored file has no name; use -c or -o -- skipped");
                return false;
            }
            out_name = stem;
        }

        quelm::app::ProgressDisplay progress = progress_for(in_name);
        const quelm::Options options = options_for(progress);
        quelm::Result result;
        const auto started = std::chrono::steady_clock::now();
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
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        progress.finish();
        quelm::app::disarm_interruptions();
        report(in_name, out_name, result, took.count());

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

    // Warnings, notes and the summary of a run that succeeded, which took `seconds`.
    void report(const std::string& in_name, const std::string& out_name, const quelm::Result& result,
                double seconds) {
        const bool warn = cmd_.verbosity >= 1;
        if (warn)
            for (const std::string& w : result.warnings) message(w);
        if (warn && result.fell_back)
            message(in_name + ": coded with the fast coder, as the block-sorting coder could not code it");
        const bool compressing = cmd_.mode == QlmMode::Compress;
        const uint64_t original = compressing ? result.read : result.written;
        const uint64_t compressed = compressing ? result.written : result.read;
        totals_.files += 1;
        totals_.original += original;
        totals_.compressed += compressed;
        totals_.seconds += seconds;
        // "name: 30.12% (1000 => 301 bytes, name.qlm), 12.3 MiB/s, 0.81 s"
        const auto read = static_cast<unsigned long long>(result.read);
        const auto written = static_cast<unsigned long long>(result.written);
        const std::string figures = percent_text(original, compressed) + " (" + std::to_string(read) + " => " +
                                    std::to_string(written) + " bytes";
        if (cmd_.mode == QlmMode::Test) {
            if (result.check == quelm::IntegrityCheck::Absent) {
                unverified_ = true;
                message(in_name + ": no check value follows the compressed data; it restores, but cannot be verified");
            } else if (cmd_.verbosity >= 2) {
                std::fprintf(stderr, "%s: OK, %s), %s\n", in_name.c_str(), figures.c_str(),
                             speed_text(original, seconds).c_str());
            }
            return;
        }
        // Said even with -q: a restore that succeeds without this line was checked.
        if (cmd_.mode == QlmMode::Restore && result.check == quelm::IntegrityCheck::Absent)
            message(in_name + ": no check value follows the compressed data; the restored data could not be verified");
        if (cmd_.verbosity < 2) return;
        std::fprintf(stderr, "%s: %s, %s), %s\n", in_name.c_str(), figures.c_str(), out_name.c_str(),
                     speed_text(original, seconds).c_str());
    }

    // With -v, after several files: what the ones that succeeded add up to.
    void report_totals() const {
        if (cmd_.verbosity < 2 || totals_.files < 2) return;
        const bool compressing = cmd_.mode == QlmMode::Compress;
        const uint64_t in = compressing ? totals_.original : totals_.compressed;
        const uint64_t out = compressing ? totals_.compressed : totals_.original;
        std::fprintf(stderr, "%llu files: %s (%llu => %llu bytes), %s\n",
                     static_cast<unsigned long long>(totals_.files),
                     percent_text(totals_.original, totals_.compressed).c_str(), static_cast<unsigned long long>(in),
                     static_cast<unsigned long long>(out), speed_text(totals_.original, totals_.seconds).c_str());
    }

    // The table of -l: a row for each file and, with several, their totals;
    // with -v, a line for each member under its file's row. The member size
    // is shown for independent members ("-" otherwise, and in the totals).
    // The rows are printed once all files are read, with the Kind column as
    // wide as its longest entry.
    int list_all() {
        struct Row {
            std::string name;
            quelm::Listing listing;
            uint64_t member_length = 0;  // see independent_member_length
            std::vector<quelm::Listing::Member> members;  // with -v
        };
        std::vector<Row> rows;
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
            try {
                Row row{input, {}, 0, {}};
                if (cmd_.verbosity >= 2) {
                    row.listing = quelm::list_file(input, row.members);
                    row.member_length = independent_member_length(row.members);
                } else {
                    // The member size needs the list of members, which a file of
                    // tiny members makes large: it is read again for files of a
                    // bounded number of members only (at most 64 MiB of list),
                    // and dropped once the length is known.
                    row.listing = quelm::list_file(input);
                    if (row.listing.members >= 2 && row.listing.members <= MEMBERS_FOR_SIZE) {
                        row.listing = quelm::list_file(input, row.members);
                        row.member_length = independent_member_length(row.members);
                        std::vector<quelm::Listing::Member>().swap(row.members);
                    }
                }
                rows.push_back(std::move(row));
            } catch (const quelm::Failure& e) {
                message(e.what());
                failed_ = true;
            } catch (const std::exception& e) {
                message(input + ": " + e.what());
                failed_ = true;
            }
        }
        auto empty = [](const quelm::Listing& l) { return l.original == 0 && l.members <= 1; };
        size_t kind_width = sizeof "Kind" - 1;
        for (const Row& row : rows)
            kind_width = std::max(kind_width, kind_text(row.listing.kind, empty(row.listing)).size());
        const int kw = static_cast<int>(kind_width);

        std::printf("%12s %12s %7s %5s %7s %11s %7s  %-*s  %s\n", "Compressed", "Original", "Ratio", "Model",
                    "Members", "Member size", "Check", kw, "Kind", "Name");
        uint64_t compressed = 0, original = 0, members = 0;
        quelm::Listing::Checks checks = quelm::Listing::Checks::All;
        for (const Row& row : rows) {
            const quelm::Listing& l = row.listing;
            const std::string member_size = row.member_length == 0 ? "-" : std::to_string(row.member_length);
            std::printf("%12llu %12llu %7s %5d %7llu %11s %7s  %-*s  %s\n",
                        static_cast<unsigned long long>(l.compressed), static_cast<unsigned long long>(l.original),
                        ratio_text(l.original, l.compressed).c_str(), l.model_size,
                        static_cast<unsigned long long>(l.members), member_size.c_str(),
                        empty(l) ? "-" : checks_text(l.checks), kw, kind_text(l.kind, empty(l)).c_str(),
                        row.name.c_str());
            uint64_t number = 0;
            for (const quelm::Listing::Member& m : row.members) {
                // "  member 1: offset 0, 489 compressed, 1946 original, model 5 (8 MiB chunks), block-sorting, check yes"
                const bool empty_member = m.original == 0;
                std::printf("  member %llu: offset %llu, %llu compressed, %llu original, model %d (%s chunks), %s, "
                            "check %s\n",
                            static_cast<unsigned long long>(++number), static_cast<unsigned long long>(m.offset),
                            static_cast<unsigned long long>(m.compressed), static_cast<unsigned long long>(m.original),
                            m.model_size, chunk_text(m.model_size).c_str(), kind_text(m.kind, empty_member).c_str(),
                            empty_member ? "-" : checks_text(m.check));
            }
            compressed += l.compressed;
            original += l.original;
            members += l.members;
            checks = std::max(checks, l.checks);
        }
        if (rows.size() > 1)
            std::printf("%12llu %12llu %7s %5s %7llu %11s %7s  %-*s  %zu files\n",
                        static_cast<unsigned long long>(compressed), static_cast<unsigned long long>(original),
                        ratio_text(original, compressed).c_str(), "-", static_cast<unsigned long long>(members), "-",
                        checks_text(checks), kw, "", rows.size());
        std::fflush(stdout);
        return failed_ ? 1 : 0;
    }

    const QlmCommand& cmd_;
    std::vector<std::string> inputs_;
    bool failed_ = false;
    bool unverified_ = false;  // a tested file carries no check value
    struct Totals {
        uint64_t files = 0, original = 0, compressed = 0;
        double seconds = 0;  // coding only, without the time between files
    } totals_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
    // Called as unqlm or qlmcat (links to this program), it restores by default.
    quelm::app::QlmStart start;
    if (argc > 0 && argv[0] != nullptr) start.name = std::filesystem::path(argv[0]).filename().string();
    if (const char* defaults = std::getenv(quelm::app::DEFAULTS_VARIABLE)) start.defaults = defaults;
    const quelm::app::QlmParse parsed = quelm::app::parse_qlm_command_line(args, start);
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
