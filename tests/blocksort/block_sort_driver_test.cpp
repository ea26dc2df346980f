// The chunk loop of the block-sorting coder: payload choice, sort blocks,
// models carried across chunks, and damaged streams met as errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictionary/dictionary_branch.hpp"
#include "dictionary/admission.hpp"
#include "blocksort/rank_coding.hpp"
#include "blocksort/rank_transform.hpp"
#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "coding/range_coder.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "dictionary/phrase_dictionary.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

using test::compress_bytes;
using test::concat;
using test::restore_bytes;
using test::restore_error;

// Text-like bytes: words from a small vocabulary with punctuation and line breaks.
std::vector<uint8_t> text_like(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ", "of ", "and ", "compress", "ion ", "block ", "sort ", "rank ",
                                        "Model ", "chunk, ", "byte. ", "\n", "data ", "file ", "42 ", "(x) "};
    return test::word_text(n, seed, words);
}

// A compressed file made by hand: header, then the bits `code` writes.
template <typename Code>
std::vector<uint8_t> handmade(uint32_t total_length, uint8_t model_size, Code code) {
    // The header is built first because its fields come from the caller, so a test can claim a
    // length and model size that the coded bits need not honour. The second part of the header
    // starts at offset 5.
    ContainerHeader h;
    h.total_length = total_length;
    h.model_size = model_size;
    std::vector<uint8_t> file(HEADER_SIZE);
    write_header_start(h, file.data());
    write_header_end(h, file.data() + 5);
    MemorySink sink;
    RangeEncoder rc(sink);
    code(rc);
    // The range coder holds back its last bytes until it is flushed, so the sink is complete only
    // after this call and must not be copied earlier.
    rc.flush();
    file.insert(file.end(), sink.bytes.begin(), sink.bytes.end());
    return file;
}

TEST(BlockSortDriver, RoundTripsAcrossChunksAndSortBlocks) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t model_size;
    };
    // With chunks of 2^19 bytes, the first chunk takes the 300000 random bytes and 224288 bytes of
    // text, and the second holds the remaining 475712 bytes, all text.
    const auto mixed = concat({test::random_bytes(300000, 7), text_like(700000, 3)});
    // The lengths sit around the 2^19-byte chunk of model size 1: one byte more leaves a second
    // chunk of a single byte, and 3 * 2^19 - 1000 leaves a third of 523288. The 2^20 equal bytes
    // fill two chunks exactly and give the sort nothing but ties.
    const Case cases[] = {
        {"one byte", {0x41}, 1},
        {"two bytes", {0x00, 0xFF}, 1},
        {"chunk plus one byte", test::random_bytes((1u << 19) + 1, 1), 1},
        {"three chunks, last one short", test::random_bytes(3 * (1u << 19) - 1000, 2), 1},
        {"random chunk then text chunks", mixed, 1},
        {"text in one larger chunk", text_like(1500000, 9), 2},
        {"equal bytes", std::vector<uint8_t>(1u << 20, 0x20), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto packed = compress_bytes(c.input, c.model_size);
        EXPECT_EQ(restore_bytes(packed), c.input);
    }
}

TEST(BlockSortDriver, EveryModelSizeRoundTrips) {
    const auto input = concat({text_like(150000, 4), test::random_bytes(50000, 4)});
    for (uint32_t model_size = 1; model_size <= 10; ++model_size) {
        SCOPED_TRACE(model_size);
        const auto packed = compress_bytes(input, model_size);
        // The model size is stored in byte 4 of the file, the last byte before the second header
        // part that handmade writes at offset 5.
        EXPECT_EQ(packed[4], model_size);
        EXPECT_EQ(restore_bytes(packed), input);
    }
}

// Model size 10: a chunk of 2^28 bytes is coded as two sort blocks of 2^27,
// and one more byte makes a second chunk. Needs about 1.5 GiB.
TEST(BlockSortDriverLarge, ModelSize10CutsAChunkIntoTwoSortBlocks) {
    std::vector<uint8_t> input((1u << 28) + 1);
    uint32_t s = 12345;
    for (size_t i = 0; i < input.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        // The top three bits of s pick one of eight letters, as the low bits of such a generator
        // repeat after short periods. Bit 27 of i shifts the alphabet, so the first 2^27 bytes use
        // a to h and the next 2^27 use b to i. The final byte, at i = 2^28, is back to a to h.
        input[i] = static_cast<uint8_t>("abcdefgh"[(s >> 29)] + ((i >> 27) & 1));
    }
    const auto packed = compress_bytes(input, 10);
    EXPECT_EQ(restore_bytes(packed), input);
}

TEST(BlockSortDriver, OneByteFileIsSmall) {
    // Header, then flag 0, the list (byte and end mark), one rank and the primary index.
    const auto packed = compress_bytes({0x41}, 1);
    EXPECT_LE(packed.size(), HEADER_SIZE + 12 + 12u);
    EXPECT_EQ(restore_bytes(packed), std::vector<uint8_t>{0x41});
}

TEST(BlockSortDriver, ModelsCarryOverBetweenChunks) {
    // The same chunk twice: the second costs less because the models have learnt.
    const auto chunk = test::random_bytes(1u << 19, 11);
    std::vector<uint8_t> skewed(chunk.size());
    // Keeping the low four bits leaves 16 of the 256 values, a skew the models can learn. Plain
    // random bytes would give them almost nothing to carry into the second chunk.
    for (size_t i = 0; i < chunk.size(); ++i) skewed[i] = static_cast<uint8_t>(chunk[i] & 0x0F);
    const auto twice = concat({skewed, skewed});
    const auto once_packed = compress_bytes(skewed, 1);
    const auto twice_packed = compress_bytes(twice, 1);
    // Each file has one header, so the difference is what the second chunk added. The sizes are
    // unsigned: if the longer input packed smaller, the difference would wrap to a huge value and
    // the check would fail.
    EXPECT_LT(twice_packed.size() - once_packed.size(), once_packed.size());
    EXPECT_EQ(restore_bytes(twice_packed), twice);
}

TEST(BlockSortDriver, DamagedStreamsAreErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"primary index beyond the block", handmade(1, 1,
                                                    [](RangeEncoder& rc) {
                                                        // Flag 0 marks a chunk coded as ranks; flag 1, used
                                                        // further down, announces a dictionary stream.
                                                        rc.encode_flag(0);
                                                        auto models = std::make_unique<RankModels>();
                                                        // The models start fresh, as they do for the first
                                                        // chunk of a file, so that the rank block itself
                                                        // decodes properly and the index after it is the
                                                        // value that is wrong.
                                                        init_rank_models(*models);
                                                        uint8_t block[1] = {0x41};
                                                        encode_rank_block(rc, *models, block, 1,
                                                                          adapt_tables().adapt16);
                                                        // The block holds one byte, so an index of 5 points
                                                        // outside it.
                                                        rc.encode_u32(5);
                                                    })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restore_error(c.file), FailureKind::Damaged);
    }
}

// A chunk's dictionary stream holds at least one byte and at most the
// chunk's length plus OUTPUT_SLACK: no encoder writes more, and a larger
// length read from a damaged file must not become an allocation of up to
// 4 GiB. One chunk here, so the chunk's length is the file's.
TEST(BlockSortDriver, DictionaryStreamLengthIsBoundedByTheChunk) {
    struct Case {
        const char* what;
        uint32_t chunk_length;
        uint32_t stream_length;
        bool refused;  // for its length; the others are damaged further on, where the file ends
    };
    // Each bound is tried at its last accepted length and one byte above it. The one-byte chunk
    // shows that the limit follows the chunk's length, since the lengths refused there are far
    // below 100000.
    const Case cases[] = {
        {"empty", 100000, 0, true},
        {"one byte", 100000, 1, false},
        {"at the bound", 100000, 100000 + OUTPUT_SLACK, false},
        {"one byte more than the bound", 100000, 100000 + OUTPUT_SLACK + 1, true},
        {"near 4 GiB", 100000, 0xFFFFFFF0u, true},
        {"at the bound of a one-byte chunk", 1, 1 + OUTPUT_SLACK, false},
        {"over the bound of a one-byte chunk", 1, 1 + OUTPUT_SLACK + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream stops right after the length, so a file whose length is accepted still fails
        // when the decoder looks for the dictionary data.
        const auto file = handmade(c.chunk_length, 1, [&c](RangeEncoder& rc) {
            rc.encode_flag(1);
            rc.encode_u32(c.stream_length);
        });
        std::string message;
        // Both outcomes are Damaged, so the kind of error cannot tell them apart; only the message
        // shows whether the length was the reason.
        EXPECT_EQ(restore_error(file, &message), FailureKind::Damaged);
        const std::string length_refused = "damaged compressed file: a decoded value is impossible (a dictionary "
                                           "stream of " +
                                           std::to_string(c.stream_length) + " bytes for a chunk of " +
                                           std::to_string(c.chunk_length) + " bytes)";
        if (c.refused) {
            EXPECT_EQ(message, length_refused);
        } else {
            EXPECT_EQ(message.find("dictionary stream of"), std::string::npos) << message;
        }
    }
}

TEST(BlockSortDriver, TruncatedFilesAreDamaged) {
    const auto input = text_like(200000, 5);
    const auto packed = compress_bytes(input, 1);
    // The cuts leave a single coded byte, half of the file, and all but the last 40 bytes. The
    // packed file must be longer than 40 bytes, or the unsigned subtraction would wrap.
    for (size_t keep : {size_t{HEADER_SIZE + 1}, packed.size() / 2, packed.size() - 40}) {
        SCOPED_TRACE(keep);
        std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(restore_error(cut), FailureKind::Damaged);
    }
}

TEST(DictionaryBranch, TextLikenessThresholds) {
    struct Case {
        const char* what;
        uint32_t distinct;
        uint32_t wide;
        uint32_t length;
        bool text_like;
    };
    // All three conditions must hold, and each is tried on both sides of its limit: at least 65536
    // bytes, from 81 to 219 distinct values, and fewer wide steps than a fiftieth of the length.
    // For 100000 bytes that fiftieth is 2000, so 1999 passes and 2000 does not.
    const Case cases[] = {
        {"typical text", 100, 0, 100000, true},
        {"65535 bytes is too short", 100, 0, 65535, false},
        {"65536 bytes can be text", 100, 0, 65536, true},
        {"80 distinct values", 80, 0, 100000, false},
        {"81 distinct values", 81, 0, 100000, true},
        {"219 distinct values", 219, 0, 100000, true},
        {"220 distinct values", 220, 0, 100000, false},
        {"wide steps equal to L/50", 100, 2000, 100000, false},
        {"wide steps just below L/50", 100, 1999, 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_text_like({c.distinct, c.wide}, c.length), c.text_like);
    }
}

TEST(DictionaryBranch, StoppingEarlyGivesTheSameDecision) {
    // Words with every printable character sprinkled in: about 95 distinct values, text-like.
    auto printable = text_like(100000, 6);
    // Every 37th byte steps through the codes 32 to 126, which gives about 2700 replacements and
    // covers all 95 values many times. Two printable bytes differ by at most 94, too little for a
    // wide step.
    for (size_t i = 0; i < printable.size(); i += 37) printable[i] = static_cast<uint8_t>(32 + (i / 37) % 95);
    auto text_then_noise = printable;
    text_then_noise.resize(200000, 'e');
    // The noise starts only after 200000 text-like bytes, so the chunk can be rejected only near
    // its end, once the distinct values or wide steps pass their limits.
    text_then_noise = concat({text_then_noise, test::random_bytes(60000, 8)});
    // The four chunks are accepted, rejected almost at once, rejected late, and rejected for
    // having one distinct value. The last is 70000 bytes long so that the minimum length does not
    // decide it.
    const std::vector<uint8_t> chunks[] = {printable, test::random_bytes(100000, 6), text_then_noise,
                                           std::vector<uint8_t>(70000, 'a')};
    for (const auto& chunk : chunks) {
        const auto length = static_cast<uint32_t>(chunk.size());
        const bool full = is_text_like(text_statistics(chunk.data(), length), length);
        // Both counts can only grow during the scan, so reaching an upper limit settles a
        // rejection and the rest may be skipped. Acceptance, or rejection for too few values,
        // needs the whole chunk. The early counts may therefore differ from the full ones, and
        // only the decisions are compared.
        const bool early = is_text_like(text_statistics(chunk.data(), length, true), length);
        EXPECT_EQ(early, full) << chunk.size() << " bytes";
    }
    // Equal decisions alone would also hold if every chunk were rejected, so one acceptance is
    // checked outright.
    EXPECT_TRUE(is_text_like(text_statistics(chunks[0].data(), 100000, true), 100000));
}

TEST(DictionaryBranch, StatisticsCountPairsInsideTheChunkOnly) {
    // 0 and 97 differ by exactly 97 (wide); 0 and 96 do not.
    const uint8_t bytes[] = {0, 97, 0, 96, 0, 200};
    // A step is the absolute difference of two neighbours, so 0 to 97 and 97 back to 0 both count.
    // The distinct values are 0, 96, 97 and 200.
    const TextStatistics s = text_statistics(bytes, sizeof bytes);
    EXPECT_EQ(s.distinct_values, 4u);
    EXPECT_EQ(s.wide_steps, 3u);  // 0-97, 97-0, 0-200
    const uint8_t one[] = {255};
    // A lone byte has no neighbour. The value 255 would show a mistaken step from an assumed
    // preceding zero, which would count as wide.
    EXPECT_EQ(text_statistics(one, 1).wide_steps, 0u);
    EXPECT_EQ(text_statistics(one, 1).distinct_values, 1u);
}

}  // namespace
}  // namespace quelm
