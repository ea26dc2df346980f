// The command line of qlm: options in the manner of gzip, xz and zstd,
// parsed without running anything, so that tests can check it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelm::app {

enum class QlmMode { Compress, Restore, Test, List };

// --progress and --no-progress; Auto follows -q.
enum class QlmProgress { Auto, Off, On };

struct QlmCommand {
    QlmMode mode = QlmMode::Compress;
    int model_size = 5;            // 1 to 10
    int threads = -1;              // for Options::threads (see library_threads)
    uint64_t memory_budget = 0;    // -M: Options::memory_budget, 0 for the default
    uint64_t member_size = 0;      // -B: Options::member_size, 0 for one member (below 4 GiB)
    bool to_stdout = false;        // -c, or -o -
    bool output_given = false;     // -o (also -o -)
    std::string output;            // -o FILE, when not standard output
    bool force = false;            // -f
    bool remove_input = false;     // --rm
    int verbosity = 1;             // each -q takes one off, each -v adds one: 0 quiet, 2 verbose
    QlmProgress progress = QlmProgress::Auto;
    bool recursive = false;        // -r: directories among the files are walked
    bool help = false;             // -h: print the usage and do nothing else
    bool version = false;          // -V
    std::vector<std::string> files;  // "-" is standard input; none means standard input
};

struct QlmParse {
    QlmCommand command;
    std::string error;  // why the command line is refused, without the program's name; empty when accepted
};

// How the program was started, apart from its arguments.
struct QlmStart {
    // The name it was called by (the last part of argv[0]): "unqlm" restores
    // by default, as qlm -d, and "qlmcat" restores to standard output, as qlm -dc.
    std::string name = "qlm";
    // The value of QLM_DEFAULTS when it is set: options read before the
    // command line's, which win where they disagree.
    std::optional<std::string> defaults;
};

// The name of the variable that holds default options.
inline constexpr char DEFAULTS_VARIABLE[] = "QLM_DEFAULTS";

// `args` are the arguments after the program's name. The options of
// `start.defaults` come first, then those that the name stands for, then `args`.
QlmParse parse_qlm_command_line(const std::vector<std::string>& args, const QlmStart& start = {});

// The words of a QLM_DEFAULTS value: split on spaces, tabs and newlines.
std::vector<std::string> split_defaults(const std::string& value);

// Whether the progress line is drawn, given whether standard error is a
// terminal: never elsewhere; on a terminal unless -q or --no-progress, and
// with --progress even after -q.
bool progress_wanted(const QlmCommand& command, bool stderr_is_terminal);

// Options::threads for a thread count of the command line: 0 (every core the
// process may use) is -1, one thread is 0 workers, N threads are N - 1 workers.
int library_threads(unsigned count);

}  // namespace quelm::app
