/*
 * Checks that keep_aside renames a file within its own folder and answers the new path, and that a
 * failed call answers the system's error text and changes nothing on disk. Both tests work in a
 * folder from fresh_folder and compare contents through read_text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/file_io.h"
#include "temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

fs::path fresh_folder() { return test_folder::folder_for_test("keep_aside"); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(KeepAside, TheFileMovesToItsKeptName) {
    const auto folder = fresh_folder();
    const auto file = folder / "state.json";
    std::ofstream(file, std::ios::binary) << "{\"cut";
    auto kept = keep_aside(file);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->parent_path(), folder);
    const std::string name = kept->filename().string();
    ASSERT_EQ(name.rfind("state.json.corrupt-", 0), 0u) << name;
    // Skips the 19 characters of "state.json.corrupt-"; what follows must start with a number
    // above 1.7e12, the size of a present-day Unix time in milliseconds.
    EXPECT_GT(std::stoll(name.substr(19)), 1'700'000'000'000);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_text(*kept), "{\"cut");
}

TEST(KeepAside, FailuresLeaveEverythingInPlace) {
    const auto folder = fresh_folder();
    auto missing = keep_aside(folder / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(folder));

    // A name that fits, whose kept name is longer than a name may be.
    const auto file = folder / std::string(250, 'n');
    // 250 bytes fit the usual 255-byte limit for a name, but ".corrupt-" alone brings it to 259.
    std::ofstream(file, std::ios::binary) << "x";
    auto too_long = keep_aside(file);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "File name too long");
    EXPECT_EQ(read_text(file), "x");
}

}  // namespace
}  // namespace common
