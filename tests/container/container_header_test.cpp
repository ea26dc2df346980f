// The 11-byte header: its fields, which values pass its check, and how
// restoring treats a header that is cut, damaged or no header at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

// Both writers store through raw pointers, so the vector gets its full size first. The first
// writes bytes 0 to 4 (total length and model size); the second starts at byte 5 and writes the
// filter mode, channel count and sample width. A change of the split has to keep that offset in
// step.
std::vector<uint8_t> header_bytes(const ContainerHeader& h) {
    std::vector<uint8_t> out(HEADER_SIZE);
    write_header_start(h, out.data());
    write_header_end(h, out.data() + 5);
    return out;
}

TEST(ContainerHeader, FieldOrderAndByteOrder) {
    // A 1000-byte RIFF 16-bit stereo file at model size 7.
    ContainerHeader h;
    h.total_length = 1000;
    h.model_size = 7;
    h.filter_mode = FILTER_AUDIO_DELTA;
    h.channel_count = 2;
    h.sample_width = 2;
    // 1000 is 0x3E8, so the length is stored low byte first as E8 03 00 00. Model size 7 follows
    // at byte 4 and the filter mode at byte 5. The channel count takes bytes 6 to 9 as 02 00 00
    // 00, which leaves the width at byte 10.
    const std::vector<uint8_t> expected = {0xE8, 0x03, 0x00, 0x00, 0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(header_bytes(h), expected);
}

TEST(ContainerHeader, ParseInvertsWrite) {
    ContainerHeader h;
    // The bytes within each four-byte field differ, so a swapped or dropped byte shows up, and the
    // set top bit would expose a length passed through a signed type.
    h.total_length = 0xFEDCBA98;
    h.model_size = 10;
    h.filter_mode = FILTER_AUDIO_DELTA;
    // Far above the 32 channels that validation allows. parse_header still has to return it
    // unchanged, because parsing only decodes and the range check is left to validate_header.
    h.channel_count = 0x01020304;
    h.sample_width = 4;
    const auto bytes = header_bytes(h);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x98, 0xBA, 0xDC, 0xFE, 10, 3, 0x04, 0x03, 0x02, 0x01, 4}));
    const ContainerHeader back = parse_header(bytes.data());
    EXPECT_EQ(back.total_length, h.total_length);
    EXPECT_EQ(back.model_size, h.model_size);
    EXPECT_EQ(back.filter_mode, h.filter_mode);
    EXPECT_EQ(back.channel_count, h.channel_count);
    EXPECT_EQ(back.sample_width, h.sample_width);
}

TEST(ContainerHeader, Validation) {
    struct Case {
        uint8_t model_size;
        uint8_t mode;
        uint32_t channels;
        uint8_t width;
        bool valid;
    };
    // The rows probe both sides of each limit. Model size runs from 1 to 10, so 0 and 11 fail.
    // FILTER_DELTA takes 1 to 3 channels of width 1, while FILTER_AUDIO_DELTA takes 1 to 32
    // channels of width 1, 2 or 4. The other modes need both fields to be 0.
    const std::vector<Case> cases = {
        {1, FILTER_NONE, 0, 0, true},        {10, FILTER_NONE, 0, 0, true},     {0, FILTER_NONE, 0, 0, false},
        {11, FILTER_NONE, 0, 0, false},      {255, FILTER_FAST, 0, 0, false},   {5, FILTER_X86, 0, 0, true},
        {5, FILTER_FAST, 0, 0, true},        {5, FILTER_DELTA, 1, 1, true},     {5, FILTER_DELTA, 3, 1, true},
        {5, FILTER_DELTA, 0, 1, false},      {5, FILTER_DELTA, 33, 1, false},   {5, FILTER_AUDIO_DELTA, 2, 2, true},
        {5, FILTER_AUDIO_DELTA, 0, 2, false}, {5, FILTER_AUDIO_DELTA, 0xFFFFFFFF, 2, false},
        {5, FILTER_AUDIO_DELTA, 32, 4, true}, {5, FILTER_AUDIO_DELTA, 6, 1, true},
        // Sample layouts the delta filter would skip, restoring the differences instead.
        {5, FILTER_AUDIO_DELTA, 2, 3, false}, {5, FILTER_AUDIO_DELTA, 2, 0, false},
        {5, FILTER_AUDIO_DELTA, 2, 8, false}, {5, FILTER_DELTA, 1, 3, false},
        {5, FILTER_DELTA, 1, 0, false},
        // Mode 1 comes from image and AIFF signatures only: up to 3 channels of bytes.
        {5, FILTER_DELTA, 4, 1, false},      {5, FILTER_DELTA, 32, 4, false},   {5, FILTER_DELTA, 2, 2, false},
        {5, 4, 0, 0, false},                 {5, 254, 0, 0, false},             {5, 128, 1, 1, false},
        // Outside the delta modes the detection writes channel count and width as 0.
        {5, FILTER_NONE, 0, 1, false},       {5, FILTER_X86, 3, 0, false},      {5, FILTER_FAST, 0, 2, false},
    };
    for (const Case& c : cases) {
        // std::to_string promotes the uint8_t fields to int, so the trace shows numbers; streaming
        // them directly would print characters.
        SCOPED_TRACE("model " + std::to_string(c.model_size) + " mode " + std::to_string(c.mode) + " channels " +
                     std::to_string(c.channels) + " width " + std::to_string(c.width));
        ContainerHeader h;
        h.total_length = 100;
        h.model_size = c.model_size;
        h.filter_mode = c.mode;
        h.channel_count = c.channels;
        h.sample_width = c.width;
        if (c.valid) {
            EXPECT_NO_THROW(validate_header(h));
        } else {
            // EXPECT_THROW could check only the exception's type, and the kind matters here too.
            // ADD_FAILURE records the miss without throwing, so the handler below does not swallow
            // it.
            try {
                validate_header(h);
                ADD_FAILURE() << "accepted";
            } catch (const Failure& e) {
                EXPECT_EQ(e.kind(), FailureKind::Damaged);
            }
        }
    }
}

// A file without a trailer whose sample width was changed to 3 once restored
// its samples still differenced, with nothing to tell.
TEST(ContainerHeader, AnUnwrittenSampleWidthIsDamage) {
    const std::vector<uint8_t> input = test::wave_like(5000, 2, 16, 3);
    auto packed = test::compress_bytes(input, 2);
    // Byte 10 is the sample width. This confirms that the generated input was detected as two-byte
    // samples; otherwise the edit below would not be turning a real width into a wrong one.
    ASSERT_EQ(packed[10], 2);
    // With the trailer cut off, the error has to come from the header. The message check at the
    // end makes sure it was the width that was refused, not the missing trailer.
    packed.resize(packed.size() - TRAILER_SIZE);
    packed[10] = 3;
    std::string message;
    EXPECT_EQ(test::restore_error(packed, &message), FailureKind::Damaged);
    EXPECT_NE(message.find("sample width 3"), std::string::npos) << message;
}

TEST(ContainerHeader, EmptyInputIsTheHeaderAlone) {
    MemorySource in(nullptr, 0);
    MemorySink out;
    const CodecResult r = compress_stream(in, 0, out, 4);
    // A length of 0 ends the file after the header: no coded data and no trailer follow. Only the
    // model size, 4, is nonzero, since an empty input matches no signature. The 11 header bytes
    // count as written although nothing was consumed.
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(r.written, 11u);

    MemorySource back(out.bytes);
    MemorySink restored;
    const CodecResult d = restore_stream(back, restored);
    EXPECT_TRUE(restored.bytes.empty());
    EXPECT_EQ(d.consumed, 11u);
    EXPECT_EQ(d.written, 0u);
}

TEST(ContainerHeader, TruncatedHeaderIsDamaged) {
    const std::vector<uint8_t> full = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    // The bytes form a complete, valid file for an empty input, so the cut is the only thing
    // wrong. The loop covers lengths 0 to 10 and stops before 11, which would restore without
    // error.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        MemorySource in(full.data(), n);
        MemorySink out;
        try {
            restore_stream(in, out);
            ADD_FAILURE() << "a header of " << n << " bytes was accepted";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), FailureKind::Damaged);
        }
        EXPECT_TRUE(out.bytes.empty());
    }
}

TEST(ContainerHeader, InvalidHeaderIsDamagedBeforeAnyOutput) {
    // Model size 0 would give a chunk size of 2^18 if taken unchecked.
    const std::vector<uint8_t> file = {10, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0x00, 0x12, 0x34, 0x56, 0x78};
    MemorySource in(file);
    MemorySink out;
    EXPECT_THROW(restore_stream(in, out), Failure);
    EXPECT_TRUE(out.bytes.empty());
}

// Bytes that cannot start a compressed file are said to be none; bytes that
// can, but fail a check, are a damaged one.
TEST(ContainerHeader, NotACompressedFileOrADamagedOne) {
    using Bytes = std::vector<uint8_t>;
    // Valid as it stands, so each altered case below differs from a good header only in the bytes
    // it names.
    const Bytes real = {100, 0, 0, 0, 4, FILTER_NONE, 0, 0, 0, 0, 0};  // then a stream would follow
    // Each call edits a fresh copy, so changes do not carry over between cases. The offsets are
    // not checked and must stay below 11.
    auto changed = [&real](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        Bytes b = real;
        for (const auto& [at, value] : changes) b[at] = value;
        return b;
    };
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    const std::string not_compressed = "not a compressed file";
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;  // the start of it
    };
    // One bad field in an otherwise good header counts as damage, while two bad fields mean the
    // file was never compressed. Being cut counts as one of them: five good bytes are damaged, but
    // six bytes with model size 34 are not a compressed file. Four bytes hold only the length,
    // which tells nothing. Setting byte 9 to 1 gives a channel count of 0x01000000, or 16777216.
    // Setting byte 6 to 2 gives a count that is in range but does not fit FILTER_NONE.
    const std::vector<Case> cases = {
        {"empty", {}, not_compressed},
        {"four bytes: no field to tell", Bytes(real.begin(), real.begin() + 4), not_compressed},
        {"a cut header: its model size", Bytes(real.begin(), real.begin() + 5),
         "damaged compressed file: the file is shorter than its 11-byte header"},
        {"a cut header: its model size and filter mode", Bytes(real.begin(), real.begin() + 7),
         "damaged compressed file: the file is shorter than its 11-byte header"},
        {"five bytes of text", text("hello"), not_compressed},
        {"a short line", text("hello\n"), not_compressed},
        {"JSON, model size 34", text("{\"a\": 1, \"b\": 2}\n"), not_compressed},
        {"random bytes", test::random_bytes(1000, 7), not_compressed},
        {"model size damaged", changed({{4, 34}}), "damaged compressed file: model size 34 in the header"},
        {"filter mode damaged", changed({{5, 9}}), "damaged compressed file: unknown filter mode 9"},
        {"channel count damaged", changed({{9, 1}}), "damaged compressed file: channel count 16777216 and"},
        {"sample width damaged", changed({{10, 3}}), "damaged compressed file: channel count 0 and sample width 3"},
        {"all in range, but not together", changed({{6, 2}}), "damaged compressed file: channel count 2 and"},
        {"model size and filter mode", changed({{4, 34}, {5, 9}}), not_compressed},
        {"filter mode and sample width", changed({{5, 9}, {10, 3}}), not_compressed},
        {"a cut header with its model size damaged", Bytes{100, 0, 0, 0, 34, 0}, not_compressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = c.bytes;
        // Full headers get eight bytes after them, so the source does not end where the header
        // does. Cut headers keep their length, since padding would hide the cut.
        if (data.size() == HEADER_SIZE) data.insert(data.end(), {0, 1, 2, 3, 4, 5, 6, 7});
        MemorySource in(data);
        MemorySink out;
        try {
            restore_stream(in, out);
            ADD_FAILURE() << "restored";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), FailureKind::Damaged);
            // rfind with position 0 can match only at the very start, so a result of 0 means the
            // message begins with the expected text. The rest of the wording stays free to change.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(out.bytes.empty());
    }
}

}  // namespace
}  // namespace quelm
