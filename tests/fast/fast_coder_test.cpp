/*
 * Checks the fast coder, which codes bytes bit by bit with adaptive probabilities and a range
 * coder, at three levels: direct calls on a model and an encoder, the container's chunk loop, and
 * whole files with header and trailer. The model's hash selects the probability cell for the next
 * bit, and coding that bit changes the cell, the history and then the hash. Encoder and decoder
 * models must therefore pass through the same states, and model and coder must live on from chunk
 * to chunk. Streams that are cut short or claim too much have to end in a Damaged failure.
 */
#include "fast/fast_coder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coding/adapt_tables.hpp"
#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/chunk_loop.hpp"
#include "container/codec.hpp"
#include "support/generators.hpp"

namespace quelm {
namespace {

using Bytes = std::vector<uint8_t>;

// The coder's bytes alone, from a fresh model and encoder.
Bytes encode_bytes(const Bytes& input, FastModel* model_out = nullptr) {
    MemorySink sink;
    RangeEncoder enc(sink);
    // The model has at least 65536 probability cells, so it is kept on the heap.
    auto model = std::make_unique<FastModel>();
    fast_encode_bytes(enc, *model, input.data(), static_cast<uint32_t>(input.size()));
    // The last bytes are still inside the encoder until the flush, so sink.bytes is complete only
    // after it.
    enc.flush();
    EXPECT_FALSE(enc.underflow);
    if (model_out) *model_out = *model;
    return sink.bytes;
}

// A fast-coder run with an arbitrary chunk size, through the container's chunk loop.
RunParameters fast_run(uint32_t length, uint32_t chunk_size) {
    RunParameters run;
    run.total_length = length;
    run.chunk_size = chunk_size;
    run.filter_mode = FILTER_FAST;
    return run;
}

// The whole-file entry points with an arbitrary chunk size.
Bytes compress_with_chunk(const Bytes& input, uint32_t chunk_size) {
    MemorySource src(input);
    MemorySink sink;
    RangeEncoder enc(sink);
    // No flush follows, because code_chunks ends the stream itself; otherwise the result could not
    // equal that of encode_bytes.
    code_chunks(fast_run(static_cast<uint32_t>(input.size()), chunk_size), src, enc);
    return sink.bytes;
}

Bytes restore_with_chunk(const Bytes& stream, uint32_t length, uint32_t chunk_size) {
    MemorySource src(stream);
    MemorySink sink;
    RangeDecoder dec(src);
    // decode_chunks also starts the decoder, which PortableCodersAgree has to do by hand. On a
    // damaged stream it throws, and the check below is not reached.
    decode_chunks(fast_run(length, chunk_size), dec, sink);
    EXPECT_EQ(dec.bytes_consumed(), stream.size()) << "the decoder reads the stream exactly to its end";
    return sink.bytes;
}

TEST(FastCoder, KnownStreams) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes stream;
    };
    // A one bit takes the lower part of the range and leaves the low end where it is, so a run of
    // ones yields only 00 bytes. A zero bit moves the low end up, which can carry into bytes
    // already produced: an FF held back for this turns into 00 and the byte before it goes up by
    // one.
    const std::vector<Case> cases = {
        {"abc", {0x61, 0x62, 0x63}, {0x00, 0x9D, 0xA8, 0xAE, 0xA0, 0x00, 0x00, 0x00}},
        {"one zero byte: no normalisation", {0x00}, {0x00, 0xFE, 0x0B, 0x55, 0x3D}},
        {"all ones keep the lower part", {0xFF, 0xFF, 0xFF, 0xFF}, Bytes(8, 0x00)},
        {"carry into a held-back FF", {0x80, 0xFF, 0x80}, {0x00, 0x7F, 0x00, 0x7E, 0x80, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_bytes(c.input), c.stream);
        // 1 << 19 is larger than any of these inputs, so the loop handles each as a single chunk.
        EXPECT_EQ(compress_with_chunk(c.input, 1u << 19), c.stream);
        EXPECT_EQ(restore_with_chunk(c.stream, static_cast<uint32_t>(c.input.size()), 1u << 19), c.input);
    }
}

TEST(FastCoder, ContextAfterAbc) {
    FastModel m;
    encode_bytes({0x61, 0x62, 0x63}, &m);
    EXPECT_EQ(m.hash, 0x2443);
    // The newest bit enters at the bottom, so three bytes fill the lower 24 bits and the top byte
    // is still 0.
    EXPECT_EQ(m.history, 0x00616263u);
}

TEST(FastCoder, HistoryKeepsOnlyTheLast32Bits) {
    FastModel m;
    encode_bytes({0x11, 0x22, 0x33, 0x44, 0x55}, &m);
    // The fifth byte pushes the first one, 0x11, out at the top.
    EXPECT_EQ(m.history, 0x22334455u);
}

TEST(FastCoder, Adapt8Pairs) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    struct Pair {
        uint32_t p, after0, after1;
    };
    // The pairs fit p - p/32 after a zero and p + (256 - p)/32 after a one, in whole numbers: 128
    // gives 128 - 4 = 124 and 128 + 4 = 132. At 31 the downward step rounds to 0, and at 225 the
    // upward step does, which makes these two the limits.
    const std::vector<Pair> pairs = {{0, 0, 8},       {31, 31, 38},   {32, 31, 39}, {128, 124, 132},
                                     {224, 217, 225}, {225, 218, 225}, {255, 248, 255}};
    for (const Pair& q : pairs) {
        SCOPED_TRACE(q.p);
        EXPECT_EQ(adapt8[2 * q.p], q.after0);
        EXPECT_EQ(adapt8[2 * q.p + 1], q.after1);
    }
}

TEST(FastCoder, ProbabilitiesStayBetween31And225) {
    const uint8_t* adapt8 = adapt_tables().adapt8;
    // Cells start at 128 and no entry in this range leads out of it, so a model never reaches
    // values such as 0 or 255, and both bit values keep a share of the range.
    for (uint32_t p = 31; p <= 225; ++p) {
        for (uint32_t bit = 0; bit < 2; ++bit) {
            EXPECT_GE(adapt8[2 * p + bit], 31);
            EXPECT_LE(adapt8[2 * p + bit], 225);
        }
    }
}

TEST(FastCoder, FirstZeroBitLowersCellZeroAndKeepsTheContext) {
    auto m = std::make_unique<FastModel>();
    EXPECT_EQ(m->probs[0], 128);
    EXPECT_EQ(m->probs[0xFFFF], 128);
    // The cell is picked with the hash as it stands before the call, which then moves the context
    // on. After a zero bit the history is still 0, so the hash selects cell 0 once more.
    fast_update(*m, adapt_tables().adapt8, 0, m->probs[m->hash]);
    EXPECT_EQ(m->probs[0], 124);
    EXPECT_EQ(m->hash, 0);
    EXPECT_EQ(m->history, 0u);
    fast_update(*m, adapt_tables().adapt8, 1, m->probs[m->hash]);
    EXPECT_EQ(m->probs[0], 128) << "the second bit was coded from cell 0 again (124 raised by 4)";
    EXPECT_EQ(m->history, 1u);
    EXPECT_EQ(m->hash, 1);
}

TEST(FastCoder, ChunkSizeDoesNotChangeTheStream) {
    const Bytes input = test::random_bytes(3000, 11);
    const Bytes reference = encode_bytes(input);
    // 3000 is not a multiple of 7, so that run ends with a short chunk of 4 bytes.
    for (uint32_t chunk : {1u, 7u, 1u << 19}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(compress_with_chunk(input, chunk), reference);
    }
    // Decoding with another chunk size restores the input.
    for (uint32_t chunk : {1u, 7u, 1000u, 1u << 19}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(restore_with_chunk(reference, static_cast<uint32_t>(input.size()), chunk), input);
    }
}

TEST(FastCoder, RandomAndSkewedRoundTrips) {
    Bytes skewed(150000);
    // Out of every 251 bytes the first 200 are zero and the other 51 vary, which drives some cells
    // towards their limit and then surprises them.
    for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = static_cast<uint8_t>(i % 251 < 200 ? 0 : i * 7);
    // Only the first input is longer than one chunk of 524288 bytes; its second chunk has 175712.
    const std::vector<Bytes> inputs = {test::random_bytes(700000, 3), skewed, Bytes(100000, 0xFF), Bytes(1, 0x80)};
    for (const Bytes& input : inputs) {
        SCOPED_TRACE(input.size());
        const Bytes stream = compress_with_chunk(input, 1u << 19);
        EXPECT_EQ(restore_with_chunk(stream, static_cast<uint32_t>(input.size()), 1u << 19), input);
    }
}

TEST(FastCoder, EncoderAndDecoderRunSideBySide) {
    // Two runs interleaved chunk by chunk share nothing.
    const Bytes a = test::random_bytes(5000, 1);
    const Bytes b = test::random_bytes(5000, 2);
    MemorySink sa, sb;
    RangeEncoder ea(sa), eb(sb);
    auto ma = std::make_unique<FastModel>();
    auto mb = std::make_unique<FastModel>();
    // Both inputs are exactly five pieces of 1000 bytes, so one loop serves both and no piece is
    // short.
    for (size_t pos = 0; pos < a.size(); pos += 1000) {
        fast_encode_bytes(ea, *ma, a.data() + pos, 1000);
        fast_encode_bytes(eb, *mb, b.data() + pos, 1000);
    }
    ea.flush();
    eb.flush();
    EXPECT_EQ(sa.bytes, encode_bytes(a));
    EXPECT_EQ(sb.bytes, encode_bytes(b));
}

// The plain C++ coders, which other processors run, make the same stream as
// the ones this build uses, and each decoder restores it in pieces of any
// size. Runs of one value make the next bit's cell the one just updated
// (cell 0 for zeros, an odd cell for ones); streams longer than the
// decoder's 64 KiB buffer take the byte-by-byte path at each buffer's end.
TEST(FastCoder, PortableCodersAgree) {
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"random", test::random_bytes(300000, 8)},
        {"zeros", Bytes(70000, 0x00)},
        {"ones", Bytes(70000, 0xFF)},
        {"runs between noise", test::concat({Bytes(3000, 0x00), test::random_bytes(3000, 9), Bytes(3000, 0xFF),
                                             Bytes(3000, 0x55), test::random_bytes(3000, 10), Bytes(3000, 0x01)})},
        {"one byte", {0xA5}},
    };
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const auto n = static_cast<uint32_t>(input.size());
        const Bytes stream = encode_bytes(input);
        MemorySink sink;
        RangeEncoder enc(sink);
        auto encoder_model = std::make_unique<FastModel>();
        fast_encode_bytes_portable(enc, *encoder_model, input.data(), n);
        enc.flush();
        EXPECT_EQ(sink.bytes, stream);

        for (const bool portable : {false, true}) {
            // For the one-byte input the piece of 1000 is longer than the data; the length is cut
            // to what is left, as it is for a short last piece.
            for (const uint32_t piece : {1u, 1000u, n}) {
                SCOPED_TRACE(std::string(portable ? "portable" : "this build's") + " decoder, pieces of " +
                             std::to_string(piece));
                MemorySource src(stream);
                RangeDecoder dec(src);
                // These calls bypass decode_chunks, so the decoder must be started here before the
                // first bit is read.
                dec.start();
                auto model = std::make_unique<FastModel>();
                Bytes out(input.size());
                for (uint32_t pos = 0; pos < n; pos += piece) {
                    const uint32_t len = n - pos < piece ? n - pos : piece;
                    (portable ? fast_decode_bytes_portable : fast_decode_bytes)(dec, *model, out.data() + pos, len);
                }
                EXPECT_EQ(out, input);
                // Right output is not enough: the decoder must not have read beyond the stream,
                // must have used all of it, and must be left with a code value of 0 once the
                // flushed bytes are in.
                EXPECT_EQ(dec.overrun, 0u);
                EXPECT_EQ(dec.code_value, 0u);
                EXPECT_EQ(dec.bytes_consumed(), stream.size());
                // The decoder's context has to end where the encoder's did, or bytes coded after
                // this point would be read with the wrong cells.
                EXPECT_EQ(model->hash, encoder_model->hash);
                EXPECT_EQ(model->history, encoder_model->history);
            }
        }
    }
}

void expect_damaged(const Bytes& stream, uint32_t length, uint32_t chunk_size) {
    try {
        const Bytes out = restore_with_chunk(stream, length, chunk_size);
        // Reaching this line means that nothing was thrown, which is the error here. An exception
        // of another type is not caught and fails the test as well.
        ADD_FAILURE() << "a stream of " << stream.size() << " bytes was restored to " << out.size() << " bytes";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Damaged) << e.what();
    }
}

TEST(FastCoder, TruncatedStreamIsDamaged) {
    const Bytes abc = {0x61, 0x62, 0x63};
    const Bytes stream = encode_bytes(abc);
    // The final cut leaves an empty stream. Cuts of one to three bytes remove only 00 bytes, so
    // the damage has to be noticed by what is missing, not by a changed value.
    for (size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        expect_damaged(Bytes(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut)), 3, 1u << 19);
    }
    // A long stream cut by its last byte, decoded in many chunks: the damage is
    // found in the last one.
    const Bytes input = test::random_bytes(20000, 5);
    const Bytes big = encode_bytes(input);
    // 20000 bytes in chunks of 4096 make four full chunks and a fifth of 3616.
    expect_damaged(Bytes(big.begin(), big.end() - 1), static_cast<uint32_t>(input.size()), 4096);
}

TEST(FastCoder, TruncatedRunWritesNoGarbage) {
    // The chunk in which the stream runs out is never written.
    const Bytes input = test::random_bytes(10000, 6);
    const Bytes stream = encode_bytes(input);
    const Bytes cut(stream.begin(), stream.begin() + 3000);
    // The decoder is set up here and not through restore_with_chunk, because the sink must still
    // be there for inspection after the exception.
    MemorySource src(cut);
    MemorySink sink;
    RangeDecoder dec(src);
    EXPECT_THROW(decode_chunks(fast_run(static_cast<uint32_t>(input.size()), 1000), dec, sink), Failure);
    // This has to hold before the next line, which uses the sink's size to form an iterator into
    // the input.
    ASSERT_LE(sink.bytes.size(), input.size());
    EXPECT_EQ(sink.bytes, Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(sink.bytes.size())));
    // Random bytes do not shrink, so 3000 bytes of stream cannot carry three whole chunks of 1000.
    EXPECT_LT(sink.bytes.size(), 3000u);
}

// Through the container: a JFIF-headed input takes the fast coder.
TEST(FastCoder, ContainerRoundTripAcrossModelSizes) {
    const Bytes input = test::jpeg_like(600000, 21);
    MemorySource src(input);
    MemorySink packed;
    compress_stream(src, input.size(), packed, 1);
    ASSERT_GE(packed.bytes.size(), HEADER_SIZE);
    EXPECT_EQ(packed.bytes[5], FILTER_FAST);
    // Header, the coder's stream, then the integrity trailer.
    const Bytes stream = encode_bytes(input);
    // The exact size is asserted first, so that the slice between header and trailer below is well
    // formed.
    ASSERT_EQ(packed.bytes.size(), HEADER_SIZE + stream.size() + TRAILER_SIZE);
    EXPECT_EQ(Bytes(packed.bytes.begin() + HEADER_SIZE, packed.bytes.end() - TRAILER_SIZE), stream);

    // The stream does not depend on the chunk size: a header naming another
    // model size restores the same bytes.
    for (uint8_t model : {1, 2, 9}) {
        SCOPED_TRACE(int{model});
        Bytes file = packed.bytes;
        // Byte 4 of the header names the model size; byte 5, the filter, stays as it was, so the
        // fast coder is still chosen.
        file[4] = model;
        MemorySource in(file);
        MemorySink out;
        const CodecResult r = restore_stream(in, out);
        EXPECT_EQ(out.bytes, input);
        // The count of consumed bytes includes the header and the trailer.
        EXPECT_EQ(r.consumed, file.size());
        EXPECT_EQ(r.written, input.size());
    }
}

TEST(FastCoder, OverstatedLengthIsDamaged) {
    // A header that claims far more data than the stream holds.
    const Bytes input = test::jpeg_like(1000, 21);
    MemorySource src(input);
    MemorySink packed;
    compress_stream(src, input.size(), packed, 1);
    Bytes file = packed.bytes;
    // The first four bytes hold the length. With all of them 0xFF the header claims 4294967295
    // bytes, in whatever order they are read, while the stream holds 1000.
    file[0] = file[1] = file[2] = file[3] = 0xFF;
    MemorySource in(file);
    MemorySink out;
    try {
        restore_stream(in, out);
        ADD_FAILURE() << "restored " << out.bytes.size() << " bytes";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Damaged) << e.what();
    }
}

}  // namespace
}  // namespace quelm
