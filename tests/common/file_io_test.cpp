/*
 * Checks the atomic replacement of a file and the sweep of temporary files left by unfinished
 * replacements. Each test works in a randomly named folder of its own, made in SetUp and deleted
 * in TearDown. The sweep test fills that folder from a table, gives every entry an age, notes the
 * names that should stay, and compares them with what is left after the sweep.
 */
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

namespace common {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("file_io_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // Sets the last write time `age` in the past (no symlink following).
    void age(const std::string& name, std::chrono::seconds by) const {
        // utimensat takes the access time first and the modification time second; both get the
        // same past value. Without the no-follow flag, the age meant for a link would land on its
        // target.
        timespec times[2] {};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= by.count();
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    // Sorted because directory iteration has no fixed order; the expected list has to be sorted in
    // the same way.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path folder_;
};

TEST_F(FileIoTest, ReplacedFileHoldsTheNewTextAndNoTemporaryFileStays) {
    ASSERT_TRUE(replace_file_atomically(folder_ / "a.json", "old"));
    ASSERT_TRUE(replace_file_atomically(folder_ / "a.json", "new"));
    std::ifstream in(folder_ / "a.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
    struct stat info {};
    ASSERT_EQ(::stat((folder_ / "a.json").c_str(), &info), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Only the helper's own leftovers go, and only once they are old enough not
// to be another process's save in progress.
TEST_F(FileIoTest, StaleTemporaryFilesOfTheAtomicWriteGo) {
    struct Case {
        const char* name;
        enum { File, Folder, Link } kind;
        int age_seconds;
        bool removed;
    };
    // The ages 5 and 61 lie on either side of the age limit. The rows aged 3600 that stay are old
    // enough to go, so it is their name or their kind that keeps them.
    const Case cases[] = {
        {"index.json.tmp-Ab12cZ", Case::File, 61, true},
        {"f1.replay.lz4.tmp-000000", Case::File, 3600, true},
        {"settings.json.tmp-qwerty", Case::File, 120, true},
        {"index.json.tmp-young1", Case::File, 5, false},       // a save in progress
        {"index.json.tmp-abc", Case::File, 3600, false},       // not six characters
        {"index.json.tmp-abc-12", Case::File, 3600, false},    // not letters and digits
        {"index.json.tmp-Abcdefg", Case::File, 3600, false},   // seven
        {".tmp-abcdef", Case::File, 3600, false},              // no name before the marker
        {"index.json", Case::File, 3600, false},
        {"f1.json.tmp", Case::File, 3600, false},
        {"dir.json.tmp-Folder", Case::Folder, 3600, false},
        {"link.json.tmp-Link12", Case::Link, 3600, false},
    };
    // The link's target lies beside the folder, so names() does not list it and TearDown does not
    // delete it; the test removes it itself.
    const fs::path outside = folder_.parent_path() / (folder_.filename().string() + "-outside");
    std::ofstream(outside) << "kept";
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        switch (c.kind) {
            case Case::File: std::ofstream(folder_ / c.name) << "partial"; break;
            case Case::Folder: fs::create_directory(folder_ / c.name); break;
            case Case::Link: fs::create_symlink(outside, folder_ / c.name); break;
        }
        // Has to follow the creation, which sets the entry's time to now.
        age(c.name, std::chrono::seconds(c.age_seconds));
        if (!c.removed) kept.push_back(c.name);
    }
    if (::geteuid() == 0) {  // another user's file of the pattern
        std::ofstream(folder_ / "x.json.tmp-Theirs") << "{}";
        ASSERT_EQ(::chown((folder_ / "x.json.tmp-Theirs").c_str(), 65534, 65534), 0);
        age("x.json.tmp-Theirs", std::chrono::seconds(3600));
        kept.push_back("x.json.tmp-Theirs");
    }
    std::sort(kept.begin(), kept.end());

    // Three rows have removed set. The names are compared as well, since the count alone would not
    // show that a wrong file went.
    EXPECT_EQ(remove_stale_temp_files(folder_), 3u);
    EXPECT_EQ(names(), kept);
    EXPECT_TRUE(fs::exists(outside));
    fs::remove(outside);
    EXPECT_EQ(remove_stale_temp_files(folder_ / "missing"), 0u);
}

}  // namespace
}  // namespace common
