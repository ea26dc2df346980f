#include "container/file_stream.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"

namespace quelm {

size_t FileSource::read(uint8_t* data, size_t n) {
    const size_t got = std::fread(data, 1, n, f_);
    if (got < n && std::ferror(f_)) throw_io(name_, errno);
    return got;
}

void FileSink::write(const uint8_t* data, size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, f_) != n) throw_io(name_, errno);
}

bool FileSource::rewind() { return std::fseek(f_, 0, SEEK_SET) == 0; }

// Only a regular file can be cut back; a pipe or device keeps what it got,
// and a descriptor that the run was given may be shared with others.
FileSink::FileSink(std::FILE* f, std::string name, bool owned) : f_(f), name_(std::move(name)) {
    struct stat st;
    rewindable_ = owned && fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode);
    if (rewindable_) mark();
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

}  // namespace quelm
