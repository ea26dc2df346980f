// The output of a file run, opened once and then written where it is safe:
// a regular file (or a name that does not exist yet) gets a new temporary
// file in its directory that takes the name only when the run has
// succeeded, so an existing file is never written in place; a device or
// FIFO gets the data on the very descriptor that was opened and checked.
// Symlinks and FIFOs in shared sticky directories are followed and opened
// only where the kernel's own protection would allow it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quelm {

struct OutputRules {
    bool replace = true;  // an existing output may be replaced
    bool unnamed = true;  // the temporary file has no name where the file system allows
    // Told the name of a file that this run made and that is to be removed
    // if the process is interrupted: once when the output is opened (empty:
    // nothing to remove), and again for the moment that a finished file
    // stands under a hidden name before it is renamed into place.
    std::function<void(const std::filesystem::path&)> note_partial;
};

class OutputFile {
public:
    // Opens the output for `path` as the rules allow, or throws a Failure
    // that names it and leaves everything as it was.
    OutputFile(const std::filesystem::path& path, const OutputRules& rules);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream() { return out_; }
    // The named file this run made, which a signal handler removes on
    // interruption; empty when there is none (a device, a FIFO, a
    // temporary file without a name).
    const std::filesystem::path& partial() const { return partial_path_; }
    // The data goes to a file of the run's own, which may be cut back.
    bool owned() const { return temporary_; }

    // Flushes and closes the stream (its write errors only show here),
    // gives the file the input's permissions and times (`input` null: a
    // new file's usual permissions), and puts it in place. Warnings for
    // what could not be carried over are appended.
    void commit(const struct stat* input, std::vector<std::string>& warnings);

private:
    void open_by_name();
    std::filesystem::path directory() const;
    void open_special(int target, const struct stat& st);
    void open_temporary(bool exists);
    bool try_unnamed();
    void open_named_temporary(bool exists);
    // Tries hidden names for `make` (0 or an errno), with the name noted as
    // the run's while it tries; 0, or the error that ended the tries.
    int make_hidden(const std::function<int(const std::string&)>& make);
    void link_into_place(int fd);
    void discard();
    void rename_into_place(const std::string& from);
    void copy_metadata(int fd, const struct stat* input, std::vector<std::string>& warnings) const;
    [[noreturn]] void fail(int error) const;

    std::filesystem::path path_;
    OutputRules rules_;
    std::string base_;   // the name within its directory
    int dir_ = -1;       // the output's directory
    int fd_ = -1;        // what is written
    std::FILE* out_ = nullptr;
    bool temporary_ = false;   // fd_ is a new file of this run's
    bool unnamed_ = false;     // ... made without a name
    std::string temp_name_;    // a file of this run's under this name in dir_, until it is in place
    std::filesystem::path partial_path_;
};

}  // namespace quelm
