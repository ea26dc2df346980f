#include "container/file_stream.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "coding/error.hpp"

namespace quelm {

std::string system_error_text(const std::string& name) { return name + ": " + std::strerror(errno); }

size_t FileSource::read(uint8_t* data, size_t n) {
    const size_t got = std::fread(data, 1, n, f_);
    if (got < n && std::ferror(f_)) throw Error(ErrorKind::Io, system_error_text(name_));
    return got;
}

void FileSink::write(const uint8_t* data, size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, f_) != n) throw Error(ErrorKind::Io, system_error_text(name_));
}

bool FileSource::rewind() { return std::fseek(f_, 0, SEEK_SET) == 0; }

// Only a regular file can be cut back; a pipe or device keeps what it got.
bool FileSink::rewind() {
    struct stat st;
    if (std::fflush(f_) != 0) throw Error(ErrorKind::Io, system_error_text(name_));
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (std::fseek(f_, 0, SEEK_SET) != 0 || ftruncate(fileno(f_), 0) != 0)
        throw Error(ErrorKind::Io, system_error_text(name_));
    return true;
}

}  // namespace quelm
