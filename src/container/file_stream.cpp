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

// Only a regular file can be cut back; a pipe or device keeps what it got.
bool FileSink::rewind() {
    struct stat st;
    if (std::fflush(f_) != 0) throw_io(name_, errno);
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (std::fseek(f_, 0, SEEK_SET) != 0 || ftruncate(fileno(f_), 0) != 0)
        throw_io(name_, errno);
    return true;
}

}  // namespace quelm
