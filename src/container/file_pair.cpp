/*
 * Opens a run's input, takes its status once and refuses a directory or an output that is the same
 * file. The calls go open_input, open_output, then commit, which hands the saved status of a
 * regular input to the output file. If a step throws, the destructor closes an input that is still
 * open.
 */
#include "container/file_pair.hpp"

#include <cerrno>

#include "common/error.hpp"
#include "container/file_stream.hpp"

namespace quelm {

namespace {

[[noreturn]] void fail_io(const std::filesystem::path& file, int error) { throw_io(file.string(), error); }

}  // namespace

FilePair::~FilePair() {
    if (in) std::fclose(in);
}

void FilePair::open_input() {
    in = std::fopen(input_.c_str(), "rb");
    if (!in) fail_io(input_, errno);
    check_input();
}

void FilePair::open_input(int fd) {
    in = stream_on_copy(fd, "rb", input_.string());
    check_input();
}

OutputFile& FilePair::open_output(const Options& options) {
    OutputRules rules;
    rules.replace = options.replace_output;
    rules.note_partial = options.output_opened;
    return output_file_.emplace(output_, rules);
}

void FilePair::commit(std::vector<std::string>& warnings) {
    output_file_->commit(S_ISREG(in_stat_.st_mode) ? &in_stat_ : nullptr, warnings);
    std::fclose(in);
    in = nullptr;
}

void FilePair::check_input() {
    if (fstat(fileno(in), &in_stat_) != 0) fail_io(input_, errno);
    // A directory opens for reading on Linux, but its reads fail and its "length" is meaningless.
    if (S_ISDIR(in_stat_.st_mode)) fail_io(input_, EISDIR);
    if (output_.empty()) return;
    struct stat out_stat {};
    // Device and inode are compared, not names, so a hard link or symlink to the input is caught
    // too; stat fails for an output that does not exist, and the run goes on.
    if (stat(output_.c_str(), &out_stat) == 0 && in_stat_.st_dev == out_stat.st_dev &&
        in_stat_.st_ino == out_stat.st_ino)
        throw Failure(FailureKind::Refused,
                      output_.string() + ": the output is the input file; refusing to overwrite it", output_);
}

}  // namespace quelm
