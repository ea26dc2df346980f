/*
 * Turns a container header into its little-endian bytes and back, and decides which byte patterns
 * are accepted as a header. Parsing checks nothing, so a parsed header has to go through
 * validation before its fields are relied on. One function finds the first fault as a value, and
 * the throwing checks turn that value into a message. At the start of a file a looser plausibility
 * test runs first, which separates foreign data from a damaged header.
 */
#include "container/container_header.hpp"

#include <string>

#include "common/endian.hpp"
#include "common/error.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

// Fills header bytes 0 to 4. A length of 300 is stored as 2C 01 00 00, followed by the model size.
void write_header_start(const ContainerHeader& h, uint8_t out[5]) {
    store_le32(out, h.total_length);
    out[4] = h.model_size;
}

// Fills header bytes 5 to 10, so out[0] here is the byte that parse_header reads at in[5]. The
// offsets of both must change together.
void write_header_end(const ContainerHeader& h, uint8_t out[6]) {
    out[0] = h.filter_mode;
    store_le32(out + 1, h.channel_count);
    out[5] = h.sample_width;
}

ContainerHeader parse_header(const uint8_t in[HEADER_SIZE]) {
    ContainerHeader h;
    h.total_length = load_le32(in);
    h.model_size = in[4];
    h.filter_mode = in[5];
    h.channel_count = load_le32(in + 6);
    h.sample_width = in[10];
    return h;
}

namespace {

// Only the filter parameters the detection writes pass: any other layout would restore
// other bytes, unnoticed in a file without a check value.
HeaderFault filter_fault(const ContainerHeader& h) {
    const FilterModeRow* mode = find_filter_mode(h.filter_mode);
    if (!mode) return HeaderFault::FilterMode;
    switch (mode->layout) {
        case ChannelLayout::None:
            // The detection leaves both at 0 for every mode but the delta ones.
            if (h.channel_count != 0 || h.sample_width != 0) return HeaderFault::FilterFields;
            return HeaderFault::None;
        // The detection sets 1, 2 or 3 channels of width 1 for this mode. A new row there with 4
        // channels would need this bound raised too, or its files would be refused on restoring.
        case ChannelLayout::Bytes:
            // The image and AIFF rows of the detection: 1 to 3 channels of single bytes.
            if (h.channel_count < 1 || h.channel_count > 3 || h.sample_width != 1) return HeaderFault::DeltaLayout;
            return HeaderFault::None;
        case ChannelLayout::Audio:
            // The RIFF audio rows: 1 to 32 channels of 1, 2 or 4 bytes.
            if (h.channel_count == 0 || h.channel_count > MAX_DELTA_CHANNELS) return HeaderFault::ChannelCount;
            // Width 3 is refused because the detection gives 24-bit audio a width of 1.
            if (h.sample_width != 1 && h.sample_width != 2 && h.sample_width != 4) return HeaderFault::SampleWidth;
            return HeaderFault::None;
    }
    // Reached only when the row holds a layout that no case names.
    return HeaderFault::FilterMode;
}

}  // namespace

HeaderFault header_fault(const ContainerHeader& h) {
    if (!model_size_in_range(h.model_size)) return HeaderFault::ModelSize;
    const HeaderFault fault = filter_fault(h);
    if (fault != HeaderFault::None) return fault;
    // A compressor writes an empty input as the header alone, with the
    // filter mode that the detection gives an all-zero window.
    if (h.total_length == 0 && h.filter_mode != FILTER_NONE) return HeaderFault::EmptyFilterMode;
    return HeaderFault::None;
}

void validate_header(const ContainerHeader& h) {
    // The cases have no break and rely on throw_damaged not returning. std::to_string promotes the
    // one-byte fields to int, so they print as numbers, not characters.
    switch (header_fault(h)) {
        case HeaderFault::None: return;
        case HeaderFault::ModelSize:
            throw_damaged("model size " + std::to_string(h.model_size) + " in the header is not 1 to 10");
        case HeaderFault::FilterFields:
            throw_damaged("channel count " + std::to_string(h.channel_count) + " and sample width " +
                          std::to_string(h.sample_width) + " in the header of filter mode " +
                          std::to_string(h.filter_mode) + " (a compressor writes 0 and 0)");
        case HeaderFault::DeltaLayout:
            throw_damaged("channel count " + std::to_string(h.channel_count) + " and sample width " +
                          std::to_string(h.sample_width) + " in the header of filter mode " +
                          std::to_string(h.filter_mode) + " (a compressor writes 1 to 3 channels of width 1)");
        case HeaderFault::ChannelCount:
            throw_damaged("channel count " + std::to_string(h.channel_count) + " in the header is not 1 to 32");
        case HeaderFault::SampleWidth:
            throw_damaged("sample width " + std::to_string(h.sample_width) + " in the header of filter mode " +
                          std::to_string(h.filter_mode) + " is not 1, 2 or 4");
        case HeaderFault::FilterMode:
            throw_damaged("unknown filter mode " + std::to_string(h.filter_mode) + " in the header");
        case HeaderFault::EmptyFilterMode:
            throw_damaged("the header of an empty file holds filter mode " + std::to_string(h.filter_mode) +
                          ", which no compressor writes");
    }
}

void validate_following_header(const ContainerHeader& h) {
    try {
        validate_header(h);
    } catch (const Failure& e) {
        // Keeps the specific fault by appending the inner message to the new one.
        throw_damaged(std::string("the bytes after the compressed data do not start another compressed file: ") +
                      e.what());
    }
}

bool looks_like_header(const uint8_t* bytes, size_t n) {
    unsigned present = 0, out_of_range = 0;
    auto field = [&](bool in_range) {
        ++present;
        out_of_range += !in_range;
    };
    if (n >= 5) field(model_size_in_range(bytes[4]));
    if (n >= 6) field(find_filter_mode(bytes[5]) != nullptr);
    if (n >= 10) field(load_le32(bytes + 6) <= MAX_DELTA_CHANNELS);
    if (n >= 11) field(bytes[10] == 0 || bytes[10] == 1 || bytes[10] == 2 || bytes[10] == 4);
    // Without this, fewer than five bytes would pass below, as zero fields are out of range.
    if (present == 0) return false;
    // Ten bytes with model size 0 but a known mode and 2 channels give three fields with one out
    // of range, and pass. Six bytes with that model size fail.
    return present >= 3 ? out_of_range <= 1 : out_of_range == 0;
}

ContainerHeader first_header(const uint8_t* bytes, size_t n) {
    // This goes before the length check, so a 3-byte file is reported as not compressed, while 8
    // bytes with plausible fields are reported as cut short. The length check in turn keeps
    // parse_header from reading past the bytes at hand.
    if (!looks_like_header(bytes, n)) throw_not_compressed();
    if (n < HEADER_SIZE) throw_damaged("the file is shorter than its 11-byte header");
    const ContainerHeader h = parse_header(bytes);
    validate_header(h);
    return h;
}

}  // namespace quelm
