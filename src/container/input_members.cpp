#include "container/input_members.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/error.hpp"
#include "container/file_stream.hpp"
#include "container/temporary_file.hpp"

namespace quelm {

namespace {

// Stored in front of a length-first message: why an input must be measured.
constexpr const char* LENGTH_FIRST = "the compressed file stores the input's length first";

// `length` bytes of a file from `start`, read in order; a rewind goes back to `start`.
class SliceSource final : public ByteSource {
public:
    SliceSource(std::FILE* f, const std::string& name, off_t start, uint64_t length)
        : f_(f), name_(name), start_(start), length_(length) {}
    size_t read(uint8_t* data, size_t n) override {
        const uint64_t left = length_ - done_;
        if (n > left) n = static_cast<size_t>(left);
        if (n == 0) return 0;
        const size_t got = read_stream(f_, name_, data, n);
        done_ += got;
        return got;
    }
    bool rewind() override {
        if (fseeko(f_, start_, SEEK_SET) != 0) return false;
        done_ = 0;
        return true;
    }

private:
    std::FILE* f_;
    const std::string& name_;
    off_t start_;
    uint64_t length_;
    uint64_t done_ = 0;
};


// A regular file's length from the present position, by seeking to its end
// and back; -1 when it cannot be measured that way. A length of 0 is only
// believed when the file has no byte to read (files of /proc say 0).
int64_t measure(std::FILE* in, const std::string& name, bool any_input, int& error) {
    error = 0;
    struct stat st {};
    const off_t start = ftello(in);
    off_t end = 0;
    if (start < 0 || fstat(fileno(in), &st) != 0 || (any_input && !S_ISREG(st.st_mode)) ||
        fseeko(in, 0, SEEK_END) != 0 || (end = ftello(in)) < 0 || fseeko(in, start, SEEK_SET) != 0) {
        error = errno;
        return -1;
    }
    const uint64_t length = static_cast<uint64_t>(end - start);
    if (length == 0) {
        if (!any_input) {
            check_input_ended(in, name, 0);
            return 0;
        }
        const int c = std::fgetc(in);
        if (c == EOF) {
            if (std::ferror(in)) throw_io(name, errno);
            return 0;
        }
        if (std::ungetc(c, in) == EOF || fseeko(in, start, SEEK_SET) != 0) throw_io(name, errno);
        return -1;
    }
    return static_cast<int64_t>(length);
}

void members_of_measured(std::FILE* in, const std::string& name, uint64_t length, uint64_t limit,
                         const MemberCoder& code) {
    const off_t start = ftello(in);
    if (start < 0) throw_io(name, errno);
    uint64_t offset = 0;
    do {
        const uint64_t member = std::min(length - offset, limit);
        SliceSource source(in, name, start + static_cast<off_t>(offset), member);
        code(source, member, offset);
        offset += member;
        // The coder reads exactly the member; the next one follows on.
        if (fseeko(in, start + static_cast<off_t>(offset), SEEK_SET) != 0) throw_io(name, errno);
    } while (offset < length);
    check_input_ended(in, name, length);
}

}  // namespace

void for_each_unmeasured_member(ByteSource& in, const MemberInputOptions& options, const MemberCoder& code) {
    // A short input is coded from memory and never touches the disk; the
    // buffer grows as the input comes, so that a short one costs little.
    const size_t memory_limit =
        static_cast<size_t>(std::min<uint64_t>(options.memory_limit, options.member_limit - 1));
    std::vector<uint8_t> first;
    size_t got = 0;
    for (size_t want = size_t{1} << 16;; want *= 2) {
        want = std::min(want, memory_limit + 1);
        first.resize(want);
        got += read_fully(in, first.data() + got, want - got);
        if (got < want || want == memory_limit + 1) break;
    }
    if (got <= memory_limit) {
        MemorySource source(first.data(), got);
        code(source, got, 0);
        return;
    }
    TemporaryFile spool(temporary_directory(options.temporary_directory), "the input read ahead");
    spool.write(first.data(), got);
    first = {};
    std::vector<uint8_t> block(size_t{1} << 16);
    const uint64_t limit = options.member_limit;
    uint64_t offset = 0;
    for (bool more = true; more;) {
        // Fill the file with up to one member's bytes.
        while (spool.size() < limit) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), limit - spool.size()));
            const size_t n = read_fully(in, block.data(), want);
            spool.write(block.data(), n);
            if (n < want) break;
        }
        // A full member: the next byte says whether another follows.
        uint8_t next = 0;
        more = spool.size() == limit && read_fully(in, &next, 1) == 1;
        spool.start_reading();
        const uint64_t length = spool.size();
        FileSource source(spool.file(), spool.name());
        code(source, length, offset);
        offset += length;
        if (more) {
            spool.clear();
            spool.write(&next, 1);
        }
    }
}

// Fails when the input has more bytes than the `measured` ones that were read.
void check_input_ended(std::FILE* in, const std::string& name, uint64_t measured) {
    if (std::fgetc(in) == EOF) {
        if (std::ferror(in)) throw_io(name, errno);
        return;
    }
    throw Failure(FailureKind::Refused,
                  name + ": cannot compress this input: it holds more than its measured length of " +
                      std::to_string(measured) + " bytes (a special file, or it grew during the run), and " +
                      LENGTH_FIRST,
                  name);
}

std::string too_large_text(uint64_t length) {
    return "input of " + std::to_string(length) + " bytes is too large: the format holds at most " +
           std::to_string(MEMBER_LIMIT) + " bytes";
}

void check_member_length(uint64_t length, const std::string& name, uint64_t limit) {
    if (length <= limit) return;
    if (name.empty()) throw Failure(FailureKind::TooLarge, too_large_text(length));
    throw Failure(FailureKind::TooLarge, name + ": " + too_large_text(length), name);
}

int64_t measure_input(std::FILE* in, const std::string& name, const MemberInputOptions& options) {
    int error = 0;
    const int64_t length = measure(in, name, options.any_input, error);
    if (length >= 0) {
        if (!options.any_input && !options.members_asked)
            check_member_length(static_cast<uint64_t>(length), name, options.member_limit);
        return length;
    }
    if (!options.any_input) {
        std::string why = error != 0 ? "its length cannot be measured (" + system_message(error) + ")"
                                     : "its length cannot be measured (it says 0 bytes but holds more)";
        throw Failure(FailureKind::Refused, name + ": cannot compress this input: " + why + ", and " + LENGTH_FIRST,
                      name);
    }
    return -1;
}

void for_each_member(std::FILE* in, const std::string& name, const MemberInputOptions& options,
                     const InputMeasured& measured, const MemberCoder& code) {
    const int64_t length = measure_input(in, name, options);
    if (length >= 0) {
        if (measured) measured(static_cast<uint64_t>(length));
        members_of_measured(in, name, static_cast<uint64_t>(length), options.member_limit, code);
        return;
    }
    if (measured) measured(0);
    FileSource source(in, name);
    for_each_unmeasured_member(source, options, code);
}

}  // namespace quelm
