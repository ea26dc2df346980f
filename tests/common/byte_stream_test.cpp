#include "common/byte_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace quelm {
namespace {

// A source that gives at most `step` bytes a call, as a pipe may.
class TrickleSource final : public ByteSource {
public:
    TrickleSource(const std::vector<uint8_t>& bytes, size_t step) : inner_(bytes), step_(step) {}
    size_t read(uint8_t* data, size_t n) override { return inner_.read(data, n < step_ ? n : step_); }

private:
    MemorySource inner_;
    size_t step_;
};

std::vector<uint8_t> counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(PushbackSource, GivesWhatWasPutBackThenTheRestInFullReads) {
    // Reads that end inside the bytes put back, exactly at their end and
    // across it: each gives as many bytes as asked for until the data ends.
    const std::vector<uint8_t> rest = counting(40, 100);
    for (size_t head_size : {0, 1, 5, 16}) {
        for (size_t read_size : {1, 3, 5, 7, 64}) {
            SCOPED_TRACE(testing::Message() << "head " << head_size << ", reads of " << read_size);
            const std::vector<uint8_t> head = counting(head_size, 1);
            MemorySource tail(rest);
            PushbackSource replay(tail);
            replay.unread(head.data(), head.size());
            std::vector<uint8_t> want = head;
            want.insert(want.end(), rest.begin(), rest.end());
            std::vector<uint8_t> got;
            std::vector<uint8_t> buffer(read_size);
            while (got.size() < want.size()) {
                const size_t n = replay.read(buffer.data(), buffer.size());
                ASSERT_EQ(n, std::min(read_size, want.size() - got.size())) << "after " << got.size() << " bytes";
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(replay.read(buffer.data(), buffer.size()), 0u);
        }
    }
}

TEST(PushbackSource, BytesPutBackAfterAReadComeFirstAndInOrder) {
    // Put back into the room of bytes already read, and in front of bytes
    // still pending: each read then gives them before anything else.
    const std::vector<uint8_t> rest = counting(20, 100);
    MemorySource tail(rest);
    PushbackSource in(tail);
    const std::vector<uint8_t> head = counting(6, 1);
    in.unread(head.data(), head.size());
    uint8_t buffer[4];
    ASSERT_EQ(in.read(buffer, 4), 4u);  // 1 2 3 4; 5 6 still pending
    in.unread(buffer + 2, 2);           // 3 4 again, in the room of 1 2
    const uint8_t more[2] = {50, 51};
    in.unread(more, 2);                 // before everything pending
    std::vector<uint8_t> got(12);
    ASSERT_EQ(read_fully(in, got.data(), got.size()), got.size());
    EXPECT_EQ(got, (std::vector<uint8_t>{50, 51, 3, 4, 5, 6, 100, 101, 102, 103, 104, 105}));
}

TEST(ReadFully, CollectsShortReadsAndStopsAtTheEnd) {
    const std::vector<uint8_t> bytes = counting(10, 0);
    TrickleSource source(bytes, 3);
    uint8_t buffer[16] = {};
    EXPECT_EQ(read_fully(source, buffer, 7), 7u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7), counting(7, 0));
    EXPECT_EQ(read_fully(source, buffer, 16), 3u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), counting(3, 7));
    EXPECT_EQ(read_fully(source, buffer, 16), 0u);
}

TEST(MemoryStreams, RewindStartsAgain) {
    MemorySink sink;
    const std::vector<uint8_t> bytes = counting(5, 0);
    sink.write(bytes.data(), bytes.size());
    ASSERT_TRUE(sink.can_rewind());
    ASSERT_TRUE(sink.rewind());
    sink.write(bytes.data() + 3, 2);
    EXPECT_EQ(sink.bytes, counting(2, 3));

    MemorySource source(bytes);
    uint8_t buffer[8];
    EXPECT_EQ(source.read(buffer, 4), 4u);
    ASSERT_TRUE(source.rewind());
    EXPECT_EQ(source.position(), 0u);
    EXPECT_EQ(read_fully(source, buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), bytes);
}

}  // namespace
}  // namespace quelm
