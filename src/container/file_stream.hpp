// Checked block I/O on C streams: every failed read or write becomes a Failure
// that names the file and the system's message.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "common/byte_stream.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

// A stream of its own over a copy of a caller's descriptor (which stays
// open and shares its position), opened with `mode`; a Failure naming
// `name` when either step fails.
std::FILE* stream_on_copy(int fd, const char* mode, const std::string& name);

// Reads up to n bytes from the stream; fewer only at its end. A descriptor
// left non-blocking (a pipe handed over so) is waited on rather than failed.
size_t read_stream(std::FILE* f, const std::string& name, uint8_t* data, size_t n);

// A stream of its own over a descriptor that the caller keeps open.
class DescriptorFile {
public:
    DescriptorFile(const Descriptor& d, const char* mode) : file_(stream_on_copy(d.fd, mode, d.name)) {}
    ~DescriptorFile() {
        if (file_) std::fclose(file_);
    }
    DescriptorFile(const DescriptorFile&) = delete;
    DescriptorFile& operator=(const DescriptorFile&) = delete;
    std::FILE* get() { return file_; }
    // Flushes and closes; write errors that were buffered show here.
    void close(const std::string& name);

private:
    std::FILE* file_ = nullptr;
};

// Reads from the stream's position; a rewind goes back there (a pipe cannot).
class FileSource final : public ByteSource {
public:
    FileSource(std::FILE* f, std::string name) : f_(f), name_(std::move(name)), start_(ftello(f)) {}
    size_t read(uint8_t* data, size_t n) override;
    bool rewind() override;

private:
    std::FILE* f_;
    std::string name_;
    off_t start_;  // -1 when the stream cannot tell its position
};

// Writes at the stream's position. A regular file that the run owns may be
// rewound: cut back to where the sink started, or to the last mark. Anything
// else (a pipe, a terminal, a device) is written through its descriptor, so
// that a non-blocking one can be waited on: the C stream would drop the part
// of its buffer that such a descriptor did not take.
class FileSink final : public ByteSink {
public:
    FileSink(std::FILE* f, std::string name, bool owned = true);
    void write(const uint8_t* data, size_t n) override;
    bool rewind() override;
    bool can_rewind() const override { return rewindable_; }
    // Makes the present position the one that rewind() goes back to.
    void mark();

private:
    std::FILE* f_;
    std::string name_;
    bool rewindable_ = false;
    bool direct_ = false;  // written with write(2), past the stream's buffer
    off_t start_ = 0;
};

}  // namespace quelm
