// Conformance against files written by an independent encoder of the format:
// every file restores, and for the cases whose coding is fully determined our
// encoder writes the same coded stream byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_stream.hpp"
#include "container/codec.hpp"
#include "support/test_support.hpp"

namespace quelm {
namespace {

struct GoldenCase {
    std::string name;
    uint32_t model_size = 0;
    bool exact = false;  // false: only restoring is checked, the encoder may choose other phrase codes
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name << " (model " << c.model_size << ")"; }

std::vector<GoldenCase> load_manifest() {
    std::vector<GoldenCase> cases;
    std::ifstream f(test::golden_dir() / "MANIFEST.tsv");
    std::string line;
    std::getline(f, line);  // column names
    while (std::getline(f, line)) {
        std::istringstream row(line);
        GoldenCase c;
        std::string check;
        if (std::getline(row, c.name, '\t') && (row >> c.model_size) && (row >> check)) {
            c.exact = check == "exact";
            cases.push_back(c);
        }
    }
    return cases;
}

using test::compress_bytes;
using test::restore_bytes;

// Our files may carry an integrity trailer after the coded stream; the coded
// stream itself is what must match.
std::vector<uint8_t> coded_part(const std::vector<uint8_t>& ours, size_t golden_size) {
    if (ours.size() > golden_size) return {ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(golden_size)};
    return ours;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, RestoresTheIndependentFile) {
    const GoldenCase& c = GetParam();
    const auto input = test::read_file(test::golden_dir() / (c.name + ".in"));
    const auto golden = test::read_file(test::golden_dir() / (c.name + ".qlm"));
    EXPECT_EQ(restore_bytes(golden), input);
}

TEST_P(Golden, CompressesAsTheIndependentEncoder) {
    const GoldenCase& c = GetParam();
    const auto input = test::read_file(test::golden_dir() / (c.name + ".in"));
    const auto golden = test::read_file(test::golden_dir() / (c.name + ".qlm"));
    const auto ours = compress_bytes(input, c.model_size);
    if (c.exact) {
        ASSERT_GE(ours.size(), golden.size());
        const auto coded = coded_part(ours, golden.size());
        size_t first_difference = 0;
        while (first_difference < golden.size() && coded[first_difference] == golden[first_difference])
            ++first_difference;
        EXPECT_EQ(first_difference, golden.size()) << "first differing byte";
    } else {
        // Other phrase codes are allowed, but the dictionary must do as well.
        const double ratio = static_cast<double>(ours.size()) / static_cast<double>(golden.size());
        EXPECT_LT(ratio, 1.01) << ours.size() << " bytes against " << golden.size();
    }
    EXPECT_EQ(restore_bytes(ours), input);
}

INSTANTIATE_TEST_SUITE_P(Manifest, Golden, ::testing::ValuesIn(load_manifest()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace quelm
