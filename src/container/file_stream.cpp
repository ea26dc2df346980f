#include "container/file_stream.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"

namespace quelm {

namespace {

// Waits until the descriptor is ready for `events` (or has hung up, which the
// next read or write then reports).
void wait_for(int fd, short events, const std::string& name) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) throw_io(name, errno);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::FILE* stream_on_copy(int fd, const char* mode, const std::string& name) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw_io(name, errno);
    std::FILE* f = fdopen(copy, mode);
    if (!f) {
        const int error = errno;
        ::close(copy);
        throw_io(name, error);
    }
    return f;
}

size_t read_stream(std::FILE* f, const std::string& name, uint8_t* data, size_t n) {
    size_t got = 0;
    for (;;) {
        got += std::fread(data + got, 1, n - got, f);
        if (got == n || !std::ferror(f)) return got;
        // The stream keeps what it read before the refusal; only the flag must go.
        if (!would_block(errno)) throw_io(name, errno);
        std::clearerr(f);
        wait_for(fileno(f), POLLIN, name);
    }
}

size_t FileSource::read(uint8_t* data, size_t n) { return read_stream(f_, name_, data, n); }

void FileSink::write(const uint8_t* data, size_t n) {
    if (!direct_) {
        if (n != 0 && std::fwrite(data, 1, n, f_) != n) throw_io(name_, errno);
        return;
    }
    const int fd = fileno(f_);
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put >= 0) {
            data += put;
            n -= static_cast<size_t>(put);
        } else if (would_block(errno)) {
            wait_for(fd, POLLOUT, name_);
        } else if (errno != EINTR) {
            throw_io(name_, errno);
        }
    }
}

bool FileSource::rewind() { return start_ >= 0 && fseeko(f_, start_, SEEK_SET) == 0; }

// Only a regular file can be cut back; a pipe or device keeps what it got,
// and a descriptor that the run was given may be shared with others.
FileSink::FileSink(std::FILE* f, std::string name, bool owned) : f_(f), name_(std::move(name)) {
    struct stat st;
    const bool regular = fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode);
    rewindable_ = owned && regular;
    if (rewindable_) mark();
    if (!regular) {
        // Whatever the stream holds goes out before the first direct write.
        if (std::fflush(f_) != 0) throw_io(name_, errno);
        direct_ = true;
    }
}

void FileSink::mark() {
    if (!rewindable_) return;
    if (std::fflush(f_) != 0) throw_io(name_, errno);
    start_ = ftello(f_);
    if (start_ < 0) throw_io(name_, errno);
}

bool FileSink::rewind() {
    if (!rewindable_) return false;
    if (std::fflush(f_) != 0) throw_io(name_, errno);
    if (fseeko(f_, start_, SEEK_SET) != 0 || ftruncate(fileno(f_), start_) != 0) throw_io(name_, errno);
    return true;
}

void DescriptorFile::close(const std::string& name) {
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) {
        const int error = errno;
        std::fclose(f);
        throw_io(name, error);
    }
    if (std::fclose(f) != 0) throw_io(name, errno);
}

}  // namespace quelm
