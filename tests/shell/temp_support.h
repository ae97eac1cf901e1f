#pragma once
// A display test's scratch files, in the test framework's temporary folder.

#include <gtest/gtest.h>

#include <filesystem>

namespace shell_test {

inline std::filesystem::path temp_path(const char* name) { return std::filesystem::path(::testing::TempDir()) / name; }

}  // namespace shell_test
