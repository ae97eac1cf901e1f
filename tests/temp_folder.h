#pragma once
// Scratch folders of the tests under the temporary folder ($TMPDIR, else
// /tmp), removed with everything in them whether the test passed or not.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_folder {

// A new, empty folder "<tag>-XXXXXX" (below `parent`, the temporary folder
// unless given), removed when it goes out of scope.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag = "movrix-test", const std::filesystem::path& parent = {}) {
        std::string pattern =
            ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / (tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() { remove(); }
    TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFolder& operator=(TempFolder&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& relative, const std::string& content) const {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    void remove() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

    std::filesystem::path path_;
};

namespace detail {

// Folders kept until the running test ends: the test object (and the
// threads it stops in its destructor) is gone by then.
class UntilTestEnd : public ::testing::EmptyTestEventListener {
public:
    static std::vector<std::filesystem::path>& folders() {
        static std::vector<std::filesystem::path> kept;
        return kept;
    }
    void OnTestEnd(const ::testing::TestInfo&) override { remove_all(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_all(); }

private:
    static void remove_all() {
        for (const auto& folder : folders()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        folders().clear();
    }
};

inline const bool kUntilTestEndListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new UntilTestEnd);
    return true;
}();

}  // namespace detail

// An empty folder "<tag>_<pid>_<suite>_<test>" for the running test (the
// same path when asked again within the test, emptied), removed when the
// test ends.
inline std::filesystem::path folder_for_test(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        info ? std::string(info->test_suite_name()) + "_" + info->name() : std::string("outside_a_test");
    auto folder = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    (void)detail::kUntilTestEndListening;
    detail::UntilTestEnd::folders().push_back(folder);
    return folder;
}

}  // namespace test_folder
