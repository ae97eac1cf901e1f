#pragma once
// Where a test program finds the build tree and its own folder's files. The
// paths are worked out at run time from where the program is, with only
// relative steps fixed at build time: the compiled tests do not depend on
// where the checkout lies, so a compiler cache shared by checkouts hits.

#include <filesystem>
#include <string>

namespace test_paths {

namespace detail {
inline std::string resolved(const char* relative) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string path = (exe.parent_path() / relative).lexically_normal().string();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
}  // namespace detail

// The build folder (CMake's binary directory).
inline const std::string& build_dir() {
    static const std::string dir = detail::resolved(MOVRIX_EXE_TO_BUILD_DIR);
    return dir;
}

// tests/<folder>/ in the source tree.
inline const std::string& folder_dir() {
    static const std::string dir = detail::resolved(MOVRIX_EXE_TO_TEST_DIR);
    return dir;
}

}  // namespace test_paths
