// Compresses and restores a buffer through the installed header and library.
#include <quelm/quelm.hpp>

#include <cstdio>
#include <string>

int main() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "an installed library compresses line " + std::to_string(i % 37) + "\n";
    const std::vector<uint8_t> data(text.begin(), text.end());

    quelm::Options options;
    options.model_size = 1;
    uint64_t last = 0;
    options.progress = [&last](uint64_t done, uint64_t) { last = done; };
    const std::vector<uint8_t> packed = quelm::compress(data, options);
    if (quelm::restore(packed) != data || last != data.size() || packed.size() >= data.size()) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    try {
        quelm::restore(std::vector<uint8_t>(packed.begin(), packed.begin() + 5));
        std::fprintf(stderr, "a cut file was not reported\n");
        return 1;
    } catch (const quelm::Failure& f) {
        if (f.kind() != quelm::FailureKind::Damaged) return 1;
    }
    std::printf("%zu bytes to %zu bytes and back\n", data.size(), packed.size());
    return 0;
}
