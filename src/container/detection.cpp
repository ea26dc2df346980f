/*
 * Picks a filter mode and its channel layout by comparing the start of the input with known
 * signatures. The rows run in order on one result and a later match overwrites an earlier one, so
 * the generic RIFF row must stay ahead of the audio block that refines it. Input that matches no
 * row keeps the defaults, which mean no filter.
 */
#include "container/detection.hpp"

#include <cstring>

namespace quelm {

namespace {

// Compares by length because several signatures contain zero bytes, where a string comparison
// would stop early.
bool starts_with(const uint8_t* w, const char* bytes, size_t n) { return std::memcmp(w, bytes, n) == 0; }

}  // namespace

Detection detect_file_type(const uint8_t w[DETECT_WINDOW]) {
    Detection d;
    // Little-endian: bytes 10 00 give 16.
    auto u16 = [w](int k) { return uint32_t{w[k]} | uint32_t{w[k + 1]} << 8; };
    auto set = [&d](uint8_t mode, uint32_t channels, uint8_t width) {
        d.filter_mode = mode;
        d.channel_count = channels;
        d.sample_width = width;
    };

    // The rows are told apart by their first bytes; only RIFF matches twice
    // (the generic row, then at most one of the audio rows, which replaces it).
    if (starts_with(w, "FORM", 4) && starts_with(w + 8, "AIFF", 4)) set(FILTER_DELTA, 2, 1);
    if (starts_with(w, "RIFF", 4)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "P6\x0A", 3)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "BM", 2)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "8BPS", 4)) d.filter_mode = FILTER_NONE;
    if (starts_with(w, "\x3F\x5F\x03\x00", 4)) d.filter_mode = FILTER_NONE, d.channel_count = 0;
    if (starts_with(w, "%PDF", 4)) d.filter_mode = FILTER_NONE, d.channel_count = 0;
    if (starts_with(w, "\xFF\xD8\xFF\xE0", 4)) d.filter_mode = FILTER_FAST;
    if (starts_with(w, "GIF8", 4)) d.filter_mode = FILTER_FAST;
    if (starts_with(w, "\xFF\xFB\xA0\x00", 4)) d.filter_mode = FILTER_FAST;
    if (starts_with(w, "\x30\x26\xB2\x75", 4)) d.filter_mode = FILTER_FAST;
    if (starts_with(w, "\x00\x00\x01\xBA\x44", 5)) d.filter_mode = FILTER_NONE, d.channel_count = 0;
    if (starts_with(w, "MM\x00*", 4)) set(FILTER_DELTA, 3, 1);
    if (starts_with(w, "MZ\x90\x00\x03", 5)) d.filter_mode = FILTER_X86;
    if (starts_with(w, "RIFF", 4)) {
        const uint32_t bits = u16(34);
        const uint32_t channels = u16(22);
        uint8_t width = 0;
        if (bits == 16) width = 2;
        if (bits == 8 || bits == 24) width = 1;  // 24-bit samples are differenced byte by byte
        if (bits == 32) width = 4;
        // Any other bit depth, such as 12, leaves width at 0 and keeps the generic RIFF row's
        // delta filter with one channel.
        if (width != 0) {
            if (channels == 0 || channels > MAX_DELTA_CHANNELS) {
                // The delta filter has 32 channel slots; such a file is coded unfiltered.
                set(FILTER_NONE, 0, 0);
            } else {
                set(FILTER_AUDIO_DELTA, channels, width);
                // Set only when the audio filter is chosen, so a file with 33 channels leaves
                // these fields at their defaults. For 24-bit audio wave_bits keeps 24 although the
                // sample width is 1.
                d.wave_audio = true;
                d.wave_bits = bits;
                d.wave_channels = channels;
            }
        }
    }
    if (starts_with(w, "\x00\x00\x02\x00", 4)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "\x00\x00\x0A\x00", 4)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "P5\x0A", 3)) set(FILTER_DELTA, 1, 1);
    if (starts_with(w, "\x89PNG\x0D", 5)) d.filter_mode = FILTER_NONE;
    return d;
}

}  // namespace quelm
