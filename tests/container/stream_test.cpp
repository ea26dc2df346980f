// The streaming interface: restoring and compressing in pieces gives the
// bytes and the failures of the whole-buffer calls, whatever the sizes of
// the pieces and of the room for the output; streams dropped mid-run stop.
#include "quelm/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/stream_runs.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using quelm::test::concat;
using quelm::test::random_bytes;

// The smallest setting this file compresses with. CHUNK is derived from it, so a change here moves
// the sizes of the inputs and pieces that are counted in chunks.
constexpr int MODEL = 1;
// Taken from the library rather than written as a number, so that lengths such as 3 * CHUNK +
// 12345 keep ending inside a chunk if the chunk size changes.
const size_t CHUNK = static_cast<size_t>(quelm::chunk_size(MODEL));

// Text with long repeats and stretches of noise, so that both the
// compressed and the restored side have many bytes.
Bytes mixed(size_t n, uint32_t seed) {
    static const char* const words[] = {"stream ", "piece ", "member ", "chunk ", "restored ", "bytes", ".\n"};
    Bytes out;
    for (uint32_t part = 0; out.size() < n; ++part) {
        // Parts 2, 5, 8 and so on are noise and the rest is text. Adding the part number to the
        // seed gives neighbouring parts different content while the whole stays the same from run
        // to run.
        const Bytes add = part % 3 == 2 ? random_bytes(20000, seed + part)
                                        : quelm::test::spaced_word_text(30000, seed + part, words);
        out.insert(out.end(), add.begin(), add.end());
    }
    // The loop ends once there are at least n bytes, so this cuts off the overshoot and never pads
    // with zeros.
    out.resize(n);
    return out;
}

const Bytes& small_input() {
    // Built on the first call and kept until the program ends, so the tests can hold the returned
    // reference and the many parameter cases share one copy.
    static const Bytes data = mixed(30000, 1);
    return data;
}

// Three chunks and a part at model size 1.
const Bytes& large_input() {
    static const Bytes data = mixed(3 * CHUNK + 12345, 2);
    return data;
}

// Fields other than the model size and the thread count keep their defaults. Tests that need a
// member size, a temporary directory or a progress callback set it on the returned copy.
quelm::Options options(int threads) {
    quelm::Options o;
    o.model_size = MODEL;
    o.threads = threads;
    return o;
}

// Feeds `input` in pieces of `piece` bytes (the last one with the end) and
// takes the output into room of `room` bytes at a time, until the stream ends.
template <typename Stream>
Bytes drive(Stream& stream, const Bytes& input, size_t piece, size_t room) {
    // `piece` must be at least 1 unless the input is empty: with 0 the position would never move
    // and the loop would not end. `room` must be at least 1 too, since a stream that still owes
    // output cannot finish without space for it.
    Bytes out;
    Bytes buffer(room);
    for (size_t pos = 0;;) {
        const size_t n = std::min(piece, input.size() - pos);
        std::span<const uint8_t> in(input.data() + pos, n);
        // The end is announced together with the last bytes, not in an extra empty call. With 10
        // bytes in pieces of 4 the pieces are 4, 4 and 2, and the third has `last` set because 8 +
        // 2 == 10. An empty input gives one piece of 0 bytes with `last` set.
        const bool last = pos + n == input.size();
        bool ended = false;
        // An ordinary piece is offered until it is used up. The last piece goes on being offered
        // after it is empty, because output may still be waiting and comes out one buffer at a
        // time until the stream reports its end.
        while (!ended && (!in.empty() || last)) {
            std::span<uint8_t> room_left(buffer);
            ended = stream.code(in, room_left, last);
            // code() moves the start of `room_left` past what it wrote, so the bytes between the
            // start of the buffer and the new start of the span are the output of this call. There
            // may be none.
            out.insert(out.end(), buffer.data(), room_left.data());
        }
        if (ended) {
            EXPECT_TRUE(in.empty());
            EXPECT_TRUE(stream.ended());
            return out;
        }
        pos += n;
    }
}

struct PieceCase {
    bool large;
    size_t piece;  // 0: the whole input at once
    size_t room;
    int threads;
};

// GoogleTest needs names that are unique within the suite and made of letters, digits and
// underscores. The four fields together keep them unique: {true, 0, 4096, 2} becomes
// LongPieceWholeRoom4096Threads2.
std::string case_name(const ::testing::TestParamInfo<PieceCase>& info) {
    const PieceCase& c = info.param;
    return std::string(c.large ? "Long" : "Short") + "Piece" + (c.piece ? std::to_string(c.piece) : "Whole") +
           "Room" + std::to_string(c.room) + "Threads" + std::to_string(c.threads);
}

std::vector<PieceCase> piece_cases() {
    std::vector<PieceCase> cases;
    for (int threads : {0, 2}) {
        // Pieces and rooms of a few bytes go with the short input, since the number of calls grows
        // as they shrink. They split headers, coded data and check values at many different
        // places.
        for (size_t piece : {1, 2, 3, 7})
            for (size_t room : {1, 7, 4096}) cases.push_back({false, piece, room, threads});
        // The long input gets larger pieces. CHUNK + 1 ends one byte into the next chunk, and 0
        // stands for the whole input. Together with the short cases this makes 2 * (4 * 3 + 4 * 2)
        // = 40 cases.
        for (size_t piece : {size_t{4096}, size_t{65537}, CHUNK + 1, size_t{0}})
            for (size_t room : {4096, 1 << 20}) cases.push_back({true, piece, room, threads});
    }
    return cases;
}

class StreamPieces : public ::testing::TestWithParam<PieceCase> {
protected:
    const Bytes& input() const { return GetParam().large ? large_input() : small_input(); }
    // For 0 this returns one more than the length, which drive() clamps to the data it has, so
    // everything arrives in one piece. The added 1 also keeps the result above zero for empty
    // data.
    size_t piece(const Bytes& data) const { return GetParam().piece ? GetParam().piece : data.size() + 1; }
};

TEST_P(StreamPieces, RestoresAsTheBufferCall) {
    const quelm::Options o = options(GetParam().threads);
    const Bytes packed = quelm::compress(input(), o);
    quelm::RestoreStream stream(o);
    EXPECT_EQ(drive(stream, packed, piece(packed), GetParam().room), input());
    // Equal output alone would not show that the stream went on to the end of the packed data. The
    // count of bytes read does, and the check state below shows that the check value at the end
    // was compared.
    EXPECT_EQ(stream.result().read, packed.size());
    EXPECT_EQ(stream.result().written, input().size());
    EXPECT_EQ(stream.result().members, 1u);
    EXPECT_EQ(stream.result().check, quelm::IntegrityCheck::Verified);
}

TEST_P(StreamPieces, CompressesAsTheBufferCallWithTheLengthKnownOrNot) {
    const quelm::Options o = options(GetParam().threads);
    const Bytes packed = quelm::compress(input(), o);
    // The same packed bytes are expected with the length given and without it, so a caller who
    // cannot tell the length beforehand gets an identical file.
    for (const std::optional<uint64_t> length : {std::optional<uint64_t>(input().size()), std::optional<uint64_t>()}) {
        SCOPED_TRACE(length ? "length known" : "length unknown");
        quelm::CompressStream stream(o, length);
        EXPECT_EQ(drive(stream, input(), piece(input()), GetParam().room), packed);
        EXPECT_EQ(stream.result().read, input().size());
        EXPECT_EQ(stream.result().written, packed.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamPieces, ::testing::ValuesIn(piece_cases()), case_name);

// A member without its check value: the header and coded data alone.
Bytes without_check(const Bytes& packed) { return Bytes(packed.begin(), packed.end() - 12); }

TEST(Stream, RestoresMembersOneAfterAnother) {
    const Bytes a = mixed(70000, 3);
    // One chunk and 999 bytes, so this member holds more than one chunk, while members before and
    // after it in the joined data differ in length.
    const Bytes b = mixed(CHUNK + 999, 4);
    struct Case {
        const char* name;
        Bytes packed;
        Bytes original;
        quelm::IntegrityCheck check;
        uint64_t members;
    };
    const quelm::Options o = options(2);
    // The check state covers the whole run: one member without a check value makes it Absent even
    // when another has one, while an empty member among checked ones leaves it Verified. Empty is
    // the result when the run held nothing but an empty member, which still counts as a member.
    const Case cases[] = {
        {"three with checks and an empty one",
         concat({quelm::compress(a, o), quelm::compress({}, o), quelm::compress(b, o), quelm::compress(a, o)}),
         concat({a, b, a}), quelm::IntegrityCheck::Verified, 4},
        {"one without a check value before one with", concat({without_check(quelm::compress(a, o)), quelm::compress(b, o)}),
         concat({a, b}), quelm::IntegrityCheck::Absent, 2},
        {"one without a check value", without_check(quelm::compress(b, o)), b, quelm::IntegrityCheck::Absent, 1},
        {"an empty input", quelm::compress({}, o), {}, quelm::IntegrityCheck::Empty, 1},
    };
    for (const Case& c : cases) {
        for (int threads : {0, 2}) {
            // Pieces of 5 bytes are shorter than the 12-byte check value, so that value arrives
            // over several calls. The full size puts the joined members into a single call, where
            // the stream has to find the borders itself.
            for (size_t piece : {size_t{5}, size_t{4096}, c.packed.size()}) {
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) + ", pieces of " +
                             std::to_string(piece));
                quelm::RestoreStream stream(options(threads));
                EXPECT_EQ(drive(stream, c.packed, piece, 65536), c.original);
                EXPECT_EQ(stream.result().check, c.check);
                EXPECT_EQ(stream.result().members, c.members);
                EXPECT_EQ(stream.result().read, c.packed.size());
            }
        }
    }
}

// The failure of quelm::restore for the same data.
std::string buffer_failure(const Bytes& packed) {
    try {
        quelm::restore(packed, options(0));
    } catch (const quelm::Failure& f) {
        EXPECT_EQ(f.kind(), quelm::FailureKind::Damaged);
        return f.what();
    }
    // This does not stop the test. The empty text returned below then serves as the expected
    // message, so the comparisons in the caller report the case as well.
    ADD_FAILURE() << "the buffer call restored the data";
    return {};
}

TEST(Stream, DamagedOrCutDataFailsAsTheBufferCallOnEveryPieceSize) {
    const Bytes packed = quelm::compress(small_input(), options(0));
    const Bytes large = quelm::compress(large_input(), options(0));
    // Takes its data by value, so the packed originals stay whole for the other cases. Flipping
    // one bit with XOR is certain to change the byte, which storing a fixed value would not be.
    // `at` must be below the size.
    auto flipped = [](Bytes data, size_t at) {
        data[at] ^= 0x10;
        return data;
    };
    struct Case {
        const char* name;
        Bytes data;
    };
    // The positions follow the layout: a member ends in a 12-byte check value, so size - 3 falls
    // inside it, and dropping 5 bytes leaves 7 of the 12. The case with a second member shows that
    // a cut right after a complete member still counts as damage.
    const Case cases[] = {
        {"a flipped byte in the coded data", flipped(packed, packed.size() / 2)},
        {"a flipped byte in a large member", flipped(large, large.size() / 3)},
        {"a bad header", flipped(packed, 0)},
        {"a bad model size", flipped(packed, 4)},
        {"a flipped check value", flipped(packed, packed.size() - 3)},
        {"cut in the header", Bytes(packed.begin(), packed.begin() + 7)},
        {"cut in the coded data", Bytes(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2))},
        {"cut in the check value", Bytes(packed.begin(), packed.end() - 5)},
        {"cut in a second member's header", concat({packed, Bytes(packed.begin(), packed.begin() + 6)})},
        {"no data at all", {}},
    };
    for (const Case& c : cases) {
        // The reference message comes from a run with 0 threads and is compared with streams on 0
        // and 2 threads, so the text may depend neither on the threads nor on the piece size.
        const std::string expected = buffer_failure(c.data);
        for (int threads : {0, 2}) {
            for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.data.size() + 1}) {
                // One call per byte would take too long on long data, which is still covered by
                // the larger pieces.
                if (piece == 1 && c.data.size() > 100000) continue;
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) + ", pieces of " +
                             std::to_string(piece));
                quelm::RestoreStream stream(options(threads));
                try {
                    drive(stream, c.data, piece, 4096);
                    ADD_FAILURE() << "restored";
                } catch (const quelm::Failure& f) {
                    EXPECT_EQ(f.kind(), quelm::FailureKind::Damaged);
                    EXPECT_EQ(std::string(f.what()), expected);
                }
                // Every later call throws the same failure.
                std::span<const uint8_t> none;
                // Both spans are empty, so the call has nothing to work on. The failure has to
                // come from what the stream remembers, not from meeting the damage again.
                std::span<uint8_t> room;
                try {
                    stream.code(none, room, true);
                    ADD_FAILURE() << "a later call did not throw";
                } catch (const quelm::Failure& f) {
                    EXPECT_EQ(std::string(f.what()), expected);
                }
                EXPECT_FALSE(stream.ended());
            }
        }
    }
}

TEST(Stream, RestoringHoldsABoundedPartOfTheInput) {
    // Random bytes hardly compress, so the packed data stays close to four times the limit. It has
    // to be longer than the limit, or the unsigned subtraction at the end of this test would wrap
    // around.
    const Bytes noise = random_bytes(4 * quelm::STREAM_HELD_INPUT, 5);
    const Bytes packed = quelm::compress(noise, options(0));
    quelm::RestoreStream stream(options(0));
    std::span<const uint8_t> in(packed);
    std::span<uint8_t> no_room;
    // With no room for output the stream cannot pass anything on, and being told that this is the
    // end of the input must not make it take the rest. Of about four times the limit, about three
    // times must be left in `in`.
    EXPECT_FALSE(stream.code(in, no_room, true));
    EXPECT_GE(in.size(), packed.size() - quelm::STREAM_HELD_INPUT);
}

TEST(Stream, CompressesMembersAsTheBufferCall) {
    quelm::Options o = options(2);
    // The input is three chunks and 12345 bytes long, so at this member size it no longer fits in
    // a single member.
    o.member_size = CHUNK;
    // Made once with 2 threads and then compared with streams on 0 and 2 threads, so the split
    // into members must not depend on the thread count.
    const Bytes packed = quelm::compress(large_input(), o);
    for (int threads : {0, 2}) {
        o.threads = threads;
        for (const std::optional<uint64_t> length : {std::optional<uint64_t>(large_input().size()), std::optional<uint64_t>()}) {
            SCOPED_TRACE(std::string(length ? "length known" : "length unknown") + ", threads " + std::to_string(threads));
            quelm::CompressStream stream(o, length);
            EXPECT_EQ(drive(stream, large_input(), 100000, 65536), packed);
        }
    }
}

TEST(Stream, CompressesAnEmptyInputAsTheBufferCall) {
    const Bytes packed = quelm::compress({}, options(0));
    for (const std::optional<uint64_t> length : {std::optional<uint64_t>(0), std::optional<uint64_t>()}) {
        SCOPED_TRACE(length ? "length known" : "length unknown");
        quelm::CompressStream stream(options(0), length);
        // drive() makes its first call with no bytes and the end already set. Room for 3 bytes at
        // a time spreads a longer output over several calls.
        EXPECT_EQ(drive(stream, {}, 1, 3), packed);
        EXPECT_EQ(stream.result().read, 0u);
    }
}

TEST(Stream, InputThatDisagreesWithTheLengthGivenIsRefused) {
    const Bytes& data = small_input();
    struct Case {
        const char* name;
        uint64_t length;
        const char* says;
    };
    // The input has 30000 bytes, so the lengths given are 29999, 100 and 30001: one too small by a
    // single byte, one far too small, one too large. A null text marks the case that feeds no
    // bytes at all, where the message must say "ended after 0".
    const Case cases[] = {
        {"one byte more", data.size() - 1, "holds more than"},
        {"much more", 100, "holds more than"},
        {"one byte short", data.size() + 1, "ended after"},
        {"nothing at all of it", 5, nullptr},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{7}, data.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            quelm::CompressStream stream(options(0), c.length);
            const Bytes input = c.says ? data : Bytes{};
            try {
                drive(stream, input, piece, 4096);
                ADD_FAILURE() << "compressed";
            } catch (const quelm::Failure& f) {
                EXPECT_EQ(f.kind(), quelm::FailureKind::Refused);
                EXPECT_NE(std::string(f.what()).find(c.says ? c.says : "ended after 0"), std::string::npos) << f.what();
            }
        }
    }
}

TEST(Stream, UnknownLengthSpillsToATemporaryFileBeyondTheLimit) {
    quelm::test::TempDir dir;
    quelm::Options o = options(0);
    // A directory of its own for this test, so that the check for emptiness at the end sees just
    // the files of these runs.
    o.temporary_directory = dir.path();
    const Bytes& data = small_input();
    const Bytes packed = quelm::compress(data, o);
    // The limits lie on both sides of the input's length: 29999 is one byte too small to hold the
    // 30000 bytes, and 30000 just holds them. The packed bytes must be the same wherever the input
    // was kept.
    for (size_t limit : {size_t{0}, size_t{1000}, data.size() - 1, data.size()}) {
        SCOPED_TRACE("held in memory up to " + std::to_string(limit));
        quelm::CompressStreamSetup setup;
        setup.memory_limit = limit;
        quelm::StreamRun run(quelm::compress_job(o, std::nullopt, setup), 4096);
        EXPECT_EQ(drive(run, data, 3000, 4096), packed);
    }
    // Each run was destroyed at the end of its loop pass, so whatever it put here must be gone by
    // now.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Has the signature that the setup's coder field takes. It drops the detection notice and forwards
// the rest to a coder that acts as if it had underflowed, so the fall-back happens without an
// input that provokes it.
quelm::CodecResult underflowing(quelm::ByteSource& in, uint64_t length, quelm::ByteSink& out, uint32_t model_size,
                                const quelm::DetectionNotice&, const quelm::CompressOptions& options) {
    return quelm::compress_stream_as_if_underflowed(in, length, out, model_size, options);
}

TEST(Stream, AFallBackAfterBytesWereHandedOutIsRefused) {
    const quelm::Options o = options(0);
    quelm::CompressStreamSetup setup = quelm::compress_stream_setup(o);
    // Replaces the coder alone; the rest of the setup is what the library makes from the options.
    setup.coder = underflowing;
    quelm::StreamRun run(quelm::compress_job(o, small_input().size(), setup), 4096);
    try {
        drive(run, small_input(), 4096, 4096);
        ADD_FAILURE() << "compressed";
    } catch (const quelm::Failure& f) {
        // Bytes already handed to the caller cannot be called back, so the run must end in a
        // refusal instead of starting the output again in another form.
        EXPECT_EQ(f.kind(), quelm::FailureKind::Refused);
    }
}

TEST(Stream, AProgressCallbackThatThrowsEndsTheRun) {
    quelm::Options o = options(2);
    o.progress = [](uint64_t done, uint64_t) {
        // Lets calls that report no progress pass, so the exception comes once work has been done
        // and not at the very start.
        if (done > 0) throw std::runtime_error("stop here");
    };
    const Bytes packed = quelm::compress(large_input(), options(2));
    for (bool restoring : {true, false}) {
        SCOPED_TRACE(restoring ? "restoring" : "compressing");
        auto run = [&] {
            if (restoring) {
                quelm::RestoreStream stream(o);
                drive(stream, packed, 65536, 65536);
            } else {
                quelm::CompressStream stream(o, large_input().size());
                drive(stream, large_input(), 65536, 65536);
            }
        };
        // The exception has to travel out through the stream to the caller who drives it, both
        // when restoring and when compressing, and must not be swallowed or leave the call
        // waiting.
        EXPECT_THROW(run(), std::runtime_error);
    }
}

// Streams dropped with their thread waiting for input, waiting for room,
// or working: the destructor returns, and nothing leaks (see the sanitizers).
TEST(Stream, DroppedMidRunStops) {
    const Bytes& data = large_input();
    const Bytes packed = quelm::compress(data, options(2));
    for (int threads : {0, 2}) {
        // From no input at all to the complete packed data, and below from no room to a mebibyte,
        // so that the streams are dropped in different states. The buffer is declared outside
        // their scopes and outlives them.
        for (size_t given : {size_t{0}, size_t{100}, packed.size() / 2, packed.size()}) {
            for (size_t room : {size_t{0}, size_t{10}, size_t{1} << 20}) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", given " + std::to_string(given) + ", room " +
                             std::to_string(room));
                Bytes buffer(room);
                {
                    quelm::RestoreStream stream(options(threads));
                    std::span<const uint8_t> in(packed.data(), given);
                    std::span<uint8_t> out(buffer);
                    // Even with the complete packed data given the stream may not report its end,
                    // because `last` is false and another member could still follow.
                    EXPECT_FALSE(stream.code(in, out, false));
                }
                for (const std::optional<uint64_t> length : {std::optional<uint64_t>(data.size()), std::optional<uint64_t>()}) {
                    quelm::CompressStream stream(options(threads), length);
                    // Four times the packed amount, to give the compressor more to work on, held
                    // to the length of the data so that the span stays inside it.
                    std::span<const uint8_t> in(data.data(), std::min(data.size(), given * 4));
                    std::span<uint8_t> out(buffer);
                    EXPECT_FALSE(stream.code(in, out, false));
                }
            }
        }
    }
}

TEST(Stream, InputAfterTheEndIsNotTaken) {
    const Bytes packed = quelm::compress(small_input(), options(0));
    quelm::RestoreStream stream(options(0));
    std::span<const uint8_t> in(packed);
    std::span<uint8_t> no_room;
    EXPECT_FALSE(stream.code(in, no_room, true));
    // Fatal, because the rest of the test relies on it: the loop below offers none of the packed
    // data again, so bytes left here would never reach the stream.
    ASSERT_TRUE(in.empty());
    const Bytes more = {1, 2, 3};
    Bytes restored;
    Bytes buffer(1000);
    for (bool ended = false; !ended;) {
        std::span<const uint8_t> after(more);
        std::span<uint8_t> out(buffer);
        // The end was announced in the first call and cannot be withdrawn by passing false here.
        // The extra bytes must stay in `after` while the 30000 restored bytes come out, at most
        // 1000 per call.
        ended = stream.code(after, out, false);
        EXPECT_EQ(after.size(), more.size());
        restored.insert(restored.end(), buffer.data(), out.data());
    }
    EXPECT_EQ(restored, small_input());
}

TEST(Stream, AnEndedStreamTakesNothingMore) {
    const Bytes packed = quelm::compress(small_input(), options(0));
    quelm::RestoreStream stream(options(0));
    EXPECT_EQ(drive(stream, packed, packed.size(), 1 << 16), small_input());
    const Bytes more = {1, 2, 3};
    std::span<const uint8_t> in(more);
    Bytes buffer(10);
    std::span<uint8_t> out(buffer);
    // Calling again after the end is allowed: it reports the end once more, throws nothing and
    // moves neither span.
    EXPECT_TRUE(stream.code(in, out, false));
    EXPECT_EQ(in.size(), more.size());
    EXPECT_EQ(out.size(), buffer.size());
}

TEST(Stream, CompressingRefusesBadOptionsAtOnce) {
    quelm::Options o;
    o.model_size = 11;
    // No data is fed in this test, so the refusals have to come from the constructor and not from
    // a later code() call.
    EXPECT_THROW(quelm::CompressStream stream(o), quelm::Failure);
    try {
        // 2^32 is one more than the largest 32-bit number. The length is known beforehand, so it
        // can be refused before a byte is read.
        quelm::CompressStream stream({}, uint64_t{1} << 32);
        ADD_FAILURE() << "accepted";
    } catch (const quelm::Failure& f) {
        EXPECT_EQ(f.kind(), quelm::FailureKind::TooLarge);
    }
}

}  // namespace
