// The filter-mode table as the compressor and the listing read it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "container/filter_modes.hpp"
#include "container/member_scan.hpp"
#include "support/generators.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

// An input of every mode goes through detection, header and listing: the
// header holds the mode, the file restores, and the kind that the listing
// reads from the header is the one told while compressing (but for the bit
// depth, which the header does not keep; wave_channels means something only
// for RIFF audio).
TEST(FilterModes, EveryModeIsReportedTheSameFromTheHeader) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint8_t mode;
        bool fast_coder;  // of the kind reported
        InputKind::Filter filter;
        bool wave_audio;
    };
    using Filter = InputKind::Filter;
    const std::vector<Case> cases = {
        {"text", test::dictionary_text(20000, 1), FILTER_NONE, false, Filter::None, false},
        {"BMP", test::with_head(test::random_bytes(20000, 2), {'B', 'M'}), FILTER_DELTA, false, Filter::Delta, false},
        {"MZ executable", test::with_head(test::code_like(20000, 3), {'M', 'Z', 0x90, 0x00, 0x03}), FILTER_X86, false,
         Filter::X86, false},
        {"RIFF audio", test::wave_like(20000, 2, 16, 5), FILTER_AUDIO_DELTA, false, Filter::Delta, true},
        {"JPEG", test::jpeg_like(20000), FILTER_FAST, true, Filter::None, false},
    };
    std::set<uint8_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputKind told;
        MemorySource in(c.input);
        MemorySink out;
        compress_stream(in, c.input.size(), out, 1, [&told](const Detection& d) { told = input_kind(d); });
        ASSERT_GE(out.bytes.size(), HEADER_SIZE);
        const ContainerHeader header = parse_header(out.bytes.data());
        EXPECT_EQ(header.filter_mode, c.mode);
        seen.insert(header.filter_mode);

        const InputKind listed = kind_of_header(header);
        EXPECT_EQ(listed.fast_coder, c.fast_coder);
        EXPECT_EQ(listed.filter, c.filter);
        EXPECT_EQ(listed.wave_audio, c.wave_audio);
        EXPECT_EQ(listed.fast_coder, told.fast_coder);
        EXPECT_EQ(listed.filter, told.filter);
        EXPECT_EQ(listed.channels, told.channels);
        EXPECT_EQ(listed.sample_width, told.sample_width);
        EXPECT_EQ(listed.wave_audio, told.wave_audio);
        if (told.wave_audio) {
            EXPECT_EQ(listed.wave_channels, told.wave_channels);
        }
        EXPECT_EQ(test::restore_bytes(out.bytes), c.input);
    }
    // A row added to the table needs an input here.
    for (const FilterModeRow& row : FILTER_MODES) EXPECT_TRUE(seen.count(row.value)) << int{row.value};
}

}  // namespace
}  // namespace quelm
