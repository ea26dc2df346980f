// The command-line tool: checks the arguments, runs one compression or
// restoration through the library and prints the report.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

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

// An interrupted run leaves no partial output behind. The library removes the
// output after a failure; a signal is the tool's to handle. The handler may only
// use async-signal-safe calls, so it works from a name stored before the run.
// It may run on the library's worker thread: the flags are lock-free atomics.
std::atomic<bool> output_to_remove_set{false};
const char* output_to_remove = nullptr;
std::atomic<bool> clear_progress_line{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    if (output_to_remove_set) unlink(output_to_remove);
    static const char clear[] = "\r\033[K";
    static const char message[] = "quelm: interrupted; the partial output was removed\n";
    ssize_t ignored = 0;
    if (clear_progress_line) ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
    ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}

void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Called by the library once it has created or truncated the output. Only a
// regular file is removed on a signal, never a device such as /dev/null.
void arm_interruptions() {
    catch_interruptions();
    struct stat st {};
    if (stat(output_to_remove, &st) == 0 && S_ISREG(st.st_mode)) output_to_remove_set = true;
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
        if (model_size < 1 || model_size > 10) return refuse_command_line();
    }
    const char* input_name = mode == 'c' ? argv[3] : argv[2];
    const char* output_name = mode == 'c' ? argv[4] : argv[3];

    const std::clock_t t0 = std::clock();

    quelm::app::ProgressDisplay progress = quelm::app::ProgressDisplay::for_stderr();
    quelm::Options options;
    options.model_size = static_cast<int>(model_size);
    options.progress = [&progress](uint64_t done, uint64_t total) {
        progress.update(done, total);
        clear_progress_line = progress.shown();
    };
    options.detected = [](const quelm::InputKind& kind) {
        if (kind.wave_audio)
            std::printf("Wave audio %d bit %d channels \n", static_cast<int>(kind.wave_bits),
                        static_cast<int>(kind.wave_channels));
    };
    output_to_remove = output_name;
    options.output_opened = arm_interruptions;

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
    output_to_remove_set = false;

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
