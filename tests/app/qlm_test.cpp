// Runs the real qlm executable: names of outputs, standard input and output,
// members, testing, listing, refusals, several files in one run, tar.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using test::concat;
using test::jpeg_like;
using test::read_file;
using test::run_qlm;
using test::TempDir;
using test::ToolRun;
using test::write_file;
using Bytes = std::vector<uint8_t>;

const char* const WORDS[] = {"the ", "model ", "chunk ", "of ", "a ", "sorted ", "block ", "and ", "text\n"};

Bytes text(size_t n, uint32_t seed = 1) { return test::spaced_word_text(n, seed, WORDS); }
Bytes executable(size_t n) { return test::with_head(test::random_bytes(n, 3), {'M', 'Z', 0x90, 0x00, 0x03}); }

// Runs inside a temporary directory so that names stay short.
class Qlm : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // A bash command line in which `qlm` (also for tar) and `quelm` are the built executables.
    static ToolRun sh(const std::string& command) {
        const std::string bin = fs::path(QLM_EXE).parent_path().string();
        return test::run_shell("export PATH='" + bin + "':\"$PATH\"; " + command);
    }
    static int hidden_files() { return test::hidden_files("."); }

    TempDir dir_;
    fs::path old_cwd_;
};

// As a filter, from a redirected file or a real pipe, and file to file, qlm
// writes exactly what quelm writes.
TEST_F(Qlm, StandardInputToStandardOutputMatchesQuelm) {
    struct Case {
        const char* what;
        Bytes input;
        const char* level;  // "" for the default, 5
        int model_size;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "-1", 1},
        {"a few bytes", {'a', 'b', 'c'}, "-1", 1},
        {"text one byte over a chunk", text(524289), "-1", 1},
        {"media one byte over a chunk", jpeg_like(524289, 4), "-1", 1},
        {"short text, model size 2", text(3000, 2), "-2", 2},
        {"short text, default model size", text(3000, 3), "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("in", c.input);
        ASSERT_EQ(test::run_quelm({"c", std::to_string(c.model_size), "in", "reference"}).status, 0);
        const Bytes reference = read_file("reference");
        const std::string level = c.level;

        ToolRun r = sh("qlm " + level + " < in > redirected");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file("redirected"), reference);

        r = sh("cat in | qlm " + level + " > piped");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("piped"), reference);

        fs::remove("in.qlm");
        r = sh("qlm " + level + " in");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("in.qlm"), reference);
        EXPECT_EQ(read_file("in"), c.input) << "the input is kept";

        r = sh("cat piped | qlm -d > restored");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("restored"), c.input);
    }
}

// Neither the thread count nor the memory budget changes the compressed
// data, and a budget too small for more than one chunk in work still restores.
TEST_F(Qlm, ThreadCountsAndBudgetsGiveTheSameFile) {
    write_file("in", text(1600000, 5));  // four chunks at model size 1
    ASSERT_EQ(test::run_quelm({"c", "1", "in", "reference"}).status, 0);
    const std::vector<std::vector<std::string>> settings = {
        {"-T0"}, {"-T1"}, {"-T2"}, {"--threads=3"}, {"-T4", "-M1"}, {"-T2", "--memory=64M"},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting[0] + (setting.size() > 1 ? " " + setting[1] : ""));
        std::vector<std::string> args = {"-1", "-c", "in"};
        args.insert(args.begin(), setting.begin(), setting.end());
        const ToolRun r = run_qlm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, test::read_text("reference"));
        args = {"-d", "-c", "reference"};
        args.insert(args.begin(), setting.begin(), setting.end());
        const ToolRun back = run_qlm(args);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, test::read_text("in"));
    }
}

// Compressed files one after another restore as the concatenation of their
// originals, with qlm and with quelm; -c with several files writes such a file.
TEST_F(Qlm, ConcatenatedFilesRestoreOneAfterAnother) {
    const Bytes a = text(3000, 7), b = jpeg_like(2000, 8);
    write_file("a", a);
    write_file("b", b);
    ASSERT_EQ(run_qlm({"-1", "a", "b"}).status, 0);
    const Bytes ab = concat({a, b});

    ToolRun r = sh("cat a.qlm b.qlm | qlm -dc > ab");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("ab"), ab);

    ASSERT_EQ(sh("cat a.qlm b.qlm > ab.qlm").status, 0);
    r = test::run_quelm({"d", "ab.qlm", "ab.quelm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("ab.quelm"), ab);

    r = sh("qlm -1 -c a b > both.qlm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("both.qlm"), read_file("ab.qlm"));
    r = run_qlm({"-d", "both.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("both"), ab);
    EXPECT_EQ(run_qlm({"-t", "both.qlm"}).status, 0);
}

class QlmTest : public Qlm {
protected:
    void SetUp() override {
        Qlm::SetUp();
        write_file("good", text(20000, 9));
        ASSERT_EQ(run_qlm({"-1", "good"}).status, 0);
        const Bytes packed = read_file("good.qlm");
        Bytes bad = packed;
        bad[bad.size() / 2] ^= 0x40;
        write_file("bad.qlm", bad);
        // Without its check value (the last 12 bytes): it restores, but cannot be verified.
        write_file("bare.qlm", Bytes(packed.begin(), packed.end() - 12));
        fs::remove("good");
    }
};

TEST_F(QlmTest, StatusAndMessages) {
    const std::string unverified =
        "qlm: bare.qlm: no check value follows the compressed data; it restores, but cannot be verified\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // "*" plus a start: only the start is compared
    };
    const std::vector<Case> cases = {
        {{"-t", "good.qlm"}, 0, ""},
        {{"-tv", "good.qlm"}, 0, "*good.qlm: OK, "},
        {{"-t", "bad.qlm"}, 1, "*qlm: bad.qlm: damaged compressed file"},
        {{"-t", "bare.qlm"}, 2, unverified},
        {{"-tq", "bare.qlm"}, 2, unverified},  // never silent: a quiet 0 would mean checked
        {{"-t", "good.qlm", "bare.qlm"}, 2, unverified},
        {{"-t", "bare.qlm", "bad.qlm", "good.qlm"}, 1, "*" + unverified + "qlm: bad.qlm: damaged compressed file"},
        {{"-t", "missing.qlm", "good.qlm"}, 1, "qlm: missing.qlm: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun r = run_qlm(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.rfind('*', 0) == 0)
            EXPECT_EQ(r.err.rfind(c.err.substr(1), 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Restoring says so too, even when asked to be quiet.
    const ToolRun quiet = run_qlm({"-dcq", "bare.qlm"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "qlm: bare.qlm: no check value follows the compressed data; the restored data could not be "
                         "verified\n");
    const Bytes original = text(20000, 9);
    EXPECT_EQ(quiet.out, std::string(original.begin(), original.end()));
    EXPECT_FALSE(fs::exists("good")) << "testing writes nothing";
    EXPECT_FALSE(fs::exists("bad"));
    EXPECT_EQ(hidden_files(), 0);
}

TEST_F(QlmTest, StandardInput) {
    EXPECT_EQ(sh("qlm -t < good.qlm").status, 0);
    EXPECT_EQ(sh("cat bad.qlm | qlm -t").status, 1);
    const ToolRun r = sh("qlm -t - < bare.qlm");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot be verified"), std::string::npos) << r.err;
}

// Restoring a file without a check value succeeds, with a warning.
TEST_F(QlmTest, RestoringAFileWithoutCheckValueWarns) {
    const ToolRun r = run_qlm({"-d", "bare.qlm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qlm: bare.qlm: no check value follows the compressed data; the restored data could not be "
                     "verified\n");
    EXPECT_EQ(read_file("bare"), text(20000, 9));
}

// --rm after a restore removes the compressed file only when the restored
// data was verified (or there was none); one without a check value is kept.
TEST_F(QlmTest, RemovingAfterARestoreOnlyWhenVerified) {
    write_file("empty", {});
    ASSERT_EQ(run_qlm({"--rm", "empty"}).status, 0);
    const std::string unverified =
        "qlm: bare.qlm: no check value follows the compressed data; the restored data could not be verified\n";
    struct Case {
        const char* input;
        const char* output;
        Bytes restored;
        bool removed;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"good.qlm", "good", text(20000, 9), true, ""},
        {"empty.qlm", "empty", {}, true, ""},
        {"bare.qlm", "bare", text(20000, 9), false,
         unverified + "qlm: bare.qlm: kept, as the restored data could not be verified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        for (const char* quiet : {"-d", "-dq"}) {
            const Bytes packed = read_file(c.input);
            const ToolRun r = run_qlm({quiet, "--rm", c.input});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, c.err) << quiet;
            EXPECT_EQ(fs::exists(c.input), !c.removed);
            EXPECT_EQ(read_file(c.output), c.restored);
            if (c.removed) write_file(c.input, packed);
            fs::remove(c.output);
        }
    }
}

// One line of the listing: sizes, ratio, model size, members, member size,
// check, kind, name.
struct ListedLine {
    uint64_t compressed = 0, original = 0;
    std::string ratio;
    int model_size = 0;
    uint64_t members = 0;
    std::string member_size, check, kind, name;
};

std::vector<ListedLine> listed_lines(const std::string& out) {
    static const std::regex line(R"( *(\d+) +(\d+) +(\S+) +(\S+) +(\d+) +(\S+) +(\S+)  (.*?) *  (\S.*))");
    std::vector<ListedLine> lines;
    size_t start = out.find('\n') + 1;  // after the header
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::smatch m;
        const std::string text = out.substr(start, end - start);
        if (!std::regex_match(text, m, line)) {
            ADD_FAILURE() << "not a listing line: " << text;
            continue;
        }
        ListedLine l;
        l.compressed = std::stoull(m[1]);
        l.original = std::stoull(m[2]);
        l.ratio = m[3];
        l.model_size = m[4] == "-" ? 0 : std::stoi(m[4]);
        l.members = std::stoull(m[5]);
        l.member_size = m[6];
        l.check = m[7];
        l.kind = m[8];
        l.name = m[9];
        lines.push_back(l);
    }
    return lines;
}

std::string ratio(uint64_t original, uint64_t compressed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(original) / static_cast<double>(compressed));
    return text;
}

TEST_F(Qlm, ListingShowsWhatTheHeadersSay) {
    struct Case {
        const char* name;
        Bytes input;
        int model_size;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"notes.txt", text(5000, 11), 2, "block-sorting"},
        {"photo.jpg", jpeg_like(3000, 12), 1, "media, fast coder"},
        {"tool.exe", executable(4000), 3, "executable, x86 filter"},
        {"sound.wav", test::wave_like(2000, 2, 16, 3), 1, "wave audio, 16 bits, 2 channels"},
        {"mono.wav", test::wave_like(2000, 1, 24, 5), 1, "wave audio, 8 or 24 bits, 1 channel"},
        {"sound.aiff", test::with_head(test::random_bytes(3000, 6), {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F'}),
         1, "delta, 2 channels x 1 byte"},
        {"nothing", {}, 4, "empty"},
    };
    std::vector<std::string> args = {"-l"};
    uint64_t compressed = 0, original = 0;
    for (const Case& c : cases) {
        write_file(c.name, c.input);
        ASSERT_EQ(run_qlm({"--model=" + std::to_string(c.model_size), c.name}).status, 0);
        args.push_back(std::string(c.name) + ".qlm");
        compressed += fs::file_size(args.back());
        original += c.input.size();
    }
    const ToolRun r = run_qlm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_search(r.out.substr(0, r.out.find('\n')), std::regex("Compressed +Original +Ratio")))
        << r.out;
    const std::vector<ListedLine> lines = listed_lines(r.out);
    ASSERT_EQ(lines.size(), cases.size() + 1) << r.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ListedLine& l = lines[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(l.name, std::string(c.name) + ".qlm");
        EXPECT_EQ(l.compressed, fs::file_size(l.name));
        EXPECT_EQ(l.original, c.input.size());
        EXPECT_EQ(l.ratio, ratio(l.original, l.compressed));
        EXPECT_EQ(l.model_size, c.model_size);
        EXPECT_EQ(l.members, 1u);
        EXPECT_EQ(l.member_size, "-");
        EXPECT_EQ(l.check, c.input.empty() ? "-" : "yes");
        EXPECT_EQ(l.kind, c.kind);
    }
    const ListedLine& total = lines.back();
    EXPECT_EQ(total.compressed, compressed);
    EXPECT_EQ(total.original, original);
    EXPECT_EQ(total.ratio, ratio(original, compressed));
    EXPECT_EQ(total.members, cases.size());
    EXPECT_EQ(total.member_size, "-");
    EXPECT_EQ(total.name, std::to_string(cases.size()) + " files");
}

// Members and missing check values show in their columns; a file that is
// not compressed fails, the others are listed; standard input is refused.
TEST_F(Qlm, ListingMembersChecksAndFailures) {
    write_file("a", text(3000, 13));
    write_file("b", text(4000, 14));
    ASSERT_EQ(run_qlm({"-1", "a", "b"}).status, 0);
    ASSERT_EQ(sh("cat a.qlm b.qlm > ab.qlm").status, 0);
    const Bytes a_packed = read_file("a.qlm");
    write_file("bare.qlm", Bytes(a_packed.begin(), a_packed.end() - 12));
    write_file("plain.qlm", text(100, 15));

    const ToolRun r = run_qlm({"-l", "ab.qlm", "plain.qlm", "bare.qlm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("qlm: plain.qlm: ", 0), 0u) << r.err;
    const std::vector<ListedLine> lines = listed_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].name, "ab.qlm");
    EXPECT_EQ(lines[0].members, 2u);
    EXPECT_EQ(lines[0].member_size, "-") << "the last member is the longer";
    EXPECT_EQ(lines[0].original, 7000u);
    EXPECT_EQ(lines[0].compressed, fs::file_size("ab.qlm"));
    EXPECT_EQ(lines[0].check, "yes");
    EXPECT_EQ(lines[1].name, "bare.qlm");
    EXPECT_EQ(lines[1].check, "no");
    EXPECT_EQ(lines[1].original, 3000u);
    EXPECT_EQ(lines[2].name, "2 files");
    EXPECT_EQ(lines[2].check, "no");

    const ToolRun in = sh("qlm -l < a.qlm");
    EXPECT_EQ(in.status, 1);
    EXPECT_NE(in.err.find("standard input"), std::string::npos) << in.err;
}

// What the scan can tell without restoring: members without check values
// counted where another member follows, "unknown" where bytes that form no
// header follow a check value, and a file seen to be damaged refused with
// its reason and status 1 while the others are listed.
TEST_F(Qlm, ListingTellsWhatCanBeSeenWithoutRestoring) {
    write_file("a", text(3000, 21));
    write_file("b", text(2000, 22));
    ASSERT_EQ(run_qlm({"-1", "a", "b"}).status, 0);
    const Bytes a_packed = read_file("a.qlm");
    const Bytes b_packed = read_file("b.qlm");
    Bytes bare_then_b(a_packed.begin(), a_packed.end() - 12);
    bare_then_b.insert(bare_then_b.end(), b_packed.begin(), b_packed.end());
    write_file("bare-then-b.qlm", bare_then_b);
    Bytes tail = a_packed;
    tail.insert(tail.end(), 20, 0xA5);
    write_file("tail.qlm", tail);
    Bytes plus_one = a_packed;
    plus_one.push_back(0);
    write_file("plus-one.qlm", plus_one);

    const ToolRun r = run_qlm({"-l", "bare-then-b.qlm", "plus-one.qlm", "tail.qlm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: plus-one.qlm: damaged compressed file: the file ends 1 byte after a check value, too few "
                     "for another header\n");
    const std::vector<ListedLine> lines = listed_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].name, "bare-then-b.qlm");
    EXPECT_EQ(lines[0].members, 2u);
    EXPECT_EQ(lines[0].original, 5000u);
    EXPECT_EQ(lines[0].check, "no");
    EXPECT_EQ(lines[1].name, "tail.qlm");
    EXPECT_EQ(lines[1].members, 1u);
    EXPECT_EQ(lines[1].check, "unknown");
    EXPECT_EQ(lines[2].name, "2 files");
    EXPECT_EQ(lines[2].check, "no");

    EXPECT_EQ(run_qlm({"-t", "tail.qlm"}).status, 1);
    const ToolRun unknown_only = run_qlm({"-l", "a.qlm", "tail.qlm"});
    EXPECT_EQ(unknown_only.status, 0) << unknown_only.err;
    const std::vector<ListedLine> two = listed_lines(unknown_only.out);
    ASSERT_EQ(two.size(), 3u) << unknown_only.out;
    EXPECT_EQ(two[2].check, "unknown");
}

// The members of -B are independent: -l shows their size. Members of
// different lengths, or a last one longer than the rest, show none.
TEST_F(Qlm, ListingTheMemberSizeOfIndependentMembers) {
    constexpr uint64_t chunk = 512 * 1024;
    const Bytes a = text(5 * chunk / 2, 45), b = text(2000, 42);
    write_file("a", a);
    write_file("b", b);
    ToolRun r = sh("qlm -1 -B1 a && qlm -1 -B 1M -o whole.qlm a && qlm -1 -B1 -c b > b.qlm && "
                   "cat a.qlm a.qlm > aa.qlm && cat b.qlm b.qlm > bb.qlm && cat b.qlm a.qlm > ba.qlm");
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        const char* name;
        uint64_t members;
        const char* member_size;
    };
    const std::vector<Case> cases = {
        {"a.qlm", 3, "524288"},        // 512 KiB, 512 KiB and the last 256 KiB
        {"whole.qlm", 2, "1048576"},   // 1 MiB, and the last 256 KiB
        {"b.qlm", 1, "-"},             // one member is no cut
        {"aa.qlm", 6, "-"},            // a shorter member amid them
        {"bb.qlm", 2, "2000"},         // all but the last of one length, the last no longer
        {"ba.qlm", 4, "-"},
    };
    std::vector<std::string> args = {"-l"};
    for (const Case& c : cases) args.push_back(c.name);
    r = run_qlm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t heading_end = r.out.find('\n');
    EXPECT_TRUE(std::regex_search(r.out.substr(0, heading_end), std::regex(" Members Member size +Check ")))
        << r.out;
    const std::vector<ListedLine> lines = listed_lines(r.out);
    ASSERT_EQ(lines.size(), cases.size() + 1) << r.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines[i].name, cases[i].name);
        EXPECT_EQ(lines[i].members, cases[i].members);
        EXPECT_EQ(lines[i].member_size, cases[i].member_size);
        EXPECT_EQ(lines[i].check, "yes");
    }
    EXPECT_EQ(lines[0].original, a.size());
    EXPECT_EQ(lines.back().members, 18u);
    EXPECT_EQ(lines.back().member_size, "-");
    // The column ends where its heading does.
    const size_t column_end = r.out.find("Member size") + sizeof "Member size" - 1;
    const std::string a_row = r.out.substr(heading_end + 1, r.out.find('\n', heading_end + 1) - heading_end - 1);
    EXPECT_EQ(a_row.substr(column_end - 6, 7), "524288 ") << r.out;

    // -lv: each member with its offset and sizes.
    r = run_qlm({"-lv", "a.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t offset = 0;
    std::string want;
    const uint64_t originals[] = {chunk, chunk, chunk / 2};
    for (int i = 0; i < 3; ++i) {
        write_file("piece", Bytes(a.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                                  a.begin() + static_cast<std::ptrdiff_t>(i * chunk + originals[i])));
        ASSERT_EQ(test::run_quelm({"c", "1", "piece", "piece.q"}).status, 0);
        const uint64_t size = fs::file_size("piece.q");
        fs::remove("piece.q");
        want += "  member " + std::to_string(i + 1) + ": offset " + std::to_string(offset) + ", " +
                std::to_string(size) + " compressed, " + std::to_string(originals[i]) +
                " original, model 1 (512 KiB chunks), block-sorting, check yes\n";
        offset += size;
    }
    EXPECT_EQ(r.out.substr(r.out.find("a.qlm\n") + 6), want) << r.out;
}

// An existing output is replaced only with -f; without it, the run fails
// and leaves it as it was.
TEST_F(Qlm, ExistingOutputsAreReplacedOnlyWithForce) {
    const Bytes notes = text(6000, 16);
    write_file("notes.txt", notes);
    ASSERT_EQ(sh("qlm -1 -c notes.txt > packed.qlm").status, 0);
    const Bytes packed = read_file("packed.qlm");
    const Bytes old = {'o', 'l', 'd'};
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const std::vector<Case> cases = {
        {{"-1", "notes.txt"}, "notes.txt.qlm"},
        {{"-1", "notes.txt", "-o", "other"}, "other"},
        {{"-d", "packed.qlm"}, "packed"},
        {{"-d", "packed.qlm", "-o", "other"}, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        write_file(c.output, old);
        ToolRun r = run_qlm(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qlm: " + std::string(c.output) + ": already exists; use -f to overwrite\n");
        EXPECT_EQ(read_file(c.output), old);
        EXPECT_EQ(hidden_files(), 0);

        std::vector<std::string> forced = c.args;
        forced.push_back("-f");
        r = run_qlm(forced);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(c.output), c.args[0] == "-d" ? notes : packed);
        fs::remove(c.output);
    }
}

// A failure on one file is reported and the others are done.
TEST_F(Qlm, SeveralFilesWithOneBad) {
    const Bytes a = text(3000, 17), b = jpeg_like(3000, 18);
    write_file("a", a);
    write_file("b", b);
    ToolRun r = run_qlm({"-1", "a", "missing", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: missing: No such file or directory\n");
    ASSERT_TRUE(fs::exists("a.qlm"));
    ASSERT_TRUE(fs::exists("b.qlm"));
    EXPECT_FALSE(fs::exists("missing.qlm"));

    Bytes damaged = read_file("a.qlm");
    damaged[damaged.size() / 2] ^= 0x10;
    write_file("bad.qlm", damaged);
    fs::remove("a");
    fs::remove("b");
    r = run_qlm({"-d", "a.qlm", "bad.qlm", "b.qlm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("qlm: bad.qlm: damaged compressed file", 0), 0u) << r.err;
    EXPECT_EQ(read_file("a"), a);
    EXPECT_EQ(read_file("b"), b);
    EXPECT_FALSE(fs::exists("bad"));
    EXPECT_EQ(hidden_files(), 0);
}

// Inputs that are not compressed: a directory, and a name that already has the suffix (unless -f, -c or -o).
TEST_F(Qlm, SkippedInputs) {
    fs::create_directory("folder");
    write_file("x.qlm", text(500, 19));
    write_file("y", text(500, 20));
    ToolRun r = run_qlm({"-1", "folder", "x.qlm", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: folder: is a directory -- skipped\nqlm: x.qlm: already has the .qlm suffix -- skipped\n");
    EXPECT_TRUE(fs::exists("y.qlm"));
    EXPECT_FALSE(fs::exists("x.qlm.qlm"));
    EXPECT_FALSE(fs::exists("folder.qlm"));

    for (const char* mode : {"-d", "-t", "-l"}) {
        SCOPED_TRACE(mode);
        r = run_qlm({mode, "folder"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qlm: folder: is a directory -- skipped\n");
    }

    r = run_qlm({"-1f", "x.qlm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists("x.qlm.qlm"));
    r = run_qlm({"-1", "-o", "x2", "x.qlm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("x2"), read_file("x.qlm.qlm"));
    r = run_qlm({"-1c", "x.qlm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::read_text("x2"));
}

// Restoring names: x.qlm gives x; a name without the suffix needs -c or -o.
TEST_F(Qlm, RestoredNames) {
    const Bytes data = text(4000, 21);
    write_file("x", data);
    ASSERT_EQ(run_qlm({"-1", "x"}).status, 0);
    fs::remove("x");
    ToolRun r = run_qlm({"-d", "x.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("x"), data);
    EXPECT_TRUE(fs::exists("x.qlm")) << "the input is kept";

    fs::copy_file("x.qlm", "packed");
    fs::copy_file("x.qlm", "sub.qlm");
    fs::create_directory("dir");
    fs::copy_file("x.qlm", "dir/.qlm");
    r = run_qlm({"-d", "packed", "dir/.qlm", "sub.qlm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qlm: packed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qlm: dir/.qlm: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file("sub"), data) << "the other file is restored";
    EXPECT_EQ(std::distance(fs::directory_iterator("dir"), fs::directory_iterator()), 1) << "nothing new in dir";

    r = run_qlm({"-d", "packed", "-o", "named"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("named"), data);
    r = run_qlm({"-dc", "packed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::read_text("named"));
    r = run_qlm({"-d", "-o", "-", "packed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::read_text("named"));

    // Standard input to a named output, both ways.
    r = sh("qlm -1 -o piped.qlm < named && qlm -d -o piped < piped.qlm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("piped.qlm"), read_file("x.qlm"));
    EXPECT_EQ(read_file("piped"), data);
    EXPECT_EQ(hidden_files(), 0);
}

// --rm removes an input only once its output is complete, and never when
// the output went to standard output.
TEST_F(Qlm, RemovingInputsOnlyAfterSuccess) {
    const Bytes data = text(5000, 22);
    write_file("a", data);
    ToolRun r = run_qlm({"-1", "--rm", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists("a"));
    r = run_qlm({"-d", "--rm", "a.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists("a.qlm"));
    EXPECT_EQ(read_file("a"), data);

    // Refused, because the output exists: the input stays.
    write_file("a.qlm", {'o', 'l', 'd'});
    EXPECT_EQ(run_qlm({"-1", "--rm", "a"}).status, 1);
    EXPECT_EQ(read_file("a"), data);
    // Damaged: the input stays.
    write_file("bad.qlm", text(300, 23));
    EXPECT_EQ(run_qlm({"-d", "--rm", "bad.qlm"}).status, 1);
    EXPECT_TRUE(fs::exists("bad.qlm"));
    EXPECT_FALSE(fs::exists("bad"));
    // To standard output, testing: the inputs stay.
    EXPECT_EQ(run_qlm({"-1c", "--rm", "a"}).status, 0);
    EXPECT_TRUE(fs::exists("a"));
    ASSERT_EQ(run_qlm({"-1f", "a"}).status, 0);
    EXPECT_EQ(run_qlm({"-t", "--rm", "a.qlm"}).status, 0);
    EXPECT_EQ(run_qlm({"-l", "--rm", "a.qlm"}).status, 0);
    EXPECT_TRUE(fs::exists("a.qlm"));
}

TEST_F(Qlm, HelpVersionAndRefusedCommandLines) {
    ToolRun r = run_qlm({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: qlm [OPTION]... [FILE]...\n", 0), 0u) << r.out;
    // The figures themselves are checked against doc/memory_table.tsv by the
    // MemoryTable test; here, that the block is there down to model size 10.
    EXPECT_NE(r.out.find("\n   -1  512 KiB "), std::string::npos) << "the memory of each model size";
    EXPECT_NE(r.out.find("  -10  256 MiB "), std::string::npos) << "the memory of each model size";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_qlm({"-h"}).out, r.out);

    r = run_qlm({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qlm (Quelm) 1.6.0\n");
    EXPECT_EQ(run_qlm({"-V"}).out, r.out);

    write_file("in", text(100, 25));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-x", "in"}, {"--bogus", "in"},
                                                 {"-19", "in"}, {"-o", "out", "in", "in"}}) {
        SCOPED_TRACE(args[0]);
        r = run_qlm(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("qlm: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'qlm --help' for more information.\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists("in.qlm"));
        EXPECT_FALSE(fs::exists("out"));
    }
}

// Compressed data is neither written to nor read from a terminal, unless -f.
TEST_F(Qlm, TerminalsAreRefusedWithoutForce) {
    if (sh("command -v script").status != 0) GTEST_SKIP() << "script(1) is not installed to give a terminal";
    write_file("in", text(2000, 26));
    ASSERT_EQ(run_qlm({"-1", "in"}).status, 0);
    // script runs the command with its standard streams on a new terminal
    // and passes on its exit status.
    auto on_terminal = [](const std::string& command) {
        return sh("script -qec \"" + command + "\" /dev/null < /dev/null");
    };
    ToolRun r = on_terminal("qlm -1 < in");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("qlm: compressed data not written to a terminal; use -f to force"), std::string::npos)
        << r.out;
    r = on_terminal("qlm -1 -c in");
    EXPECT_EQ(r.status, 1);
    r = on_terminal("qlm -d > out");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("qlm: compressed data not read from a terminal; use -f to force"), std::string::npos)
        << r.out;
    EXPECT_EQ(on_terminal("qlm -t").status, 1);

    EXPECT_EQ(on_terminal("qlm -1 -f < in").status, 0);
    // Restored data may go to a terminal; a file's output is no terminal.
    EXPECT_EQ(on_terminal("qlm -dc in.qlm").status, 0);
    EXPECT_EQ(on_terminal("qlm -1f in").status, 0);
}

TEST_F(Qlm, TarRoundTrip) {
    if (sh("command -v tar").status != 0) GTEST_SKIP() << "tar is not installed";
    fs::create_directories("tree/sub");
    write_file("tree/notes.txt", text(30000, 27));
    write_file("tree/sub/photo.jpg", jpeg_like(20000, 28));
    write_file("tree/sub/empty", {});
    for (const char* compressor : {"qlm", "qlm -2"}) {
        SCOPED_TRACE(compressor);
        fs::remove_all("out");
        fs::create_directory("out");
        const std::string command = std::string("tar -I '") + compressor + "' -cf x.tar.qlm tree && tar -I qlm -C out -xf x.tar.qlm && diff -r tree out/tree";
        const ToolRun r = sh(command);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(sh("qlm -t x.tar.qlm").status, 0);
    }
    // The model size reached the compressor.
    const Bytes archive = read_file("x.tar.qlm");
    ASSERT_GE(archive.size(), 5u);
    EXPECT_EQ(archive[4], 2);
}

// A signal removes the partial output and ends the process by that signal.
TEST_F(Qlm, InterruptionRemovesThePartialOutput) {
    write_file("photo.jpg", jpeg_like(64u << 20, 29));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("stderr", "w", stderr);
        execl(QLM_EXE, QLM_EXE, "-1", "photo.jpg", static_cast<char*>(nullptr));
        _exit(127);
    }
    test::wait_for_partial_output(pid, ".");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(hidden_files(), 0);
    EXPECT_FALSE(fs::exists("photo.jpg.qlm"));
    // The partial output had no name, or one that the handler removed.
    const std::string said = test::read_text("stderr");
    EXPECT_TRUE(said == "qlm: interrupted\n" || said == "qlm: interrupted; the partial output was removed\n") << said;
}

// Standard input is the descriptor it is, also with -o: read from where the
// shell left it (a file shared with a command before), and a socket works.
TEST_F(Qlm, StandardInputIsReadFromItsPosition) {
    write_file("head-and-body", concat({Bytes(1000, 'h'), jpeg_like(20000, 31)}));
    const ToolRun shared = sh("{ head -c 1000 > /dev/null; qlm -1 -o body.qlm; } < head-and-body");
    ASSERT_EQ(shared.status, 0) << shared.err;
    const Bytes whole = read_file("head-and-body");
    EXPECT_EQ(quelm::restore(read_file("body.qlm")), Bytes(whole.begin() + 1000, whole.end()));

    if (sh("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed to make a socket";
    write_file("body", Bytes(whole.begin() + 1000, whole.end()));
    const ToolRun socket = sh(
        "python3 -c 'import socket,subprocess,sys\n"
        "a,b=socket.socketpair()\n"
        "p=subprocess.Popen(sys.argv[1:],stdin=b)\n"
        "b.close(); a.sendall(open(\"body\",\"rb\").read()); a.close()\n"
        "sys.exit(p.wait())' qlm -1 -o socket.qlm");
    ASSERT_EQ(socket.status, 0) << socket.err;
    EXPECT_EQ(read_file("socket.qlm"), read_file("body.qlm"));
}

// A piped input goes through a temporary file beyond a small first piece: a
// disk that fills up (here a file-size limit) is a clear failure that leaves
// nothing behind, in the temporary directory or beside the output.
TEST_F(Qlm, AReadAheadThatRunsOutOfRoomFailsCleanly) {
    fs::create_directory("tmp");
    const ToolRun r = sh("export TMPDIR=tmp; ulimit -f 512; head -c 3000000 /dev/zero | qlm -1 -o out.qlm");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot keep the input read ahead in a temporary file in tmp: File too large"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists("out.qlm"));
    EXPECT_EQ(hidden_files(), 0);
    EXPECT_TRUE(fs::is_empty("tmp"));
}

// An output made from a pipe gets the permissions of any new file, not the
// temporary file's private ones.
TEST_F(Qlm, OutputFromAPipeGetsTheUsualPermissions) {
    const ToolRun r = sh("umask 027; printf 'some text' | qlm -1 -o piped.qlm && stat -c %a piped.qlm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "640\n");
}

// Habits of the usual compressors: -r, the progress options, default
// options from the environment and the names that restore.
class QlmHabits : public Qlm {
protected:
    // tree/ with files at two depths, a compressed file, a link to a file, a
    // link to a directory above and a link that leads nowhere.
    void make_tree() {
        fs::create_directories("tree/sub/deeper");
        write_file("tree/b", text(3000, 31));
        write_file("tree/a", text(2000, 32));
        write_file("tree/sub/c", executable(2500));
        write_file("tree/sub/deeper/d", {});
        write_file("tree/old.qlm", Bytes{'n', 'o', 't'});
        fs::create_symlink("../a", "tree/sub/to-a");
        fs::create_symlink("..", "tree/sub/up");
    }
    // The regular files of tree/ in the order -r takes them.
    static std::vector<std::string> tree_files() {
        return {"tree/a", "tree/b", "tree/sub/c", "tree/sub/deeper/d", "tree/sub/to-a"};
    }
};

TEST_F(QlmHabits, RecursiveCompressesEveryFileUnderADirectory) {
    make_tree();
    write_file("single", text(1000, 33));
    ToolRun r = run_qlm({"-1", "-r", "tree", "single"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& name : tree_files()) {
        SCOPED_TRACE(name);
        ToolRun back = run_qlm({"-dc", name + ".qlm"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, test::read_text(name));
    }
    EXPECT_TRUE(fs::exists("single.qlm"));
    EXPECT_FALSE(fs::exists("tree/old.qlm.qlm")) << "compressed files are left alone";
    EXPECT_FALSE(fs::exists("tree/sub/up.qlm"));
    EXPECT_TRUE(fs::is_symlink("tree/sub/to-a"));
    EXPECT_FALSE(fs::is_symlink("tree/sub/to-a.qlm"));
    EXPECT_EQ(hidden_files(), 0);

    // Run again: everything is there already (a failure each); nothing
    // already compressed is compressed again, and the link above is not walked.
    r = run_qlm({"-1", "-rv", "tree"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qlm: tree/a.qlm: already exists; use -f to overwrite\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qlm: tree/a.qlm: already has the .qlm suffix -- skipped\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qlm: tree/sub/up: a symbolic link to a directory -- not followed\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("tree/sub/up/"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("a.qlm.qlm"), std::string::npos) << r.err;

    // Without -r a directory is still skipped.
    r = run_qlm({"-1", "tree"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: tree: is a directory -- skipped\n");
}

// In name order, file by file: to standard output the members follow one
// another, and the restored stream is the files one after another.
TEST_F(QlmHabits, RecursiveToStandardOutputGoesInNameOrder) {
    make_tree();
    ToolRun r = sh("qlm -1 -rc tree/ > all.qlm && qlm -dc all.qlm > all");
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes expected;
    for (const std::string& name : tree_files()) {
        const Bytes part = read_file(name);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(read_file("all"), expected);
    EXPECT_FALSE(fs::exists("tree/a.qlm")) << "-c writes no file";
    // A trailing slash is not doubled in the names.
    r = run_qlm({"-1", "-rcv", "tree/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tree/sub/c"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("//"), std::string::npos) << r.err;
}

TEST_F(QlmHabits, RecursiveRestoresTestsAndListsCompressedFiles) {
    make_tree();
    fs::remove("tree/sub/to-a");  // it would lead nowhere once tree/a is removed
    ASSERT_EQ(run_qlm({"-1", "--rm", "-r", "tree"}).status, 0);
    EXPECT_FALSE(fs::exists("tree/a"));
    write_file("tree/plain", text(100, 34));  // not compressed: passed over without a word
    write_file("tree/sub/.qlm", {});          // the suffix alone names nothing

    ToolRun r = run_qlm({"-t", "-r", "tree"});
    EXPECT_EQ(r.status, 1) << "tree/old.qlm is no compressed file";
    EXPECT_EQ(r.err.rfind("qlm: tree/old.qlm: ", 0), 0u) << r.err;

    fs::remove("tree/old.qlm");
    r = run_qlm({"-l", "-r", "tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 files"), std::string::npos) << r.out;

    r = run_qlm({"-d", "--rm", "-r", "tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("tree/a"), text(2000, 32));
    EXPECT_EQ(read_file("tree/sub/c"), executable(2500));
    EXPECT_TRUE(fs::exists("tree/sub/deeper/d"));
    EXPECT_FALSE(fs::exists("tree/a.qlm"));
    EXPECT_TRUE(fs::exists("tree/plain"));
    EXPECT_FALSE(fs::exists("tree/plain.qlm"));
}

// A file that fails under -r does not stop the others, and the status says so.
TEST_F(QlmHabits, RecursiveGoesOnAfterAFailure) {
    make_tree();
    fs::create_symlink("nowhere", "tree/broken");
    ToolRun r = run_qlm({"-1", "-r", "tree"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: tree/broken: No such file or directory\n");
    for (const std::string& name : tree_files()) EXPECT_TRUE(fs::exists(name + ".qlm")) << name;

    fs::create_directory("more");
    write_file("more/e", text(100, 35));
    r = run_qlm({"-1", "-r", "missing", "more"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlm: missing: No such file or directory\n");
    EXPECT_TRUE(fs::exists("more/e.qlm"));

    // A FIFO in a tree is passed over with a word, not read; a compressed
    // file is passed over even with -f.
    ASSERT_EQ(sh("mkfifo more/pipe").status, 0);
    r = run_qlm({"-1", "-rf", "more"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qlm: more/pipe: is not a regular file -- skipped\n");
    EXPECT_FALSE(fs::exists("more/e.qlm.qlm"));
    EXPECT_FALSE(fs::exists("more/pipe.qlm"));
}

TEST_F(QlmHabits, DefaultOptionsFromTheEnvironment) {
    write_file("in", text(600000, 36));  // two chunks at model size 1, one at 2
    ASSERT_EQ(test::run_quelm({"c", "1", "in", "one"}).status, 0);
    ASSERT_EQ(test::run_quelm({"c", "2", "in", "two"}).status, 0);

    ToolRun r = sh("QLM_DEFAULTS='-1 -T2' qlm -c in > out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out"), read_file("one"));
    r = sh("QLM_DEFAULTS=' -1  -T2 ' qlm -2 -c in > out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out"), read_file("two")) << "the command line wins";
    r = sh("QLM_DEFAULTS='-d' qlm -c one > back");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("back"), read_file("in"));

    for (const char* value : {"in", "-q2 -k --bogus"}) {
        SCOPED_TRACE(value);
        r = sh(std::string("QLM_DEFAULTS='") + value + "' qlm -c in > out");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("qlm: QLM_DEFAULTS: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'qlm --help' for more information.\n"), std::string::npos) << r.err;
        EXPECT_EQ(test::read_text("out"), "");
    }
}

// --progress draws on a terminal even with -q; --no-progress and -q keep it off.
TEST_F(QlmHabits, ProgressOptionsOnATerminalSlow) {
    if (sh("command -v script").status != 0) GTEST_SKIP() << "script(1) is not installed to give a terminal";
    write_file("in", text(3000000, 37));
    // The pause in the middle of the input outlasts the second before the first drawing.
    const auto on_terminal = [](const std::string& options) {
        return sh("script -qec \"bash -c '(head -c 1000000 in; sleep 1.3; tail -c +1000001 in) | qlm -1 " + options +
                  " > out.qlm'\" /dev/null < /dev/null");
    };
    struct Case {
        const char* options;
        bool drawn;
    };
    const std::vector<Case> cases = {
        {"", true}, {"-q --progress", true}, {"-q", false}, {"--no-progress", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const ToolRun r = on_terminal(c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("% ") != std::string::npos, c.drawn) << r.out;
        EXPECT_EQ(run_qlm({"-dc", "out.qlm"}).out, test::read_text("in"));
    }
    // Nor does --progress draw anywhere but on a terminal.
    const ToolRun r = sh("qlm -1 --progress -c in > out.qlm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// unqlm and qlmcat beside qlm (as installed) restore; any link by these names does.
TEST_F(QlmHabits, NamesThatRestore) {
    const fs::path bin = fs::path(QLM_EXE).parent_path();
    for (const char* name : {"unqlm", "qlmcat"}) {
        EXPECT_TRUE(fs::is_symlink(bin / name)) << name;
        EXPECT_EQ(fs::read_symlink(bin / name), "qlm") << name;
    }
    const Bytes data = text(5000, 38);
    write_file("x", data);
    ASSERT_EQ(run_qlm({"-1", "--rm", "x"}).status, 0);

    ToolRun r = sh("qlmcat x.qlm > via-cat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("via-cat"), data);
    EXPECT_FALSE(fs::exists("x"));
    r = sh("qlmcat < x.qlm > via-cat-stdin");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("via-cat-stdin"), data);

    r = sh("unqlm -k x.qlm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("x"), data);
    EXPECT_TRUE(fs::exists("x.qlm"));
    r = sh("unqlm x.qlm");
    EXPECT_EQ(r.status, 1) << "other options still apply: no -f, no overwriting";
    EXPECT_EQ(r.err, "qlm: x: already exists; use -f to overwrite\n");
    r = sh("unqlm -t x.qlm && unqlm -c x.qlm > via-un");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("via-un"), data);

    // The name is the last part of the path it is called by.
    fs::create_directory("links");
    fs::create_symlink(QLM_EXE, "links/qlmcat");
    const ToolRun direct = test::run_shell("./links/qlmcat x.qlm");
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, std::string(data.begin(), data.end()));
}

// What qlm prints: -v summaries and totals, -l and -lv tables, messages for
// files that are not compressed data and for names it cannot restore to.
class QlmOutput : public Qlm {};

// "NAME: 30.12% (1000 => 301 bytes, OUT), 12.3 MiB/s, 0.81 s" for each file,
// and with several a totals line. The time and the speed are not compared.
TEST_F(QlmOutput, VerboseSummariesWithSpeedTimeAndTotals) {
    write_file("notes.txt", text(50000, 24));
    write_file("more.txt", text(20000, 25));
    const std::string timing = R"(, [0-9]+\.[0-9] MiB/s, [0-9]+\.[0-9]{2} s\n)";
    auto percent = [](uint64_t compressed, uint64_t original) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f%%", 100.0 * static_cast<double>(compressed) / static_cast<double>(original));
        return std::string(text);
    };
    auto expect_matches = [](const std::string& err, const std::string& pattern) {
        EXPECT_TRUE(std::regex_match(err, std::regex(pattern))) << err << "\nagainst " << pattern;
    };

    ToolRun r = run_qlm({"-1v", "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t packed = fs::file_size("notes.txt.qlm");
    const std::string notes = percent(packed, 50000);
    const std::string notes_sizes = " \\(50000 => " + std::to_string(packed) + " bytes";
    expect_matches(r.err, "notes\\.txt: " + notes + notes_sizes + R"(, notes\.txt\.qlm\))" + timing);

    // Restoring and testing give the same percentage, of the same file.
    r = run_qlm({"-dv", "-c", "notes.txt.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string back_sizes = " \\(" + std::to_string(packed) + " => 50000 bytes";
    expect_matches(r.err, R"(notes\.txt\.qlm: )" + notes + back_sizes + R"(, \(stdout\)\))" + timing);
    r = run_qlm({"-tv", "notes.txt.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_matches(r.err, R"(notes\.txt\.qlm: OK, )" + notes + back_sizes + R"(\))" + timing);

    // Several files: one line each, then the totals.
    r = run_qlm({"-1vf", "notes.txt", "more.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t more = fs::file_size("more.txt.qlm");
    const std::string all = percent(packed + more, 70000);
    expect_matches(r.err, "notes\\.txt: .*" + timing + "more\\.txt: .*" + timing + "2 files: " + all +
                              " \\(70000 => " + std::to_string(packed + more) + " bytes\\)" + timing);
    r = run_qlm({"-dvf", "notes.txt.qlm", "more.txt.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_matches(r.err, ".*\n.*\n2 files: " + all + " \\(" + std::to_string(packed + more) +
                              " => 70000 bytes\\)" + timing);
    // Only what succeeded counts; without -v, no totals.
    r = run_qlm({"-tv", "notes.txt.qlm", "missing.qlm", "more.txt.qlm"});
    EXPECT_EQ(r.status, 1);
    expect_matches(r.err, ".*\nqlm: missing\\.qlm: .*\n.*\n2 files: " + all + " .*\n");
    r = run_qlm({"-t", "notes.txt.qlm", "more.txt.qlm"});
    EXPECT_EQ(r.err, "");
    // An empty file has no percentage.
    write_file("empty", {});
    r = run_qlm({"-v", "empty"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_matches(r.err, R"(empty: empty \(0 => 11 bytes, empty\.qlm\))" + timing);
}

// A file that is no compressed data at all is said to be none, by restoring,
// testing, listing and by quelm alike; one that starts as compressed data
// does but fails a check is damaged.
TEST_F(QlmOutput, NotACompressedFileOrADamagedOne) {
    write_file("real", text(3000, 30));
    ASSERT_EQ(run_qlm({"-1", "real"}).status, 0);
    const Bytes real = read_file("real.qlm");
    Bytes model_34 = real;
    model_34[4] = 34;
    const std::string text_line = "{\"a\": 1, \"b\": 2}\n";  // model size 34 where a header has it
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;  // after "NAME: "
    };
    const std::vector<Case> cases = {
        {"text.qlm", Bytes(text_line.begin(), text_line.end()), "not a compressed file"},
        {"random.qlm", test::random_bytes(4000, 31), "not a compressed file"},
        {"empty.qlm", {}, "not a compressed file"},
        {"cut.qlm", Bytes(real.begin(), real.begin() + 7),
         "damaged compressed file: the file is shorter than its 11-byte header"},
        {"model.qlm", model_34, "damaged compressed file: model size 34 in the header is not 1 to 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.name, c.bytes);
        const std::string want = std::string(c.name) + ": " + c.message + "\n";
        for (const char* mode : {"-d", "-t", "-l"}) {
            SCOPED_TRACE(mode);
            const ToolRun r = run_qlm({mode, c.name});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "qlm: " + want);
        }
        EXPECT_FALSE(fs::exists(fs::path(c.name).stem()));
        const ToolRun q = test::run_quelm({"d", c.name, "out"});
        EXPECT_EQ(q.status, 1);
        EXPECT_EQ(q.err, want);
        EXPECT_FALSE(fs::exists("out"));
    }
}

// A name that is only the suffix leaves the restored file no name.
TEST_F(QlmOutput, NameThatIsOnlyTheSuffix) {
    write_file("x", text(1000, 32));
    ASSERT_EQ(run_qlm({"-1", "x"}).status, 0);
    fs::create_directory("dir");
    fs::copy_file("x.qlm", ".qlm");
    fs::copy_file("x.qlm", "dir/.qlm");
    fs::copy_file("x.qlm", "packed");
    const ToolRun r = run_qlm({"-d", ".qlm", "dir/.qlm", "packed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qlm: .qlm: the name is only the .qlm suffix, so the restored file has no name; use -c or -o -- skipped\n"
              "qlm: dir/.qlm: the name is only the .qlm suffix, so the restored file has no name; use -c or -o -- "
              "skipped\n"
              "qlm: packed: the name does not end in .qlm, so the restored file has no name; use -c or -o -- skipped\n");
    EXPECT_EQ(run_qlm({"-dc", ".qlm"}).out, test::read_text("x"));
}

// Kinds of any length keep the columns in line: each column starts where
// its heading does, in every row.
TEST_F(QlmOutput, ListingColumnsLineUpForLongKinds) {
    write_file("stereo.wav", test::wave_like(3000, 2, 24, 33));
    write_file("notes.txt", text(3000, 34));
    ASSERT_EQ(run_qlm({"-1", "stereo.wav", "notes.txt"}).status, 0);
    const ToolRun r = run_qlm({"-l", "notes.txt.qlm", "stereo.wav.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        rows.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_NE(rows[2].find("wave audio, 8 or 24 bits, 2 channels"), std::string::npos) << r.out;
    const size_t kind = rows[0].find("Kind"), name = rows[0].find("Name"), check_end = rows[0].find("Check") + 5;
    const std::vector<std::string> names = {"notes.txt.qlm", "stereo.wav.qlm", "2 files"};
    const std::vector<std::string> kinds = {"block-sorting", "wave audio", ""};
    for (size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(rows[i].find(names[i - 1]), name) << r.out;
        if (!kinds[i - 1].empty()) {
            EXPECT_EQ(rows[i].find(kinds[i - 1]), kind) << r.out;
        }
        // The numbers and words before are right-aligned: "yes" ends where "Check" does.
        ASSERT_GT(rows[i].size(), check_end);
        EXPECT_NE(rows[i][check_end - 1], ' ') << r.out;
        EXPECT_EQ(rows[i][check_end], ' ') << r.out;
    }
}

// -lv: under each file's row, a line for each member with its offset, sizes,
// model size and chunk size, kind and check value; -l alone has none.
TEST_F(QlmOutput, ListingEachMemberWithVerbose) {
    write_file("a", text(3000, 35));
    write_file("b", executable(2000));
    write_file("empty", {});
    ASSERT_EQ(run_qlm({"-1", "a"}).status, 0);
    ASSERT_EQ(run_qlm({"-2", "b", "empty"}).status, 0);
    const Bytes a = read_file("a.qlm"), b = read_file("b.qlm"), empty = read_file("empty.qlm");
    Bytes bare_a(a.begin(), a.end() - 12);  // without its check value
    write_file("all.qlm", concat({bare_a, empty, b}));

    ToolRun r = run_qlm({"-lv", "all.qlm", "a.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string offsets_b = std::to_string(bare_a.size() + empty.size());
    const std::string want_members =
        "  member 1: offset 0, " + std::to_string(bare_a.size()) +
        " compressed, 3000 original, model 1 (512 KiB chunks), block-sorting, check no\n"
        "  member 2: offset " + std::to_string(bare_a.size()) +
        ", 11 compressed, 0 original, model 2 (1 MiB chunks), empty, check -\n"
        "  member 3: offset " + offsets_b + ", " + std::to_string(b.size()) +
        " compressed, 2000 original, model 2 (1 MiB chunks), executable, x86 filter, check yes\n";
    const size_t all_row = r.out.find("all.qlm\n");
    ASSERT_NE(all_row, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(all_row + 8, want_members.size()), want_members) << r.out;
    const size_t a_row = r.out.find("a.qlm\n", all_row + 8);
    ASSERT_NE(a_row, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(a_row + 6, r.out.find('\n', a_row + 6) - a_row - 5),
              "  member 1: offset 0, " + std::to_string(a.size()) +
                  " compressed, 3000 original, model 1 (512 KiB chunks), block-sorting, check yes\n");

    r = run_qlm({"-l", "all.qlm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("member"), std::string::npos) << r.out;
}

// -q keeps the warning that a restored file carried no check value, and the
// help says so.
TEST_F(QlmOutput, QuietKeepsTheMissingCheckValueWarning) {
    const ToolRun help = run_qlm({"--help"});
    EXPECT_NE(help.out.find("  -q, --quiet          no progress, no warnings but for a missing check value\n"),
              std::string::npos)
        << help.out;
    write_file("a", text(2000, 36));
    ASSERT_EQ(run_qlm({"-1", "a"}).status, 0);
    const Bytes packed = read_file("a.qlm");
    write_file("bare.qlm", Bytes(packed.begin(), packed.end() - 12));
    const ToolRun r = run_qlm({"-dq", "bare.qlm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qlm: bare.qlm: no check value follows the compressed data; the restored data could not be "
                     "verified\n");
}

}  // namespace
}  // namespace quelm
