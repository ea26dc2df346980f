// The C interface: failures turned into status codes and messages that fit
// the result, bad arguments, the options' size, and the round trips through
// buffers, files and descriptors.
#include "container/c_interface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quelm/quelm.h"
#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using quelm::Failure;
using quelm::FailureKind;
using quelm::test::read_file;
using quelm::test::TempDir;
using quelm::test::write_file;

Bytes text_like(size_t n) {
    static const char* const words[] = {"a ", "library ", "called ", "from ", "C", ".\n"};
    return quelm::test::repeated_word_text(n, words, 2);
}

// Several chunks at model size 1, text and noise.
Bytes concat_text() {
    // 1200000 bytes, three chunks of 524288 bytes at most. The noise runs from 700000 to 1000000
    // and so lies wholly inside the second chunk, which holds text on both sides of it; the first
    // and the third are text only.
    return quelm::test::concat({text_like(700000), quelm::test::random_bytes(300000, 7), text_like(200000)});
}

// The init call has to come first: it fills in the defaults and the size that each call checks,
// and would overwrite a model size set before it.
quelm_options model(int model_size) {
    quelm_options o;
    quelm_options_init(&o);
    o.model_size = model_size;
    return o;
}

// A result whose every byte is set, so that a function that leaves a member
// alone shows.
quelm_result stale_result() {
    quelm_result r;
    // 0x5A is the letter Z, so a message or a warning text that is left alone does not compare
    // equal to an empty string.
    std::memset(&r, 0x5A, sizeof r);
    return r;
}

TEST(CInterface, WhatIsThrownBecomesAStatusAndAMessage) {
    struct Case {
        const char* name;
        std::function<void()> run;
        quelm_status status;
        const char* message;
    };
    // The text of a Failure passes through unchanged and its kind picks the status. bad_alloc gets
    // a fixed text, and whatever else is thrown becomes QUELM_INTERNAL with `internal error: ` in
    // front, even an int that has no text at all.
    const Case cases[] = {
        {"damaged", [] { throw Failure(FailureKind::Damaged, "x.qlm: damaged compressed file"); }, QUELM_DAMAGED,
         "x.qlm: damaged compressed file"},
        {"io", [] { throw Failure(FailureKind::Io, "in: No such file or directory"); }, QUELM_IO,
         "in: No such file or directory"},
        {"too large", [] { throw Failure(FailureKind::TooLarge, "big: too large"); }, QUELM_TOO_LARGE,
         "big: too large"},
        {"memory", [] { throw Failure(FailureKind::Memory, "no room for the chunk"); }, QUELM_MEMORY,
         "no room for the chunk"},
        {"refused", [] { throw Failure(FailureKind::Refused, "out: the output is the input"); }, QUELM_REFUSED,
         "out: the output is the input"},
        {"exists", [] { throw Failure(FailureKind::Exists, "out: already exists"); }, QUELM_EXISTS,
         "out: already exists"},
        {"bad argument", [] { throw quelm::c_layer::InvalidArgument("out is a null pointer"); },
         QUELM_INVALID_ARGUMENT, "out is a null pointer"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, QUELM_MEMORY, "out of memory"},
        {"other exception", [] { throw std::logic_error("broken invariant"); }, QUELM_INTERNAL,
         "internal error: broken invariant"},
        {"not an exception", [] { throw 42; }, QUELM_INTERNAL, "internal error: an unknown exception"},
        {"nothing thrown", [] {}, QUELM_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelm_result r = stale_result();
        // Clearing turns the stale bytes into an empty result. The functions passed to guarded()
        // set no counts, so read and written must still be 0 after it, whatever was thrown.
        quelm::c_layer::clear_result(&r);
        EXPECT_EQ(quelm::c_layer::guarded(&r, c.run), c.status);
        EXPECT_STREQ(r.message, c.message);
        EXPECT_EQ(r.read, 0u);
        EXPECT_EQ(r.written, 0u);
        // Without a result the status still comes back.
        EXPECT_EQ(quelm::c_layer::guarded(nullptr, c.run), c.status);
    }
}

TEST(CInterface, TextsAreCutToFitAndStayTerminated) {
    struct Case {
        const char* name;
        std::string text;
        // Size of the buffer with the terminator included: a capacity of 8 holds seven bytes of
        // text.
        size_t capacity;
        std::string expected;
    };
    // One character of two bytes in UTF-8. After 123456 it would take bytes 7 and 8, and a
    // capacity of 8 has room for the first only, so the whole character is dropped and six bytes
    // remain. After 12345 it takes bytes 6 and 7 and just fits.
    const std::string e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"fits", "short", 8, "short"},
        {"exactly fits", "1234567", 8, "1234567"},
        {"one too long", "12345678", 8, "1234567"},
        {"much too long", std::string(1000, 'x'), 512, std::string(511, 'x')},
        {"a two-byte character at the cut", "123456" + e_acute, 8, "123456"},
        {"a two-byte character before the cut", "12345" + e_acute + "8", 8, "12345" + e_acute},
        {"room for the terminator only", "abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than copy_text is told of. The # in that byte has to be there still when
        // the call is done.
        std::vector<char> buffer(c.capacity + 1, '#');
        quelm::c_layer::copy_text(buffer.data(), c.capacity, c.text);
        EXPECT_EQ(std::string(buffer.data()), c.expected);
        EXPECT_EQ(buffer[c.capacity], '#') << "nothing written past the buffer";
    }

    // The result's message, from a failure far longer than it.
    quelm_result r = stale_result();
    const std::string path(2000, 'p');
    // The path alone is longer than the message, so the cut falls inside it and the reason at the
    // end is lost. The kind of the failure still reaches the caller, through the status.
    quelm::c_layer::guarded(&r, [&] { throw Failure(FailureKind::Io, path + ": Permission denied"); });
    EXPECT_EQ(std::strlen(r.message), sizeof r.message - 1);
    EXPECT_EQ(std::string(r.message), path.substr(0, sizeof r.message - 1));
}

TEST(CInterface, WarningsAreJoinedOneALine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        size_t capacity;
        std::string expected;
    };
    // Perms, a newline and times make 11 characters. A capacity of 10 leaves room for 9, which
    // cuts the second line to tim. A capacity of 7 leaves 6, which the newline would fill with
    // nothing after it, so it is dropped too. A capacity of 6 leaves 5, permi, and the second line
    // is not begun.
    const Case cases[] = {
        {"none", {}, 16, ""},
        {"one", {"perms"}, 16, "perms"},
        {"two", {"perms", "times"}, 16, "perms\ntimes"},
        {"the second cut", {"perms", "times"}, 10, "perms\ntim"},
        {"no room after the newline", {"perms", "times"}, 7, "perms"},
        {"the first cut", {"permissions", "times"}, 6, "permi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer(c.capacity, '#');
        quelm::c_layer::join_lines(buffer.data(), c.capacity, c.lines);
        EXPECT_EQ(std::string(buffer.data()), c.expected);
    }
}

TEST(CInterface, NullArgumentsAreRefused) {
    const Bytes bytes = text_like(100);
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    // Not null and never followed: the value only shows whether a call has cleared the pointer.
    // The 7 in out_size does the same for the size.
    void* out = reinterpret_cast<void*>(1);
    size_t out_size = 7;
    struct Case {
        const char* name;
        // Takes the result as a parameter, so that each case can run once with a result and once
        // without.
        std::function<quelm_status(quelm_result*)> call;
        const char* message;
    };
    const Case cases[] = {
        {"compress: no out",
         [&](quelm_result* r) { return quelm_compress_buffer(data, size, nullptr, &out_size, nullptr, r); },
         "out is a null pointer"},
        {"compress: no out_size",
         [&](quelm_result* r) { return quelm_compress_buffer(data, size, &out, nullptr, nullptr, r); },
         "out_size is a null pointer"},
        {"compress: no data",
         [&](quelm_result* r) { return quelm_compress_buffer(nullptr, 5, &out, &out_size, nullptr, r); },
         "data is a null pointer"},
        {"restore: no data",
         [&](quelm_result* r) { return quelm_restore_buffer(nullptr, 5, &out, &out_size, nullptr, r); },
         "data is a null pointer"},
        {"compress file: no input", [&](quelm_result* r) { return quelm_compress_file(nullptr, "out", nullptr, r); },
         "input is a null pointer"},
        {"restore file: no output", [&](quelm_result* r) { return quelm_restore_file("in", nullptr, nullptr, r); },
         "output is a null pointer"},
        {"test file: no input", [&](quelm_result* r) { return quelm_test_file(nullptr, nullptr, r); },
         "input is a null pointer"},
        {"compress fd: negative input", [&](quelm_result* r) { return quelm_compress_fd(-1, 1, nullptr, r); },
         "input is a negative file descriptor"},
        {"restore fd: negative output", [&](quelm_result* r) { return quelm_restore_fd(0, -3, nullptr, r); },
         "output is a negative file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because a call clears the output pointers it is given.
        out = reinterpret_cast<void*>(1);
        out_size = 7;
        quelm_result r = stale_result();
        EXPECT_EQ(c.call(&r), QUELM_INVALID_ARGUMENT);
        EXPECT_STREQ(r.message, c.message);
        EXPECT_STREQ(r.warnings, "");
        EXPECT_EQ(c.call(nullptr), QUELM_INVALID_ARGUMENT);
    }
    // The output pointers that are given are cleared before anything else.
    quelm_result r;
    // After the loop `out` is 1 and `out_size` is 7 again, since the descriptor calls at its end
    // do not take them. The null data makes this call fail, and both must be cleared all the same.
    EXPECT_EQ(quelm_compress_buffer(nullptr, 5, &out, &out_size, nullptr, &r), QUELM_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0u);
}

TEST(CInterface, OptionsOfAnUnknownSizeOrABadModelSizeAreRefused) {
    const Bytes data = text_like(3000);
    // Returns the status alone and gives the output back at once. A refused call leaves `out`
    // null, and quelm_free is called on it just the same.
    auto compress = [&](const quelm_options* o, quelm_result& r) {
        void* out = nullptr;
        size_t out_size = 0;
        const quelm_status s = quelm_compress_buffer(data.data(), data.size(), &out, &out_size, o, &r);
        quelm_free(out);
        return s;
    };
    quelm_result r;
    for (const int size : {0, 11, -1}) {
        const quelm_options o = model(size);
        EXPECT_EQ(compress(&o, r), QUELM_INVALID_ARGUMENT) << size;
        EXPECT_EQ(std::string(r.message), "model size " + std::to_string(size) + " is outside 1 to 10");
    }

    quelm_options smaller = model(1);
    // A struct that ends before temporary_directory is shorter than the sizes that are accepted.
    // MemberSizeAndTheEarlierStruct shows a shorter size that is taken.
    smaller.size = offsetof(quelm_options, temporary_directory);
    EXPECT_EQ(compress(&smaller, r), QUELM_INVALID_ARGUMENT);
    EXPECT_NE(std::string(r.message).find("unknown size"), std::string::npos) << r.message;

    // A larger size is refused without a look past the known members: the
    // memory there need not be the caller's (an uninitialised size gives this).
    struct Later {
        quelm_options known;
        uint64_t added;
    } later{model(1), 0};
    // Only the number in `size` changes, the memory behind it does not. With 2^40 or SIZE_MAX a
    // function that looked through all the bytes it was promised would run far past the struct.
    for (const size_t size : {sizeof later, sizeof(quelm_options) + 1, size_t{1} << 40, SIZE_MAX}) {
        later.known.size = size;
        EXPECT_EQ(compress(&later.known, r), QUELM_INVALID_ARGUMENT) << size;
        EXPECT_EQ(std::string(r.message),
                  "options of unknown size " + std::to_string(size) + " (call quelm_options_init)");
    }

    // Restoring takes the model size from the data; null options are the defaults.
    const quelm_options any = model(1);
    void* packed = nullptr;
    size_t packed_size = 0;
    ASSERT_EQ(quelm_compress_buffer(data.data(), data.size(), &packed, &packed_size, &any, &r), QUELM_OK);
    // Compressing would refuse 99; restoring must not even look at it.
    const quelm_options ignored = model(99);
    void* restored = nullptr;
    size_t restored_size = 0;
    EXPECT_EQ(quelm_restore_buffer(packed, packed_size, &restored, &restored_size, &ignored, &r), QUELM_OK);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(restored), static_cast<uint8_t*>(restored) + restored_size), data);
    quelm_free(restored);
    EXPECT_EQ(compress(nullptr, r), QUELM_OK);
    quelm_free(packed);
}

// Keeps the number of calls and the latest pair only, enough to see that the callback is reached
// and that it ends at the full length.
struct ProgressLog {
    uint64_t calls = 0;
    uint64_t done = 0;
    uint64_t total = 0;
};

// A plain function, since a C callback cannot capture. The log comes in through `user`, so the
// options have to point it at a ProgressLog that lives until the call returns.
void record(uint64_t done, uint64_t total, void* user) {
    auto* log = static_cast<ProgressLog*>(user);
    ++log->calls;
    log->done = done;
    log->total = total;
}

TEST(CInterface, BuffersRoundTrip) {
    quelm::Options cpp_model_1;
    cpp_model_1.model_size = 1;
    // Size 0 matters most: data() of an empty vector may be null, and null with a size of 0 is
    // accepted, while NullArgumentsAreRefused gets null with a size of 5 refused.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{40000}}) {
        SCOPED_TRACE(n);
        const Bytes data = text_like(n);
        quelm_options o = model(1);
        ProgressLog log;
        o.progress = record;
        o.user = &log;
        quelm_result r = stale_result();
        void* packed = nullptr;
        size_t packed_size = 0;
        ASSERT_EQ(quelm_compress_buffer(data.data(), data.size(), &packed, &packed_size, &o, &r), QUELM_OK)
            << r.message;
        EXPECT_STREQ(r.message, "");
        EXPECT_STREQ(r.warnings, "");
        EXPECT_EQ(r.read, n);
        EXPECT_EQ(r.written, packed_size);
        EXPECT_EQ(r.fell_back, 0);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packed_size),
                  quelm::compress(data, cpp_model_1))
            << "the same bytes as the C++ interface";
        // Nothing is asked of the progress for empty data, where there may be no call at all.
        if (n > 0) {
            EXPECT_GT(log.calls, 0u);
            EXPECT_EQ(log.done, n);
            EXPECT_EQ(log.total, n);
        }

        void* restored = nullptr;
        // A value the call has to replace, with 0 when the data is empty.
        size_t restored_size = 99;
        r = stale_result();
        ASSERT_EQ(quelm_restore_buffer(packed, packed_size, &restored, &restored_size, nullptr, &r), QUELM_OK);
        ASSERT_NE(restored, nullptr) << "an empty output is still a buffer to free";
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(restored), static_cast<uint8_t*>(restored) + restored_size), data);
        // Empty data has nothing to verify and is reported as such; for the other sizes the check
        // has to be there and agree.
        EXPECT_EQ(r.check, n == 0 ? QUELM_CHECK_EMPTY : QUELM_CHECK_VERIFIED);
        EXPECT_EQ(r.read, packed_size);
        EXPECT_EQ(r.written, n);
        EXPECT_EQ(r.members, 1u);
        // The caller owns both buffers and returns each through quelm_free, the one of zero bytes
        // included.
        quelm_free(restored);
        quelm_free(packed);
    }
}

// member_size cuts the input as Options::member_size does. A struct of the
// earlier size, without member_size, is taken with it 0: whatever lies in
// the caller's memory beyond that struct is not read.
TEST(CInterface, MemberSizeAndTheEarlierStruct) {
    // 1310720 bytes, two and a half chunks of 524288: members of 524288, 524288 and 262144 bytes.
    const Bytes data = text_like(5 * 512 * 1024 / 2);  // three members of one chunk at model size 1
    quelm::Options cpp;
    cpp.model_size = 1;
    const Bytes one_member = quelm::compress(data, cpp);
    // A member size of 1 does not give members of one byte. The smallest member is a whole chunk,
    // so the data ends up in three.
    cpp.member_size = 1;
    const Bytes members = quelm::compress(data, cpp);
    // Needed for the comparisons below to mean something: if the two were equal, a call that
    // ignored member_size would pass as well.
    ASSERT_NE(members, one_member);

    auto compress = [&](const quelm_options& o, quelm_result& r) {
        void* out = nullptr;
        size_t out_size = 0;
        const quelm_status s = quelm_compress_buffer(data.data(), data.size(), &out, &out_size, &o, &r);
        // `out` is null after a failed call, and a range must not be built from it; an empty
        // result then fails the comparison at the caller.
        const Bytes packed = out ? Bytes(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + out_size) : Bytes();
        quelm_free(out);
        EXPECT_EQ(s, QUELM_OK) << r.message;
        return packed;
    };
    quelm_result r = stale_result();
    quelm_options o = model(1);
    EXPECT_EQ(o.member_size, 0u) << "the default";
    EXPECT_EQ(compress(o, r), one_member);
    o.member_size = 1;
    r = stale_result();
    EXPECT_EQ(compress(o, r), members) << "the same bytes as the C++ interface";
    EXPECT_EQ(r.written, members.size());

    void* restored = nullptr;
    size_t restored_size = 0;
    ASSERT_EQ(quelm_restore_buffer(members.data(), members.size(), &restored, &restored_size, nullptr, &r), QUELM_OK);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(restored), static_cast<uint8_t*>(restored) + restored_size), data);
    EXPECT_EQ(r.members, 3u);
    quelm_free(restored);

    quelm_options earlier = model(1);
    // The offset of member_size is the size of a struct that ends just before it, which is how a
    // caller with the shorter struct fills in `size`.
    earlier.size = offsetof(quelm_options, member_size);
    earlier.member_size = 1;  // beyond the earlier struct: never read
    r = stale_result();
    // Had member_size been read, its 1 would have given the bytes of `members`, in three members.
    EXPECT_EQ(compress(earlier, r), one_member);
}

TEST(CInterface, FilesAndDescriptorsRoundTrip) {
    TempDir dir;
    const Bytes data = text_like(70000);
    write_file(dir / "in", data);
    const quelm_options o = model(1);
    quelm_result r = stale_result();
    // The paths are temporaries, but they live to the end of the full expression, so the c_str()
    // pointers are valid throughout the call.
    ASSERT_EQ(quelm_compress_file((dir / "in").c_str(), (dir / "in.qlm").c_str(), &o, &r), QUELM_OK) << r.message;
    EXPECT_EQ(r.read, data.size());
    EXPECT_EQ(r.written, fs::file_size(dir / "in.qlm"));
    EXPECT_STREQ(r.warnings, "");
    r = stale_result();
    // Restores without keeping the output: `written` still counts the bytes that a restore would
    // give. Null options are accepted here too.
    ASSERT_EQ(quelm_test_file((dir / "in.qlm").c_str(), nullptr, &r), QUELM_OK) << r.message;
    EXPECT_EQ(r.check, QUELM_CHECK_VERIFIED);
    EXPECT_EQ(r.written, data.size());
    ASSERT_EQ(quelm_restore_file((dir / "in.qlm").c_str(), (dir / "back").c_str(), nullptr, &r), QUELM_OK);
    EXPECT_EQ(read_file(dir / "back"), data);

    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    // Opened for reading as well as writing, because the same descriptor is the input of the
    // restore further down.
    const int packed = ::open((dir / "fd.qlm").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(packed, 0);
    ASSERT_EQ(quelm_compress_fd(in, packed, &o, &r), QUELM_OK) << r.message;
    // A descriptor and a path have to give the same bytes for the same data and options.
    EXPECT_EQ(read_file(dir / "fd.qlm"), read_file(dir / "in.qlm"));
    // The compression left the offset behind the last byte it wrote. Without going back, the
    // restore would start at the end and find nothing.
    ASSERT_EQ(::lseek(packed, 0, SEEK_SET), 0);
    const int back = ::open((dir / "fd.back").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(quelm_restore_fd(packed, back, nullptr, &r), QUELM_OK) << r.message;
    EXPECT_EQ(read_file(dir / "fd.back"), data);
    ::close(in);
    ::close(packed);
    ::close(back);
}

TEST(CInterface, FailuresOfRealRunsKeepTheirKindAndMessage) {
    TempDir dir;
    const Bytes data = text_like(5000);
    write_file(dir / "in", data);
    write_file(dir / "damaged.qlm", Bytes(40, 0x77));
    write_file(dir / "existing", {1, 2, 3});
    // Four GiB that take no room: refused for its length before it is read.
    {
        const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 2^32 is 4294967296, the number in the message expected below. The shift is done in
        // off_t, as a 32-bit int could not hold the result.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
        ::close(fd);
    }
    // Ends in a slash, so that d + name is the path just as the messages print it.
    const std::string d = dir.path().string() + "/";
    quelm_options keep = model(1);
    keep.replace_output = 0;
    const quelm_options one = model(1);
    // A descriptor brings no path with it, so the messages name it by its number, such as `fd 5:
    // not a compressed file` for descriptor 5. The expected texts are therefore built from the
    // numbers that open() returned.
    const int damaged_fd = ::open((dir / "damaged.qlm").c_str(), O_RDONLY);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(damaged_fd, 0);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(dir_fd, 0);

    struct Case {
        const char* name;
        std::function<quelm_status(quelm_result*)> call;
        quelm_status status;
        // Only the start is compared, since a message may go on: the one for an output that is the
        // input continues with a semicolon and `refusing to overwrite it`.
        std::string message_start;
    };
    const Case cases[] = {
        {"missing input",
         [&](quelm_result* r) { return quelm_compress_file((d + "none").c_str(), (d + "out").c_str(), &one, r); },
         QUELM_IO, d + "none: No such file or directory"},
        {"damaged file",
         [&](quelm_result* r) { return quelm_restore_file((d + "damaged.qlm").c_str(), (d + "out").c_str(), &one, r); },
         QUELM_DAMAGED, d + "damaged.qlm: not a compressed file"},
        {"damaged descriptor", [&](quelm_result* r) { return quelm_restore_fd(damaged_fd, null_fd, nullptr, r); },
         QUELM_DAMAGED, "fd " + std::to_string(damaged_fd) + ": not a compressed file"},
        // Not a length of 2^63 - 1 bytes, which is what seeking to a directory's end gives.
        {"directory descriptor, compressing",
         [&](quelm_result* r) { return quelm_compress_fd(dir_fd, null_fd, &one, r); }, QUELM_IO,
         "fd " + std::to_string(dir_fd) + ": Is a directory"},
        {"directory descriptor, restoring", [&](quelm_result* r) { return quelm_restore_fd(dir_fd, null_fd, nullptr, r); },
         QUELM_IO, "fd " + std::to_string(dir_fd) + ": Is a directory"},
        {"output exists",
         [&](quelm_result* r) { return quelm_compress_file((d + "in").c_str(), (d + "existing").c_str(), &keep, r); },
         QUELM_EXISTS, d + "existing: already exists"},
        {"output is the input",
         [&](quelm_result* r) { return quelm_compress_file((d + "in").c_str(), (d + "in").c_str(), &one, r); },
         QUELM_REFUSED, d + "in: the output is the input file"},
        {"input of 4 GiB",
         [&](quelm_result* r) { return quelm_compress_file((d + "huge").c_str(), (d + "out").c_str(), &one, r); },
         QUELM_TOO_LARGE, d + "huge: input of 4294967296 bytes is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelm_result r = stale_result();
        EXPECT_EQ(c.call(&r), c.status) << r.message;
        EXPECT_EQ(std::string(r.message).substr(0, c.message_start.size()), c.message_start) << r.message;
        // A failed run reports no counts, even if part of the input had been read by then.
        EXPECT_EQ(r.read, 0u);
        EXPECT_EQ(r.written, 0u);
        EXPECT_STREQ(r.warnings, "");
    }
    // Several of the cases name `out` as their output, and none of them may leave a file there.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(read_file(dir / "existing"), (Bytes{1, 2, 3}));
    ::close(damaged_fd);
    ::close(null_fd);
    ::close(dir_fd);

    // A buffer that is no compressed data, and its output pointers left empty.
    void* out = reinterpret_cast<void*>(1);
    size_t out_size = 5;
    quelm_result r = stale_result();
    EXPECT_EQ(quelm_restore_buffer(data.data(), data.size(), &out, &out_size, nullptr, &r), QUELM_DAMAGED);
    // Data in a buffer has no name, so the message begins with the reason itself, with no path or
    // descriptor number in front.
    EXPECT_EQ(std::string(r.message).rfind("not a compressed file", 0), 0u) << r.message;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0u);
}

// Feeds `input` to a stream in pieces of `piece` bytes and takes the output
// into room of `room` bytes; the status of the first call that fails, with
// its result, or of the last.
struct Streamed {
    quelm_status status = QUELM_OK;
    Bytes out;
    // Value-initialised, so its counts and texts are empty until the first call fills it.
    quelm_result result{};
};

// The outer loop hands over one piece after the other, the inner one repeats the call until the
// piece is used up. Each call moves `in` and `out` forward and lowers the two sizes by what it
// took and gave. `piece` and `room` have to be above 0: with a piece of 0 bytes the position would
// never move.
Streamed drive_stream(quelm_stream* stream, const Bytes& input, size_t piece, size_t room) {
    Streamed s;
    Bytes buffer(room);
    for (size_t pos = 0;;) {
        // The final piece is whatever is left: 1200000 bytes in pieces of 70000 make seventeen
        // full ones and a last one of 10000.
        const size_t n = std::min(piece, input.size() - pos);
        // An empty input becomes a single piece of 0 bytes, passed as a null pointer with `last`
        // already set.
        const void* in = n ? input.data() + pos : nullptr;
        size_t in_size = n;
        // Set together with the final bytes, not in an extra call after them, and kept for all
        // further calls on that piece.
        const int last = pos + n == input.size();
        int ended = 0;
        // Before the last piece the loop stops as soon as the input is taken, even if the stream
        // still holds output, which later calls hand out. With the last piece it goes on with no
        // input left until the stream says it has ended, or the rest of the output would be lost.
        while (!ended && (in_size > 0 || last)) {
            void* out = buffer.data();
            size_t out_size = buffer.size();
            s.status = quelm_stream_code(stream, &in, &in_size, &out, &out_size, last, &ended, &s.result);
            // `out` now points behind the last byte written, so the new output is what lies
            // between the start of the buffer and it. It is added before the status is looked at,
            // so output from a failing call is kept too.
            s.out.insert(s.out.end(), buffer.data(), static_cast<uint8_t*>(out));
            // Pointer and size have to move together: 1000 bytes written into a room of 4096 leave
            // `out` 1000 further on and `out_size` at 3096.
            EXPECT_EQ(out_size, buffer.size() - static_cast<size_t>(static_cast<uint8_t*>(out) - buffer.data()));
            if (s.status != QUELM_OK) return s;
        }
        if (ended) return s;
        pos += n;
    }
}

TEST(CInterface, StreamsGiveTheBuffersBytes) {
    const Bytes data = concat_text();
    quelm_options o = model(1);
    o.threads = 2;
    void* packed = nullptr;
    size_t packed_size = 0;
    ASSERT_EQ(quelm_compress_buffer(data.data(), data.size(), &packed, &packed_size, &o, nullptr), QUELM_OK);
    const Bytes expected(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packed_size);
    quelm_free(packed);
    // The bytes must not depend on whether the length was announced, so both kinds of stream are
    // held against the same buffer result.
    for (const uint64_t length : {static_cast<uint64_t>(data.size()), uint64_t{QUELM_LENGTH_UNKNOWN}}) {
        // 7 bytes are fewer than the header, so a restore has to gather it over several calls.
        // 70000 bytes far exceed the 4096 bytes of room, so a single piece can need many calls to
        // hand out its output.
        for (const size_t piece : {size_t{7}, size_t{70000}}) {
            SCOPED_TRACE(std::to_string(length) + ", pieces of " + std::to_string(piece));
            quelm_stream* stream = nullptr;
            quelm_result r = stale_result();
            ASSERT_EQ(quelm_compress_stream_new(length, &o, &stream, &r), QUELM_OK) << r.message;
            EXPECT_STREQ(r.message, "");
            const Streamed packing = drive_stream(stream, data, piece, 4096);
            quelm_stream_free(stream);
            ASSERT_EQ(packing.status, QUELM_OK) << packing.result.message;
            EXPECT_EQ(packing.out, expected);
            // The result of the last call holds the totals of the whole stream, not just what that
            // call took and gave.
            EXPECT_EQ(packing.result.read, data.size());
            EXPECT_EQ(packing.result.written, expected.size());

            ASSERT_EQ(quelm_restore_stream_new(&o, &stream, &r), QUELM_OK) << r.message;
            const Streamed restoring = drive_stream(stream, expected, piece, 4096);
            quelm_stream_free(stream);
            ASSERT_EQ(restoring.status, QUELM_OK) << restoring.result.message;
            EXPECT_EQ(restoring.out, data);
            EXPECT_EQ(restoring.result.check, QUELM_CHECK_VERIFIED);
            EXPECT_EQ(restoring.result.members, 1u);
            EXPECT_EQ(restoring.result.read, expected.size());
            EXPECT_STREQ(restoring.result.message, "");
        }
    }
}

TEST(CInterface, StreamFailuresAreStatusesAndMessages) {
    const Bytes data = text_like(50000);
    const quelm_options o = model(1);
    void* packed = nullptr;
    size_t packed_size = 0;
    ASSERT_EQ(quelm_compress_buffer(data.data(), data.size(), &packed, &packed_size, &o, nullptr), QUELM_OK);
    Bytes damaged(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packed_size);
    quelm_free(packed);
    // 0x21 flips two bits of one byte in the middle and leaves both ends of the data as they were.
    damaged[damaged.size() / 2] ^= 0x21;
    quelm_result buffer_result;
    void* out = nullptr;
    size_t out_size = 0;
    // Restoring the same bytes in one go supplies the message that the stream has to repeat word
    // for word.
    ASSERT_EQ(quelm_restore_buffer(damaged.data(), damaged.size(), &out, &out_size, nullptr, &buffer_result),
              QUELM_DAMAGED);

    struct Case {
        const char* name;
        bool restoring;
        // The length announced when a compressing stream is made; the restoring case does not use
        // it.
        uint64_t length;
        Bytes input;
        quelm_status status;
        const char* message;  // the start of it; null: the buffer restore's
    };
    // The data has 50000 bytes. Announced as 49990 it holds too much, announced as 50010 it ends
    // too early, and both are refused because the caller's number is wrong, not the data.
    const Case cases[] = {
        {"damaged data", true, 0, damaged, QUELM_DAMAGED, nullptr},
        {"more than the length", false, data.size() - 10, data, QUELM_REFUSED, "the input holds more than"},
        {"less than the length", false, data.size() + 10, data, QUELM_REFUSED, "the input ended after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelm_stream* stream = nullptr;
        ASSERT_EQ(c.restoring ? quelm_restore_stream_new(&o, &stream, nullptr)
                              : quelm_compress_stream_new(c.length, &o, &stream, nullptr),
                  QUELM_OK);
        const Streamed s = drive_stream(stream, c.input, 1000, 4096);
        EXPECT_EQ(s.status, c.status);
        if (c.message) {
            EXPECT_EQ(std::string(s.result.message).rfind(c.message, 0), 0u) << s.result.message;
        } else {
            EXPECT_STREQ(s.result.message, buffer_result.message);
        }
        EXPECT_EQ(s.result.read, 0u) << "a failed call's counts are 0";
        // Every later call fails the same way.
        const void* in = nullptr;
        size_t in_size = 0;
        void* room = nullptr;
        size_t room_size = 0;
        // Starts as 1, so that the failed call has to write the 0 expected below.
        int ended = 1;
        quelm_result again = stale_result();
        // Neither input nor room is offered. A stream that has failed needs none to report its
        // status and message again, so a caller that overlooks the first failure still meets it.
        EXPECT_EQ(quelm_stream_code(stream, &in, &in_size, &room, &room_size, 1, &ended, &again), c.status);
        EXPECT_STREQ(again.message, s.result.message);
        EXPECT_EQ(ended, 0);
        quelm_stream_free(stream);
    }

    // Not null, so that the null expected after the failed call must have been stored by it.
    quelm_stream* stream = reinterpret_cast<quelm_stream*>(1);
    quelm_result r = stale_result();
    // The announced length alone is enough for the refusal; no data has been handed over yet.
    EXPECT_EQ(quelm_compress_stream_new(uint64_t{1} << 32, &o, &stream, &r), QUELM_TOO_LARGE);
    EXPECT_EQ(stream, nullptr);
    quelm_options bad = model(0);
    EXPECT_EQ(quelm_compress_stream_new(QUELM_LENGTH_UNKNOWN, &bad, &stream, &r), QUELM_INVALID_ARGUMENT);
    EXPECT_STREQ(r.message, "model size 0 is outside 1 to 10");
    EXPECT_EQ(quelm_restore_stream_new(nullptr, nullptr, &r), QUELM_INVALID_ARGUMENT);
    EXPECT_STREQ(r.message, "stream is a null pointer");

    // Null arguments of the calls on a stream, and a stream freed mid-run.
    ASSERT_EQ(quelm_restore_stream_new(nullptr, &stream, nullptr), QUELM_OK);
    const void* in = damaged.data();
    size_t in_size = damaged.size();
    uint8_t buffer[10];
    void* room = buffer;
    size_t room_size = sizeof buffer;
    int ended = 0;
    struct NullCase {
        const char* message;
        std::function<quelm_status(quelm_result*)> call;
    };
    // Each call has one null argument and valid ones otherwise, so the message has to name exactly
    // that one.
    const NullCase null_cases[] = {
        {"stream is a null pointer",
         [&](quelm_result* res) { return quelm_stream_code(nullptr, &in, &in_size, &room, &room_size, 0, &ended, res); }},
        {"in is a null pointer",
         [&](quelm_result* res) { return quelm_stream_code(stream, nullptr, &in_size, &room, &room_size, 0, &ended, res); }},
        {"out_size is a null pointer",
         [&](quelm_result* res) { return quelm_stream_code(stream, &in, &in_size, &room, nullptr, 0, &ended, res); }},
        {"ended is a null pointer",
         [&](quelm_result* res) { return quelm_stream_code(stream, &in, &in_size, &room, &room_size, 0, nullptr, res); }},
    };
    for (const NullCase& c : null_cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.call(&r), QUELM_INVALID_ARGUMENT);
        EXPECT_STREQ(r.message, c.message);
    }
    // Unlike a coding failure, a refused argument does not stick to the stream, and the next
    // proper call works. All the input is taken, with only ten bytes of room, and the status is OK
    // although the data is damaged: damage need not show in the call that hands it over.
    EXPECT_EQ(quelm_stream_code(stream, &in, &in_size, &room, &room_size, 0, &ended, &r), QUELM_OK);
    EXPECT_EQ(in_size, 0u);
    quelm_stream_free(stream);
    // Null is accepted, so a caller can free a stream without testing whether it was ever made.
    quelm_stream_free(nullptr);
}

TEST(CInterface, StatusTextsAndVersion) {
    std::set<std::string> texts;
    // Relies on the statuses being numbered without gaps from QUELM_OK to QUELM_INTERNAL as the
    // last. One added after QUELM_INTERNAL would not be visited here.
    for (int s = QUELM_OK; s <= QUELM_INTERNAL; ++s) {
        const char* text = quelm_status_text(static_cast<quelm_status>(s));
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        texts.insert(text);
    }
    // The set keeps equal texts once, so two statuses that share a text make it too small.
    EXPECT_EQ(texts.size(), static_cast<size_t>(QUELM_INTERNAL + 1)) << "one text per status";
    // A number beyond the last status gets a fixed text and not null, so a caller can print the
    // answer without a test.
    EXPECT_STREQ(quelm_status_text(static_cast<quelm_status>(15)), "unknown status");

    const unsigned v = quelm_version_number();
    // Two decimal digits each for the minor and the patch number: 10600 gives 10600 / 10000 = 1,
    // 106 % 100 = 6 and 10600 % 100 = 0, so the string has to be 1.6.0.
    EXPECT_EQ(std::string(quelm_version_string()),
              std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100));
    // A fixed number, so a change of version has to be made here as well.
    EXPECT_EQ(v, 10600u);
}

}  // namespace
