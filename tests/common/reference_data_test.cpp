/*
 * Checks that ReferenceData reads files below a folder it opened once, and refuses links,
 * group-writable files and names that lead outside. The fixture builds a small data tree in a
 * temporary folder; the tests then change that tree behind an already opened ReferenceData and
 * look at what the next read answers. Errors carry a kind, which tells a missing file from a
 * refused one, and a text that names the offending path.
 */
#include "common/reference_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxReferenceBytes = 1u << 20;

// A folder made as a user with a 022 umask makes it.
class ReferenceDataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The modes of the files made below depend on the umask. With 022 they are not
        // group-writable; a looser umask such as 002 would make reads fail for a reason the test
        // did not set up. The umask belongs to the whole process, so TearDown puts the old one
        // back.
        umask_ = ::umask(022);
        data_ = temp_.path() / "data";
        temp_.write("data/i18n/skills/en.json", "first");
        temp_.write("data/i18n/npcs/en.json", "{}");
    }
    void TearDown() override { ::umask(umask_); }

    test_folder::TempFolder temp_{"reference-data"};
    fs::path data_;
    mode_t umask_ = 022;
};

// The folder is opened once: what its path leads to later is not read.
TEST_F(ReferenceDataFolder, ReadsGoThroughTheFolderOpenedFirst) {
    const ReferenceData reference(data_);
    fs::rename(data_, temp_.path() / "moved");
    temp_.write("data/i18n/skills/en.json", "second");
    EXPECT_EQ(reference.read("i18n/skills/en.json", kMaxReferenceBytes).value_or(""), "first");
    // A new object opens the path afresh and so finds the second tree.
    EXPECT_EQ(ReferenceData(data_).read("i18n/skills/en.json", kMaxReferenceBytes).value_or(""), "second");
}

// Every read is held to the rule of the opening again: a part changed since
// is refused by name, and no name leads out of the folder.
TEST_F(ReferenceDataFolder, ALaterReadRefusesWhatOthersCouldChangeAndNamesOutside) {
    const ReferenceData reference(data_);
    temp_.write("outside.json", "outside");
    const fs::path names = data_ / "i18n" / "skills" / "en.json";
    struct Case {
        const char* name;
        void (*change)(const fs::path& names, const fs::path& outside);
        const char* file;
        FileReadError::Kind kind;
        std::string why;  // how the error text ends
    };
    const std::vector<Case> cases = {
        {"a name file made a link",
         [](const fs::path& file, const fs::path& outside) {
             fs::remove(file);
             fs::create_symlink(outside, file);
         },
         "i18n/skills/en.json", FileReadError::Kind::Failed, names.string() + " is a link"},
        {"a folder made a link",
         [](const fs::path& file, const fs::path& outside) {
             // The real folder moves out and a link to it takes its place, so the same file is
             // still reachable but through a link.
             fs::rename(file.parent_path(), outside.parent_path() / "skills");
             fs::create_directory_symlink(outside.parent_path() / "skills", file.parent_path());
         },
         "i18n/skills/en.json", FileReadError::Kind::Failed, names.parent_path().string() + " is a link"},
        {"a name file its group may write",
         [](const fs::path& file, const fs::path&) { fs::permissions(file, fs::perms(0664)); }, "i18n/skills/en.json",
         FileReadError::Kind::Failed, names.string() + " can be written by its group (mode 664)"},
        {"a name leading out", [](const fs::path&, const fs::path&) {}, "../outside.json", FileReadError::Kind::Failed,
         "../outside.json is not a name below the folder"},
        {"a missing file", [](const fs::path&, const fs::path&) {}, "i18n/skills/xx.json",
         FileReadError::Kind::Missing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_ / "i18n" / "skills");
        // Each case starts from an unchanged tree. The folder moved out by the link case has to go
        // as well, or it would linger into the cases after it.
        fs::remove_all(temp_.path() / "skills");
        temp_.write("data/i18n/skills/en.json", "first");
        c.change(names, temp_.path() / "outside.json");
        const auto text = reference.read(c.file, kMaxReferenceBytes);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().kind, c.kind);
        // An empty ending matches any text, so for the missing file the kind is what counts.
        EXPECT_TRUE(text.error().text.ends_with(c.why)) << text.error().text;
    }
}

}  // namespace
}  // namespace common
