// Reference data that another user could change is never read, whatever the
// way he has into it: a link of his on the path, swapped once the folder was
// found, a folder of his inside it, or a link from it into his folder. The
// other user's files are made as root and handed to "nobody".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/startup_files.h"
#include "logging/startup_fixture.h"

namespace app {
namespace {

using namespace startup_test;

constexpr uid_t kOtherUser = 65534;
constexpr std::size_t kMaxNamesBytes = 1u << 20;
const std::string kOwnNames = R"({"100": "Own name"})";
const std::string kHostileNames = R"({"100": "Hostile name"})";

class ReferenceDataOfOthers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
        if (fs::exists("/usr/share/movrix-dps-meter/i18n/skills")) GTEST_SKIP() << "installed reference data";
        umask_ = ::umask(022);
        root_ = fresh_folder("refothers");
        fs::permissions(root_, fs::perms(0755));
        // A shared folder as /tmp is: anyone may add entries, only an
        // entry's owner may replace it. The working folder, so "data" in it
        // is a candidate.
        shared_ = root_ / "shared";
        fs::create_directory(shared_);
        fs::permissions(shared_, fs::perms(01777));
        previous_ = fs::current_path();
        fs::current_path(shared_);
        resource_ = root_ / "r" / "bin";
        fs::create_directories(resource_);
        // The other user's folder, which he may change at will.
        theirs_ = root_ / "theirs";
        write_names(theirs_ / "data");
        write_file(theirs_ / "data" / "i18n" / "skills" / "en.json", kHostileNames);
        write_file(theirs_ / "data" / "i18n" / "npcs" / "en.json", kHostileNames);
        hand_over(theirs_);
        built_in_ = common::built_in_reference_data();
        ASSERT_TRUE(built_in_) << "the build embeds data/";
    }
    void TearDown() override {
        if (previous_.empty()) return;
        fs::current_path(previous_);
        ::umask(umask_);
    }

    // A reference folder of the user's own, with the names he keeps.
    static void write_names(const fs::path& folder) {
        write_file(folder / "i18n" / "skills" / "en.json", kOwnNames);
        write_file(folder / "i18n" / "npcs" / "en.json", kOwnNames);
    }

    // Everything under `path` to the other user, writable by anyone.
    static void hand_over(const fs::path& path) {
        std::vector<fs::path> all{path};
        if (fs::is_directory(fs::symlink_status(path))) {
            for (const auto& entry : fs::recursive_directory_iterator(path)) all.push_back(entry.path());
        }
        for (const auto& p : all) {
            ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
            if (!fs::is_symlink(p)) fs::permissions(p, fs::perms(fs::is_directory(p) ? 0777 : 0666));
        }
    }

    static void make_link(const fs::path& target, const fs::path& link, uid_t owner) {
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    }

    // What the reference data found gives for the file: never the other
    // user's names, however late it is read.
    static void expect_not_hostile(const std::optional<common::ReferenceData>& found, const std::string& file) {
        ASSERT_TRUE(found);
        const auto text = found->read(file, kMaxNamesBytes);
        ASSERT_TRUE(text) << text.error().text;
        EXPECT_NE(*text, kHostileNames) << file;
    }

    fs::path root_, shared_, resource_, theirs_, previous_;
    std::optional<common::ReferenceData> built_in_;
    mode_t umask_ = 022;
};

// Over the user's own folder, the other user's link passes every check made
// of folders; swapped once found, it led every later read (a language
// change, a replay's DOT list, the catalogues) to his names. The link is
// never followed: the folder is skipped, with one line naming the link.
TEST_F(ReferenceDataOfOthers, AnotherUsersLinkInASharedFolderIsNotFollowedNowOrLater) {
    const fs::path mine = root_ / "mine" / "data";
    write_names(mine);
    make_link(mine, shared_ / "data", kOtherUser);
    LogCapture log(root_);

    const auto found = find_reference_data_folder(resource_);
    fs::remove(shared_ / "data");
    make_link(theirs_ / "data", shared_ / "data", kOtherUser);

    EXPECT_EQ(found, built_in_);
    expect_not_hostile(found, "i18n/skills/en.json");
    const auto lines = log.matching("[STARTUP_FILE] reference-data folder data skipped: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with((shared_ / "data").string() + " is a link of another user (uid 65534)"))
        << lines[0];

    // The user's own link there serves: only he may swap it.
    fs::remove(shared_ / "data");
    make_link(mine, shared_ / "data", 0);
    EXPECT_EQ(find_reference_data_folder(resource_), fs::path("data"));
}

// A folder the user keeps, whose every folder on the way is his or root's,
// is still skipped as a whole when what it holds is open to another user;
// the line names the part.
TEST_F(ReferenceDataOfOthers, WhatTheFolderHoldsIsHeldToTheSameRule) {
    const fs::path data = shared_ / "data";
    struct Case {
        const char* name;
        std::function<void()> open;
        const char* file;  // read after: the other user's names if he got in
        std::string why;
    };
    const std::vector<Case> cases = {
        {"another user's writable subfolder",
         [&] {
             fs::remove_all(data / "i18n" / "npcs");
             write_file(data / "i18n" / "npcs" / "en.json", kHostileNames);
             hand_over(data / "i18n" / "npcs");
         },
         "i18n/npcs/en.json", "data/i18n/npcs belongs to another user (uid 65534)"},
        {"a name file that is a link into another user's folder",
         [&] {
             fs::remove(data / "i18n" / "skills" / "en.json");
             fs::create_symlink(theirs_ / "data" / "i18n" / "skills" / "en.json",
                                data / "i18n" / "skills" / "en.json");
         },
         "i18n/skills/en.json", "data/i18n/skills/en.json is a link"},
        {"another user's name file",
         [&] {
             write_file(data / "i18n" / "skills" / "en.json", kHostileNames);
             ASSERT_EQ(::chown((data / "i18n" / "skills" / "en.json").c_str(), kOtherUser, kOtherUser), 0);
         },
         "i18n/skills/en.json", "data/i18n/skills/en.json belongs to another user (uid 65534)"},
    };
    LogCapture log(root_);
    std::size_t skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        write_names(data);
        ASSERT_EQ(find_reference_data_folder(resource_), fs::path("data")) << "the user's folder as made serves";
        c.open();
        const auto found = find_reference_data_folder(resource_);
        EXPECT_EQ(found, built_in_);
        expect_not_hostile(found, c.file);
        const auto lines = log.matching("[STARTUP_FILE] reference-data folder data skipped: ");
        ASSERT_EQ(lines.size(), ++skipped);
        EXPECT_TRUE(lines.back().ends_with(c.why)) << lines.back();
    }
}

}  // namespace
}  // namespace app
