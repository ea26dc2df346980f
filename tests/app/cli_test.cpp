// Runs the real executable: command-line checks, messages, exit status and
// what is left on disk after each kind of failure.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/generators.hpp"
#include "support/in_temp_dir.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using test::jpeg_like;
using test::read_file;
using test::run_quelm;
using test::run_shell;
using test::TempDir;
using test::ToolRun;
using test::write_file;
using Bytes = std::vector<uint8_t>;

// Expected first bytes of standard output, compared exactly and ending in a line of 74 blanks. The
// tests skip it by its length to look at what follows.
const std::string BANNER =
    "QUELM v.1.6(VXM Fast Context Mixing) file compressor. Only for testing   \n"
    "Lossless single-file compressor; restores every byte exactly.\n" +
    std::string(74, ' ') + "\n";

// Follows the banner when the command line itself is refused. A run that gets as far as opening
// its files and then fails prints the banner without it.
const std::string USAGE = "Usage:  \n" + std::string(74, ' ') +
                          "\n"
                          "for compression  : Quelm c [command] input output\n"
                          "for decompression: Quelm d input output\n"
                          "Commands:\n"
                          "1-10  Compress using model size x (1=min, ..., 10=max).:\n"
                          "\n";

// The report line, with any processor time.
std::string report_pattern(const std::string& verb, const std::string& in, uint64_t in_bytes, const std::string& out,
                           uint64_t out_bytes) {
    // Builds a regular expression, for example for " compress empty 0 bytes to out 11 bytes time=
    // 0.05 s." and a line end. The names go in unescaped, so pass only names without characters
    // such as + or brackets.
    return " " + verb + " " + in + " " + std::to_string(in_bytes) + " bytes to " + out + " " +
           std::to_string(out_bytes) + " bytes time= [0-9]+\\.[0-9]{2} s\\.\n";
}

// Checks a successful run whose whole output is the banner and one report line. A run that prints
// anything between the two, such as the audio message, needs its own checks.
void expect_report(const ToolRun& r, const std::string& verb, const std::string& in, uint64_t in_bytes,
                   const std::string& out, uint64_t out_bytes) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Stops the helper here because substr() below throws when the output is shorter than the
    // banner. The assertion leaves only this function; the calling test goes on.
    ASSERT_EQ(r.out.compare(0, BANNER.size(), BANNER), 0) << r.out;
    const std::string rest = r.out.substr(BANNER.size());
    // regex_match must cover the entire rest, so extra text before or after the report fails too.
    EXPECT_TRUE(std::regex_match(rest, std::regex(report_pattern(verb, in, in_bytes, out, out_bytes)))) << rest;
}

// Runs inside the temporary directory so that names in reports stay short.
class Cli : public test::InTempDir {};

// Each refused command line must give the same result: status 1, banner and usage on standard
// output, nothing on standard error and no output file. The input "in" exists, so a case that
// names it can fail only because of its arguments.
TEST_F(Cli, RefusedCommandLines) {
    write_file("in", jpeg_like(100));
    struct Case {
        const char* why;
        std::vector<std::string> args;
    };
    // The counts leave out the program name. The model size must be 1 to 10 and start with a
    // digit, so a blank, a sign or a letter in front is refused, and a number too long for an
    // integer type must not wrap into the range.
    const std::vector<Case> cases = {
        {"no arguments", {}},
        {"one argument", {"c"}},
        {"two arguments", {"d", "in"}},
        {"five arguments", {"c", "3", "in", "out", "more"}},
        {"six arguments", {"d", "in", "out", "a", "b", "c"}},
        {"uppercase C", {"C", "3", "in", "out"}},
        {"uppercase D", {"D", "in", "out"}},
        {"unknown mode", {"x", "in", "out"}},
        {"empty mode", {"", "in", "out"}},
        {"c without a model size", {"c", "in", "out"}},
        {"model size 0", {"c", "0", "in", "out"}},
        {"model size 11", {"c", "11", "in", "out"}},
        {"model size 100", {"c", "100", "in", "out"}},
        {"huge model size", {"c", "99999999999999999999999", "in", "out"}},
        {"model size not leading with a digit", {"c", "x5", "in", "out"}},
        {"negative model size", {"c", "-1", "in", "out"}},
        {"blank before the digit", {"c", " 5", "in", "out"}},
        {"plus sign", {"c", "+5", "in", "out"}},
        {"empty model size", {"c", "", "in", "out"}},
        // The argument count is checked before the mode, and the mode before the files.
        {"bad mode and count", {"x"}},
        {"refused before opening a missing input", {"c", "0", "missing", "out"}},
        {"refused before opening a missing input (mode)", {"q", "missing", "out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ToolRun r = run_quelm(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER + USAGE);
        EXPECT_EQ(r.err, "") << "no file is opened";
        EXPECT_FALSE(fs::exists("out")) << "no output is created";
    }
}

// The mode is told by its first letter, so "compress" and "c7" both compress. The model size is
// read from its leading decimal digits: "5abc" gives 5, and "010" gives 10, not the octal 8.
TEST_F(Cli, AcceptedModelSizesAndModes) {
    write_file("empty", {});
    struct Case {
        std::vector<std::string> args;
        uint8_t model_size;
    };
    const std::vector<Case> cases = {
        {{"c", "1", "empty", "out"}, 1},       {{"c", "10", "empty", "out"}, 10},
        {{"c", "5abc", "empty", "out"}, 5},    {{"c", "010", "empty", "out"}, 10},
        {{"compress", "3", "empty", "out"}, 3}, {{"c7", "7", "empty", "out"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Without this, a case that wrote nothing could pass on the file of the case before it.
        fs::remove("out");
        const ToolRun r = run_quelm(c.args);
        expect_report(r, "compress", "empty", 0, "out", 11);
        // An empty input gives a header alone, 11 bytes: four bytes of length, all zero, then the
        // model size in byte 4 and six zero bytes.
        EXPECT_EQ(read_file("out"), (Bytes{0, 0, 0, 0, c.model_size, 0, 0, 0, 0, 0, 0}));
    }
}

// An empty input is valid in both directions: its 11-byte header has no stream and no check value
// after it, yet restoring gives neither a warning nor an error, because expect_report() demands an
// empty standard error.
TEST_F(Cli, EmptyInputRoundTrip) {
    write_file("empty", {});
    expect_report(run_quelm({"c", "4", "empty", "packed"}), "compress", "empty", 0, "packed", 11);
    EXPECT_EQ(read_file("packed"), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
    expect_report(run_quelm({"d", "packed", "restored"}), "decompress", "packed", 11, "restored", 0);
    // The restored file must be created even though there is nothing to write into it.
    EXPECT_TRUE(fs::exists("restored"));
    EXPECT_EQ(fs::file_size("restored"), 0u);
}

// Restoring takes three arguments but accepts four, the count that compressing needs. The extra
// one must neither change the result nor be used as a file name.
TEST_F(Cli, RestoreIgnoresAFourthArgument) {
    write_file("in", jpeg_like(5000));
    ASSERT_EQ(run_quelm({"c", "1", "in", "packed"}).status, 0);
    const ToolRun r = run_quelm({"d", "packed", "restored", "ignored"});
    expect_report(r, "decompress", "packed", fs::file_size("packed"), "restored", 5000);
    EXPECT_EQ(read_file("restored"), read_file("in"));
    EXPECT_FALSE(fs::exists("ignored"));
}

TEST_F(Cli, AFileWithoutCheckValueRestoresWithAWarning) {
    write_file("in", jpeg_like(5000));
    ASSERT_EQ(run_quelm({"c", "1", "in", "packed"}).status, 0);
    const Bytes packed = read_file("packed");
    // The last 12 bytes hold the check value; without them the coded stream is still whole. So the
    // run succeeds and restores every byte, but has to say on standard error that it could not
    // verify them.
    write_file("bare", Bytes(packed.begin(), packed.end() - 12));
    const ToolRun r = run_quelm({"d", "bare", "restored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "bare: no check value follows the compressed data; the restored data could not be verified\n");
    EXPECT_EQ(read_file("restored"), read_file("in"));
}

// Inputs whose length a seek does not give: refused, and no output is made.
TEST_F(Cli, UnmeasurableInputsAreRefused) {
    for (const char* input : {"/proc/cpuinfo", "/dev/zero", "/dev/urandom"}) {
        // Not every system or container provides these paths, so a missing one is passed over.
        if (!fs::exists(input)) continue;
        SCOPED_TRACE(input);
        const ToolRun r = run_quelm({"c", "1", input, "packed"});
        EXPECT_EQ(r.status, 1);
        // rfind() with position 0 can match only at the start, so this tests for a prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(r.err.rfind(std::string(input) + ": cannot compress this input: it holds more than its measured "
                                                   "length of 0 bytes",
                              0),
                  0u)
            << r.err;
        EXPECT_FALSE(fs::exists("packed"));
    }
}

TEST_F(Cli, FastCoderRoundTrip) {
    // Three chunks at model size 1, the last one partial.
    const Bytes input = jpeg_like(1200000, 9);
    write_file("photo.jpg", input);
    const ToolRun c = run_quelm({"c", "1", "photo.jpg", "photo.qlm"});
    const uint64_t packed = fs::file_size("photo.qlm");
    expect_report(c, "compress", "photo.jpg", input.size(), "photo.qlm", packed);
    const Bytes file = read_file("photo.qlm");
    ASSERT_GE(file.size(), 11u);
    // The length is stored with its low byte first: 80 4F 12 00 is 0x00124F80, or 1200000. Model
    // size 1 follows, then 0xFF in byte 5, which marks the fast coder.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 11),
              (Bytes{0x80, 0x4F, 0x12, 0x00, 1, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c.out.find("Wave audio"), std::string::npos);

    const ToolRun d = run_quelm({"d", "photo.qlm", "photo.out"});
    expect_report(d, "decompress", "photo.qlm", packed, "photo.out", input.size());
    EXPECT_EQ(read_file("photo.out"), input);
}

// The audio message stands between banner and report, so expect_report() does not fit and the
// three parts are checked one after the other.
TEST_F(Cli, AudioMessageOnceBeforeTheReport) {
    const Bytes wav = test::wave_like(1000, 2, 16, 3);
    write_file("sound.wav", wav);
    const ToolRun r = run_quelm({"c", "7", "sound.wav", "sound.qlm"});
    const std::string message = "Wave audio 16 bit 2 channels \n";
    ASSERT_EQ(r.out.compare(0, BANNER.size() + message.size(), BANNER + message), 0) << r.out;
    // The search starts one character after the beginning of the first message, so it can find
    // only a second copy.
    EXPECT_EQ(r.out.find(message, BANNER.size() + 1), std::string::npos) << "printed once";
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes file = read_file("sound.qlm");
    EXPECT_TRUE(std::regex_match(r.out.substr(BANNER.size() + message.size()),
                                 std::regex(report_pattern("compress", "sound.wav", 1000, "sound.qlm", file.size()))))
        << r.out;
    ASSERT_GE(file.size(), 11u);
    // Again the length comes first, E8 03 00 00 for 1000, then model size 7. Byte 5 holds filter
    // mode 3, byte 6 the 2 channels and byte 10 the sample width, 2 bytes for 16 bits.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 11),
              (Bytes{0xE8, 0x03, 0x00, 0x00, 0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x02}));
    const ToolRun d = run_quelm({"d", "sound.qlm", "sound.out"});
    EXPECT_EQ(d.out.find("Wave audio"), std::string::npos) << "restoring never looks at signatures";
    // The round trip must return the whole file, header of the wave file included, not just its
    // samples.
    EXPECT_EQ(read_file("sound.out"), wav);
}

// A wave header may claim 0 or 33 channels. Such a file must not be announced as audio; the exit
// status is left open here.
TEST_F(Cli, NoAudioMessageForUnusableChannelCounts) {
    for (uint8_t channels : {0, 33}) {
        // The conversion to int makes the trace show a number; a uint8_t would be printed as a
        // character.
        SCOPED_TRACE(int{channels});
        write_file("odd.wav", test::wave_like(200, channels, 16, 0));
        const ToolRun r = run_quelm({"c", "1", "odd.wav", "odd.qlm"});
        EXPECT_EQ(r.out.find("Wave audio"), std::string::npos) << r.out;
    }
}

// The input must be opened before the output is touched. Both modes are run twice, once with an
// earlier output that has to survive and once with none, where none may appear.
TEST_F(Cli, MissingInputLeavesTheOutputAlone) {
    const Bytes keep = {'k', 'e', 'e', 'p'};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"c", "2", "missing", "out"}, std::vector<std::string>{"d", "missing", "out"}}) {
        SCOPED_TRACE(args[0]);
        write_file("out", keep);
        const ToolRun r = run_quelm(args);
        EXPECT_EQ(r.status, 1);
        // The arguments are valid, so the banner comes without the usage text.
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err, "missing: No such file or directory\n");
        EXPECT_EQ(read_file("out"), keep);

        fs::remove("out");
        EXPECT_EQ(run_quelm(args).status, 1);
        EXPECT_FALSE(fs::exists("out")) << "not created either";
    }
}

// The message must name the output, not the input, and the input must be unchanged after the
// failure.
TEST_F(Cli, OutputThatCannotBeOpened) {
    write_file("in", jpeg_like(100));
    const ToolRun r = run_quelm({"c", "1", "in", "no-such-dir/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.err, "no-such-dir/out: No such file or directory\n");
    EXPECT_EQ(read_file("in"), jpeg_like(100));
}

// Linux lets a directory be opened for reading, so a successful open does not show that there is
// data to read. The run must still fail in both modes before an output appears.
TEST_F(Cli, DirectoryAsInput) {
    fs::create_directory("folder");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"c", "1", "folder", "out"}, std::vector<std::string>{"d", "folder", "out"}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun r = run_quelm(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "folder: Is a directory\n");
        EXPECT_FALSE(fs::exists("out"));
    }
}

// One file can be reached by several names, so comparing the path strings is not enough: "./data",
// a hard link and a symbolic link all lead to "data". Opening such an output for writing in place
// would truncate the input before it is read.
TEST_F(Cli, SameFileAsInputAndOutputIsRefused) {
    const Bytes data = jpeg_like(3000);
    write_file("data", data);
    ASSERT_EQ(run_quelm({"c", "1", "data", "data.qlm"}).status, 0);
    const Bytes packed = read_file("data.qlm");
    fs::create_hard_link("data", "hard-link");
    fs::create_symlink("data", "sym-link");
    const std::vector<std::vector<std::string>> cases = {
        {"c", "1", "data", "data"},      {"c", "1", "data", "./data"},    {"c", "1", "data", "hard-link"},
        {"c", "1", "sym-link", "data"},  {"d", "data.qlm", "data.qlm"},
    };
    for (const auto& args : cases) {
        // Input and output are the last two arguments in either mode, whether or not a model size
        // comes before them.
        SCOPED_TRACE(args[args.size() - 2] + " -> " + args.back());
        const ToolRun r = run_quelm(args);
        EXPECT_EQ(r.status, 1);
        // The message must name the output as it was typed, for example "hard-link" and not
        // "data".
        EXPECT_NE(r.err.find(args.back()), std::string::npos) << r.err;
        // Both files are checked after each case, so damage by one case shows up under its own
        // trace.
        EXPECT_EQ(read_file("data"), data) << "nothing truncated";
        EXPECT_EQ(read_file("data.qlm"), packed);
    }
}

// Writes to /dev/full fail with "No space left on device", which stands in for a full disk without
// filling one.
TEST_F(Cli, FullDeviceAsOutput) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_file("empty", {});
    write_file("photo", jpeg_like(300000));
    // The header alone fails when flushed; a longer file fails while coding.
    for (const char* in : {"empty", "photo"}) {
        SCOPED_TRACE(in);
        const ToolRun r = run_quelm({"c", "1", in, "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER) << "no report after a failed write";
        EXPECT_EQ(r.err.rfind("/dev/full: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        // Cleaning up after a failed write must tell a regular file from a device.
        EXPECT_TRUE(fs::exists("/dev/full")) << "a device is never removed";
    }
    ASSERT_EQ(run_quelm({"c", "1", "photo", "photo.qlm"}).status, 0);
    // The same failure has to be reported when restoring, so a good compressed file is made first.
    const ToolRun d = run_quelm({"d", "photo.qlm", "/dev/full"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err.rfind("/dev/full: ", 0), 0u) << d.err;
}

// Files whose names start with a dot in the test's directory.
int hidden_files() { return test::hidden_files("."); }

// A damaged file is reported, exit status 1; an output that was there before
// is left byte for byte as it was, and none is made where there was none.
void expect_damaged(const std::string& file, const std::string& what,
                    const std::string& message = "damaged compressed file") {
    SCOPED_TRACE(what);
    // The pass with an earlier output shows that it is not replaced; the pass without one shows
    // that nothing partial is left. The second pass also leaves the name free for the next call.
    for (bool existed : {true, false}) {
        if (existed)
            write_file("restored", {'o', 'l', 'd'});
        else
            fs::remove("restored");
        // The damage may be found only after some chunks are decoded, so the output name must not
        // change until the whole file has been restored.
        const ToolRun r = run_quelm({"d", file, "restored"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err.rfind(file + ": " + message, 0), 0u) << r.err;
        if (existed)
            EXPECT_EQ(read_file("restored"), (Bytes{'o', 'l', 'd'}));
        else
            EXPECT_FALSE(fs::exists("restored"));
        EXPECT_EQ(hidden_files(), 0) << "a temporary file was left behind";
    }
}

// Damages one good file in three ways: cut inside the header, one header byte changed, and cut
// inside or before the stream. Each result goes through expect_damaged().
TEST_F(Cli, DamagedFilesAreReported) {
    const Bytes input = jpeg_like(1200000, 4);
    write_file("in", input);
    ASSERT_EQ(run_quelm({"c", "1", "in", "good"}).status, 0);
    const Bytes good = read_file("good");

    // The header takes 11 bytes, so even 10 bytes are too few. From 5 bytes on the file is
    // reported as damaged, below that as not a compressed file.
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{10}}) {
        write_file("short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        // Fewer than 5 bytes hold none of the fields that tell a header.
        expect_damaged("short", "header cut to " + std::to_string(n) + " bytes",
                       n < 5 ? "not a compressed file" : "damaged compressed file");
    }
    // One header byte to overwrite: its offset from the start of the file and the value it gets.
    struct Corrupt {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // Offset 4 is the model size, 5 the filter mode, 6 the channel count and 10 the sample width.
    // Some values are wrong only in combination, such as a delta mode while the channel count is
    // still 0.
    for (const Corrupt& c : std::vector<Corrupt>{{"model size 0", 4, 0},
                                                 {"model size 11", 4, 11},
                                                 {"filter mode 7", 5, 7},
                                                 {"delta mode with 0 channels", 5, 1},
                                                 {"channels 40", 6, 40},
                                                 {"fast coder with a sample width", 10, 2}}) {
        // A fresh copy for each case keeps the changes from adding up.
        Bytes bad = good;
        bad[c.offset] = c.value;
        // The good file uses the fast coder, so the channel count is tested together with filter
        // mode 3, the one that stereo audio gets.
        if (c.offset == 6) bad[5] = 3;
        write_file("bad", bad);
        expect_damaged("bad", c.what);
    }
    // Cut in the last chunk: the first two chunks were already written.
    write_file("cut", Bytes(good.begin(), good.end() - 100));
    // 100 bytes are more than the 12 of the check value, so the coded stream itself loses its end.
    expect_damaged("cut", "stream cut short");
    // The 11 bytes are a complete header that still promises 1200000 bytes, with nothing after it.
    write_file("cut", Bytes(good.begin(), good.begin() + 11));
    expect_damaged("cut", "header without its stream");
}

// The output takes the input's permission bits and times, both ways.
TEST_F(Cli, OutputKeepsTheInputsPermissionsAndTimes) {
    write_file("secret.txt", test::random_bytes(20000, 5));
    // A time 400 days back cannot be mistaken for the time at which the run wrote its output.
    const auto mtime = fs::last_write_time("secret.txt") - std::chrono::hours(24 * 400);
    // Modes 0600 and 0640, shown in the trace as 384 and 416. With two modes, an output that
    // always got one fixed mode would fail in one of the passes.
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions("secret.txt", mode);
        fs::last_write_time("secret.txt", mtime);
        write_file("secret.qlm", {'o', 'l', 'd'});
        fs::permissions("secret.qlm", fs::perms::all);  // an earlier output's wider mode does not stay
        ASSERT_EQ(run_quelm({"c", "1", "secret.txt", "secret.qlm"}).status, 0);
        EXPECT_EQ(fs::status("secret.qlm").permissions(), mode);
        EXPECT_EQ(fs::last_write_time("secret.qlm"), mtime);
        // The compressed file now carries the mode and time itself, so restoring passes them on
        // from there and the restored file ends up with those of the original.
        ASSERT_EQ(run_quelm({"d", "secret.qlm", "secret.out"}).status, 0);
        EXPECT_EQ(fs::status("secret.out").permissions(), mode);
        EXPECT_EQ(fs::last_write_time("secret.out"), mtime);
        EXPECT_EQ(read_file("secret.out"), read_file("secret.txt"));
        // The next pass then creates the restored file anew instead of replacing one.
        fs::remove("secret.out");
    }
}

// An output name too long for the usual hidden name beside it still gets a
// temporary file (without a name, or a shorter hidden one), never the output
// written in place.
TEST_F(Cli, LongOutputNamesStillGetATemporaryFile) {
    // Linux file systems commonly allow 255 bytes in a name, so 250 leaves only 5 for whatever a
    // temporary name adds.
    const std::string name(250, 'n');
    write_file("in", jpeg_like(5000));
    const ToolRun c = run_quelm({"c", "1", "in", name});
    EXPECT_EQ(c.status, 0) << c.err;
    ASSERT_EQ(run_quelm({"d", name, "restored"}).status, 0);
    EXPECT_EQ(read_file("restored"), read_file("in"));
    EXPECT_EQ(hidden_files(), 0);
}

// The banner and report go to standard output: data written there would be mixed with them.
TEST_F(Cli, StandardOutputAsOutputIsRefused) {
    write_file("in", jpeg_like(3000));
    // Both paths lead to the standard output of the process that opens them, here the run itself,
    // so the check cannot rest on one particular name.
    for (const char* output : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(output);
        const ToolRun r = run_quelm({"c", "1", "in", output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER) << "nothing but the banner reached standard output";
        EXPECT_EQ(r.err.rfind(std::string(output) + ": the output is standard output", 0), 0u) << r.err;
    }
    // Where standard output keeps nothing, writing there is harmless.
    const ToolRun r = run_shell("quelm c 1 in /dev/null > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Beyond a file-size limit the write fails with a message; nothing is left
// behind, and an earlier output stays.
TEST_F(Cli, FileSizeLimitFailsWithAMessage) {
    // The compressed photo must be larger than the limit set below, or the run would simply
    // succeed. Keep the input far above it when changing either.
    write_file("photo.jpg", jpeg_like(1000000, 12));
    write_file("photo.qlm", {'o', 'l', 'd'});
    // The limit holds for this shell and the run it starts, not for the test process. Exceeding it
    // raises SIGXFSZ, which ends a process by default; status 1 with a message requires that the
    // run outlives the signal and sees the failed write.
    const ToolRun r = run_shell("ulimit -f 100; quelm c 1 photo.jpg photo.qlm");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("photo.qlm: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("photo.qlm"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(hidden_files(), 0);
}

// Runs racing onto one output name: the name ends up holding one run's
// complete file, never a mix, and no temporary file is left.
TEST_F(Cli, ConcurrentRunsOntoOneNameLeaveOneCompleteFile) {
    constexpr int RUNS = 8;
    std::string command;
    for (int i = 0; i < RUNS; ++i) {
        // A different seed for each run makes the inputs differ, so the restored data can be
        // traced to one of them.
        write_file("in" + std::to_string(i), jpeg_like(400000, 100 + i));
        command += "quelm c 1 in" + std::to_string(i) + " shared.qlm > /dev/null & ";
    }
    // One more that fails onto the same name while the others write.
    command += "quelm d in0 shared.qlm > /dev/null 2>&1 & wait";
    // A plain wait returns 0 whatever the background jobs returned, so this shows only that the
    // shell got through. The checks below judge the result.
    ASSERT_EQ(run_shell(command).status, 0);
    ASSERT_EQ(run_quelm({"d", "shared.qlm", "restored"}).status, 0);
    const Bytes restored = read_file("restored");
    bool matches_one = false;
    // Which run comes last is open, so a match with any one input will do.
    for (int i = 0; i < RUNS; ++i) matches_one |= restored == read_file("in" + std::to_string(i));
    EXPECT_TRUE(matches_one);
    EXPECT_EQ(hidden_files(), 0);
}

// A tiny damaged file that claims 4 GiB of fast-coded data at model size 10:
// refused as soon as its few bytes run out, not after decoding a whole chunk.
TEST_F(Cli, HugeClaimedLengthOnAFewBytesIsRefused) {
    // The length field is 0xFFFFFFFF, or 4294967295, one byte less than 4 GiB. With the 40 bytes
    // of noise the whole file has 51 bytes.
    Bytes file = {0xFF, 0xFF, 0xFF, 0xFF, 10, 0xFF, 0, 0, 0, 0, 0};
    const Bytes noise = test::random_bytes(40, 77);
    file.insert(file.end(), noise.begin(), noise.end());
    write_file("tiny.qlm", file);
    const ToolRun r = run_quelm({"d", "tiny.qlm", "out"});
    EXPECT_EQ(r.status, 1);
    // The exact text matters: the refusal must come from the stream running out, not from a header
    // check or from a failed allocation.
    EXPECT_EQ(r.err, "tiny.qlm: damaged compressed file: the coded stream ends early (truncated file)\n");
    EXPECT_FALSE(fs::exists("out"));
}

}  // namespace
}  // namespace quelm
