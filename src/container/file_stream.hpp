// Checked block I/O on C streams: every failed read or write becomes a Failure
// that names the file and the system's message.
#pragma once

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

class FileSink final : public ByteSink {
public:
    FileSink(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
    void write(const uint8_t* data, size_t n) override;
    bool rewind() override;

private:
    std::FILE* f_;
    std::string name_;
};

}  // namespace quelm
