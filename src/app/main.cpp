// The command-line tool: checks the arguments, opens the files, runs one
// compression or restoration through the core library and prints the report.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "coding/error.hpp"
#include "container/codec.hpp"
#include "container/file_stream.hpp"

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

// The output is removed when a run fails, but only if it is a regular file this run created or truncated.
struct OutputFile {
    std::FILE* f = nullptr;
    const char* name = nullptr;
    bool regular = false;

    void discard() {
        if (f) std::fclose(f);
        f = nullptr;
        if (regular) std::remove(name);
    }
};

// An interrupted run leaves no partial output behind. The handler may only use
// async-signal-safe calls, so it works from a name stored before the output exists.
volatile std::sig_atomic_t output_to_remove_set = 0;
const char* output_to_remove = nullptr;

extern "C" void on_interrupt(int) {
    if (output_to_remove_set) unlink(output_to_remove);
    static const char message[] = "quelm: interrupted; the partial output was removed\n";
    const ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}

void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int fail(OutputFile& out, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    out.discard();
    return 1;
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

    // The input is opened first: when it fails, the output is neither created nor truncated.
    std::FILE* in = std::fopen(input_name, "rb");
    if (!in) {
        std::fflush(stdout);
        std::perror(input_name);
        return 1;
    }
    struct stat in_stat {};
    struct stat out_stat {};
    const bool in_known = fstat(fileno(in), &in_stat) == 0;
    // A directory opens for reading on Linux, but its reads fail and its "length" is meaningless.
    if (in_known && S_ISDIR(in_stat.st_mode)) {
        errno = EISDIR;
        std::fflush(stdout);
        std::perror(input_name);
        return 1;
    }
    if (in_known && stat(output_name, &out_stat) == 0 && in_stat.st_dev == out_stat.st_dev &&
        in_stat.st_ino == out_stat.st_ino) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the output is the input file; refusing to overwrite it\n", output_name);
        return 1;
    }

    uint64_t length = 0;
    if (mode == 'c') {
        if (fseeko(in, 0, SEEK_END) != 0 || (length = static_cast<uint64_t>(ftello(in)), fseeko(in, 0, SEEK_SET) != 0)) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", quelm::system_error_text(input_name).c_str());
            return 1;
        }
        if (length > 0xFFFFFFFFull) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: input of %llu bytes is too large: the format holds at most 4294967295 bytes\n",
                         input_name, static_cast<unsigned long long>(length));
            return 1;
        }
    }

    catch_interruptions();
    OutputFile out;
    out.name = output_name;
    out.f = std::fopen(output_name, "wb");
    if (!out.f) {
        std::fflush(stdout);
        std::perror(output_name);
        return 1;
    }
    struct stat created {};
    out.regular = fstat(fileno(out.f), &created) == 0 && S_ISREG(created.st_mode);
    if (out.regular) {
        output_to_remove = output_name;
        output_to_remove_set = 1;
    }

    quelm::CodecResult result;
    try {
        quelm::FileSource source(in, input_name);
        quelm::FileSink sink(out.f, output_name);
        if (mode == 'c') {
            result = quelm::compress_stream(source, length, sink, model_size, [](const quelm::Detection& d) {
                if (d.wave_audio) std::printf("Wave audio %d bit %d channels \n", static_cast<int>(d.wave_bits),
                                              static_cast<int>(d.wave_channels));
            });
        } else {
            result = quelm::decompress_stream(source, sink);
        }
    } catch (const quelm::Error& e) {
        if (e.kind() == quelm::ErrorKind::Io) return fail(out, e.what());
        return fail(out, std::string(input_name) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        return fail(out, "quelm: out of memory");
    }
    if (std::fflush(out.f) != 0 || std::ferror(out.f)) return fail(out, quelm::system_error_text(output_name));
    std::FILE* closing = out.f;
    out.f = nullptr;
    if (std::fclose(closing) != 0) return fail(out, quelm::system_error_text(output_name));
    output_to_remove_set = 0;
    std::fclose(in);

    if (result.ignored_bytes != 0)
        std::fprintf(stderr, "%s: %llu bytes after the compressed data were ignored\n", input_name,
                     static_cast<unsigned long long>(result.ignored_bytes));
    if (result.fell_back)
        std::fprintf(stderr, "%s: coded with the fast coder, as the block-sorting coder could not code it\n",
                     input_name);

    const double seconds = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    std::printf(" %s %s %lld bytes to %s %lld bytes time= %1.2f s.\n", mode == 'c' ? "compress" : "decompress",
                input_name, static_cast<long long>(result.consumed), output_name,
                static_cast<long long>(result.written), seconds);
    return 0;
}
