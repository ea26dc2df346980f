#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/detection.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

// A 64-byte window: the given bytes at `offset`, zero elsewhere.
struct Window {
    uint8_t bytes[DETECT_WINDOW] = {};

    Window& at(size_t offset, const std::vector<uint8_t>& b) {
        std::memcpy(bytes + offset, b.data(), b.size());
        return *this;
    }
    Window& text(size_t offset, const char* s) {
        std::memcpy(bytes + offset, s, std::strlen(s));
        return *this;
    }
    Window& u16(size_t offset, uint32_t v) { return at(offset, {uint8_t(v), uint8_t(v >> 8)}); }
};

// A RIFF header with bits per sample at byte 34 and channels at byte 22.
Window riff(uint32_t bits, uint32_t channels, const char* form = "WAVE") {
    Window w;
    w.text(0, "RIFF").text(8, form).u16(22, channels).u16(34, bits);
    return w;
}

struct DetectCase {
    const char* name;
    Window window;
    uint8_t mode;
    uint32_t channels;
    uint8_t width;
    bool audio = false;  // the audio message is due
};

void expect_detection(const DetectCase& c) {
    SCOPED_TRACE(c.name);
    const Detection d = detect_file_type(c.window.bytes);
    EXPECT_EQ(d.filter_mode, c.mode);
    EXPECT_EQ(d.channel_count, c.channels);
    EXPECT_EQ(d.sample_width, c.width);
    EXPECT_EQ(d.wave_audio, c.audio);
    // Whatever the detection writes, the restoring side accepts (for the
    // input of at least a window that it looked at).
    ContainerHeader h;
    h.total_length = DETECT_WINDOW;
    h.model_size = 5;
    h.filter_mode = d.filter_mode;
    h.channel_count = d.channel_count;
    h.sample_width = d.sample_width;
    EXPECT_NO_THROW(validate_header(h));
}

TEST(Detection, EverySignatureRow) {
    const std::vector<DetectCase> rows = {
        {"FORM/AIFF audio", Window().text(0, "FORM").text(8, "AIFF"), FILTER_DELTA, 2, 1},
        {"RIFF, not audio", riff(0, 2), FILTER_DELTA, 1, 1},
        {"P6 pixmap", Window().text(0, "P6\n"), FILTER_DELTA, 1, 1},
        {"BMP", Window().text(0, "BM"), FILTER_DELTA, 1, 1},
        {"PSD", Window().text(0, "8BPS"), FILTER_NONE, 0, 0},
        {"3F 5F 03 00", Window().at(0, {0x3F, 0x5F, 0x03, 0x00}), FILTER_NONE, 0, 0},
        {"PDF", Window().text(0, "%PDF"), FILTER_NONE, 0, 0},
        {"JFIF", Window().at(0, {0xFF, 0xD8, 0xFF, 0xE0}), FILTER_FAST, 0, 0},
        {"GIF", Window().text(0, "GIF8"), FILTER_FAST, 0, 0},
        {"MPEG audio frame", Window().at(0, {0xFF, 0xFB, 0xA0, 0x00}), FILTER_FAST, 0, 0},
        {"ASF", Window().at(0, {0x30, 0x26, 0xB2, 0x75}), FILTER_FAST, 0, 0},
        {"MPEG program stream", Window().at(0, {0x00, 0x00, 0x01, 0xBA, 0x44}), FILTER_NONE, 0, 0},
        {"big-endian TIFF", Window().text(0, "MM").at(2, {0x00, '*'}), FILTER_DELTA, 3, 1},
        {"MZ executable", Window().text(0, "MZ").at(2, {0x90, 0x00, 0x03}), FILTER_X86, 0, 0},
        {"RIFF 16-bit stereo", riff(16, 2), FILTER_AUDIO_DELTA, 2, 2, true},
        {"RIFF 8-bit mono", riff(8, 1), FILTER_AUDIO_DELTA, 1, 1, true},
        {"RIFF 24-bit, 6 channels: width 1", riff(24, 6), FILTER_AUDIO_DELTA, 6, 1, true},
        {"RIFF 32-bit, 4 channels", riff(32, 4), FILTER_AUDIO_DELTA, 4, 4, true},
        {"00 00 02 00", Window().at(0, {0x00, 0x00, 0x02, 0x00}), FILTER_DELTA, 1, 1},
        {"00 00 0A 00", Window().at(0, {0x00, 0x00, 0x0A, 0x00}), FILTER_DELTA, 1, 1},
        {"P5 graymap", Window().text(0, "P5\n"), FILTER_DELTA, 1, 1},
        {"PNG", Window().at(0, {0x89, 'P', 'N', 'G', 0x0D}), FILTER_NONE, 0, 0},
    };
    ASSERT_EQ(rows.size(), 22u);
    for (const DetectCase& c : rows) expect_detection(c);
}

TEST(Detection, NearMissesMatchNoRow) {
    const std::vector<DetectCase> cases = {
        {"all zero (empty input)", Window(), FILTER_NONE, 0, 0},
        {"FORM with AIFC", Window().text(0, "FORM").text(8, "AIFC"), FILTER_NONE, 0, 0},
        {"AIFF one byte late", Window().text(0, "FORM").text(9, "AIFF"), FILTER_NONE, 0, 0},
        {"RIFX", Window().text(0, "RIFX").u16(34, 16).u16(22, 2), FILTER_NONE, 0, 0},
        {"P6 then a blank", Window().text(0, "P6 "), FILTER_NONE, 0, 0},
        {"P5 then a blank", Window().text(0, "P5 "), FILTER_NONE, 0, 0},
        {"lowercase bm", Window().text(0, "bm"), FILTER_NONE, 0, 0},
        {"JPEG with EXIF marker E1", Window().at(0, {0xFF, 0xD8, 0xFF, 0xE1}), FILTER_NONE, 0, 0},
        {"GIF7", Window().text(0, "GIF7"), FILTER_NONE, 0, 0},
        {"MPEG frame FF FB A0 01", Window().at(0, {0xFF, 0xFB, 0xA0, 0x01}), FILTER_NONE, 0, 0},
        {"ASF last byte off", Window().at(0, {0x30, 0x26, 0xB2, 0x76}), FILTER_NONE, 0, 0},
        {"MM 00 2B", Window().at(0, {'M', 'M', 0x00, 0x2B}), FILTER_NONE, 0, 0},
        {"little-endian TIFF", Window().at(0, {0x49, 0x49, 0x2A, 0x00}), FILTER_NONE, 0, 0},
        {"MZ 90 00 04", Window().text(0, "MZ").at(2, {0x90, 0x00, 0x04}), FILTER_NONE, 0, 0},
        {"plain MZ", Window().text(0, "MZ"), FILTER_NONE, 0, 0},
        {"00 00 02 01", Window().at(0, {0x00, 0x00, 0x02, 0x01}), FILTER_NONE, 0, 0},
        {"00 00 0A 01", Window().at(0, {0x00, 0x00, 0x0A, 0x01}), FILTER_NONE, 0, 0},
        {"signature at offset 1", Window().at(1, {0xFF, 0xD8, 0xFF, 0xE0}), FILTER_NONE, 0, 0},
    };
    for (const DetectCase& c : cases) expect_detection(c);
}

TEST(Detection, RiffAudioCases) {
    const std::vector<DetectCase> cases = {
        {"12 bits: generic RIFF", riff(12, 2), FILTER_DELTA, 1, 1},
        {"bits read little-endian (0x1000)", Window().text(0, "RIFF").at(34, {0x00, 0x10}).u16(22, 2), FILTER_DELTA, 1,
         1},
        {"form type not examined", riff(16, 2, "AVI "), FILTER_AUDIO_DELTA, 2, 2, true},
        {"one channel", riff(16, 1), FILTER_AUDIO_DELTA, 1, 2, true},
        {"32 channels", riff(8, 32), FILTER_AUDIO_DELTA, 32, 1, true},
        // The delta filter serves 1..32 channels; anything else is coded unfiltered.
        {"0 channels", riff(16, 0), FILTER_NONE, 0, 0},
        {"33 channels", riff(32, 33), FILTER_NONE, 0, 0},
        {"channels read little-endian (512)", Window().text(0, "RIFF").u16(34, 16).at(22, {0x00, 0x02}),
         FILTER_NONE, 0, 0},
        {"65535 channels", riff(24, 65535), FILTER_NONE, 0, 0},
    };
    for (const DetectCase& c : cases) expect_detection(c);
}

TEST(Detection, AudioMessageValues) {
    const Detection d = detect_file_type(riff(24, 6).bytes);
    EXPECT_TRUE(d.wave_audio);
    EXPECT_EQ(d.wave_bits, 24u);  // bits per sample, not the width
    EXPECT_EQ(d.wave_channels, 6u);
}

// The compressor zero-fills the window past the end of a short input, so a
// 2-byte "BM" file is a BMP. The block-sorting coder may refuse or code the
// rest; the header is written before it runs.
TEST(ContainerHeader, ShortInputSeesAZeroFilledWindow) {
    const std::vector<uint8_t> input = {'B', 'M'};
    MemorySource in(input);
    MemorySink out;
    try {
        compress_stream(in, input.size(), out, 1);
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), FailureKind::Refused) << e.what();
    }
    ASSERT_GE(out.bytes.size(), HEADER_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + HEADER_SIZE),
              (std::vector<uint8_t>{2, 0, 0, 0, 1, FILTER_DELTA, 1, 0, 0, 0, 1}));
}

std::vector<uint8_t> header_bytes(const ContainerHeader& h) {
    std::vector<uint8_t> out(HEADER_SIZE);
    write_header_start(h, out.data());
    write_header_end(h, out.data() + 5);
    return out;
}

TEST(ContainerHeader, FieldOrderAndByteOrder) {
    // A 1000-byte RIFF 16-bit stereo file at model size 7.
    const Detection d = detect_file_type(riff(16, 2).bytes);
    ContainerHeader h;
    h.total_length = 1000;
    h.model_size = 7;
    h.filter_mode = d.filter_mode;
    h.channel_count = d.channel_count;
    h.sample_width = d.sample_width;
    const std::vector<uint8_t> expected = {0xE8, 0x03, 0x00, 0x00, 0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(header_bytes(h), expected);
}

TEST(ContainerHeader, ParseInvertsWrite) {
    ContainerHeader h;
    h.total_length = 0xFEDCBA98;
    h.model_size = 10;
    h.filter_mode = FILTER_AUDIO_DELTA;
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
    std::vector<uint8_t> input = test::random_bytes(5000, 3);
    std::memcpy(input.data(), riff(16, 2).bytes, DETECT_WINDOW);
    auto packed = test::compress_bytes(input, 2);
    ASSERT_EQ(packed[10], 2);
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

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

// Bytes that cannot start a compressed file are said to be none; bytes that
// can, but fail a check, are a damaged one.
TEST(ContainerHeader, NotACompressedFileOrADamagedOne) {
    using Bytes = std::vector<uint8_t>;
    const Bytes real = {100, 0, 0, 0, 4, FILTER_NONE, 0, 0, 0, 0, 0};  // then a stream would follow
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
        if (data.size() == HEADER_SIZE) data.insert(data.end(), {0, 1, 2, 3, 4, 5, 6, 7});
        MemorySource in(data);
        MemorySink out;
        try {
            restore_stream(in, out);
            ADD_FAILURE() << "restored";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), FailureKind::Damaged);
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(out.bytes.empty());
    }
}

}  // namespace
}  // namespace quelm
