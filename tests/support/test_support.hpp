// Helpers shared by the tests: temporary directories, whole-file I/O and
// running the real executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quelm::test {

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& data);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ToolRun {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs the quelm executable with the given arguments (argv[0] is supplied).
ToolRun run_quelm(const std::vector<std::string>& args);

std::filesystem::path golden_dir();

// Whole-buffer compression and restoration through the library (threads chosen automatically).
std::vector<uint8_t> compress_bytes(const std::vector<uint8_t>& input, uint32_t model_size);
std::vector<uint8_t> restore_bytes(const std::vector<uint8_t>& packed);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

}  // namespace quelm::test
