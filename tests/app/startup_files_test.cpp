/*
 * Checks how a program start picks its data folder, finds the reference data and reads the small
 * JSON files kept in both. The tests build a fresh folder tree, set up environment variables,
 * permissions or file contents, call one startup function and compare its answer. Most of them
 * also read the log through a LogCapture, which has to exist before the call whose lines it should
 * hold. Environment, umask and working folder belong to the whole process, so the tests override
 * them for a limited scope or put them back.
 */
#include "app/startup_files.h"

#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/data_folder.h"
#include "logging/startup_fixture.h"
#include "test_paths.h"

namespace app {
namespace {

using namespace startup_test;

// --- Data folder ---

TEST(DataFolder, ChosenFromAppdataThenXdgThenHome) {
    // An absent optional stands for a variable that is not set at all, which is a different input
    // from one set to an empty string.
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::string expected;
    };
    // The rows drop one source at a time. Row two has no APPDATA, so /xdg wins although HOME is
    // set too; the last row has only HOME left, and only then is .local/share put between the base
    // and the program's folder.
    const Case cases[] = {
        {"/roam", "/xdg", "/home/u", "/roam/movrix-dps-meter"},
        {std::nullopt, "/xdg", "/home/u", "/xdg/movrix-dps-meter"},
        {"", "/xdg", "/home/u", "/xdg/movrix-dps-meter"},  // empty counts as unset
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/movrix-dps-meter"},
    };
    auto folder = fresh_folder("data");
    LogCapture log(folder);
    for (const auto& c : cases) {
        // All three variables are overridden in every round, so whatever the machine running the
        // test has set cannot decide the result.
        EnvOverride appdata("APPDATA", c.appdata), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(choose_data_folder(), fs::path(c.expected));
        EXPECT_EQ(default_data_folder(), fs::path(c.expected));
    }
    // One capture spans all four rounds, so a fallback warning in any of them would fail here.
    EXPECT_TRUE(log.matching("app_data_dir()").empty());
}

TEST(DataFolder, WithoutAnyUserFolderFallsBackToAPrivateTemporaryFolderWithOneWarning) {
    auto folder = fresh_folder("data");
    EnvOverride appdata("APPDATA", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
    // Points the temporary folder into the test's own tree, which makes the expected path
    // predictable and keeps the fallback away from the machine's real one.
    EnvOverride tmp("TMPDIR", folder.string());
    LogCapture log(folder);

    const auto chosen = choose_data_folder();
    // The user id is part of the name, so users sharing one temporary folder get different paths:
    // uid 1000 gives movrix-dps-meter-1000.
    EXPECT_EQ(chosen, folder / ("movrix-dps-meter-" + std::to_string(::getuid())));
    struct stat info {};
    // lstat does not follow links. With stat, a link to a directory would pass the S_ISDIR check
    // below.
    ASSERT_EQ(::lstat(chosen.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type and the sticky and set-id bits, leaving only the permissions.
    // They must be exactly 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Only the fixed start of the line is matched, because the reason in the brackets depends on
    // the system. The text after the closing bracket is checked separately.
    const auto warnings = log.matching("app_data_dir() failed (");
    // This has to be an ASSERT: with no warning, reading warnings[0] would be out of range.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("), falling back to %APPDATA%/temp"), std::string::npos) << warnings[0];
}

// The name the fallback normally takes is occupied twice, first by a link and then by a folder
// with too wide a mode. Both times the fallback must give a different path instead of using what
// it finds.
TEST(DataFolder, TemporaryFallbackNeverUsesAFolderItDoesNotOwnPrivately) {
    auto folder = fresh_folder("data");
    EnvOverride tmp("TMPDIR", folder.string());
    const auto usual = folder / ("movrix-dps-meter-" + std::to_string(::getuid()));

    // Planted as a link to somewhere else.
    fs::create_directories(folder / "elsewhere");
    // The target is an ordinary folder of the same user, so a check that followed the link would
    // see nothing wrong with it. The link itself has to be noticed.
    fs::create_directory_symlink(folder / "elsewhere", usual);
    auto chosen = temp_data_folder();
    EXPECT_NE(chosen, usual);
    EXPECT_EQ(chosen.parent_path(), folder);
    // is_directory follows links and would accept one to a folder, so the second test is what
    // proves a real directory.
    EXPECT_TRUE(fs::is_directory(chosen) && !fs::is_symlink(chosen));

    // Readable by others.
    fs::remove(usual);
    // The link is gone by now, so the name is free for a real folder. Its mode is set by a
    // separate chmod because the umask would otherwise have a say in it.
    fs::create_directory(usual);
    ::chmod(usual.c_str(), 0755);
    // The user owns this folder, so only the 0755 mode can rule it out.
    EXPECT_NE(temp_data_folder(), usual);
}

TEST(DataFolder, CreatedPrivateWithItsParents) {
    auto folder = fresh_folder("data");
    // Neither "a" nor "b" exists yet, so the call has to make the whole chain. The mode is then
    // checked on the last folder only.
    const auto data = folder / "a" / "b" / "movrix-dps-meter";
    ASSERT_TRUE(create_data_folder(data));
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(create_data_folder(data)) << "an existing folder is fine";

    // A path that exists but is a regular file must give false; existing alone is not enough.
    write_file(folder / "file", "x");
    EXPECT_FALSE(create_data_folder(folder / "file"));
}

// --- Reference-data folder ---

class ReferenceFolder : public ::testing::Test {
protected:
    // The umask and the working folder are process-wide, so their old values are stored for
    // TearDown.
    void SetUp() override {
        // Folders as an install or a checkout makes them: only their owner
        // writes them.
        umask_ = ::umask(022);
        root_ = fresh_folder("ref");
        // Sets the mode outright, so the tests start from a root that group and others cannot
        // write, whatever fresh_folder gave it.
        fs::permissions(root_, fs::perms(0755));
        // The working folder holds neither "data" nor "../data" unless a case
        // makes them.
        work_ = root_ / "w" / "work";
        // Two levels deep, so that "../data" resolves to root_/w/data and stays inside the test's
        // tree.
        fs::create_directories(work_);
        previous_ = fs::current_path();
        fs::current_path(work_);
        // Two levels deep for the same reason: "../../data" seen from here is root_/data, and
        // "../share" is root_/r/share.
        resource_ = root_ / "r" / "bin";
        fs::create_directories(resource_);
    }
    // Runs after a failed assertion too, so a failing case does not pass its working folder or
    // umask on to the next test.
    void TearDown() override {
        fs::current_path(previous_);
        ::umask(umask_);
    }

    // i18n/skills is the one entry that makes a folder count as reference data in the search; the
    // files inside it are not needed.
    static void make_reference(const fs::path& folder) { fs::create_directories(folder / "i18n" / "skills"); }

    fs::path root_, work_, resource_, previous_;
    mode_t umask_ = 022;
};

TEST_F(ReferenceFolder, CandidatesKeepTheirOrder) {
    const auto candidates = reference_data_candidates(resource_);
    // Paths compare by their parts and not by where they lead, so the ".." parts must still be
    // there: a shortened r/share would not be equal. Places relative to the program come first,
    // then those relative to the working folder, then the system-wide one.
    const std::vector<fs::path> expected = {
        resource_ / "data",
        resource_ / ".." / "share" / "movrix-dps-meter",
        resource_ / ".." / ".." / "data",
        "data",
        "../data",
        "/usr/share/movrix-dps-meter",
    };
    EXPECT_EQ(candidates, expected);
}

TEST_F(ReferenceFolder, FirstCandidateHoldingSkillNamesWins) {
    // Every candidate in the tree holds reference data; each round removes the
    // winner so that the next one must be found.
    const std::vector<fs::path> in_tree = {
        resource_ / "data",
        resource_ / ".." / "share" / "movrix-dps-meter",
        resource_ / ".." / ".." / "data",
        "data",
        "../data",
    };
    for (const auto& c : in_tree) make_reference(c.is_absolute() ? c : work_ / c);
    // Works because removing a winner leaves the later candidates in place: round one finds
    // resource_/data, round two the share folder, and so on down to "../data".
    for (const auto& expected : in_tree) {
        auto found = find_reference_data_folder(resource_);
        // The next line dereferences the result, so an empty one has to end the test here.
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, expected) << "kept as built, not made absolute";
        fs::remove_all(expected.is_absolute() ? expected : work_ / expected);
    }
}

TEST_F(ReferenceFolder, AFolderWithoutSkillNamesIsSkipped) {
    fs::create_directories(resource_ / "data" / "i18n");  // no "skills"
    make_reference(work_ / "data");
    // The first candidate exists but lacks the marker entry, so the search goes on to the fourth
    // one, the working folder's "data".
    EXPECT_EQ(find_reference_data_folder(resource_), fs::path("data"));

    // A plain file named "skills" counts too.
    write_file(resource_ / "data" / "i18n" / "skills", "");
    // The same call now answers with the first candidate, so an earlier result is not remembered:
    // the disk is looked at again.
    EXPECT_EQ(find_reference_data_folder(resource_), resource_ / "data");
}

TEST_F(ReferenceFolder, NoFolderFoundTakesTheBuiltInCopyAndWarnsOnlyWithoutOne) {
    // The system-wide folder is the last candidate and lies outside the test's tree. If it holds
    // data it would be found, and the case without any folder could not be produced.
    if (fs::exists("/usr/share/movrix-dps-meter/i18n/skills")) GTEST_SKIP() << "installed reference data";
    LogCapture log(root_);
    const auto built_in = common::built_in_reference_data();
    ASSERT_TRUE(built_in) << "the build embeds data/";
    EXPECT_EQ(find_reference_data_folder(resource_), built_in);
    // An empty folder() is how the built-in copy is told from data found on disk.
    EXPECT_FALSE(built_in->folder());
    EXPECT_TRUE(log.matching("Failed to find data directory!").empty());

    // Passing nullopt replaces the built-in copy that the one-argument call falls back to, so
    // nothing is left to return.
    EXPECT_FALSE(find_reference_data_folder(resource_, std::nullopt));
    // The count covers both searches so far. The first one added no line, so this one comes from
    // the search without a fallback.
    EXPECT_EQ(log.matching("Failed to find data directory!").size(), 1u);

    // A folder found still comes before the built-in copy.
    make_reference(work_ / "data");
    EXPECT_EQ(find_reference_data_folder(resource_), common::ReferenceData(fs::path("data")));
}

// Reference data another user could change is never read: a folder that
// group or others may write, on the way or at the end, or that belongs to
// another user, or a folder or file in it that does or is a link, is
// skipped as a whole with one line naming the part and why, and the copy
// built in serves; a folder only its owner writes still serves.
TEST_F(ReferenceFolder, AFolderOtherUsersCouldChangeIsSkipped) {
    if (fs::exists("/usr/share/movrix-dps-meter/i18n/skills")) GTEST_SKIP() << "installed reference data";
    const auto built_in = common::built_in_reference_data();
    ASSERT_TRUE(built_in) << "the build embeds data/";
    const fs::path data = root_ / "w" / "data";  // "../data" of the working folder
    // Lies outside the searched places and is reached only through the link that one of the cases
    // makes.
    const fs::path planted = root_ / "shared" / "data";
    make_reference(data);
    make_reference(planted);
    const fs::path names = data / "i18n" / "npcs" / "en.json";
    write_file(names, "{}");
    write_file(root_ / "elsewhere.json", "{}");
    // Giving a folder to another user needs root, so that case is left out for ordinary users.
    const bool root = ::geteuid() == 0;
    auto mode = [](const fs::path& path, unsigned bits) { fs::permissions(path, fs::perms(bits)); };
    // open brings about one fault and close undoes it, so the cases can run one after another on
    // the same tree. why is the expected end of the log line.
    struct Case {
        const char* name;
        std::function<void()> open, close;
        std::string why;
        bool needs_root = false;
    };
    // The expected reasons name paths in two ways. The folder itself and those above it appear
    // with their absolute path, while entries inside it appear below "../data", the form in which
    // the candidate was searched.
    const std::vector<Case> cases = {
        {"anyone writes it", [&] { mode(data, 0777); }, [&] { mode(data, 0755); },
         data.string() + " can be written by other users (mode 777)"},
        // A 002 umask and a shared group make such a folder.
        {"its group writes it", [&] { mode(data, 0775); }, [&] { mode(data, 0755); },
         data.string() + " can be written by its group (mode 775)"},
        {"anyone writes the folder holding it", [&] { mode(data.parent_path(), 0777); },
         [&] { mode(data.parent_path(), 0755); },
         data.parent_path().string() + " can be written by other users (mode 777)"},
        {"a link into a folder anyone writes",
         [&] {
             // The real folder is moved aside so that the link can take its name. The link's
             // target has a normal mode; only the folder around the target is open to others, so
             // the check has to look at where the link leads and at the way there.
             fs::rename(data, root_ / "kept");
             mode(planted.parent_path(), 0777);
             fs::create_directory_symlink(planted, data);
         },
         [&] {
             // Removes the link and not its target. The shared folder keeps its 0777 mode, which
             // does not matter later because the path no longer runs through it.
             fs::remove(data);
             fs::rename(root_ / "kept", data);
         },
         planted.parent_path().string() + " can be written by other users (mode 777)"},
        {"a folder in it its group writes", [&] { mode(names.parent_path(), 0775); },
         [&] { mode(names.parent_path(), 0755); }, "../data/i18n/npcs can be written by its group (mode 775)"},
        {"a file in it anyone writes", [&] { mode(names, 0666); }, [&] { mode(names, 0644); },
         "../data/i18n/npcs/en.json can be written by other users (mode 666)"},
        {"a name file that is a link",
         [&] {
             // The target is a plain file with harmless content, so being a link is the only
             // reason left to refuse it.
             fs::remove(names);
             fs::create_symlink(root_ / "elsewhere.json", names);
         },
         [&] {
             fs::remove(names);
             write_file(names, "{}");
         },
         "../data/i18n/npcs/en.json is a link"},
        {"another user's", [&] { ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(data.c_str(), 0, 0), 0); }, data.string() + " belongs to another user (uid 65534)",
         true},
    };
    LogCapture log(root_);
    // Counts the skip lines expected so far, since the capture collects them over all cases.
    size_t skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        c.open();
        EXPECT_EQ(find_reference_data_folder(resource_), built_in);
        const auto lines = log.matching("[STARTUP_FILE] reference-data folder ../data skipped: ");
        // Exactly one more line per case: the third expects three in total. This also proves that
        // the search after the previous close() logged no skip.
        ASSERT_EQ(lines.size(), ++skipped);
        EXPECT_TRUE(lines.back().ends_with(c.why)) << lines.back();
        c.close();
        // With the fault undone the same folder serves again, so a refusal does not stick.
        EXPECT_EQ(find_reference_data_folder(resource_), fs::path("../data"));
    }
    // A root-owned sticky folder on the way (as /tmp) changes nothing: no
    // one else may replace what the user has there.
    if (root) {
        mode(data.parent_path(), 01777);
        EXPECT_EQ(find_reference_data_folder(resource_), fs::path("../data"));
        mode(data, 01777);
        EXPECT_EQ(find_reference_data_folder(resource_), built_in) << "but not as the folder itself";
    }
}

// --- Files read from the reference data ---

TEST(DotSkillIds, DistinctCodesAreCountedAndBadFilesGiveNone) {
    // warned is kept apart from expected because a missing file and a refused one both give zero
    // ids, but only the refused one is logged.
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        size_t expected;
        bool warned;
    };
    // One bad element refuses the whole file: in "[1, 2147483648]" the 1 would fit, but the second
    // value is one above the signed 32-bit maximum, so the result is empty. The oversized row is
    // valid JSON of just over 2 MiB, so its size alone is the fault.
    const Case cases[] = {
        {"duplicates", "[5, 5, 7]", 2, false},
        {"signed range", "[-2147483648, 2147483647]", 2, false},
        {"missing", std::nullopt, 0, false},
        {"empty", "", 0, true},
        {"not an array", "{\"a\": 1}", 0, true},
        {"element too wide", "[1, 2147483648]", 0, true},
        {"fraction", "[1, 2.5]", 0, true},
        {"trailing data", "[1] x", 0, true},
        {"oversized", "[" + std::string(2u << 20, ' ') + "1]", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = fresh_folder("dot");
        if (c.text) write_file(folder / "dot_skill_ids.json", *c.text);
        LogCapture log(folder);
        EXPECT_EQ(load_dot_skill_ids(folder).size(), c.expected);
        EXPECT_EQ(log.matching("[STARTUP_FILE] dot_skill_ids.json ignored: ").size(), c.warned ? 1u : 0u);
        const auto info = log.matching("DOT skill IDs");
        if (c.expected > 0) {
            ASSERT_EQ(info.size(), 1u);
            EXPECT_NE(info[0].find("Loaded " + std::to_string(c.expected) + " DOT skill IDs"), std::string::npos);
        } else {
            // With no ids loaded, the "Loaded" line must be absent too, for a missing file as well
            // as a refused one.
            EXPECT_TRUE(info.empty());
        }
        if (c.text) {
            // Also holds for refused files: they stay under their name with their content, unlike
            // the boss names cache further down, which is moved aside.
            EXPECT_EQ(read_file(folder / "dot_skill_ids.json"), *c.text) << "the file is kept";
        }
    }
    auto folder = fresh_folder("dot");
    write_file(folder / "dot_skill_ids.json", "[-1, 7]");
    // Ids are signed in the file but unsigned in the set, so -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(load_dot_skill_ids(folder), (DotSkillSet{0xFFFFFFFFu, 7}));
}

TEST(SkillFamilies, IntegersThatFitSixtyFourBitsCountAsTheirLowBits) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::unordered_set<uint32_t> heal, damage;
        // Text that exactly one log line must contain. It also tells a missing file from an
        // unreadable one, which the empty sets cannot.
        const char* log;
    };
    // Unlike the dot ids, bad elements are dropped one by one: [1, 2.5, "3"] keeps the 1.
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1; 9223372036854775807 is the largest signed
    // 64-bit value and gives 0xFFFFFFFF, while the number after it does not fit and is left out.
    // An oversized file is logged as missing, not as unreadable.
    const Case cases[] = {
        {"mixed heal, damage not an array", R"({"heal": [1, 2.5, "3"], "damage": 3})", {1}, {},
         "Loaded skill families: 1 heal, 0 damage"},
        {"low bits", R"({"heal": [4294967297, -1], "damage": [9223372036854775807, 9223372036854775808]})",
         {1, 0xFFFFFFFFu}, {0xFFFFFFFFu}, "Loaded skill families: 2 heal, 1 damage"},
        {"other members ignored", R"({"other": [1], "damage": [7, 7]})", {}, {7},
         "Loaded skill families: 0 heal, 1 damage"},
        {"missing", std::nullopt, {}, {}, "heal_skill_families.json missing: "},
        {"not JSON", "{heal", {}, {}, "heal_skill_families.json unreadable: "},
        {"empty", "", {}, {}, "heal_skill_families.json unreadable: "},
        {"duplicate member", R"({"heal": [1], "heal": [2]})", {}, {}, "heal_skill_families.json unreadable: "},
        {"oversized", "{\"heal\": [1]}" + std::string(2u << 20, ' '), {}, {}, "heal_skill_families.json missing: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = fresh_folder("families");
        if (c.text) write_file(folder / "heal_skill_families.json", *c.text);
        LogCapture log(folder);
        const auto families = load_skill_families(folder);
        EXPECT_EQ(families.heal, c.heal);
        EXPECT_EQ(families.damage, c.damage);
        EXPECT_EQ(log.matching(c.log).size(), 1u);
    }
}

// The reference folder ships the file, so its warning means a broken folder;
// the copy built into the program holds the same.
TEST(SkillFamilies, TheShippedReferenceFolderHoldsTheFile) {
    const auto shipped = std::filesystem::path(test_paths::folder_dir()) / ".." / ".." / "data";
    LogCapture log(fresh_folder("shipped_families"));
    const auto families = load_skill_families(shipped);
    // Both warnings start with the file's name, so a search for the name alone catches either.
    EXPECT_TRUE(log.matching("heal_skill_families.json").empty());
    // The counts come from the loaded sets and not from fixed numbers, so adding skills to the
    // shipped file does not break the test.
    EXPECT_EQ(log.matching("Loaded skill families: " + std::to_string(families.heal.size()) + " heal, " +
                           std::to_string(families.damage.size()) + " damage")
                  .size(),
              1u);
    // Compares the contents and not just the sizes, so an embedded copy that differs from the
    // folder's file fails here.
    const auto built_in = load_skill_families(common::ReferenceData::compiled_in());
    EXPECT_EQ(built_in.heal, families.heal);
    EXPECT_EQ(built_in.damage, families.damage);
}

// --- Files read from the data folder ---

TEST(BossNamesCache, LoadsTheRecordOrStartsEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        CommunityNames expected;
        bool warned;
    };
    // Unknown members such as "x" are ignored and absent ones keep their defaults, but one wrong
    // type gives up the whole record: {"en":3} leaves everything empty, not just that name. The
    // oversized row is a valid "{}" followed by 9 MiB of spaces.
    const Case cases[] = {
        {"full", R"({"updatedAt":"2026-01-02","names":{"a/1":{"en":"Slam","ko":"강타"}},"fetchedMs":5,"x":1})",
         CommunityNames{"2026-01-02", {{"a/1", {{"en", "Slam"}, {"ko", "강타"}}}}, 5}, false},
        {"all optional", "{}", CommunityNames{}, false},
        {"null updatedAt", R"({"updatedAt":null,"fetchedMs":9})", CommunityNames{std::nullopt, {}, 9}, false},
        {"missing", std::nullopt, CommunityNames{}, false},
        {"wrong type", R"({"names":{"a/1":{"en":3}}})", CommunityNames{}, true},
        {"duplicate key", R"({"fetchedMs":1,"fetchedMs":2})", CommunityNames{}, true},
        {"truncated", R"({"names":)", CommunityNames{}, true},
        {"empty", "", CommunityNames{}, true},
        {"oversized", "{}" + std::string(9u << 20, ' '), CommunityNames{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = fresh_folder("boss");
        if (c.text) write_file(folder / "boss_skill_names.json", *c.text);
        LogCapture log(folder);
        EXPECT_EQ(load_boss_names_cache(folder), c.expected);
        EXPECT_EQ(log.matching("[STARTUP_FILE] boss_skill_names.json ignored: ").size(), c.warned ? 1u : 0u);
        // A file that does not load is kept aside, so that the first fetch cannot replace it.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // The capture was given this same folder, so its "log" entry is left out of the
            // listing.
            if (entry.path().filename() != "log") names.push_back(entry.path().filename().string());
        }
        if (c.warned) {
            // Exactly one entry means that the original name is gone and nothing was put in its
            // place; it also guards the names[0] below.
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with("boss_skill_names.json.corrupt-")) << names[0];
            EXPECT_EQ(log.matching("[STARTUP_FILE] boss_skill_names.json kept as boss_skill_names.json.corrupt-").size(),
                      1u);
        } else {
            // A good file stays the only entry, and a missing one is not created by loading.
            EXPECT_EQ(names.size(), c.text ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace app
