#include "container/file_stream.hpp"

#include <cerrno>
#include <cstring>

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

}  // namespace quelm
