/*
 * Checks that a bounded read returns the whole content of a regular file that fits, and reports a
 * distinct kind of error for a file over the bound, a path that does not exist, and a path that is
 * no regular file.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace common {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileBounded, ReadsWithinTheBoundAndRefusesEverythingElse) {
    const auto folder = fs::path(::testing::TempDir()) / ("file_read_" + std::to_string(::getpid()));
    // The name holds only the process id, which the system reuses, so a folder left by an earlier
    // run is cleared first.
    fs::remove_all(folder);
    fs::create_directories(folder / "a_folder");
    std::ofstream(folder / "ten") << "0123456789";
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(read_file_bounded(folder / "ten", 10).value(), "0123456789");
    // The bound is inclusive: ten bytes fit a bound of 10, and a bound of 9 gives an error, not
    // the first nine bytes.
    EXPECT_EQ(read_file_bounded(folder / "ten", 9).error().kind, FileReadError::Kind::TooLarge);
    EXPECT_EQ(read_file_bounded(folder / "missing", 10).error().kind, FileReadError::Kind::Missing);
    // Here a parent in the path is a file, not a folder; that counts as missing too.
    EXPECT_EQ(read_file_bounded(folder / "ten" / "below", 10).error().kind, FileReadError::Kind::Missing);
    EXPECT_EQ(read_file_bounded(folder / "a_folder", 10).error().kind, FileReadError::Kind::Failed);
    // A pipe without a writer is refused at once instead of blocking.
    EXPECT_EQ(read_file_bounded(folder / "fifo", 10).error().kind, FileReadError::Kind::Failed);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace common
