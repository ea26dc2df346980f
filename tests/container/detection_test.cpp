/*
 * Plants file signatures in zero-filled windows, runs detect_file_type on them and compares the
 * filter mode, channel count, sample width and audio flag with the expected values. The tables
 * cover matching signatures, near misses and the RIFF audio rules, and they share one checking
 * function. That function also passes the result through validate_header, which ties detection to
 * what the restoring side accepts: a new detection result has to be allowed there too. The last
 * test goes through compress_stream instead, to see what detection puts in the header of an input
 * shorter than the window.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/container_header.hpp"
#include "container/detection.hpp"

namespace quelm {
namespace {

// A 64-byte window: the given bytes at `offset`, zero elsewhere.
struct Window {
    // The zero fill matters: bytes a case does not set must not vary or match a signature by
    // accident.
    uint8_t bytes[DETECT_WINDOW] = {};

    // Returns the window itself so that calls can be chained; where writes overlap, the later one
    // wins. Nothing checks the bounds, so offset plus length must stay within DETECT_WINDOW.
    Window& at(size_t offset, const std::vector<uint8_t>& b) {
        std::memcpy(bytes + offset, b.data(), b.size());
        return *this;
    }
    // Copies up to the terminating NUL and leaves that out, so signatures with a zero byte inside
    // them have to go through at().
    Window& text(size_t offset, const char* s) {
        std::memcpy(bytes + offset, s, std::strlen(s));
        return *this;
    }
    // Stores the low 16 bits, low byte first: 512 becomes 00 02.
    Window& u16(size_t offset, uint32_t v) { return at(offset, {uint8_t(v), uint8_t(v >> 8)}); }
};

// A RIFF header with bits per sample at byte 34 and channels at byte 22.
Window riff(uint32_t bits, uint32_t channels, const char* form = "WAVE") {
    // The other format fields stay zero, so the outcome rests on the RIFF tag, the bits and the
    // channels. The form type can be changed to show that it has no influence.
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
    // Defaults to false, so only the RIFF audio rows spell it out.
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
    // The length is set to a full window because these cases stand for inputs that really contain
    // the bytes examined.
    h.total_length = DETECT_WINDOW;
    h.model_size = 5;
    h.filter_mode = d.filter_mode;
    h.channel_count = d.channel_count;
    h.sample_width = d.sample_width;
    EXPECT_NO_THROW(validate_header(h));
}

TEST(Detection, EverySignatureRow) {
    // For RIFF, 8, 16 and 32 bits give widths of 1, 2 and 4 bytes, while 24 bits falls back to
    // width 1 because the delta filter has no three-byte layout. Zero bits is not taken as audio
    // and gets plain FILTER_DELTA. Rows that expect FILTER_NONE give the same values as a window
    // that matches nothing.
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
    // A row added or removed has to be matched by a change here, so the table cannot shrink
    // unnoticed.
    ASSERT_EQ(rows.size(), 22u);
    for (const DetectCase& c : rows) expect_detection(c);
}

TEST(Detection, NearMissesMatchNoRow) {
    // Most rows differ from a real signature in one detail: a last byte off by one, such as 2B for
    // the 2A of '*', a wrong letter case, or the right bytes one position late. A looser
    // comparison in the detection would turn one of them into a match.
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
    // Two rows pin the byte order by using values that would be plausible if read the other way.
    // Bits stored as 00 10 are 4096 and not audio, but would be 16 in big-endian order. Channels
    // stored as 00 02 are 512 and out of range, but would be 2. An audio file with an unusable
    // channel count does not fall back to the generic RIFF result: it gets FILTER_NONE and no
    // audio message.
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
    // The temporary window lives until the end of this statement, so the pointer stays valid
    // during the call.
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
        // A refusal is tolerated but not required; any other kind of failure fails the test.
        EXPECT_EQ(e.kind(), FailureKind::Refused) << e.what();
    }
    // Has to stop the test when it fails, because the range built below would otherwise run past
    // the end of the output.
    ASSERT_GE(out.bytes.size(), HEADER_SIZE);
    // Length 2 and model size 1, followed by the same mode, one channel and width 1 that the BMP
    // row expects from a full window.
    EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + HEADER_SIZE),
              (std::vector<uint8_t>{2, 0, 0, 0, 1, FILTER_DELTA, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace quelm
