// The command line of qlm: options in the manner of gzip, xz and zstd,
// parsed without running anything, so that tests can check it directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelm::app {

enum class QlmMode { Compress, Restore, Test, List };

struct QlmCommand {
    QlmMode mode = QlmMode::Compress;
    int model_size = 5;            // 1 to 10
    int threads = -1;              // for Options::threads (see library_threads)
    uint64_t memory_budget = 0;    // -M: Options::memory_budget, 0 for the default
    bool to_stdout = false;        // -c, or -o -
    bool output_given = false;     // -o (also -o -)
    std::string output;            // -o FILE, when not standard output
    bool force = false;            // -f
    bool remove_input = false;     // --rm
    int verbosity = 1;             // each -q takes one off, each -v adds one: 0 quiet, 2 verbose
    bool help = false;             // -h: print the usage and do nothing else
    bool version = false;          // -V
    std::vector<std::string> files;  // "-" is standard input; none means standard input
};

struct QlmParse {
    QlmCommand command;
    std::string error;  // why the command line is refused, without the program's name; empty when accepted
};

// `args` are the arguments after the program's name.
QlmParse parse_qlm_command_line(const std::vector<std::string>& args);

// Options::threads for a thread count of the command line: 0 (every core the
// process may use) is -1, one thread is 0 workers, N threads are N - 1 workers.
int library_threads(unsigned count);

}  // namespace quelm::app
