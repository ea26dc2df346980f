// A run stopped by a signal removes its partial output, leaves the input and
// any earlier output alone, and dies by the signal, so that a shell loop stops.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/generators.hpp"
#include "quelm/quelm.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;

using test::hidden_files;
using test::wait_for_partial_output;

TEST(Interruption, SignalRemovesThePartialOutputAndEndsTheProcess) {
    test::TempDir dir;
    // Large enough that the run is still busy when the signal comes.
    const auto data = test::jpeg_like(96u << 20, 5);
    const auto input = dir / "photo.jpg";
    const auto output = dir / "photo.qlm";
    test::write_file(input, data);
    const std::vector<uint8_t> earlier = {'o', 'l', 'd'};

    // Every signal that ends a process by default, SIGKILL too: nothing of the
    // run is left, where it is caught and where it cannot be.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        test::write_file(output, earlier);
        const pid_t pid = test::start_compressing(input, output);
        wait_for_partial_output(pid, dir.path());
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(test::read_file(output), earlier);
        EXPECT_EQ(hidden_files(dir.path()), 0) << "the partial output is removed";
        EXPECT_EQ(test::read_file(input), data);
    }
}

// A signal ignored when the run started (nohup, a background job of a
// shell without job control) stays ignored: the run completes.
TEST(Interruption, SignalsIgnoredAtStartStayIgnored) {
    test::TempDir dir;
    const auto data = test::jpeg_like(48u << 20, 8);
    const auto input = dir / "photo.jpg";
    const auto output = dir / "photo.qlm";
    test::write_file(input, data);
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(output);
        const pid_t pid = test::start_compressing(input, output, sig);
        wait_for_partial_output(pid, dir.path());
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(fs::exists(output));
        EXPECT_EQ(quelm::restore(test::read_file(output)), data);
    }
}

// Ctrl-C reaches the whole foreground process group. bash waits for its
// command and stops the loop only when the command died by the signal (a
// command that catches SIGINT and exits means the interrupt was handled).
TEST(Interruption, InterruptStopsAShellLoop) {
    test::TempDir dir;
    test::write_file(dir / "a", test::jpeg_like(96u << 20, 6));
    test::write_file(dir / "b", test::jpeg_like(1000, 7));
    const std::string script = "cd '" + dir.path().string() + "' && for f in a b; do '" + QUELM_EXE +
                               "' c 1 $f $f.qlm >/dev/null 2>&1; done; touch finished";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    wait_for_partial_output(-1, dir.path());
    kill(-pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool interrupted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
                             (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT);
    EXPECT_TRUE(interrupted) << "status " << status;
    EXPECT_FALSE(fs::exists(dir / "finished")) << "the loop went on";
    EXPECT_FALSE(fs::exists(dir / "b.qlm")) << "the loop went on to the second file";
    EXPECT_FALSE(fs::exists(dir / "a.qlm"));
}

}  // namespace
}  // namespace quelm
