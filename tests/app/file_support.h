#pragma once
// File helpers the app tests share.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace app::testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace app::testing
