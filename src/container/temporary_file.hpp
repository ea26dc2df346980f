// Temporary files for data that cannot go straight to its place: a piped
// input read ahead so that its length is known before coding, and
// compressed data held back until it is known to be right when the output
// cannot be rewound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"

namespace quelm {

// The directory for temporary files: `chosen`, else $TMPDIR, else /tmp.
std::filesystem::path temporary_directory(const std::filesystem::path& chosen);

// A file that has no name from the start (or loses it at once where the
// file system cannot make one without), so that nothing is left behind
// however the process ends. `purpose` names it in messages: "the input read
// ahead", say.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& directory, std::string purpose);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Appends; a full disk is a Failure that says what was being held where.
    void write(const uint8_t* data, size_t n);
    // Makes the file empty for writing again.
    void clear();
    // Flushes and goes back to the first byte for reading.
    void start_reading();
    uint64_t size() const { return size_; }
    std::FILE* file() { return file_; }
    const std::string& name() const { return name_; }

private:
    [[noreturn]] void fail(int error) const;

    std::filesystem::path directory_;
    std::string purpose_;
    std::string name_;  // for messages
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

// Holds what is written in memory up to `memory_limit` bytes and in a
// temporary file beyond, until release() hands it all to the sink.
class HeldSink final : public ByteSink {
public:
    HeldSink(const std::filesystem::path& directory, size_t memory_limit)
        : directory_(directory), memory_limit_(memory_limit) {}
    void write(const uint8_t* data, size_t n) override;
    bool rewind() override;
    bool can_rewind() const override { return true; }
    // Writes everything held to `out` and holds nothing afterwards.
    void release(ByteSink& out);

private:
    std::filesystem::path directory_;
    size_t memory_limit_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<TemporaryFile> file_;
};

}  // namespace quelm
