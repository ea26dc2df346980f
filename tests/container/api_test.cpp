// The public library interface: buffer and file round trips, the progress and
// detection callbacks, and the failures with their kinds.
#include "quelm/quelm.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using quelm::test::dictionary_text;
using quelm::test::jpeg_like;
using quelm::test::random_bytes;
using quelm::test::read_file;
using quelm::test::TempDir;
using quelm::test::with_head;
using quelm::test::write_file;

// Each word three times running, the words in turn.
Bytes text_like(size_t n) {
    static const char* const words[] = {"the ", "compressor ", "restores ", "every ", "byte ", "exactly", ".\n"};
    return quelm::test::repeated_word_text(n, words, 3);
}

// Sets the model size and the thread count and leaves the other members at their defaults; tests
// add their callbacks to the returned copy.
quelm::Options model(int model_size, int threads = -1) {
    quelm::Options o;
    o.model_size = model_size;
    o.threads = threads;
    return o;
}

// Builds the notice a test expects. A non-zero wave_bits marks wave audio, and `channels` then
// counts for the filter and for the wave alike: kind(false, Delta, 2, 2, 16) expects 2 channels,
// samples of 2 bytes, wave_audio true and wave_channels 2.
quelm::InputKind kind(bool fast, quelm::InputKind::Filter filter, unsigned channels = 0, unsigned width = 0,
                      unsigned wave_bits = 0) {
    quelm::InputKind k;
    k.fast_coder = fast;
    k.filter = filter;
    k.channels = channels;
    k.sample_width = width;
    k.wave_audio = wave_bits != 0;
    k.wave_bits = wave_bits;
    k.wave_channels = wave_bits != 0 ? channels : 0;
    return k;
}

// Records the progress calls and notices when two of them overlap.
struct ProgressLog {
    // Pairs of done and total in the order they arrived, read by the tests once the run has
    // returned.
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // Callbacks running at this moment. Atomic, because two threads entering at once is the very
    // thing to notice; the plain vector relies on the calls coming one at a time.
    std::atomic<int> inside{0};
    bool overlapped = false;

    // The callback holds `this`, so the log has to outlive the run that uses the returned options.
    quelm::Options options(int model_size, int threads) {
        quelm::Options o = model(model_size, threads);
        o.progress = [this](uint64_t done, uint64_t total) {
            // fetch_add gives the count before the addition: 0 for a call that is alone, 1 or more
            // when another one has not left yet.
            if (inside.fetch_add(1) != 0) overlapped = true;
            calls.emplace_back(done, total);
            inside.fetch_sub(1);
        };
        return o;
    }

    // Rising to `total`, never past it, always against the same total.
    void expect_complete(uint64_t total) const {
        EXPECT_FALSE(overlapped);
        // A failed ASSERT leaves only this method; the test that called it goes on with its next
        // check.
        ASSERT_FALSE(calls.empty());
        uint64_t last = 0;
        for (const auto& [done, t] : calls) {
            EXPECT_EQ(t, total);
            // An equal value passes, so a report may repeat the one before; a step back fails.
            EXPECT_GE(done, last);
            EXPECT_LE(done, total);
            last = done;
        }
        EXPECT_EQ(last, total);
    }
};

TEST(Api, BufferRoundTripsWithProgress) {
    struct Case {
        const char* what;
        Bytes data;
        int model_size;
    };
    // The lengths choose the number of chunks. With chunks of 512 KiB (524288 bytes) at model size
    // 1, 1300000 and 1200000 bytes both take two full chunks and a shorter third.
    const std::vector<Case> cases = {
        {"text over three chunks", text_like(1300000), 1},
        {"fast coder over three chunks", jpeg_like(1200000, 3), 1},
        {"random bytes in one chunk", random_bytes(300000, 4), 5},
        {"one byte", {42}, 1},
    };
    for (const Case& c : cases) {
        for (int threads : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            ProgressLog packing;
            std::vector<uint8_t> packed;
            const quelm::Result r = quelm::compress(c.data, packed, packing.options(c.model_size, threads));
            EXPECT_EQ(r.read, c.data.size());
            EXPECT_EQ(r.written, packed.size());
            EXPECT_FALSE(r.fell_back);
            packing.expect_complete(c.data.size());
            // 1 - threads swaps 0 and 1, so the two thread counts are compared with each other.
            // This run has no progress callback either, so the callback must not change the bytes.
            EXPECT_EQ(quelm::compress(c.data, model(c.model_size, 1 - threads)), packed)
                << "the same bytes on any thread count";

            ProgressLog restoring;
            std::vector<uint8_t> restored;
            // Model size 1 is passed here even for the data packed at 5: a restore takes the model
            // size from the packed data, not from the options.
            const quelm::Result d = quelm::restore(packed, restored, restoring.options(1, threads));
            EXPECT_EQ(restored, c.data);
            EXPECT_EQ(d.read, packed.size());
            EXPECT_EQ(d.written, c.data.size());
            EXPECT_EQ(d.check, quelm::IntegrityCheck::Verified);
            // A restore counts its progress in restored bytes, so the total is the original length
            // and not packed.size().
            restoring.expect_complete(c.data.size());
        }
    }
}

TEST(Api, ProgressMovesWithinAChunk) {
    // One 8 MiB chunk is read and written at once by the coder; progress still moves within it.
    const Bytes data = jpeg_like(8u << 20, 8);
    ProgressLog packing;
    const Bytes packed = quelm::compress(data, packing.options(5, -1));
    packing.expect_complete(data.size());
    // Eight calls for 8 MiB means about one per MiB. Reporting only when the chunk is finished
    // would fall far short of that.
    EXPECT_GE(packing.calls.size(), 8u);
    ProgressLog restoring;
    EXPECT_EQ(quelm::restore(packed, restoring.options(5, -1)), data);
    restoring.expect_complete(data.size());
    EXPECT_GE(restoring.calls.size(), 8u);
}

TEST(Api, EmptyInput) {
    const Bytes packed = quelm::compress(Bytes{}, model(4));
    // The output for no data is eleven bytes. Index 4 holds the model size, 4 here, the same place
    // that BufferFailures overwrites to get a header with a bad model size.
    EXPECT_EQ(packed, (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
    quelm::Result r;
    // Filled beforehand, because a restore that only appended its zero bytes would leave 1, 2, 3
    // in place.
    Bytes restored = {1, 2, 3};
    r = quelm::restore(packed, restored);
    EXPECT_TRUE(restored.empty()) << "the output buffer is replaced";
    EXPECT_EQ(r.check, quelm::IntegrityCheck::Empty);
}

TEST(Api, DetectionNotice) {
    using Filter = quelm::InputKind::Filter;
    struct Case {
        const char* what;
        Bytes data;
        quelm::InputKind want;
    };
    // All random apart from the five bytes given for the head, so the X86 filter has to be chosen
    // from the head and not from real machine code.
    const Bytes mz = with_head(random_bytes(5000, 6), {'M', 'Z', 0x90, 0x00, 0x03});
    const std::vector<Case> cases = {
        {"plain text", text_like(5000), kind(false, Filter::None)},
        {"JPEG", jpeg_like(5000), kind(true, Filter::None)},
        {"executable", mz, kind(false, Filter::X86)},
        {"16-bit stereo wave", quelm::test::wave_like(5000, 2, 16, 5), kind(false, Filter::Delta, 2, 2, 16)},
        {"8-bit mono wave", quelm::test::wave_like(5000, 1, 8, 5), kind(false, Filter::Delta, 1, 1, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        quelm::InputKind got;
        quelm::Options options;
        options.model_size = 1;
        options.detected = [&](const quelm::InputKind& k) {
            ++calls;
            got = k;
        };
        const Bytes packed = quelm::compress(c.data, options);
        // One notice per run, although the callback could be reached again by any repeated
        // detection.
        EXPECT_EQ(calls, 1);
        // Compared member by member, so that a failure names the member that differs.
        EXPECT_EQ(got.fast_coder, c.want.fast_coder);
        EXPECT_EQ(got.filter, c.want.filter);
        EXPECT_EQ(got.channels, c.want.channels);
        EXPECT_EQ(got.sample_width, c.want.sample_width);
        EXPECT_EQ(got.wave_audio, c.want.wave_audio);
        EXPECT_EQ(got.wave_bits, c.want.wave_bits);
        EXPECT_EQ(got.wave_channels, c.want.wave_channels);
        // Whatever was detected, the filter chosen for it has to be undone without loss.
        EXPECT_EQ(quelm::restore(packed), c.data);
    }
}

// Runs `run` and returns the kind of the Failure it throws, storing the text and the file where
// the pointers are given. Exceptions of other types are not caught here and end the test.
quelm::FailureKind failure_of(const std::function<void()>& run, std::string* message = nullptr,
                              fs::path* file = nullptr) {
    try {
        run();
    } catch (const quelm::Failure& f) {
        if (message) *message = f.what();
        if (file) *file = f.file();
        return f.kind();
    }
    ADD_FAILURE() << "no Failure thrown";
    // Some value has to be returned. A caller that expects Refused still fails, since ADD_FAILURE
    // has already marked the test.
    return quelm::FailureKind::Refused;
}

TEST(Api, BufferFailures) {
    const Bytes data = text_like(200000);
    const Bytes good = quelm::compress(data, model(1));
    Bytes flipped = good;
    // One bit in the middle, so that the header and the end of the data stay as they were and the
    // damage lies between them.
    flipped[flipped.size() / 2] ^= 0x10;
    Bytes bad_model = good;
    // The header's model size is at index 4, and 11 is one above the largest that is accepted.
    bad_model[4] = 11;
    struct Case {
        const char* what;
        std::function<void()> run;
        quelm::FailureKind kind;
    };
    // The same wrong number gives two kinds: model size 11 in the options is the caller's mistake
    // and Refused, while 11 in a header means the data is Damaged.
    const std::vector<Case> cases = {
        {"model size 0", [&] { quelm::compress(data, model(0)); }, quelm::FailureKind::Refused},
        {"model size 11", [&] { quelm::compress(data, model(11)); }, quelm::FailureKind::Refused},
        {"shorter than the header", [&] { quelm::restore(Bytes(good.begin(), good.begin() + 7)); },
         quelm::FailureKind::Damaged},
        {"header with model size 11", [&] { quelm::restore(bad_model); }, quelm::FailureKind::Damaged},
        {"cut short", [&] { quelm::restore(Bytes(good.begin(), good.end() - 40)); }, quelm::FailureKind::Damaged},
        {"one bit changed", [&] { quelm::restore(flipped); }, quelm::FailureKind::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        // Set to a path first, so that an empty one afterwards proves that it came from the
        // Failure and was not merely left alone.
        fs::path file = "unset";
        EXPECT_EQ(failure_of(c.run, &message, &file), c.kind);
        EXPECT_TRUE(file.empty()) << "no file is concerned";
        if (c.kind == quelm::FailureKind::Damaged) {
            // rfind with position 0 tries only the start of the text: it gives 0 when the message
            // begins with the prefix and npos otherwise.
            EXPECT_EQ(message.rfind("damaged compressed file: ", 0), 0u) << message;
        }
    }
}

TEST(Api, WhatTheCheckFound) {
    const Bytes data = jpeg_like(10000);
    const Bytes packed = quelm::compress(data, model(1));
    Bytes restored;
    quelm::Result r = quelm::restore(packed, restored);
    EXPECT_EQ(restored, data);
    EXPECT_EQ(r.check, quelm::IntegrityCheck::Verified);
    EXPECT_EQ(r.read, packed.size());

    // Without its last 12 bytes the data still restores in full, and only the check is gone, which
    // is reported as Absent and is no failure. BufferFailures cuts 40 bytes, which reaches into
    // the coded data and is Damaged.
    r = quelm::restore(Bytes(packed.begin(), packed.end() - 12), restored);
    EXPECT_EQ(restored, data);
    EXPECT_EQ(r.check, quelm::IntegrityCheck::Absent);

    // Empty is kept apart from Absent: with no data there is nothing to verify, which says nothing
    // about a check that was cut off.
    EXPECT_EQ(quelm::restore(quelm::compress({}, model(1)), restored).check, quelm::IntegrityCheck::Empty);

    // Extra bytes after the end are not skipped silently; they make the whole input Damaged.
    Bytes followed = packed;
    followed.insert(followed.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(failure_of([&] { quelm::restore(followed); }), quelm::FailureKind::Damaged);
}

using quelm::test::hidden_files;

// googletest builds a new fixture object for each test, so each one works in a TempDir of its own
// and finds no files from another.
class ApiFiles : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(ApiFiles, RoundTrip) {
    const Bytes data = text_like(700000);
    write_file(path("notes.txt"), data);
    write_file(path("notes.qlm"), Bytes(3000000, 7));  // overwritten, longer than the result
    int opened = 0;
    // `output` and `before` are captured by reference and set again ahead of the restore, so the
    // one callback serves both runs.
    fs::path output = path("notes.qlm");
    quelm::Options options;
    options.model_size = 1;
    Bytes before = read_file(output);
    options.output_opened = [&](const fs::path& partial) {
        ++opened;
        // A file without a name, or a hidden one beside the output; the
        // output itself stays as it was until the run succeeds.
        if (!partial.empty()) {
            EXPECT_EQ(partial.parent_path(), output.parent_path());
            EXPECT_EQ(partial.filename().string()[0], '.');
        }
        // Compared inside the callback, while the run is still going; after the run the old
        // content would be gone.
        EXPECT_EQ(read_file(output), before);
    };
    const quelm::Result c = quelm::compress_file(path("notes.txt"), path("notes.qlm"), options);
    EXPECT_GE(opened, 1);
    EXPECT_EQ(c.read, data.size());
    // The old file had 3000000 bytes. Writing over it without replacing or cutting it would leave
    // its tail and a wrong size here.
    EXPECT_EQ(c.written, fs::file_size(path("notes.qlm")));
    EXPECT_EQ(read_file(path("notes.qlm")), quelm::compress(data, model(1)));

    output = path("notes.out");
    write_file(output, Bytes(100, 1));
    before = read_file(output);
    // Set back to 0 so that the check after the restore counts that run alone.
    opened = 0;
    const quelm::Result d = quelm::restore_file(path("notes.qlm"), output, options);
    EXPECT_GE(opened, 1);
    // The restore has read the whole compressed file, with nothing left over at its end.
    EXPECT_EQ(d.read, c.written);
    EXPECT_EQ(d.written, data.size());
    EXPECT_EQ(d.check, quelm::IntegrityCheck::Verified);
    EXPECT_EQ(read_file(path("notes.out")), data);
}

TEST_F(ApiFiles, FailuresNameTheFileAndLeaveNoOutput) {
    const Bytes data = jpeg_like(1200000, 2);
    write_file(path("in"), data);
    quelm::compress_file(path("in"), path("good"), model(1));
    const Bytes good = read_file(path("good"));
    // 100 bytes reach past the last 12, whose loss alone a restore accepts, so the coded data
    // itself is incomplete.
    write_file(path("cut"), Bytes(good.begin(), good.end() - 100));
    fs::create_directory(path("folder"));
    // A second name for the same file. The two paths differ as text, so the output can be
    // recognised as the input only by the identity of the file.
    fs::create_hard_link(path("in"), path("link"));

    struct Case {
        const char* what;
        bool compressing;
        std::string input, output;
        quelm::FailureKind kind;
        std::string file;     // the file the failure names
        std::string message;  // the start of the message, after the directory
        bool output_kept;     // an output that was there stays as it was
    };
    const std::vector<Case> cases = {
        {"missing input", true, "missing", "out", quelm::FailureKind::Io, "missing",
         "missing: No such file or directory", true},
        {"directory as input", false, "folder", "out", quelm::FailureKind::Io, "folder", "folder: Is a directory",
         true},
        {"output is the input", true, "in", "link", quelm::FailureKind::Refused, "link",
         "link: the output is the input file; refusing to overwrite it", true},
        {"output in a missing directory", true, "in", "none/out", quelm::FailureKind::Io, "none/out",
         "none/out: No such file or directory", true},
        {"truncated compressed file", false, "cut", "out", quelm::FailureKind::Damaged, "cut",
         "cut: damaged compressed file: ", true},
        {"restoring a file that is not compressed", false, "in", "out", quelm::FailureKind::Damaged, "in",
         "in: not a compressed file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so that its content afterwards depends on this case alone.
        write_file(path("out"), {'o', 'l', 'd'});
        const fs::path in = path(c.input), out = path(c.output);
        std::string message;
        fs::path file;
        const auto kind = failure_of(
            [&] {
                if (c.compressing)
                    quelm::compress_file(in, out, model(1));
                else
                    quelm::restore_file(in, out);
            },
            &message, &file);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(file, path(c.file));
        // Joining the directory and the message as a path puts the directory and a slash in front,
        // which fits because each message starts with a file name: `none/out: No such file or
        // directory` becomes the text that follows the full path.
        EXPECT_EQ(message.rfind((dir_.path() / c.message).string(), 0), 0u) << message;
        if (c.output_kept) {
            EXPECT_EQ(read_file(path("out")), (Bytes{'o', 'l', 'd'}));
        } else {
            EXPECT_FALSE(fs::exists(path("out"))) << "the partial output is removed";
        }
        // The input has to survive as well, above all in the case of `link`, where writing to the
        // output would destroy it.
        EXPECT_EQ(read_file(path("in")), data);
        EXPECT_EQ(hidden_files(dir_.path()), 0) << "a temporary file was left behind";
    }
}

// A file of one long chunk: progress comes from inside the coding (ranks
// coded or decoded, the walk), not only from reading or writing it whole.
TEST_F(ApiFiles, ProgressMovesInsideOneLongChunk) {
    const Bytes data = random_bytes(12u << 20, 21);  // one chunk and one sort block at model size 6
    write_file(path("in"), data);
    // On the second pass `packed` and `out` are there from the first and are replaced.
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        std::vector<uintmax_t> sizes;  // the partial output's size at each call
        quelm::Options options = model(6, threads);
        options.progress = [&](uint64_t, uint64_t) {
            sizes.push_back(static_cast<uintmax_t>(quelm::test::partial_output_size(dir_.path())));
        };
        quelm::compress_file(path("in"), path("packed"), options);
        // The coded stream grows while progress is reported.
        EXPECT_GE(std::set<uintmax_t>(sizes.begin(), sizes.end()).size(), 4u);

        // The callback keeps appending to the same vector, so the sizes of the compression have to
        // go before the restore starts.
        sizes.clear();
        quelm::restore_file(path("packed"), path("out"), options);
        // Reported while the chunk is decoded and walked, before a byte of it is written.
        EXPECT_GE(std::count(sizes.begin(), sizes.end(), uintmax_t{0}), 8);
        EXPECT_EQ(read_file(path("out")), data);
    }
}

// A long text chunk: its phrase dictionary and its sort report too, before
// a byte of its ranks is coded, and the reports only grow.
TEST_F(ApiFiles, ProgressMovesWhileALongTextChunkIsPrepared) {
    const Bytes data = dictionary_text(12u << 20, 5);  // one chunk at model size 6
    write_file(path("in"), data);
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        std::vector<std::pair<uintmax_t, uint64_t>> calls;  // the partial output's size and `done`
        quelm::Options options = model(6, threads);
        options.progress = [&](uint64_t done, uint64_t) {
            calls.emplace_back(static_cast<uintmax_t>(quelm::test::partial_output_size(dir_.path())), done);
        };
        quelm::compress_file(path("in"), path("packed"), options);
        ASSERT_FALSE(calls.empty());
        std::set<uint64_t> before_coding;
        // Reports that still see the size of the first report came before any coded ranks were
        // added. That size is the base, so nothing depends on how much the file holds at the
        // start.
        for (const auto& [size, done] : calls)
            if (size == calls.front().first) before_coding.insert(done);
        // Choice, substitution and sort: about one report per MiB of the first two.
        EXPECT_GE(before_coding.size(), 12u);
        // Preparation may account for at most half of the progress, 6 MiB of 12 MiB here. The set
        // has at least the first report's value, as `calls` is not empty, so rbegin() can be read.
        EXPECT_LE(*before_coding.rbegin(), data.size() / 2);
        // With a strict comparison is_sorted accepts equal neighbours, so a repeated value passes
        // and a falling one does not.
        EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
        EXPECT_EQ(quelm::restore(read_file(path("packed"))), data);
    }
}

// An input cut short while it is read: the message names the input, whichever
// thread did the reading.
TEST_F(ApiFiles, InputThatShrinksDuringTheRunIsNamed) {
    // Both coders; the block-sorting one reads on its worker when it has one.
    const Bytes inputs[] = {jpeg_like(3000000, 3), random_bytes(3000000, 3)};
    for (int threads : {0, 1}) {
        for (const Bytes& data : inputs) {
            SCOPED_TRACE(threads);
            // Written in full for each pass, since the one before left only 1000 bytes of it.
            write_file(path("in"), data);
            quelm::Options options = model(1, threads);
            bool cut = false;
            options.progress = [&](uint64_t, uint64_t) {
                // The cut comes with the first report, after the length was measured. 3000000
                // bytes make six chunks at model size 1, so most of the input is still expected
                // then and the next read comes up short.
                if (!cut) fs::resize_file(path("in"), 1000);
                cut = true;
            };
            write_file(path("out"), {'o', 'l', 'd'});
            std::string message;
            fs::path file;
            EXPECT_EQ(failure_of([&] { quelm::compress_file(path("in"), path("out"), options); }, &message, &file),
                      quelm::FailureKind::Io);
            EXPECT_EQ(file, path("in"));
            EXPECT_EQ(message, path("in").string() +
                                   ": the input ended before its measured length (did it change during the run?)");
            // The compression failed after its output was opened: the old output is still there.
            EXPECT_EQ(read_file(path("out")), (Bytes{'o', 'l', 'd'}));
            EXPECT_EQ(hidden_files(dir_.path()), 0);
        }
    }
}

// A descriptor of a directory fails as a directory named by its path does,
// not with the length that seeking to its end gives.
TEST_F(ApiFiles, DirectoryDescriptorIsADirectory) {
    const int dir_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(dir_fd, 0);
    ASSERT_GE(null_fd, 0);
    struct Case {
        const char* what;
        bool compressing;
        bool any_input;
    };
    // A descriptor meant to be measured, one that may be any input, and one to restore from must
    // all end in the same message.
    for (const Case& c : {Case{"compressing a measured input", true, false},
                          Case{"compressing any input", true, true}, Case{"restoring", false, false}}) {
        SCOPED_TRACE(c.what);
        quelm::Options options = model(1);
        options.any_input = c.any_input;
        std::string message;
        fs::path file;
        const auto kind = failure_of(
            [&] {
                if (c.compressing)
                    quelm::compress_descriptor({dir_fd, "folder"}, {null_fd, "out"}, options);
                else
                    quelm::restore_descriptor({dir_fd, "folder"}, {null_fd, "out"}, options);
            },
            &message, &file);
        EXPECT_EQ(kind, quelm::FailureKind::Io);
        // The name paired with the descriptor is what the message and file() carry; the real path
        // of the directory does not appear.
        EXPECT_EQ(message, "folder: Is a directory");
        EXPECT_EQ(file, fs::path("folder"));
    }
    ::close(dir_fd);
    ::close(null_fd);
}

// On Linux each write to /dev/full fails with ENOSPC, so the run fails after its output was
// opened. Removing the failed output by its path would then delete the device node, which a
// process run as root is able to do.
TEST_F(ApiFiles, DeviceOutputIsNeverRemoved) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_file(path("in"), jpeg_like(300000));
    std::string message;
    fs::path file;
    EXPECT_EQ(failure_of([&] { quelm::compress_file(path("in"), "/dev/full", model(1)); }, &message, &file),
              quelm::FailureKind::Io);
    EXPECT_EQ(file, fs::path("/dev/full"));
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(ApiFiles, ExceptionFromTheProgressCallbackEndsTheRun) {
    // Not related to std::exception or Failure, so it can only arrive as Stop if the library
    // passes it on unchanged, neither wrapped nor swallowed.
    struct Stop {};
    const Bytes data = text_like(3u << 20);
    write_file(path("in"), data);
    const Bytes packed = quelm::compress(data, model(1));
    write_file(path("packed"), packed);
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        quelm::Options options;
        options.model_size = 1;
        options.threads = threads;
        options.progress = [](uint64_t done, uint64_t) {
            // The data is 3 MiB, six chunks of 512 KiB at model size 1. Throwing above 1 MiB stops
            // the run in the middle, with work done and work left.
            if (done > (1u << 20)) throw Stop{};
        };
        EXPECT_THROW(quelm::compress_file(path("in"), path("out"), options), Stop);
        // No `out` was there before, so a file found here would be a leftover of the stopped run.
        EXPECT_FALSE(fs::exists(path("out")));
        EXPECT_THROW(quelm::restore_file(path("packed"), path("out"), options), Stop);
        EXPECT_FALSE(fs::exists(path("out")));
        // The buffer interface has to let the exception through in the same way, with no file
        // involved.
        EXPECT_THROW(quelm::restore(packed, options), Stop);
    }
}

}  // namespace
