// Compresses and restores a buffer through the installed headers and library,
// whole and in pieces.
#include <quelm/quelm.hpp>
#include <quelm/stream.hpp>

#include <cstdio>
#include <string>

int main() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "an installed library compresses line " + std::to_string(i % 37) + "\n";
    const std::vector<uint8_t> data(text.begin(), text.end());

    quelm::Options options;
    options.model_size = 1;
    uint64_t last = 0;
    // Captures last by reference, so last must outlive the calls made with options; after compress
    // it holds the final count reported.
    options.progress = [&last](uint64_t done, uint64_t) { last = done; };
    const std::vector<uint8_t> packed = quelm::compress(data, options);
    if (quelm::restore(packed) != data || last != data.size() || packed.size() >= data.size()) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    try {
        // Five bytes are too few, so restore must throw; reaching the next line is the failure.
        quelm::restore(std::vector<uint8_t>(packed.begin(), packed.begin() + 5));
        std::fprintf(stderr, "a cut file was not reported\n");
        return 1;
    } catch (const quelm::Failure& f) {
        if (f.kind() != quelm::FailureKind::Damaged) return 1;
    }
    // The same bytes back through a stream, in pieces of 100 bytes.
    quelm::RestoreStream restorer;
    std::vector<uint8_t> again;
    uint8_t room[333];
    bool ended = false;
    for (size_t pos = 0; !ended;) {
        const size_t n = packed.size() - pos < 100 ? packed.size() - pos : 100;
        std::span<const uint8_t> in(packed.data() + pos, n);
        const bool last = pos + n == packed.size();
        // On the final piece the loop goes on even with empty input, because one call can deliver
        // at most 333 bytes and more output may be waiting.
        while (!ended && (!in.empty() || last)) {
            std::span<uint8_t> out(room);
            ended = restorer.code(in, out, last);
            // The call moves in past the bytes it took and out past those it wrote, so out.data()
            // marks the end of the new output in room.
            again.insert(again.end(), room, out.data());
        }
        pos += n;
    }
    if (again != data) {
        std::fprintf(stderr, "the stream restored other bytes\n");
        return 1;
    }
    std::printf("%zu bytes to %zu bytes and back\n", data.size(), packed.size());
    return 0;
}
