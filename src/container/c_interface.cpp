// The C interface of include/quelm/quelm.h over the C++ one: options and
// results converted both ways, and every exception caught at the boundary.
#include "container/c_interface.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quelm/quelm.hpp"
#include "quelm/stream.hpp"

namespace quelm::c_layer {

// Gives guarded() the C status for a caught Failure. A kind that matches no case leaves the switch
// and becomes QUELM_INTERNAL.
quelm_status status_of(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::Damaged: return QUELM_DAMAGED;
        case FailureKind::Io: return QUELM_IO;
        case FailureKind::TooLarge: return QUELM_TOO_LARGE;
        case FailureKind::Memory: return QUELM_MEMORY;
        case FailureKind::Refused: return QUELM_REFUSED;
        case FailureKind::Exists: return QUELM_EXISTS;
    }
    return QUELM_INTERNAL;
}

// One byte is kept for the NUL, so a text of exactly `capacity` bytes is already cut. With
// capacity 4 and the bytes 61 62 C3 A9, n starts at 3; text[3] is a continuation byte, so n drops
// to 2, where C3 starts a sequence, and the buffer holds "ab". A capacity of 0 writes nothing, not
// even the NUL.
void copy_text(char* buffer, size_t capacity, std::string_view text) noexcept {
    if (capacity == 0) return;
    size_t n = text.size() < capacity ? text.size() : capacity - 1;
    // A cut text ends before the UTF-8 sequence that it would split.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    // An empty string_view may hold a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (n > 0) std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// `used` is the length of the finished text, and buffer[used] holds its NUL until a further line
// replaces it with a newline. With capacity 8, the lines "abc" and "defgh" give used = 3, then
// start = 4 with room for "def"; the buffer is then full, and the cut ends the loop.
void join_lines(char* buffer, size_t capacity, const std::vector<std::string>& lines) noexcept {
    if (capacity == 0) return;
    buffer[0] = '\0';
    size_t used = 0;
    for (const std::string& line : lines) {
        // The line goes after a newline, which is written only when some of the line fits.
        const size_t start = used > 0 ? used + 1 : 0;
        if (start + 1 >= capacity) break;
        copy_text(buffer + start, capacity - start, line);
        const size_t n = std::strlen(buffer + start);
        // Nothing of the line fitted, as when its first character is a UTF-8 sequence longer than
        // the room; the text still ends at the earlier NUL.
        if (n == 0 && !line.empty()) break;
        if (used > 0) buffer[used] = '\n';
        used = start + n;
        if (n < line.size()) break;
    }
}

void clear_result(quelm_result* result) noexcept {
    if (result) std::memset(result, 0, sizeof *result);
}

// Clears first, so a message never stands beside numbers from a run that got partway. The text
// starts on the prefix's NUL, and as that NUL lies inside the array, at least one byte is left for
// it. Without a result only the status reaches the caller.
quelm_status failed(quelm_result* result, quelm_status status, std::string_view prefix,
                    std::string_view text) noexcept {
    if (!result) return status;
    clear_result(result);
    copy_text(result->message, sizeof result->message, prefix);
    const size_t used = std::strlen(result->message);
    copy_text(result->message + used, sizeof result->message - used, text);
    return status;
}

}  // namespace quelm::c_layer

// One direction or the other, behind the C handle.
struct quelm_stream {
    // The callers of new_stream fill exactly one of the two, and quelm_stream_code picks the
    // direction by testing `restoring`.
    std::optional<quelm::RestoreStream> restoring;
    std::optional<quelm::CompressStream> compressing;
};

namespace {

using quelm::c_layer::guarded;
using quelm::c_layer::InvalidArgument;

// Must run inside guarded(): the helpers that call it are noexcept, so a throw outside it would
// end the process.
void require(const void* pointer, const char* what) {
    if (!pointer) throw InvalidArgument(std::string(what) + " is a null pointer");
}

// The C++ options of a run. A null pointer stands for the defaults.
quelm::Options cpp_options(const quelm_options* given, bool compressing) {
    // Starting from the defaults gives every member a value when the caller's struct is the
    // shorter, earlier one.
    quelm_options c;
    quelm_options_init(&c);
    if (given) {
        // Only the size this library knows is read. A larger one may be an
        // uninitialised struct, and nothing says that the memory past our own
        // members belongs to the caller at all.
        // The struct of the earlier header ended before member_size.
        constexpr size_t before_member_size = offsetof(quelm_options, member_size);
        if (given->size != sizeof c && given->size != before_member_size)
            throw InvalidArgument("options of unknown size " + std::to_string(given->size) +
                                  " (call quelm_options_init)");
        // An earlier struct overwrites only its own bytes, so member_size keeps the 0 from
        // quelm_options_init.
        std::memcpy(&c, given, given->size);
        c.size = sizeof c;
    }
    if (compressing && !quelm::model_size_in_range(c.model_size))
        throw InvalidArgument("model size " + std::to_string(c.model_size) + " is outside 1 to 10");

    quelm::Options o;
    o.model_size = c.model_size;
    o.threads = c.threads;
    if (c.progress) {
        // Copied out of `c`, which is gone when this function returns, while the lambda lives on
        // in the options. What `user` points to must stay valid as long as those options are used.
        const quelm_progress_fn progress = c.progress;
        void* const user = c.user;
        o.progress = [progress, user](uint64_t done, uint64_t total) { progress(done, total, user); };
    }
    o.any_input = c.any_input != 0;
    o.replace_output = c.replace_output != 0;
    if (c.temporary_directory) o.temporary_directory = c.temporary_directory;
    o.member_size = c.member_size;
    return o;
}

int c_check(quelm::IntegrityCheck check) {
    switch (check) {
        case quelm::IntegrityCheck::Empty: return QUELM_CHECK_EMPTY;
        case quelm::IntegrityCheck::Verified: return QUELM_CHECK_VERIFIED;
        case quelm::IntegrityCheck::Absent: break;
    }
    return QUELM_CHECK_ABSENT;
}

// Runs last in each guarded call, so the numbers are filled in only after success; on a throw
// failed() writes the message instead.
void report(quelm_result* result, const quelm::Result& r) {
    if (!result) return;
    result->read = r.read;
    result->written = r.written;
    result->members = r.members;
    result->check = c_check(r.check);
    result->fell_back = r.fell_back ? 1 : 0;
    quelm::c_layer::join_lines(result->warnings, sizeof result->warnings, r.warnings);
}

// Codes into a vector first and then copies to malloc memory, which quelm_free can release; for a
// moment the output is held twice. Once malloc has succeeded nothing here throws, so the copy
// cannot leak.
quelm_status run_buffer(bool compressing, const void* data, size_t size, void** out, size_t* out_size,
                        const quelm_options* options, quelm_result* result) noexcept {
    quelm::c_layer::clear_result(result);
    // Cleared before any check, so a caller sees a null pointer and 0 on every failure.
    if (out) *out = nullptr;
    if (out_size) *out_size = 0;
    return guarded(result, [&] {
        require(out, "out");
        require(out_size, "out_size");
        // A null `data` is allowed for an empty input.
        if (size > 0) require(data, "data");
        const quelm::Options o = cpp_options(options, compressing);
        const std::span<const uint8_t> input(static_cast<const uint8_t*>(data), data ? size : 0);
        std::vector<uint8_t> bytes;
        const quelm::Result r = compressing ? quelm::compress(input, bytes, o) : quelm::restore(input, bytes, o);
        // Never a null pointer on success, also for an empty output.
        void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
        if (!copy) throw std::bad_alloc();
        if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
        *out = copy;
        *out_size = bytes.size();
        report(result, r);
    });
}

quelm_status run_files(bool compressing, const char* input, const char* output, const quelm_options* options,
                       quelm_result* result) noexcept {
    quelm::c_layer::clear_result(result);
    return guarded(result, [&] {
        require(input, "input");
        require(output, "output");
        const quelm::Options o = cpp_options(options, compressing);
        report(result, compressing ? quelm::compress_file(input, output, o) : quelm::restore_file(input, output, o));
    });
}

quelm::Descriptor descriptor(int fd, const char* what) {
    if (fd < 0) throw InvalidArgument(std::string(what) + " is a negative file descriptor");
    return {fd, "fd " + std::to_string(fd)};
}

quelm_status run_descriptors(bool compressing, int input, int output, const quelm_options* options,
                             quelm_result* result) noexcept {
    quelm::c_layer::clear_result(result);
    return guarded(result, [&] {
        const quelm::Descriptor in = descriptor(input, "input");
        const quelm::Descriptor out = descriptor(output, "output");
        const quelm::Options o = cpp_options(options, compressing);
        report(result, compressing ? quelm::compress_descriptor(in, out, o) : quelm::restore_descriptor(in, out, o));
    });
}

// `make` fills a stream that a unique_ptr still owns: if it throws, the stream is deleted and
// *stream stays null. Only release() hands it to the caller, who ends it with quelm_stream_free.
template <typename Make>
quelm_status new_stream(quelm_stream** stream, quelm_result* result, Make&& make) noexcept {
    quelm::c_layer::clear_result(result);
    if (stream) *stream = nullptr;
    return guarded(result, [&] {
        require(stream, "stream");
        auto made = std::make_unique<quelm_stream>();
        make(*made);
        *stream = made.release();
    });
}

// Two macros are needed because # takes its argument unexpanded: the outer one lets
// QUELM_VERSION_MAJOR become its number before the inner one quotes it. For 1, 2 and 3 the
// adjacent literals join into "1.2.3".
#define QUELM_TEXT(x) #x
#define QUELM_VERSION_TEXT(major, minor, patch) QUELM_TEXT(major) "." QUELM_TEXT(minor) "." QUELM_TEXT(patch)

}  // namespace

extern "C" {

const char* quelm_status_text(quelm_status status) {
    // A C caller may pass any number; as the enumeration type, a number
    // outside its values could not even be read.
    int code;
    static_assert(sizeof code == sizeof status);
    std::memcpy(&code, &status, sizeof code);
    switch (code) {
        case QUELM_OK: return "success";
        case QUELM_DAMAGED: return "damaged compressed data";
        case QUELM_IO: return "input or output error";
        case QUELM_TOO_LARGE: return "input too large";
        case QUELM_MEMORY: return "out of memory";
        case QUELM_REFUSED: return "request refused";
        case QUELM_EXISTS: return "output exists";
        case QUELM_INVALID_ARGUMENT: return "invalid argument";
        case QUELM_INTERNAL: return "internal error";
    }
    // Unknown numbers also get a static string, never a null pointer.
    return "unknown status";
}

// Members not set below are zero: no callback, no temporary directory, any_input off. cpp_options
// accepts a struct only by its `size`, which is written here, so callers run this before setting
// members of their own.
void quelm_options_init(quelm_options* options) {
    if (!options) return;
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->model_size = 5;
    options->threads = -1;
    options->replace_output = 1;
}

quelm_status quelm_compress_buffer(const void* data, size_t size, void** out, size_t* out_size,
                                   const quelm_options* options, quelm_result* result) {
    return run_buffer(true, data, size, out, out_size, options, result);
}

quelm_status quelm_restore_buffer(const void* data, size_t size, void** out, size_t* out_size,
                                  const quelm_options* options, quelm_result* result) {
    return run_buffer(false, data, size, out, out_size, options, result);
}

// Pairs with the malloc in run_buffer; a null pointer is allowed, as free ignores it.
void quelm_free(void* buffer) { std::free(buffer); }

quelm_status quelm_compress_file(const char* input, const char* output, const quelm_options* options,
                                 quelm_result* result) {
    return run_files(true, input, output, options, result);
}

quelm_status quelm_restore_file(const char* input, const char* output, const quelm_options* options,
                                quelm_result* result) {
    return run_files(false, input, output, options, result);
}

quelm_status quelm_test_file(const char* input, const quelm_options* options, quelm_result* result) {
    quelm::c_layer::clear_result(result);
    return guarded(result, [&] {
        require(input, "input");
        report(result, quelm::test_file(input, cpp_options(options, false)));
    });
}

quelm_status quelm_compress_fd(int input, int output, const quelm_options* options, quelm_result* result) {
    return run_descriptors(true, input, output, options, result);
}

quelm_status quelm_restore_fd(int input, int output, const quelm_options* options, quelm_result* result) {
    return run_descriptors(false, input, output, options, result);
}

quelm_status quelm_restore_stream_new(const quelm_options* options, quelm_stream** stream, quelm_result* result) {
    return new_stream(stream, result, [&](quelm_stream& made) { made.restoring.emplace(cpp_options(options, false)); });
}

quelm_status quelm_compress_stream_new(uint64_t length, const quelm_options* options, quelm_stream** stream,
                                       quelm_result* result) {
    return new_stream(stream, result, [&](quelm_stream& made) {
        // Every value but the marker counts as a real length, 0 included.
        const std::optional<uint64_t> known =
            length == QUELM_LENGTH_UNKNOWN ? std::nullopt : std::optional<uint64_t>(length);
        made.compressing.emplace(cpp_options(options, true), known);
    });
}

// Each call takes the caller's pointers and sizes as spans and writes back what is left of them:
// if the stream uses 10 of 100 input bytes, *in moves on by 10 and *in_size becomes 90.
quelm_status quelm_stream_code(quelm_stream* stream, const void** in, size_t* in_size, void** out, size_t* out_size,
                               int end, int* ended, quelm_result* result) {
    quelm::c_layer::clear_result(result);
    if (ended) *ended = 0;
    return guarded(result, [&] {
        require(stream, "stream");
        require(in, "in");
        require(in_size, "in_size");
        require(out, "out");
        require(out_size, "out_size");
        require(ended, "ended");
        if (*in_size > 0) require(*in, "*in");
        if (*out_size > 0) require(*out, "*out");
        std::span<const uint8_t> input(static_cast<const uint8_t*>(*in), *in_size);
        std::span<uint8_t> output(static_cast<uint8_t*>(*out), *out_size);
        // The spans are moved as far as the stream got, also when it throws.
        struct Moved {
            // References, so the destructor sees the spans as code() left them. On a throw it runs
            // during unwinding, before guarded() handles the exception.
            std::span<const uint8_t>& input;
            std::span<uint8_t>& output;
            const void** in;
            size_t* in_size;
            void** out;
            size_t* out_size;
            ~Moved() {
                *in = input.data();
                *in_size = input.size();
                *out = output.data();
                *out_size = output.size();
            }
        } moved{input, output, in, in_size, out, out_size};
        const bool done = stream->restoring ? stream->restoring->code(input, output, end != 0)
                                            : stream->compressing->code(input, output, end != 0);
        *ended = done ? 1 : 0;
        // Filled after each successful call, also before the stream has ended.
        report(result, stream->restoring ? stream->restoring->result() : stream->compressing->result());
    });
}

void quelm_stream_free(quelm_stream* stream) { delete stream; }

const char* quelm_version_string(void) {
    return QUELM_VERSION_TEXT(QUELM_VERSION_MAJOR, QUELM_VERSION_MINOR, QUELM_VERSION_PATCH);
}

// Version 1.2.3 gives 10000 + 200 + 3 = 10203. The numbers order like the versions as long as
// minor and patch stay below 100.
unsigned quelm_version_number(void) {
    return QUELM_VERSION_MAJOR * 10000u + QUELM_VERSION_MINOR * 100u + QUELM_VERSION_PATCH;
}

}  // extern "C"
