// Checked block I/O on C streams: every failed read or write becomes a Failure
// that names the file and the system's message.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "common/byte_stream.hpp"

namespace quelm {

class FileSource final : public ByteSource {
public:
    FileSource(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
    size_t read(uint8_t* data, size_t n) override;
    bool rewind() override;

private:
    std::FILE* f_;
    std::string name_;
};

// Writes at the stream's position. A regular file that the run owns may be
// rewound: cut back to where the sink started, or to the last mark.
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
    off_t start_ = 0;
};

}  // namespace quelm
