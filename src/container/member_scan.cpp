#include "container/member_scan.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "common/error.hpp"
#include "container/codec.hpp"
#include "container/file_stream.hpp"

namespace quelm {

InputKind input_kind(const Detection& d) {
    InputKind kind;
    kind.fast_coder = d.filter_mode == FILTER_FAST;
    if (d.filter_mode == FILTER_DELTA || d.filter_mode == FILTER_AUDIO_DELTA) kind.filter = InputKind::Filter::Delta;
    if (d.filter_mode == FILTER_X86) kind.filter = InputKind::Filter::X86;
    kind.channels = d.channel_count;
    kind.sample_width = d.sample_width;
    kind.wave_audio = d.wave_audio;
    kind.wave_bits = d.wave_bits;
    kind.wave_channels = d.wave_channels;
    return kind;
}

InputKind kind_of_header(const ContainerHeader& h) {
    Detection d;
    d.filter_mode = h.filter_mode;
    d.channel_count = h.channel_count;
    d.sample_width = h.sample_width;
    // The header marks RIFF audio but keeps no bit depth.
    d.wave_audio = h.filter_mode == FILTER_AUDIO_DELTA;
    d.wave_channels = h.channel_count;
    return input_kind(d);
}

namespace {

bool valid_header(const uint8_t* p) {
    try {
        validate_header(parse_header(p));
        return true;
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace

Listing scan_members(std::FILE* in, const std::string& name) {
    Listing listing;
    std::vector<uint8_t> buffer;
    uint64_t buffer_start = 0;  // file offset of buffer[0]
    bool at_end = false;
    constexpr size_t BLOCK = size_t{1} << 20;
    // Makes sure that `want` bytes from file offset `at` are in the buffer, or the file ends first.
    auto have = [&](uint64_t at, size_t want) {
        while (!at_end && buffer_start + buffer.size() < at + want) {
            // Drop what lies before `at`, then read on.
            if (at > buffer_start) {
                const size_t drop = static_cast<size_t>(std::min<uint64_t>(at - buffer_start, buffer.size()));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
                buffer_start += drop;
            }
            const size_t old = buffer.size();
            buffer.resize(old + BLOCK);
            const size_t got = read_stream(in, name, buffer.data() + old, BLOCK);
            buffer.resize(old + got);
            if (got == 0) at_end = true;
        }
        return buffer_start + buffer.size() >= at + want;
    };
    auto at = [&](uint64_t offset) { return buffer.data() + (offset - buffer_start); };

    uint64_t member = 0;  // offset of the member's header
    bool all_checked = true;
    for (;;) {
        if (!have(member, HEADER_SIZE)) throw_damaged("the file is shorter than its 11-byte header");
        const ContainerHeader header = parse_header(at(member));
        validate_header(header);
        if (listing.members == 0) {
            listing.model_size = header.model_size;
            listing.kind = kind_of_header(header);
        }
        ++listing.members;
        listing.original += header.total_length;
        uint64_t next = member + HEADER_SIZE;
        if (header.total_length != 0) {
            // The first trailer magic after the header that ends the file or precedes a header.
            bool found = false;
            for (uint64_t p = next; have(p, TRAILER_SIZE) && !found;) {
                const uint8_t* start = at(p);
                const size_t span = static_cast<size_t>(buffer_start + buffer.size() - p) - (TRAILER_SIZE - 1);
                const void* hit = memmem(start, span + 3, TRAILER_MAGIC, 4);
                if (!hit || static_cast<const uint8_t*>(hit) - start >= static_cast<std::ptrdiff_t>(span)) {
                    p += span;
                    continue;
                }
                p += static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - start);
                const uint64_t after = p + TRAILER_SIZE;
                if (!have(after, 1) || (have(after, HEADER_SIZE) && valid_header(at(after)))) {
                    next = after;
                    found = true;
                } else {
                    ++p;
                }
            }
            if (!found) {
                // No trailer: the member runs to the end of the file.
                all_checked = false;
                break;
            }
        }
        member = next;
        if (!have(member, 1)) break;
    }
    listing.checked = all_checked;
    return listing;
}

}  // namespace quelm
