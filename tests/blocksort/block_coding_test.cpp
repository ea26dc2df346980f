// The block coding through whole files: chunks and sort blocks round trip,
// models carry across chunks, and damaged streams are met as errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
    ContainerHeader h;
    h.total_length = total_length;
    h.model_size = model_size;
    std::vector<uint8_t> file(HEADER_SIZE);
    write_header_start(h, file.data());
    write_header_end(h, file.data() + 5);
    MemorySink sink;
    RangeEncoder rc(sink);
    code(rc);
    rc.flush();
    file.insert(file.end(), sink.bytes.begin(), sink.bytes.end());
    return file;
}

TEST(BlockCoding, RoundTripsAcrossChunksAndSortBlocks) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t model_size;
    };
    const auto mixed = concat({test::random_bytes(300000, 7), text_like(700000, 3)});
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

TEST(BlockCoding, EveryModelSizeRoundTrips) {
    const auto input = concat({text_like(150000, 4), test::random_bytes(50000, 4)});
    for (uint32_t model_size = 1; model_size <= 10; ++model_size) {
        SCOPED_TRACE(model_size);
        const auto packed = compress_bytes(input, model_size);
        EXPECT_EQ(packed[4], model_size);
        EXPECT_EQ(restore_bytes(packed), input);
    }
}

// Model size 10: a chunk of 2^28 bytes is coded as two sort blocks of 2^27,
// and one more byte makes a second chunk. Needs about 1.5 GiB.
TEST(BlockCodingLarge, ModelSize10CutsAChunkIntoTwoSortBlocks) {
    std::vector<uint8_t> input((1u << 28) + 1);
    uint32_t s = 12345;
    for (size_t i = 0; i < input.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        input[i] = static_cast<uint8_t>("abcdefgh"[(s >> 29)] + ((i >> 27) & 1));
    }
    const auto packed = compress_bytes(input, 10);
    EXPECT_EQ(restore_bytes(packed), input);
}

TEST(BlockCoding, OneByteFileIsSmall) {
    // Header, then flag 0, the list (byte and end mark), one rank and the primary index.
    const auto packed = compress_bytes({0x41}, 1);
    EXPECT_LE(packed.size(), HEADER_SIZE + 12 + 12u);
    EXPECT_EQ(restore_bytes(packed), std::vector<uint8_t>{0x41});
}

TEST(BlockCoding, ModelsCarryOverBetweenChunks) {
    // The same chunk twice: the second costs less because the models have learnt.
    const auto chunk = test::random_bytes(1u << 19, 11);
    std::vector<uint8_t> skewed(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) skewed[i] = static_cast<uint8_t>(chunk[i] & 0x0F);
    const auto twice = concat({skewed, skewed});
    const auto once_packed = compress_bytes(skewed, 1);
    const auto twice_packed = compress_bytes(twice, 1);
    EXPECT_LT(twice_packed.size() - once_packed.size(), once_packed.size());
    EXPECT_EQ(restore_bytes(twice_packed), twice);
}

TEST(BlockCoding, DamagedStreamsAreErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"primary index beyond the block", handmade(1, 1,
                                                    [](RangeEncoder& rc) {
                                                        rc.encode_flag(0);
                                                        auto models = std::make_unique<RankModels>();
                                                        init_rank_models(*models);
                                                        uint8_t block[1] = {0x41};
                                                        encode_rank_block(rc, *models, block, 1,
                                                                          adapt_tables().adapt16);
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
TEST(BlockCoding, DictionaryStreamLengthIsBoundedByTheChunk) {
    struct Case {
        const char* what;
        uint32_t chunk_length;
        uint32_t stream_length;
        bool refused;  // for its length; the others are damaged further on, where the file ends
    };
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
        const auto file = handmade(c.chunk_length, 1, [&c](RangeEncoder& rc) {
            rc.encode_flag(1);
            rc.encode_u32(c.stream_length);
        });
        std::string message;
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

TEST(BlockCoding, TruncatedFilesAreDamaged) {
    const auto input = text_like(200000, 5);
    const auto packed = compress_bytes(input, 1);
    for (size_t keep : {size_t{HEADER_SIZE + 1}, packed.size() / 2, packed.size() - 40}) {
        SCOPED_TRACE(keep);
        std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(restore_error(cut), FailureKind::Damaged);
    }
}

}  // namespace
}  // namespace quelm
