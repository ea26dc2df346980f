// The output of a file run: what each kind of existing output becomes, that
// nothing is written before the run commits, and that a name flipped between
// a device and a file by someone else never redirects the data.
#include "container/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelm/quelm.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using test::hidden_files;
using test::read_file;
using test::TempDir;
using test::write_file;
using Bytes = std::vector<uint8_t>;

const Bytes OLD = {'o', 'l', 'd'};
const Bytes NEW = {'n', 'e', 'w', '!'};

void write_all(OutputFile& out, const Bytes& data) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out.stream()), data.size());
}

// The kind of failure that opening `path` ends in; none when it opens.
std::optional<FailureKind> failure_of(const fs::path& path, const OutputRules& rules, std::string* message = nullptr) {
    try {
        OutputFile out(path, rules);
    } catch (const Failure& e) {
        if (message) *message = e.what();
        return e.kind();
    }
    return std::nullopt;
}

OutputRules rules(bool replace, bool unnamed) {
    OutputRules r;
    r.replace = replace;
    r.unnamed = unnamed;
    return r;
}

// Each kind of output, with both kinds of temporary file: what it holds
// after a commit, and that an uncommitted run changed nothing.
TEST(OutputFile, RegularOutputsAreReplacedOnlyOnCommit) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "hidden temporary");
        TempDir dir;
        const fs::path target = dir / "target";
        struct Case {
            const char* what;
            std::string name;
            void (*make)(const fs::path& out, const fs::path& target);
        };
        const std::vector<Case> cases = {
            {"new name", "new", [](const fs::path&, const fs::path&) {}},
            {"existing file", "file", [](const fs::path& out, const fs::path&) { write_file(out, OLD); }},
            {"link to a file", "link", [](const fs::path& out, const fs::path& t) { fs::create_symlink(t, out); }},
            {"link to nothing", "dangling",
             [](const fs::path& out, const fs::path&) { fs::create_symlink("missing", out); }},
            {"name of 250 bytes", std::string(250, 'n'),
             [](const fs::path& out, const fs::path&) { write_file(out, OLD); }},
            {"name of 255 bytes", std::string(255, 'm'),
             [](const fs::path& out, const fs::path&) { write_file(out, OLD); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            write_file(target, OLD);
            const fs::path path = dir / c.name;
            c.make(path, target);
            const bool existed = fs::exists(fs::symlink_status(path));
            const Bytes before = fs::exists(path) ? read_file(path) : Bytes{};
            {
                OutputFile out(path, rules(true, unnamed));
                write_all(out, NEW);
                std::fflush(out.stream());
                EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed);
                if (fs::exists(path)) {
                    EXPECT_EQ(read_file(path), before) << "written before the commit";
                }
            }
            EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed) << "an uncommitted run left a file";
            EXPECT_EQ(hidden_files(dir.path()), 0);

            std::vector<std::string> warnings;
            OutputFile out(path, rules(true, unnamed));
            write_all(out, NEW);
            out.commit(nullptr, warnings);
            EXPECT_FALSE(fs::is_symlink(path)) << "a link is replaced as a whole";
            EXPECT_EQ(read_file(path), NEW);
            EXPECT_EQ(read_file(target), OLD) << "the target of a link is left alone";
            EXPECT_EQ(hidden_files(dir.path()), 0);
            fs::remove(path);
        }
    }
}

TEST(OutputFile, DevicesFifosAndDescriptorsAreWrittenThrough) {
    TempDir dir;
    // /dev/null takes the data, also without replacing, and is never removed.
    for (bool replace : {true, false}) {
        std::vector<std::string> warnings;
        OutputFile out("/dev/null", rules(replace, true));
        EXPECT_TRUE(out.partial().empty());
        write_all(out, NEW);
        out.commit(nullptr, warnings);
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    // A FIFO, also behind a link: the reader gets the data.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    for (const char* name : {"fifo", "to-fifo"}) {
        SCOPED_TRACE(name);
        const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        std::vector<std::string> warnings;
        OutputFile out(dir / name, rules(true, true));
        write_all(out, NEW);
        out.commit(nullptr, warnings);
        char got[16] = {};
        EXPECT_EQ(::read(reader, got, sizeof got), static_cast<ssize_t>(NEW.size()));
        EXPECT_EQ(std::memcmp(got, NEW.data(), NEW.size()), 0);
        ::close(reader);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
    // /dev/fd/N writes on the caller's descriptor, at its position.
    write_file(dir / "held", OLD);
    const int fd = ::open((dir / "held").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    {
        std::vector<std::string> warnings;
        OutputFile out("/dev/fd/" + std::to_string(fd), rules(false, true));
        EXPECT_FALSE(out.owned()) << "a caller's descriptor is never cut back";
        write_all(out, NEW);
        out.commit(nullptr, warnings);
    }
    ::close(fd);
    Bytes both = OLD;
    both.insert(both.end(), NEW.begin(), NEW.end());
    EXPECT_EQ(read_file(dir / "held"), both);
}

TEST(OutputFile, RefusalsChangeNothing) {
    TempDir dir;
    write_file(dir / "file", OLD);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "to-null");
    fs::create_symlink("missing", dir / "dangling");
    fs::create_directory(dir / "folder");
    struct Case {
        const char* what;
        fs::path path;
        bool replace;
        FailureKind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"existing file", dir / "file", false, FailureKind::Exists, "already exists; not replaced"},
        {"existing FIFO", dir / "fifo", false, FailureKind::Exists, "already exists; not replaced"},
        {"link to /dev/null", dir / "to-null", false, FailureKind::Exists, "already exists; not replaced"},
        {"link to nothing", dir / "dangling", false, FailureKind::Exists, "already exists; not replaced"},
        {"directory", dir / "folder", true, FailureKind::Io, "Is a directory"},
        {"name of a directory", dir.path() / ".", true, FailureKind::Io, "Is a directory"},
        {"missing directory", dir / "none" / "out", true, FailureKind::Io, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(failure_of(c.path, rules(c.replace, true), &message), c.kind);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(read_file(dir / "file"), OLD);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "to-null"));
    EXPECT_EQ(hidden_files(dir.path()), 0);
}

// An existing file in a directory that takes no new file is refused, not
// written in place where a failed run would damage it.
TEST(OutputFile, NoTemporaryFileMeansNoRun) {
    if (geteuid() == 0) GTEST_SKIP() << "as root every directory takes new files";
    TempDir dir;
    fs::create_directory(dir / "locked");
    write_file(dir / "locked" / "out", OLD);
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    for (bool unnamed : {true, false}) {
        std::string message;
        EXPECT_EQ(failure_of(dir / "locked" / "out", rules(true, unnamed), &message), FailureKind::Io);
        EXPECT_NE(message.find("cannot make a temporary file beside it"), std::string::npos) << message;
    }
    EXPECT_EQ(read_file(dir / "locked" / "out"), OLD);
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

// Someone flips the output's name between a link to /dev/null and a link to
// a file they may not write, while outputs are opened and committed: the
// file is never written, and every run either refuses or puts a whole file
// in the name's place.
TEST(OutputFile, FlippedLinksNeverRedirectTheData) {
    TempDir dir;
    const fs::path secret = dir / "secret", name = dir / "out";
    write_file(secret, OLD);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const std::string tmp_null = (dir / "n").string(), tmp_secret = (dir / "s").string();
        for (unsigned i = 0; !stop; ++i) {
            const std::string& from = i % 2 ? tmp_null : tmp_secret;
            ::unlink(from.c_str());
            if (::symlink(i % 2 ? "/dev/null" : secret.c_str(), from.c_str()) == 0)
                ::rename(from.c_str(), name.c_str());
        }
    });
    write_file(dir / "in", NEW);
    Options options;
    options.model_size = 1;
    compress_file(dir / "in", dir / "packed", options);
    for (int run = 0; run < 200; ++run) {
        try {
            if (run % 2)
                compress_file(dir / "in", name, options);
            else
                restore_file(dir / "packed", name, options);
        } catch (const Failure&) {
            // A rename that loses the race to the flipper may fail; nothing was written.
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(read_file(secret), OLD);
}

}  // namespace
}  // namespace quelm
