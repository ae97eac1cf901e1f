#pragma once
// A display test's scratch files, in a folder of this program's own below
// the temporary folder, removed when the program ends: the web processes
// of the test's windows write their caches there until then.

#include <filesystem>

#include "temp_folder.h"

namespace shell_test {

inline const std::filesystem::path& temp_root() {
    static const test_folder::TempFolder folder("movrix-shell-test");
    return folder.path();
}

inline std::filesystem::path temp_path(const char* name) { return temp_root() / name; }

}  // namespace shell_test
