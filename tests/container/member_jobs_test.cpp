// Members in work at once: an input cut into members of a size asked for,
// and files of several members restored with members on several workers,
// against the same data compressed and restored one member after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "coding/range_coder.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/member_jobs.hpp"
#include "fast/fast_coder.hpp"
#include "quelm/quelm.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;
using test::concat;
using test::Outcome;
using test::restore_outcome;
using test::without_trailer;

constexpr uint64_t CHUNK_1 = uint64_t{1} << 19;  // model size 1

Bytes mixed_input(size_t n) {
    static const char* const words[] = {"alpha ", "beta ", "gamma, ", "delta. ", "\n", "epsilon "};
    Bytes out;
    for (uint32_t seed = 1; out.size() < n; ++seed) {
        const Bytes part = seed % 3 == 0 ? test::random_bytes(200000, seed) : test::word_text(300000, seed, words);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(n);
    return out;
}

Bytes compressed(const Bytes& data, int model_size, uint64_t member_size, int threads, uint64_t budget = 0) {
    Options options;
    options.model_size = model_size;
    options.member_size = member_size;
    options.threads = threads;
    options.memory_budget = budget;
    return quelm::compress(data, options);
}

// The input's pieces of `length` bytes, each compressed alone (the last shorter).
std::vector<Bytes> pieces_alone(const Bytes& input, size_t length) {
    std::vector<Bytes> pieces;
    for (size_t start = 0; start < input.size() || pieces.empty(); start += length) {
        const size_t end = std::min(input.size(), start + length);
        pieces.push_back(compressed(Bytes(input.begin() + static_cast<std::ptrdiff_t>(start),
                                          input.begin() + static_cast<std::ptrdiff_t>(end)),
                                    1, 0, 0));
    }
    return pieces;
}

TEST(MemberLength, RoundsUpToWholeChunksBelowTheHeadersLimit) {
    struct Case {
        uint64_t asked;
        int model_size;
        uint64_t length;
    };
    const Case cases[] = {
        {1, 1, CHUNK_1},
        {CHUNK_1, 1, CHUNK_1},
        {CHUNK_1 + 1, 1, 2 * CHUNK_1},
        {uint64_t{32} << 20, 5, uint64_t{32} << 20},
        {uint64_t{33} << 20, 5, uint64_t{40} << 20},
        // At most the whole chunks below 4 GiB: one chunk fewer than 4 GiB's.
        {uint64_t{4} << 30, 10, (uint64_t{4} << 30) - (uint64_t{1} << 28)},
        {uint64_t{1} << 40, 1, (uint64_t{4} << 30) - CHUNK_1},
        {UINT64_MAX, 5, (uint64_t{4} << 30) - (uint64_t{1} << 23)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(member_length(c.asked, c.model_size), c.length) << c.asked << " at model size " << c.model_size;
}

TEST(MemberCompress, EachMemberIsTheFileOfItsBytesWhateverTheThreadsAndBudget) {
    const Bytes input = mixed_input(static_cast<size_t>(5 * CHUNK_1 + 12345));
    const Bytes reference = compressed(input, 1, 2 * CHUNK_1, 0);
    // Three members: two of two chunks and the rest.
    const std::vector<Bytes> pieces = pieces_alone(input, static_cast<size_t>(2 * CHUNK_1));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_TRUE(reference == concat({pieces[0], pieces[1], pieces[2]}));
    for (const int threads : {1, 2, 3, 8})
        for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, 3 * CHUNK_1, 40 * CHUNK_1})
            EXPECT_EQ(compressed(input, 1, 2 * CHUNK_1, threads, budget), reference)
                << threads << " threads, budget " << budget;
    // Asked in bytes that round up to the same length.
    EXPECT_EQ(compressed(input, 1, 2 * CHUNK_1 - 100, 3), reference);
}

TEST(MemberCompress, EdgeLengthsGiveTheMembersOneAfterAnotherGive) {
    // Empty, shorter than a member, exactly one and exactly two members.
    for (const size_t n : {size_t{0}, size_t{1000}, static_cast<size_t>(CHUNK_1), static_cast<size_t>(2 * CHUNK_1)}) {
        const Bytes input = mixed_input(n);
        const Bytes alone = compressed(input, 1, CHUNK_1, 0);
        EXPECT_EQ(compressed(input, 1, CHUNK_1, 4), alone) << n << " bytes";
        EXPECT_EQ(quelm::restore(alone), input) << n << " bytes";
        if (n <= CHUNK_1) {
            EXPECT_EQ(alone, compressed(input, 1, 0, 0)) << n << " bytes: one member";
        }
    }
}

// Restoring with workers gives what restoring one member after another gives,
// bytes and verdict, with budgets down to one member at a time.
void expect_restores_as_alone(const Bytes& file, const std::string& what) {
    const Outcome alone = restore_outcome(file, 0);
    const std::pair<int, uint64_t> runs[] = {{1, 0}, {2, 6 * CHUNK_1}, {7, 0}, {3, 1}};
    for (const auto& [workers, budget] : runs) {
        const Outcome at_once = restore_outcome(file, workers, budget);
        EXPECT_EQ(at_once.failed, alone.failed) << what << ", " << workers << " workers, budget " << budget;
        EXPECT_EQ(at_once.kind, alone.kind) << what;
        EXPECT_EQ(at_once.message, alone.message) << what;
        EXPECT_TRUE(at_once.written == alone.written) << what << ", " << workers << " workers, budget " << budget;
    }
}

TEST(MemberRestore, GoodConcatenatedAndForeignFilesRestoreAsAlone) {
    const Bytes input = mixed_input(static_cast<size_t>(6 * CHUNK_1 + 999));
    const Bytes cut = compressed(input, 1, CHUNK_1, 4);
    const Bytes small = compressed(test::bytes_of("a short member"), 3, 0, 0);
    const Bytes empty = compressed({}, 2, 0, 0);
    const Bytes jpeg = compressed(test::jpeg_like(70000), 1, 0, 0);
    const std::pair<std::string, Bytes> files[] = {
        {"members of one chunk", cut},
        {"one member", compressed(input, 1, 0, 0)},
        {"members of other files and model sizes", concat({cut, small, empty, jpeg, empty, cut})},
        {"members without check values", concat({without_trailer(small), without_trailer(jpeg), cut})},
        {"a member without a check value last", concat({cut, without_trailer(jpeg)})},
        {"empty members", concat({empty, empty, empty})},
    };
    for (const auto& [what, file] : files) expect_restores_as_alone(file, what);
    // Members with check values go to the workers; the one member alone
    // restores with every worker on its chunks.
    EXPECT_EQ(restore_outcome(cut, 3).result.members_at_once, 7u);
    EXPECT_EQ(restore_outcome(files[1].second, 3).result.members_at_once, 0u);
    const Outcome mixed = restore_outcome(files[2].second, 3);
    EXPECT_EQ(mixed.result.members, 18u);
    EXPECT_GE(mixed.result.members_at_once, 14u);
    EXPECT_EQ(mixed.result.stretches_again, 0u);
    // One member at a time when the budget holds no more.
    EXPECT_EQ(restore_outcome(cut, 3, 1).result.members_at_once, 0u);
}

TEST(MemberRestore, DamagedAndCutFilesFailAsAlone) {
    const Bytes input = mixed_input(static_cast<size_t>(4 * CHUNK_1 + 77));
    const Bytes file = compressed(input, 1, CHUNK_1, 4);
    // Where each member starts.
    std::vector<size_t> offsets = {0};
    for (const Bytes& piece : pieces_alone(input, static_cast<size_t>(CHUNK_1)))
        offsets.push_back(offsets.back() + piece.size());
    ASSERT_EQ(offsets.size(), 6u);
    ASSERT_EQ(offsets.back(), file.size());
    test::DamagedCopies copies = test::cut_copies(file, HEADER_SIZE, file.size() - TRAILER_SIZE);
    const test::DamagedCopies flipped = test::flipped_copies(file, HEADER_SIZE, file.size() - TRAILER_SIZE, 9);
    copies.insert(copies.end(), flipped.begin(), flipped.end());
    // A boundary itself: a check value's hash, a header's model size, bytes
    // cut off or added after the last member.
    Bytes hash = file;
    hash[offsets[2] - 3] ^= 0x40;
    copies.emplace_back("a check value's hash changed", hash);
    Bytes model = file;
    model[offsets[3] + 4] = 11;
    copies.emplace_back("a header's model size 11", model);
    copies.emplace_back("the last trailer cut", Bytes(file.begin(), file.end() - 5));
    copies.emplace_back("five bytes after the last member", concat({file, Bytes(5, 1)}));
    copies.emplace_back("a member cut where the next starts",
                        concat({Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(offsets[2] - 40)),
                                Bytes(file.begin() + static_cast<std::ptrdiff_t>(offsets[2]), file.end())}));
    for (const auto& [what, copy] : copies) {
        expect_restores_as_alone(copy, what);
        EXPECT_TRUE(restore_outcome(copy, 3).failed) << what;
    }
}

// A fast-coded member whose coded data holds, on purpose, a check value's
// magic followed by a header that a compressor writes: what the scan takes
// for a boundary. The range decoder turns any bytes into bits; coding those
// bits again gives the same bytes, so the member's input is what decoding
// the wanted coded bytes gives.
Bytes member_with_false_boundary() {
    Bytes wanted = test::random_bytes(3000, 7, 8);
    wanted[0] = 0;  // every coded stream starts so
    Bytes fake = {'Q', 'L', 'M', 'C', 1, 2, 3, 4, 5, 6, 7, 8};
    ContainerHeader header;
    header.total_length = 1000;
    header.model_size = 1;
    uint8_t head[HEADER_SIZE];
    write_header_start(header, head);
    write_header_end(header, head + 5);
    fake.insert(fake.end(), head, head + HEADER_SIZE);
    std::copy(fake.begin(), fake.end(), wanted.begin() + 1000);

    MemorySource source(wanted);
    RangeDecoder rc(source);
    rc.start();
    auto model = std::make_unique<FastModel>();
    Bytes input(2500);
    fast_decode_bytes(rc, *model, input.data(), static_cast<uint32_t>(input.size()));

    MemorySource in(input);
    MemorySink out;
    compress_stream_as_if_underflowed(in, input.size(), out, 1);
    const Bytes& member = out.bytes;
    const auto at = std::search(member.begin(), member.end() - TRAILER_SIZE, fake.begin(), fake.end());
    if (at == member.end() - TRAILER_SIZE) throw std::runtime_error("the coded data does not hold the false boundary");
    return member;
}

TEST(MemberRestore, AFalseBoundaryInsideCodedDataCostsTimeNotCorrectness) {
    const Bytes tricky = member_with_false_boundary();
    const Bytes input = mixed_input(static_cast<size_t>(2 * CHUNK_1));
    const Bytes cut = compressed(input, 1, CHUNK_1, 2);
    const std::pair<std::string, Bytes> files[] = {
        {"first", concat({tricky, cut})},
        {"between", concat({cut, tricky, cut})},
        {"last", concat({cut, tricky})},
        {"twice", concat({tricky, tricky})},
    };
    for (const auto& [what, file] : files) {
        expect_restores_as_alone(file, what);
        const Outcome at_once = restore_outcome(file, 3);
        EXPECT_FALSE(at_once.failed) << what << ": " << at_once.message;
        // The stretch that ends at the false boundary fails and is restored again.
        EXPECT_GE(at_once.result.stretches_again, 1u) << what;
    }
    const Outcome between = restore_outcome(files[1].second, 3);
    EXPECT_EQ(between.result.members, 5u);
    EXPECT_EQ(between.result.members_at_once, 4u);
    // And damaged beside it: the earliest failure is the one reported.
    Bytes damaged = concat({cut, tricky, cut});
    damaged[damaged.size() - 100] ^= 1;
    expect_restores_as_alone(damaged, "damaged after the false boundary");
}

// Compressed data that can be read once only, in pieces of varying length,
// as a pipe gives it: the members' boundaries are found in a window read ahead.
class PipeLikeSource final : public ByteSource {
public:
    explicit PipeLikeSource(const Bytes& data) : data_(data) {}
    size_t read(uint8_t* out, size_t n) override {
        const size_t piece = 1 + (pos_ * 7919 + 13) % 70000;
        const size_t take = std::min({n, piece, data_.size() - pos_});
        if (take) std::memcpy(out, data_.data() + pos_, take);
        pos_ += take;
        return take;
    }

private:
    const Bytes& data_;
    size_t pos_ = 0;
};

Outcome restore_from_pipe(const Bytes& file, int workers) {
    PipeLikeSource in(file);
    MemorySink out;
    RestoreOptions options;
    options.workers = workers;
    Outcome outcome;
    try {
        outcome.result = restore_stream(in, out, options);
    } catch (const Failure& e) {
        outcome.failed = true;
        outcome.kind = e.kind();
        outcome.message = e.what();
    }
    outcome.written = out.bytes;
    return outcome;
}

TEST(MemberRestore, FromAPipeAsFromMemory) {
    const Bytes input = mixed_input(static_cast<size_t>(3 * CHUNK_1 + 5));
    const Bytes cut = compressed(input, 1, CHUNK_1, 2);
    Bytes damaged = cut;
    damaged[damaged.size() / 2] ^= 0x10;
    const std::pair<std::string, Bytes> files[] = {
        {"members", cut},
        {"one member", compressed(input, 1, 0, 0)},
        {"a false boundary", concat({cut, member_with_false_boundary(), cut})},
        {"damaged", damaged},
        {"cut", Bytes(cut.begin(), cut.end() - 1000)},
        {"nothing", {}},
    };
    for (const auto& [what, file] : files) {
        const Outcome alone = restore_outcome(file, 0);
        const Outcome piped = restore_from_pipe(file, 3);
        EXPECT_EQ(piped.failed, alone.failed) << what;
        EXPECT_EQ(piped.message, alone.message) << what;
        EXPECT_TRUE(piped.written == alone.written) << what;
    }
    EXPECT_EQ(restore_from_pipe(cut, 3).result.members_at_once, 4u);
}

}  // namespace
}  // namespace quelm
