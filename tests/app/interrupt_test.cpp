// A run stopped by a signal removes its partial output and leaves the input alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

TEST(Interruption, SignalRemovesThePartialOutput) {
    test::TempDir dir;
    // Large enough that the run is still busy when the signal comes.
    const auto data = test::jpeg_like(96u << 20, 5);
    const auto input = dir / "photo.jpg";
    const auto output = dir / "photo.qlm";
    test::write_file(input, data);

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execl(QUELM_EXE, QUELM_EXE, "c", "1", input.c_str(), output.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the run has begun writing, then interrupt it.
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            if (std::filesystem::exists(output, ec) && std::filesystem::file_size(output, ec) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(test::read_file(input), data);
    }
}

}  // namespace
}  // namespace quelm
