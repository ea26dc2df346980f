// The input and output files of one run of the library's file functions, and
// the order in which they are opened, checked and put in place.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "container/output_file.hpp"
#include "quelm/quelm.hpp"

namespace quelm {

// The input is opened first, so that an input that cannot be read leaves the
// output untouched; the output is opened when the run has checked the input,
// as an OutputFile: put in place only by commit(), and otherwise left as it was.
class FilePair {
public:
    // Both paths are kept by reference: they must outlive the pair.
    FilePair(const std::filesystem::path& input, const std::filesystem::path& output)
        : input_(input), output_(output) {}
    FilePair(const FilePair&) = delete;
    FilePair& operator=(const FilePair&) = delete;
    ~FilePair();

    // Opens the input by name and checks it against the output; nothing is done to the output yet.
    void open_input();
    // The input is a descriptor of the caller's, read from its position.
    void open_input(int fd);

    OutputFile& open_output(const Options& options);

    // Puts the output in place with the input's permissions and times.
    void commit(std::vector<std::string>& warnings);

    std::FILE* in = nullptr;

private:
    void check_input();

    const std::filesystem::path& input_;
    const std::filesystem::path& output_;
    struct stat in_stat_ {};
    std::optional<OutputFile> output_file_;
};

}  // namespace quelm
