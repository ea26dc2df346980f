// The command-line tool: checks the arguments, runs one compression or
// restoration through the library and prints the report.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/interrupt.hpp"
#include "app/progress.hpp"
#include "quelm/quelm.hpp"

namespace {

const char BANNER[] =
    "QUELM v.1.6(VXM Fast Context Mixing) file compressor. Only for testing   \n"
    "Lossless single-file compressor; restores every byte exactly.\n"
    "                                                                          \n";

const char USAGE[] =
    "Usage:  \n"
    "                                                                          \n"
    "for compression  : Quelm c [command] input output\n"
    "for decompression: Quelm d input output\n"
    "Commands:\n"
    "1-10  Compress using model size x (1=min, ..., 10=max).:\n"
    "\n";

int refuse_command_line() {
    std::fputs(USAGE, stdout);
    return 1;
}

// Leading decimal digits of the model-size argument; 0 when it does not start with one.
unsigned parse_model_size(const char* text) {
    unsigned value = 0;
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 1000) return value;  // far out of range already; stop before overflow
    }
    return value;
}

// True when `name` is the file that standard output goes to and keeping data
// there matters: the banner and the report would be mixed into it. A
// terminal or /dev/null (character devices) keeps nothing.
bool is_standard_output(const char* name) {
    struct stat named {};
    struct stat standard {};
    if (stat(name, &named) != 0 || fstat(STDOUT_FILENO, &standard) != 0) return false;
    return named.st_dev == standard.st_dev && named.st_ino == standard.st_ino && !S_ISCHR(named.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    std::fputs(BANNER, stdout);

    const int args = argc - 1;
    if (args != 3 && args != 4) return refuse_command_line();
    const char mode = argv[1][0];
    if (mode != 'c' && mode != 'd') return refuse_command_line();
    unsigned model_size = 0;
    if (mode == 'c') {
        if (args == 4) model_size = parse_model_size(argv[2]);
        if (!quelm::model_size_in_range(model_size)) return refuse_command_line();
    }
    const char* input_name = mode == 'c' ? argv[3] : argv[2];
    const char* output_name = mode == 'c' ? argv[4] : argv[3];

    const std::clock_t t0 = std::clock();

    quelm::app::ProgressDisplay progress = quelm::app::ProgressDisplay::for_stderr();
    quelm::Options options;
    options.model_size = static_cast<int>(model_size);
    options.progress = [&progress](uint64_t done, uint64_t total) { progress.update(done, total); };
    options.detected = [](const quelm::InputKind& kind) {
        if (kind.wave_audio)
            std::printf("Wave audio %d bit %d channels \n", static_cast<int>(kind.wave_bits),
                        static_cast<int>(kind.wave_channels));
    };
    quelm::app::catch_interruptions("quelm");
    options.output_opened = quelm::app::arm_interruptions;
    // A write beyond a file-size limit fails like any other write, with a message.
    std::signal(SIGXFSZ, SIG_IGN);
    if (is_standard_output(output_name)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the output is standard output, where the banner and report go; refusing to write "
                             "the %s data there\n",
                     output_name, mode == 'c' ? "compressed" : "restored");
        return 1;
    }

    quelm::Result result;
    try {
        result = mode == 'c' ? quelm::compress_file(input_name, output_name, options)
                             : quelm::restore_file(input_name, output_name, options);
    } catch (const quelm::Failure& e) {
        progress.finish();
        std::fflush(stdout);
        // A message that names no file gets the program's name in front.
        const bool anonymous = e.file().empty() && e.kind() != quelm::FailureKind::Io;
        std::fprintf(stderr, "%s%s\n", anonymous ? "quelm: " : "", e.what());
        return 1;
    }
    progress.finish();
    quelm::app::disarm_interruptions();

    for (const std::string& warning : result.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    if (mode == 'd' && result.check == quelm::IntegrityCheck::Absent)
        std::fprintf(stderr, "%s: no check value follows the compressed data; the restored data could not be verified\n",
                     input_name);
    if (result.fell_back)
        std::fprintf(stderr, "%s: coded with the fast coder, as the block-sorting coder could not code it\n",
                     input_name);

    const double seconds = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    std::printf(" %s %s %lld bytes to %s %lld bytes time= %1.2f s.\n", mode == 'c' ? "compress" : "decompress",
                input_name, static_cast<long long>(result.read), output_name,
                static_cast<long long>(result.written), seconds);
    return 0;
}
