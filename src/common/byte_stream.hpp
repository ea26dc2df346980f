// Block-wise byte sinks and sources. The coders buffer bytes themselves and
// call these only once per buffer, so the virtual call never sits in a hot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quelm {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all n bytes or throws Failure.
    virtual void write(const uint8_t* data, size_t n) = 0;
    // Drops everything written so far and starts again at the beginning; false
    // when the sink cannot (a pipe, say).
    virtual bool rewind() { return false; }
    // Whether rewind() can succeed.
    virtual bool can_rewind() const { return false; }
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; fewer only at the end of the data. Throws Failure on a failed read.
    virtual size_t read(uint8_t* data, size_t n) = 0;
    // Goes back to the first byte; false when the source cannot.
    virtual bool rewind() { return false; }
};

class MemorySink final : public ByteSink {
public:
    void write(const uint8_t* data, size_t n) override { bytes.insert(bytes.end(), data, data + n); }
    bool rewind() override {
        bytes.clear();
        return true;
    }
    bool can_rewind() const override { return true; }
    std::vector<uint8_t> bytes;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit MemorySource(const std::vector<uint8_t>& v) : MemorySource(v.data(), v.size()) {}
    size_t read(uint8_t* out, size_t n) override {
        size_t take = n < size_ - pos_ ? n : size_ - pos_;
        if (take) std::memcpy(out, data_ + pos_, take);
        pos_ += take;
        return take;
    }
    bool rewind() override {
        pos_ = 0;
        return true;
    }
    size_t position() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Gives back bytes already taken from the start of a source, then the rest of
// it, so that the source never has to be rewound (it may be a pipe).
class ReplaySource final : public ByteSource {
public:
    ReplaySource(const uint8_t* head, size_t size, ByteSource& rest) : head_(head), size_(size), rest_(rest) {}
    size_t read(uint8_t* out, size_t n) override {
        size_t got = 0;
        if (pos_ < size_) {
            got = n < size_ - pos_ ? n : size_ - pos_;
            std::memcpy(out, head_ + pos_, got);
            pos_ += got;
        }
        if (got < n) got += rest_.read(out + got, n - got);
        return got;
    }

private:
    const uint8_t* head_;
    size_t size_;
    size_t pos_ = 0;
    ByteSource& rest_;
};

// Reads exactly n bytes or as many as the source still has; returns the count.
inline size_t read_fully(ByteSource& src, uint8_t* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t r = src.read(data + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

}  // namespace quelm
