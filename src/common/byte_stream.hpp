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

// A source that bytes already taken from it can be put back into: the next
// reads give them first, then the rest of the inner source, so that the
// inner source never has to be rewound (it may be a pipe).
class PushbackSource final : public ByteSource {
public:
    explicit PushbackSource(ByteSource& inner) : inner_(inner) {}
    size_t read(uint8_t* data, size_t n) override {
        size_t got = 0;
        if (pos_ < pending_.size()) {
            got = n < pending_.size() - pos_ ? n : pending_.size() - pos_;
            std::memcpy(data, pending_.data() + pos_, got);
            pos_ += got;
            if (pos_ == pending_.size()) {
                pending_.clear();
                pos_ = 0;
            }
        }
        if (got < n) got += inner_.read(data + got, n - got);
        return got;
    }
    // The next read gives these bytes first. They go in place of bytes
    // already read when there is room, so that the bytes still pending are
    // not moved.
    void unread(const uint8_t* data, size_t n) {
        if (pos_ != 0 && n <= pos_) {
            pos_ -= n;
            std::memmove(pending_.data() + pos_, data, n);
            return;
        }
        pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), data, data + n);
    }

private:
    ByteSource& inner_;
    std::vector<uint8_t> pending_;
    size_t pos_ = 0;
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
