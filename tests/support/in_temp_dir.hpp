// A test fixture that runs each test inside a temporary directory of its
// own, so that names in commands and reports stay short.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace quelm::test {

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    // A bash command line in which `qlm` (also for tar) and `quelm` are the built executables.
    static ToolRun sh(const std::string& command) {
        const std::string bin = std::filesystem::path(QLM_EXE).parent_path().string();
        return run_shell("export PATH='" + bin + "':\"$PATH\"; " + command);
    }

    TempDir dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace quelm::test
