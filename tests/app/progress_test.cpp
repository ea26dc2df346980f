// The progress line: its text, when the display draws and clears it, and the
// real executable with standard error on a pseudo-terminal.
#include "app/progress.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quelm::app::progress_text;
using quelm::app::ProgressDisplay;

constexpr uint64_t MiB = 1 << 20;

TEST(ProgressText, PercentSpeedAndTimeLeft) {
    struct Case {
        uint64_t done, total;
        double seconds;
        const char* want;
    };
    const std::vector<Case> cases = {
        {0, 100 * MiB, 0, "  0%  0.0 MiB/s  --:-- left"},
        {0, 100 * MiB, 2, "  0%  0.0 MiB/s  --:-- left"},
        {50 * MiB, 100 * MiB, 5, " 50%  10.0 MiB/s  0:05 left"},
        {99 * MiB, 100 * MiB, 9.9, " 99%  10.0 MiB/s  0:00 left"},
        {3 * MiB, 603 * MiB, 1.5, "  0%  2.0 MiB/s  5:00 left"},
        {1 * MiB, 4001 * MiB, 1, "  0%  1.0 MiB/s  1:06:40 left"},
        {100 * MiB, 100 * MiB, 4, "100%  25.0 MiB/s  0:00 left"},
        {0, 0, 1, "100%  0.0 MiB/s  --:-- left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(progress_text(c.done, c.total, c.seconds), c.want);
    }
}

// A display drawing into a pipe, on a clock the test sets.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    ProgressDisplay make(bool enabled) {
        return ProgressDisplay(fds_[1], enabled, 1.0, [this] { return now_; }, [this] { return columns_; });
    }
    std::string drawn() {
        std::string s;
        char buf[256];
        for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    static std::string line(uint64_t done, uint64_t total, double seconds) {
        std::string s(1, '\r');
        s += progress_text(done, total, seconds);
        s += "\033[K";
        return s;
    }

    int fds_[2] = {-1, -1};
    double now_ = 100.0;
    unsigned columns_ = 80;
};

TEST_F(Display, WaitsASecondThenRedrawsInPlaceAndClears) {
    ProgressDisplay d = make(true);
    now_ = 100.5;
    d.update(10 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), "") << "a short run shows nothing";
    EXPECT_FALSE(d.shown());
    now_ = 101.0;
    d.update(20 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), line(20 * MiB, 40 * MiB, 1.0));
    EXPECT_TRUE(d.shown());
    now_ = 101.1;
    d.update(21 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), "") << "redrawn at most four times a second";
    now_ = 101.5;
    d.update(30 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), line(30 * MiB, 40 * MiB, 1.5));
    d.finish();
    EXPECT_EQ(drawn(), "\r\033[K");
    EXPECT_FALSE(d.shown());
    d.finish();
    EXPECT_EQ(drawn(), "") << "cleared once";
}

TEST_F(Display, LabelGoesInFrontOfTheLine) {
    ProgressDisplay d = make(true);
    d.set_label("notes.txt");
    now_ = 101.0;
    d.update(10 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), "\rnotes.txt: " + progress_text(10 * MiB, 40 * MiB, 1.0) + "\033[K");
    d.finish();
    EXPECT_EQ(drawn(), "\r\033[K");
}

// The line stays narrower than the terminal: the label gives way first, keeping its end.
TEST(FitProgressLine, NeverAsWideAsTheTerminal) {
    const std::string text = " 42%  12.3 MiB/s  0:07 left";  // 27 columns
    struct Case {
        const char* label;
        unsigned columns;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"", 79, " 42%  12.3 MiB/s  0:07 left"},
        {"notes.txt", 79, "notes.txt:  42%  12.3 MiB/s  0:07 left"},
        {"notes.txt", 38, "notes.txt:  42%  12.3 MiB/s  0:07 left"},
        {"notes.txt", 37, "...s.txt:  42%  12.3 MiB/s  0:07 left"},
        {"archive/2024/photos-of-the-summer.tar", 45, "...he-summer.tar:  42%  12.3 MiB/s  0:07 left"},
        {"notes.txt", 36, " 42%  12.3 MiB/s  0:07 left"},  // no room for a useful part of the label
        {"notes.txt", 20, " 42%  12.3 MiB/s  0:"},
        {"notes.txt", 0, ""},
        // Two columns for each character outside ASCII: "\u00e9t\u00e9" takes 5.
        {"\u00e9t\u00e9.txt", 38, "\u00e9t\u00e9.txt:  42%  12.3 MiB/s  0:07 left"},
        {"\u00e9t\u00e9.txt", 37, "....txt:  42%  12.3 MiB/s  0:07 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SCOPED_TRACE(c.columns);
        const std::string line = quelm::app::fit_progress_line(c.label, text, c.columns);
        EXPECT_EQ(line, c.want);
    }
}

TEST_F(Display, LineCutToTheTerminalsWidthLessOne) {
    const std::string label = "a-rather-long-name-of-a-file.tar";
    ProgressDisplay d = make(true);
    d.set_label(label);
    columns_ = 40;
    now_ = 101.0;
    d.update(10 * MiB, 40 * MiB);
    const std::string cut = quelm::app::fit_progress_line(label, progress_text(10 * MiB, 40 * MiB, 1.0), 39);
    EXPECT_EQ(cut.size(), 39u);
    EXPECT_EQ(drawn(), '\r' + cut + "\033[K");
    columns_ = 100;  // the terminal was widened: followed at the next drawing
    now_ = 102.0;
    d.update(20 * MiB, 40 * MiB);
    EXPECT_EQ(drawn(), '\r' + label + ": " + progress_text(20 * MiB, 40 * MiB, 2.0) + "\033[K");
}

TEST_F(Display, ShortRunOrDisabledDisplayWritesNothing) {
    ProgressDisplay quick = make(true);
    quick.update(40 * MiB, 40 * MiB);
    quick.finish();
    EXPECT_EQ(drawn(), "");
    ProgressDisplay off = make(false);
    now_ = 200.0;
    off.update(1, 2);
    off.finish();
    EXPECT_EQ(drawn(), "");
}

// The executable with standard output in a file and standard error on a
// pseudo-terminal or in a file. The run is stopped for longer than the
// display's delay once it has begun writing, so that it is a long run
// whatever the speed of the machine.
struct SlowRun {
    int status = -1;
    std::string out, err;
};

SlowRun run_stopped_for_a_while(const std::vector<std::string>& args, const fs::path& output, bool terminal,
                                const fs::path& scratch) {
    fs::remove(output);
    int master = -1, slave = -1;
    if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    const std::string out_path = (scratch / "stdout").string(), err_path = (scratch / "stderr").string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {const_cast<char*>(QUELM_EXE)};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(terminal ? slave : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (terminal) {
            close(master);
            close(slave);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (terminal) close(slave);
    // The run writes a temporary file beside the output until it is done.
    quelm::test::wait_for_partial_output(pid, output.parent_path());
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGCONT);

    SlowRun run;
    if (terminal) {
        // Reads until the child has closed the terminal's other side (EIO).
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) run.err.append(buf, static_cast<size_t>(n));
        close(master);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = quelm::test::read_text(out_path);
    if (!terminal) run.err = quelm::test::read_text(err_path);
    return run;
}

TEST(ProgressOnATerminalSlow, DrawnOnStandardErrorOnlyAndCleared) {
    quelm::test::TempDir dir;
    // Many small chunks: the run goes on reading and writing after it is continued.
    const std::vector<uint8_t> data = quelm::test::jpeg_like(6 * MiB, 11);
    const fs::path input = dir / "photo.jpg", packed = dir / "photo.qlm", restored = dir / "photo.out";
    quelm::test::write_file(input, data);
    quelm::Options options;
    options.model_size = 1;
    quelm::compress_file(input, packed, options);

    const std::regex one_report(R"((QUELM[^\n]*\n[^\n]*\n *\n) (compress|decompress) [^\n]* time= [0-9.]+ s\.\n)");
    // Redraws of the line, then the erasure.
    const std::regex progress_only(R"((\r *[0-9]+%  [0-9.]+ MiB/s  [-0-9:]+ left\x1b\[K)+\r\x1b\[K)");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        fs::path output;
    };
    const std::vector<Case> cases = {
        {"compressing", {"c", "1", input.string(), (dir / "again.qlm").string()}, dir / "again.qlm"},
        {"restoring", {"d", packed.string(), restored.string()}, restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SlowRun shown = run_stopped_for_a_while(c.args, c.output, true, dir.path());
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_TRUE(std::regex_match(shown.out, one_report)) << "standard output as always: " << shown.out;
        EXPECT_TRUE(std::regex_match(shown.err, progress_only)) << shown.err;

        const SlowRun plain = run_stopped_for_a_while(c.args, c.output, false, dir.path());
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(std::regex_match(plain.out, one_report)) << plain.out;
        EXPECT_EQ(plain.err, "") << "nothing when standard error is no terminal";
    }
}

}  // namespace

namespace {

// qlm on a pseudo-terminal of `columns` columns, compressing `inputs` in
// `dir`, sent the terminal's interrupt character once its progress line
// shows. Returns all it wrote to the terminal and its wait status.
std::pair<std::string, int> interrupted_on_a_terminal(const fs::path& dir, const std::vector<std::string>& inputs,
                                                      unsigned short columns) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    std::vector<std::string> args = {QLM_EXE, "-1", "-f"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Held for longer than the display's delay once it writes, so that the
    // line shows whatever the speed of the machine.
    quelm::test::wait_for_partial_output(pid, dir);
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kill(pid, SIGCONT);

    std::string written;
    bool sent = false;
    char buf[4096];
    for (;;) {
        if (!sent && written.find("MiB/s") != std::string::npos) {
            const char interrupt = 3;  // Ctrl-C
            if (write(master, &interrupt, 1) != 1) throw std::runtime_error("write to the terminal");
            sent = true;
        }
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child has closed its side
        written.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return {written, status};
}

}  // namespace

// The line never wraps, so the clearing that the interruption writes takes
// all of it away; the message follows the clearing on a line of its own.
TEST(ProgressInterrupted, LineFitsTheTerminalAndIsClearedBeforeTheMessage) {
    quelm::test::TempDir dir;
    const std::vector<std::string> inputs = {"a-file-with-a-name-long-enough-to-wrap-the-line.bin", "second.bin"};
    // Random bytes code slowest: the run is still going when the interrupt comes.
    quelm::test::write_file(dir / inputs[0], quelm::test::random_bytes(32 * MiB, 5));
    quelm::test::write_file(dir / inputs[1], {'x'});
    const unsigned short columns = 50;
    const auto [written, status] = interrupted_on_a_terminal(dir.path(), inputs, columns);

    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << written;
    ASSERT_NE(written.find("MiB/s"), std::string::npos) << written;
    // Each drawing starts with a carriage return and ends with the erasure of the rest of the row.
    const std::string clear_then_message = "\r\033[Kqlm: interrupted";
    const size_t last = written.rfind(clear_then_message);
    ASSERT_NE(last, std::string::npos) << written;
    // The terminal's echo of the interrupt may come after the message when
    // the signal is handled before the echo is queued (seen under
    // ThreadSanitizer); it is the terminal's, not a drawing.
    EXPECT_TRUE(std::regex_match(written.substr(last + clear_then_message.size()),
                                 std::regex("(; the partial output was removed)?\r\n(\\^C)?")))
        << "nothing drawn after the message: " << written.substr(last);
    size_t drawings = 0;
    for (size_t at = 0; (at = written.find('\r', at)) != std::string::npos && at < last; ++at) {
        const size_t end = written.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        std::string row = written.substr(at + 1, end - at - 1);
        if (row.rfind("^C", 0) == 0) row.erase(0, 2);  // the terminal's echo of the interrupt
        EXPECT_LT(row.size(), columns) << row;
        drawings += !row.empty();
    }
    EXPECT_GT(drawings, 0u);
}
