/*
 * Holds bytes in memory up to a limit and past it in an unlinked file on disk. The first HeldSink
 * write that would pass the limit moves the bytes held so far into a TemporaryFile, so the file
 * then has the whole data in order. Writing and reading share one FILE and its position:
 * start_reading() must come between the last write and the first read, and clear() before writing
 * again.
 */
#include "container/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.hpp"

namespace quelm {

std::filesystem::path temporary_directory(const std::filesystem::path& chosen) {
    if (!chosen.empty()) return chosen;
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    if (env && *env) return env;
    return "/tmp";
}

TemporaryFile::TemporaryFile(const std::filesystem::path& directory, std::string purpose)
    : directory_(directory), purpose_(std::move(purpose)), name_(directory.string()) {
    // A file without a name; where the file system cannot make one, a named
    // file removed at once.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (directory / ".quelm-XXXXXX").string();
        fd = mkostemp(name.data(), O_CLOEXEC);
        // The open descriptor keeps the data reachable without a name, and the system frees the
        // space when it is closed.
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) fail(errno);
    file_ = fdopen(fd, "w+b");
    if (!file_) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        fail(error);
    }
}

TemporaryFile::~TemporaryFile() {
    if (file_) std::fclose(file_);
}

void TemporaryFile::fail(int error) const {
    throw Failure(FailureKind::Io,
                  "cannot keep " + purpose_ + " in a temporary file in " + name_ + ": " + system_message(error) +
                      " (set TMPDIR to a directory with room)");
}

void TemporaryFile::write(const uint8_t* data, size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, file_) != n) fail(errno);
    size_ += n;
}

void TemporaryFile::clear() {
    if (std::fflush(file_) != 0) fail(errno);
    // Without the seek, the next write would land at the old offset and leave a gap of zeros
    // before it.
    if (std::fseek(file_, 0, SEEK_SET) != 0 || ftruncate(fileno(file_), 0) != 0) fail(errno);
    size_ = 0;
}

void TemporaryFile::start_reading() {
    // Buffered writes only fail here on a full disk.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) fail(errno);
}

void HeldSink::write(const uint8_t* data, size_t n) {
    // With a limit of 10 and 8 bytes held, a write of 2 stays in memory, while a write of 3 moves
    // the data to the file.
    if (!file_ && memory_.size() + n <= memory_limit_) {
        memory_.insert(memory_.end(), data, data + n);
        return;
    }
    if (!file_) {
        file_ = std::make_unique<TemporaryFile>(temporary_directory(directory_), "the compressed data");
        file_->write(memory_.data(), memory_.size());
        memory_.clear();
        memory_.shrink_to_fit();
    }
    file_->write(data, n);
}

bool HeldSink::rewind() {
    memory_.clear();
    // The emptied file is kept, so later writes go to it however small they are.
    if (file_) file_->clear();
    return true;
}

void HeldSink::release(ByteSink& out) {
    if (!file_) {
        out.write(memory_.data(), memory_.size());
        memory_.clear();
        return;
    }
    file_->start_reading();
    std::vector<uint8_t> block(size_t{1} << 16);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), file_->file());
        if (got == 0) {
            // A read of 0 bytes means either the end or an error, and ferror tells them apart.
            if (std::ferror(file_->file())) throw_io(file_->name(), errno);
            break;
        }
        out.write(block.data(), got);
    }
    file_->clear();
}

}  // namespace quelm
