// Outputs in a shared directory where another user plants links and FIFOs,
// and outputs that cannot be replaced safely: run as root with the user
// nobody as the other user, as on a machine where the kernel does not
// protect links and FIFOs in sticky directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_text;
using test::run_shell;
using test::ToolRun;
using test::write_file;
using Bytes = std::vector<uint8_t>;

const Bytes SECRET = {'s', 'e', 'c', 'r', 'e', 't'};
const uid_t OTHER = 65534;  // nobody

std::string quoted(const fs::path& p) {
    std::string q(1, '\'');
    q += p.string();
    q += '\'';
    return q;
}

// `command` run as the other user.
ToolRun as_other(const std::string& command) {
    return run_shell("setpriv --reuid=" + std::to_string(OTHER) + " --regid=" + std::to_string(OTHER) +
                     " --clear-groups /bin/sh -c \"" + command + "\"");
}

class SharedDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to play a second user (nobody)";
        if (run_shell("command -v setpriv").status != 0) GTEST_SKIP() << "setpriv is not installed";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        shared_ = dir_ / "shared";
        fs::create_directory(shared_);
        chmod(shared_.c_str(), 01777);
        // Root's files: a secret, and a compressed file to restore (mode 600).
        write_file(dir_ / "secret", SECRET);
        chmod((dir_ / "secret").c_str(), 0600);
        data_ = test::code_like(300000, 3);
        write_file(dir_ / "data", data_);
        chmod((dir_ / "data").c_str(), 0600);
        Options options;
        options.model_size = 1;
        compress_file(dir_ / "data", dir_ / "packed", options);
    }

    // What the other user's FIFO received: read without waiting.
    std::string fifo_received(int reader) const {
        char buf[64];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    test::TempDir dir_;
    fs::path shared_;
    Bytes data_;
};

// The other user's links and FIFOs are neither followed nor opened: data
// for root never reaches them, and a link is replaced as a whole.
TEST_F(SharedDirectory, AnotherUsersLinksAndFifosAreNotUsed) {
    const std::string long_name(245, 'x');
    const ToolRun made = as_other("cd " + quoted(shared_) + " && mkfifo fifo && ln -s fifo to-fifo && ln -s " +
                                  quoted(dir_ / "secret") + " to-secret && ln -s " + quoted(dir_ / "secret") + " " +
                                  long_name + " && ln -s /dev/null to-null");
    ASSERT_EQ(made.status, 0) << made.err;
    const int reader = ::open((shared_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const std::string packed = (dir_ / "packed").string(), data = (dir_ / "data").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;  // of qlm, or of quelm when the first is "quelm"
        fs::path output;
        int status;
        const char* message;  // part of standard error
        bool compressed = false;  // the output is compressed data
    };
    const std::vector<Case> cases = {
        {"the other user's FIFO", {"quelm", "d", packed, (shared_ / "fifo").string()}, shared_ / "fifo", 1,
         "a FIFO of another user in a shared directory; not opened"},
        {"a link to the FIFO", {"quelm", "d", packed, (shared_ / "to-fifo").string()}, shared_ / "to-fifo", 0, ""},
        {"a link to root's secret", {"-d", "-f", "-o", (shared_ / "to-secret").string(), packed},
         shared_ / "to-secret", 0, ""},
        {"a link of a 245-byte name", {"quelm", "c", "1", data, (shared_ / long_name).string()}, shared_ / long_name,
         0, "", true},
        {"a link to /dev/null", {"-1", "-f", "-o", (shared_ / "to-null").string(), data}, shared_ / "to-null", 0, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        const bool quelm = args[0] == "quelm";
        if (quelm) args.erase(args.begin());
        const ToolRun r = quelm ? test::run_quelm(args) : test::run_qlm(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(fifo_received(reader), "");
        EXPECT_EQ(read_file(dir_ / "secret"), SECRET);
        if (c.status == 0) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.output))) << "the link is replaced";
            const Bytes out = read_file(c.output);
            EXPECT_EQ(c.compressed ? restore(out) : out, data_);
        }
    }
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(shared_ / "fifo"));
}

// Without -f, qlm refuses an existing output of any kind: a FIFO, a link
// to /dev/null; /dev/null itself still takes the data.
TEST_F(SharedDirectory, QlmRefusesEveryExistingOutputWithoutForce) {
    ASSERT_EQ(mkfifo((shared_ / "x").c_str(), 0600), 0);
    fs::copy_file(dir_ / "packed", shared_ / "x.qlm");
    fs::copy_file(dir_ / "packed", shared_ / "y.qlm");
    fs::create_symlink("/dev/null", shared_ / "y");
    const int reader = ::open((shared_ / "x").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const char* name : {"x.qlm", "y.qlm"}) {
        SCOPED_TRACE(name);
        const ToolRun r = test::run_qlm({"-d", (shared_ / name).string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("already exists; use -f to overwrite"), std::string::npos) << r.err;
    }
    EXPECT_EQ(fifo_received(reader), "");
    ::close(reader);
    EXPECT_TRUE(fs::is_symlink(shared_ / "y"));
    const ToolRun null = test::run_qlm({"-d", "-o", "/dev/null", (shared_ / "x.qlm").string()});
    EXPECT_EQ(null.status, 0) << null.err;
}

// As the other user, in a directory of theirs that takes no new file, a
// writable existing output is refused rather than written in place: a failed
// restore leaves it whole, and so does a good one.
TEST_F(SharedDirectory, NoTemporaryFileBesideTheOutputRefusesTheRun) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    write_file(locked / "out", SECRET);
    Bytes cut = read_file(dir_ / "packed");
    cut.resize(cut.size() / 2);
    write_file(locked / "cut.qlm", cut);
    fs::copy_file(dir_ / "packed", locked / "good.qlm");
    ASSERT_EQ(chown(locked.c_str(), OTHER, OTHER), 0);
    for (const char* f : {"out", "cut.qlm", "good.qlm"}) ASSERT_EQ(chown((locked / f).c_str(), OTHER, OTHER), 0);
    chmod(locked.c_str(), 0555);
    for (const char* input : {"cut.qlm", "good.qlm"}) {
        SCOPED_TRACE(input);
        std::string command = quoted(QUELM_EXE);
        command += " d " + quoted(locked / input) + " " + quoted(locked / "out") + " >/dev/null";
        const ToolRun r = as_other(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot make a temporary file beside it"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(locked / "out"), SECRET);
    }
    chmod(locked.c_str(), 0755);
}

// A signal in the middle of a run onto a name of 245 bytes (too long for
// the usual hidden name beside it) leaves the existing output as it was.
TEST_F(SharedDirectory, InterruptedRunOntoALongNameKeepsTheOutput) {
    const fs::path output = shared_ / std::string(245, 'y');
    write_file(dir_ / "photo", test::jpeg_like(64u << 20, 4));
    write_file(output, SECRET);
    const pid_t pid = test::start_compressing(dir_ / "photo", output);
    test::wait_for_partial_output(pid, shared_);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(output), SECRET);
    EXPECT_EQ(test::hidden_files(shared_), 0);
}

}  // namespace
}  // namespace quelm
