// Compressed files one after another (members), inputs cut into members,
// piped inputs read ahead, and the library's descriptor, test and list
// functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "container/codec.hpp"
#include "container/input_members.hpp"
#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;
using test::compress_bytes;
using test::concat;
using test::read_file;
using test::restore_error;
using test::TempDir;
using test::without_trailer;
using test::write_file;

// Repeated calls with the same length must give the same bytes: tests call this again to get the
// expected contents instead of keeping a copy.
Bytes text_like(size_t n) {
    static const char* const words[] = {"north ", "south ", "east, ", "west. ", "\n", "up ", "down "};
    return test::word_text(n, 3, words);
}

// The read end of a pipe that a thread fills with `data` and then closes.
// With a pause, the thread waits that long before the first byte and again
// halfway, so that a reader finds the pipe empty.
class Feeder {
public:
    // The thread starts only in the constructor body, when `data_` is already in place, and it
    // reads `data_` without a lock. The constructor returns at once, so data longer than the pipe
    // holds is written while the test reads.
    explicit Feeder(Bytes data, std::chrono::milliseconds pause = {}) : data_(std::move(data)) {
        // Without this, writing to a pipe whose read end is closed would kill the whole test
        // process. With the signal ignored, the write returns -1 and the loop ends. The setting is
        // process-wide and is not put back.
        std::signal(SIGPIPE, SIG_IGN);  // a reader that gives up early
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        read_fd = fds[0];
        writer_ = std::thread([this, fd = fds[1], pause] {
            size_t put = 0;
            const size_t half = data_.size() / 2;
            std::this_thread::sleep_for(pause);
            while (put < data_.size()) {
                // Writes in the first half stop exactly at `half`, so `put` is sure to hit that
                // value and trigger the second pause, even after short writes. For 5000 bytes the
                // first write asks for at most 2500. Empty data skips the loop, and the pipe is
                // closed after the first pause.
                const size_t end = put < half ? half : data_.size();
                const ssize_t n = ::write(fd, data_.data() + put, end - put);
                if (n <= 0) break;
                put += static_cast<size_t>(n);
                if (put == half) std::this_thread::sleep_for(pause);
            }
            ::close(fd);
        });
    }
    // The read end is closed before the join: a writer blocked on a full pipe then gets an error
    // and ends. In the other order the join could wait forever. For the same reason a test that
    // duplicated `read_fd` has to close its duplicate before the feeder goes out of scope.
    ~Feeder() {
        if (read_fd >= 0) ::close(read_fd);
        writer_.join();
    }
    // Owned by the feeder, which closes it. Tests that need a FILE pass a `dup` of it to `fdopen`,
    // because `fclose` closes the descriptor it was given.
    int read_fd = -1;

private:
    Bytes data_;
    std::thread writer_;
};

// The packed fields are built from the plain ones by default initializers, which run in
// declaration order, so `a` and `b` must stay above them. The two files differ in model size, 1
// and 2, which lets the listing test tell which member a value came from.
struct Parts {
    Bytes a = text_like(30000);
    Bytes b = test::jpeg_like(20000, 5);
    Bytes packed_a = compress_bytes(a, 1);
    Bytes packed_b = compress_bytes(b, 2);
    Bytes packed_empty = compress_bytes({}, 1);
};

TEST(Members, RestoreToTheConcatenationOfTheirContents) {
    const Parts p;
    struct Case {
        const char* what;
        Bytes packed;
        Bytes restored;
        TrailerCheck check;
        uint64_t members;
    };
    // The expected check follows the weakest member: one member without a check value makes the
    // whole result Absent, whatever the others hold. An empty member does not weaken Verified, and
    // Empty is expected only where no member has contents.
    const Case cases[] = {
        {"two files", concat({p.packed_a, p.packed_b}), concat({p.a, p.b}), TrailerCheck::Verified, 2},
        {"one without a check value, then one with", concat({without_trailer(p.packed_a), p.packed_b}),
         concat({p.a, p.b}), TrailerCheck::Absent, 2},
        {"two without check values", concat({without_trailer(p.packed_b), without_trailer(p.packed_a)}),
         concat({p.b, p.a}), TrailerCheck::Absent, 2},
        {"an empty file between two", concat({p.packed_a, p.packed_empty, p.packed_b}), concat({p.a, p.b}),
         TrailerCheck::Verified, 3},
        {"empty files only", concat({p.packed_empty, p.packed_empty}), {}, TrailerCheck::Empty, 2},
        {"the same file three times", concat({p.packed_b, p.packed_b, p.packed_b}), concat({p.b, p.b, p.b}),
         TrailerCheck::Verified, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes restored;
        const CodecResult r = test::restore_bytes(c.packed, restored);
        EXPECT_EQ(restored, c.restored);
        EXPECT_EQ(r.trailer, c.check);
        EXPECT_EQ(r.members, c.members);
        // The whole input must be used up; a restore that stopped after an earlier member would
        // show here as a smaller count.
        EXPECT_EQ(r.consumed, c.packed.size());
    }
}

// Thousands of tiny members of both model-size extremes, empty ones and ones
// without a check value among them, with the odd long member, so that the
// read-ahead grows within one member and starts small again in the next.
// Every thread count restores their bytes in order.
TEST(Members, ManyTinyMembersRestoreInOrder) {
    // `Kinds` is not a kind but their number: it sizes `model_of` and is the modulus that deals
    // the kinds out in turn, so it must stay last.
    enum Kind { OneByteSmallest, OneByteLargest, Empty, OneByteUnchecked, ThreeBytesLargest, Kinds };
    const uint32_t model_of[Kinds] = {1, 10, 1, 1, 10};
    // The key is the kind and the byte value. Both repeat after 1280 steps, a multiple of 5 and of
    // 256, so member 1280 reuses what member 0 compressed.
    std::map<std::pair<int, uint8_t>, Bytes> packed_of;  // each distinct member compressed once
    const Bytes long_member = text_like(70000);
    const Bytes packed_long = compress_bytes(long_member, 1);
    Bytes packed;
    Bytes expected;
    for (int i = 0; i < 2000; ++i) {
        // True for 250, 750, 1250 and 1750, so four long members stand in for tiny ones. They take
        // up a turn of the loop like the rest, which keeps the total at 2000.
        if (i % 500 == 250) {
            packed.insert(packed.end(), packed_long.begin(), packed_long.end());
            expected.insert(expected.end(), long_member.begin(), long_member.end());
            continue;
        }
        const Kind kind = static_cast<Kind>(i % Kinds);
        // The cast keeps the low eight bits: for 37 the product 259 becomes 3. Neighbouring
        // members thus hold different bytes, and a swap in the output would show.
        const auto value = static_cast<uint8_t>(i * 7);
        Bytes content;
        if (kind != Empty) content.assign(kind == ThreeBytesLargest ? 3 : 1, value);
        // Makes the middle byte differ from its neighbours: member 4 has the value 28, or 0x1C,
        // and becomes 1C 46 1C.
        if (kind == ThreeBytesLargest) content[1] ^= 0x5A;
        auto [at, fresh] = packed_of.try_emplace({kind, value});
        if (fresh) {
            at->second = compress_bytes(content, model_of[kind]);
            // The check value is cut off only when the entry is new, since the map keeps the
            // shortened bytes. Cutting on each use would eat into the coded data of a reused
            // entry.
            if (kind == OneByteUnchecked) at->second = without_trailer(at->second);
        }
        packed.insert(packed.end(), at->second.begin(), at->second.end());
        expected.insert(expected.end(), content.begin(), content.end());
    }
    for (int threads : {0, 1, 3, -1}) {
        SCOPED_TRACE(threads);
        MemorySource in(packed);
        MemorySink out;
        RestoreOptions options;
        options.workers = threads;
        const CodecResult r = restore_stream(in, out, options);
        // Asserted before the contents are compared, so a wrong length ends the test there.
        ASSERT_EQ(out.bytes.size(), expected.size());
        EXPECT_EQ(out.bytes, expected);
        EXPECT_EQ(r.members, 2000u);
        EXPECT_EQ(r.consumed, packed.size());
        // Every fifth member was stripped of its check value, and one such member is enough for
        // Absent.
        EXPECT_EQ(r.trailer, TrailerCheck::Absent);
    }
}

TEST(Members, BytesThatStartNoMemberAreDamage) {
    const Parts p;
    Bytes flipped_b = p.packed_b;
    flipped_b[flipped_b.size() / 2] ^= 0x10;
    // The last bytes of a valid file, its check value. Placed after that same file, they stand
    // where the next member's header would have to begin.
    const Bytes trailer(p.packed_a.end() - TRAILER_SIZE, p.packed_a.end());
    const Bytes zero_header(HEADER_SIZE, 0);  // model size 0
    struct Case {
        const char* what;
        Bytes packed;
    };
    // Each case begins with a complete member, so the damage lies in what follows it. The second
    // file cut short loses 40 bytes, more than its check value: cutting off exactly the check
    // value would leave a valid member that restores as Absent.
    const Case cases[] = {
        {"five stray bytes after a file", concat({p.packed_a, {1, 2, 3, 4, 5}})},
        {"the start of a second file's header", concat({p.packed_a, Bytes(p.packed_b.begin(), p.packed_b.begin() + 7)})},
        {"a second file cut short", concat({p.packed_a, Bytes(p.packed_b.begin(), p.packed_b.end() - 40)})},
        {"a damaged second file", concat({p.packed_a, flipped_b})},
        {"a second check value", concat({p.packed_a, trailer})},
        {"a header no compressor writes", concat({p.packed_a, zero_header})},
        {"stray bytes after an empty file", concat({p.packed_empty, {9, 9, 9}})},
        {"a file without check value, then stray bytes", concat({without_trailer(p.packed_a), {0, 1, 2, 3, 4}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restore_error(c.packed), FailureKind::Damaged);
    }
}

// Codes each member of an input as the library does, recording the members' lengths and offsets.
struct MemberLog {
    Bytes packed;
    std::vector<std::pair<uint64_t, uint64_t>> members;  // length, offset
};

// Each member is compressed into a sink of its own and appended, so `packed` is a row of complete
// compressed files that restores as one. A Failure passes through to the caller, and `in` stays
// open in either case; the caller closes it.
MemberLog code_members(std::FILE* in, const MemberInputOptions& options) {
    MemberLog log;
    for_each_member(in, "input", options, {}, [&](ByteSource& source, uint64_t length, uint64_t offset) {
        log.members.emplace_back(length, offset);
        MemorySink sink;
        compress_stream(source, length, sink, 1);
        log.packed.insert(log.packed.end(), sink.bytes.begin(), sink.bytes.end());
    });
    return log;
}

// Inputs longer than a member holds are coded as members of the largest
// length, from a file and from a pipe alike (a smaller limit stands for 4 GiB).
TEST(Members, LongInputsAreCutIntoMembers) {
    constexpr uint64_t LIMIT = 40000;
    // The sizes sit on and around the cuts: 40000 is one full member, 80000 is two with no empty
    // third, 80001 adds a member of one byte at offset 80000, and 100000 ends with a member of
    // 20000.
    for (const size_t size : {size_t{0}, size_t{1000}, size_t{LIMIT}, size_t{2 * LIMIT}, size_t{2 * LIMIT + 1},
                              size_t{100000}}) {
        const Bytes data = text_like(size);
        Bytes expected;
        std::vector<std::pair<uint64_t, uint64_t>> expected_members;
        uint64_t offset = 0;
        // The body runs once even for size 0, because an empty input is expected to give one empty
        // member, of length 0 at offset 0, rather than no output.
        do {
            const uint64_t length = std::min<uint64_t>(size - offset, LIMIT);
            const Bytes slice(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(offset + length));
            const Bytes packed = compress_bytes(slice, 1);
            expected.insert(expected.end(), packed.begin(), packed.end());
            expected_members.emplace_back(length, offset);
            offset += length;
        } while (offset < size);

        TempDir dir;
        write_file(dir / "in", data);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (piped ? " bytes through a pipe" : " bytes from a file"));
            MemberInputOptions options;
            options.any_input = true;
            // Sizes 0 and 1000 stay below this limit and the others exceed it, so the piped runs
            // cover both ways of reading ahead.
            options.memory_limit = 5000;  // beyond it, a pipe goes through a temporary file
            options.member_limit = LIMIT;
            options.temporary_directory = dir.path();
            MemberLog log;
            if (piped) {
                Feeder feeder(data);
                std::FILE* in = fdopen(dup(feeder.read_fd), "rb");
                log = code_members(in, options);
                std::fclose(in);
            } else {
                std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
                log = code_members(in, options);
                std::fclose(in);
            }
            EXPECT_EQ(log.members, expected_members);
            EXPECT_EQ(log.packed, expected);
            Bytes restored;
            const CodecResult r = test::restore_bytes(log.packed, restored);
            EXPECT_EQ(restored, data);
            EXPECT_EQ(r.members, expected_members.size());
            // The temporary directory is the test's own, so a read-ahead file left behind by the
            // piped run would be counted here.
            EXPECT_EQ(test::hidden_files(dir.path()), 0);
        }
    }
}

// `any_input` is left at its default, and both halves depend on that default being off. The file's
// 3000 bytes can be measured and exceed the limit of 1000, hence TooLarge. The pipe carries just
// as many, but its length cannot be known beforehand, so it is expected to fail as Refused
// instead.
TEST(Members, OneMemberOnlyUnlessAnyInputIsAllowed) {
    TempDir dir;
    write_file(dir / "in", text_like(3000));
    MemberInputOptions options;
    options.member_limit = 1000;
    std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
    try {
        code_members(in, options);
        // Records the failure without leaving the function, so the file is still closed below.
        ADD_FAILURE() << "an input longer than one member is refused";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::TooLarge);
    }
    std::fclose(in);

    Feeder feeder(text_like(3000));
    std::FILE* piped = fdopen(dup(feeder.read_fd), "rb");
    try {
        code_members(piped, options);
        ADD_FAILURE() << "a pipe is refused";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Refused);
        EXPECT_NE(std::string(e.what()).find("cannot be measured"), std::string::npos) << e.what();
    }
    std::fclose(piped);
}

// The 5000 bytes exceed the memory limit of 1000, which forces a temporary file, and the directory
// for it does not exist. The message has to name that directory, so that a user can see which
// place to change.
TEST(Members, AReadAheadThatFindsNoRoomFailsClearly) {
    TempDir dir;
    MemberInputOptions options;
    options.any_input = true;
    options.memory_limit = 1000;
    options.temporary_directory = dir / "missing";
    Feeder feeder(text_like(5000));
    std::FILE* in = fdopen(dup(feeder.read_fd), "rb");
    try {
        code_members(in, options);
        ADD_FAILURE() << "no temporary file can be made";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Io);
        EXPECT_NE(std::string(e.what()).find("temporary file in " + (dir / "missing").string()), std::string::npos)
            << e.what();
    }
    std::fclose(in);
}

// The public functions over descriptors give the same bytes as the file
// functions and `quelm c`, and restore what they wrote.
TEST(Descriptors, PipeInGivesTheFileThatAFileGives) {
    // The last size is one byte more than a chunk, so the input does not fit in a single chunk.
    for (const size_t size : {size_t{0}, size_t{1000}, size_t{chunk_size(1) + 1}}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const Bytes data = text_like(size);
        write_file(dir / "in", data);
        Options options;
        options.model_size = 1;
        options.threads = 0;
        options.any_input = true;
        options.temporary_directory = dir.path();
        compress_file(dir / "in", dir / "from-file", options);

        Feeder feeder(data);
        std::FILE* out = std::fopen((dir / "from-pipe").c_str(), "wb");
        // The FILE only serves to open the output and lend its descriptor. Nothing is written
        // through stdio, so no buffered bytes can mix with the library's, and it is closed before
        // the file is read back.
        const Result r = compress_descriptor({feeder.read_fd, "stdin"}, {fileno(out), "stdout"}, options);
        std::fclose(out);
        EXPECT_EQ(read_file(dir / "from-pipe"), read_file(dir / "from-file"));
        EXPECT_EQ(r.read, size);
        EXPECT_EQ(r.written, read_file(dir / "from-file").size());

        Feeder packed(read_file(dir / "from-pipe"));
        std::FILE* restored = std::fopen((dir / "restored").c_str(), "wb");
        const Result back = restore_descriptor({packed.read_fd, "stdin"}, {fileno(restored), "stdout"}, options);
        std::fclose(restored);
        EXPECT_EQ(read_file(dir / "restored"), data);
        EXPECT_EQ(back.check, size == 0 ? IntegrityCheck::Empty : IntegrityCheck::Verified);
    }
}

// The write end of a pipe whose reader thread starts late and collects
// everything until the pipe is closed.
class Drainer {
public:
    // The pause lets a writer fill the pipe before anything is taken out. After it, the thread
    // reads until end of file, which comes only when every copy of the write end is closed.
    explicit Drainer(std::chrono::milliseconds pause) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        write_fd = fds[1];
        reader_ = std::thread([this, fd = fds[0], pause] {
            std::this_thread::sleep_for(pause);
            uint8_t block[4096];
            ssize_t n;
            while ((n = ::read(fd, block, sizeof block)) > 0) bytes_.insert(bytes_.end(), block, block + n);
            ::close(fd);
        });
    }
    // Closes the write end and returns all that came through.
    Bytes finish() {
        ::close(write_fd);
        // Tells the destructor that the work is done. `finish` may be called only once, as joining
        // the thread a second time would throw. The write end is closed before the join, or the
        // reader would wait for more data forever; after the join, `bytes_` can be read without a
        // lock.
        write_fd = -1;
        reader_.join();
        return bytes_;
    }
    // Covers a test that leaves early, by a failed assertion or an exception: a thread still
    // joinable when destroyed would end the process.
    ~Drainer() {
        if (write_fd >= 0) finish();
    }
    int write_fd = -1;

private:
    Bytes bytes_;
    std::thread reader_;
};

// Adds the flag to those already set. The two ends of a pipe keep separate flags, so the helper
// thread's end still blocks and its plain read or write loop keeps working. A failed assertion
// leaves only this helper, not the calling test.
void set_non_blocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// A pipe handed over non-blocking used to fail the run with "Resource
// temporarily unavailable" as soon as it was empty (reading) or full (writing).
TEST(Descriptors, NonBlockingPipesAreWaitedOn) {
    using std::chrono::milliseconds;
    TempDir dir;
    // More than a pipe holds both ways: the fast coder keeps random data at its size.
    const Bytes data = test::jpeg_like(300000, 8);
    Options options;
    options.model_size = 1;
    options.threads = 0;
    options.any_input = true;
    options.temporary_directory = dir.path();

    // The feeder's pauses make the library find its input empty, at the start and again halfway,
    // while the drainer's late start lets the output fill up. Both waits are thus met in one run,
    // and the restore below repeats them with the packed data.
    Feeder feeder(data, milliseconds(100));
    Drainer packed_out(milliseconds(100));
    set_non_blocking(feeder.read_fd);
    set_non_blocking(packed_out.write_fd);
    const Result r = compress_descriptor({feeder.read_fd, "stdin"}, {packed_out.write_fd, "stdout"}, options);
    const Bytes packed = packed_out.finish();
    EXPECT_EQ(r.read, data.size());
    EXPECT_EQ(packed, compress_bytes(data, 1));

    Feeder packed_in(packed, milliseconds(100));
    Drainer restored(milliseconds(100));
    set_non_blocking(packed_in.read_fd);
    set_non_blocking(restored.write_fd);
    const Result back = restore_descriptor({packed_in.read_fd, "stdin"}, {restored.write_fd, "stdout"}, options);
    EXPECT_EQ(restored.finish(), data);
    EXPECT_EQ(back.check, IntegrityCheck::Verified);
}

TEST(Files, AnExistingOutputIsKeptUnlessReplacingIsAllowed) {
    TempDir dir;
    write_file(dir / "in", text_like(5000));
    write_file(dir / "out", {'o', 'l', 'd'});
    Options options;
    options.model_size = 1;
    options.replace_output = false;
    try {
        compress_file(dir / "in", dir / "out", options);
        ADD_FAILURE() << "the output exists";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Exists);
        // The failure must name the output, not the input, as the file in the way.
        EXPECT_EQ(e.file(), dir / "out");
    }
    // A refused run must leave the old contents untouched and no hidden file beside them. The next
    // call shows that the same options still allow a new name.
    EXPECT_EQ(read_file(dir / "out"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(test::hidden_files(dir.path()), 0);
    compress_file(dir / "in", dir / "new", options);
    EXPECT_EQ(restore(read_file(dir / "new")), text_like(5000));
}

TEST(Files, TestAndListWithoutRestoring) {
    const Parts p;
    TempDir dir;
    Bytes damaged = p.packed_a;
    damaged[damaged.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        Bytes packed;
        IntegrityCheck check;  // of test_file
        uint64_t original;
        uint64_t members;
        Listing::Checks checks;
        int model_size;
        bool fast;
    };
    // The model size and the kind are those of the first member: "two" starts with `packed_b` and
    // gives 2 and fast, while "empty-first" gives 1 and not fast although `packed_b` follows. The
    // check of an empty file is Empty when tested but All when listed.
    const Case cases[] = {
        {"one", p.packed_a, IntegrityCheck::Verified, p.a.size(), 1, Listing::Checks::All, 1, false},
        {"two", concat({p.packed_b, p.packed_a}), IntegrityCheck::Verified, p.a.size() + p.b.size(), 2,
         Listing::Checks::All, 2, true},
        {"empty-first", concat({p.packed_empty, p.packed_b}), IntegrityCheck::Verified, p.b.size(), 2,
         Listing::Checks::All, 1, false},
        {"unchecked", without_trailer(p.packed_a), IntegrityCheck::Absent, p.a.size(), 1, Listing::Checks::Missing, 1,
         false},
        {"empty", p.packed_empty, IntegrityCheck::Empty, 0, 1, Listing::Checks::All, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.packed);
        EXPECT_EQ(test_file(dir / c.name).check, c.check);
        const Listing l = list_file(dir / c.name);
        EXPECT_EQ(l.compressed, c.packed.size());
        EXPECT_EQ(l.original, c.original);
        EXPECT_EQ(l.members, c.members);
        EXPECT_EQ(l.checks, c.checks);
        EXPECT_EQ(l.model_size, c.model_size);
        EXPECT_EQ(l.kind.fast_coder, c.fast);
    }
    write_file(dir / "damaged", damaged);
    // Damage is reported by throwing, not through the returned check, and the failure carries the
    // path of the tested file.
    try {
        test_file(dir / "damaged");
        ADD_FAILURE() << "a damaged file fails its test";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Damaged);
        EXPECT_EQ(e.file(), dir / "damaged");
    }
}

}  // namespace
}  // namespace quelm
