/*
 * Checks the settings store: a string map in memory, backed by one JSON file in the data folder.
 * Loading repairs the copy hotkey, takes over an earlier program's settings when the map is empty,
 * and moves a file it cannot load aside. A change goes to memory and to disk in one call; when
 * another holder has the folder's lock, it stays in memory as unsaved and a worker or the exit
 * save writes it later. The tests read the file directly, open second stores on the same folder,
 * and hold the lock themselves to play another process.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/folder_lock.h"
#include "common/json.h"
#include "logging/logger.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Plain = std::map<std::string, std::string>;

// Answers an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison or a failed parse, not as an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes in place, without the folder lock or a temporary file. Folders it creates get the default
// mode, so a test that checks modes has to let the store create them.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Sorted, because a folder is listed in no fixed order. "settings.json" comes before the longer
// names that begin with it, which some tests rely on when they index the result.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A private folder per test, with "APPDATA" unset unless a test points it
// at an earlier meter's folder.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the pattern must be writable and holds
        // the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Not created here: several tests check that loading creates it.
        data_ = root_ / "data";
        // Copied before the variable is unset, since the pointer from getenv need not stay valid
        // after that.
        if (const char* appdata = std::getenv("APPDATA")) saved_appdata_ = appdata;
        ::unsetenv("APPDATA");
    }

    void TearDown() override {
        if (saved_appdata_) {
            ::setenv("APPDATA", saved_appdata_->c_str(), 1);
        } else {
            ::unsetenv("APPDATA");
        }
        // A failed removal is ignored and must not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes the earlier meter's file under a fresh "APPDATA".
    void earlier_settings(std::string_view text) {
        const auto appdata = root_ / "roaming";
        write_text(appdata / "Belvard" / "settings.properties", text);
        ::setenv("APPDATA", appdata.c_str(), 1);
    }

    fs::path settings_file() const { return data_ / "settings.json"; }

    fs::path root_;
    fs::path data_;
    // Empty when the variable was not set, so that TearDown can tell unset from set to "".
    std::optional<std::string> saved_appdata_;
};

// Threads that act on settings wait for the next change: every change made
// counts, a refused one does not, and a waiter wakes for a change.
TEST_F(SettingsTest, ChangesCountAndWakeWhoWaits) {
    auto settings = Settings::load_settings(data_);
    uint64_t seen = settings->revision();
    struct Step {
        const char* what;
        std::function<Status()> change;
        // Whether the change succeeds and also whether it moves the revision by one; the two go
        // together here.
        bool counts;
    };
    // Setting the same value again still counts. The refused value is one byte over the limit for
    // the whole file, so it fails before its key and quotes are added.
    const std::vector<Step> steps = {
        {"set", [&] { return settings->set_setting("a", "1"); }, true},
        {"set to the same value", [&] { return settings->set_setting("a", "1"); }, true},
        {"update", [&] { return settings->update([](auto& map) { map["b"] = "2"; }); }, true},
        {"refused as too large",
         [&] { return settings->set_setting("c", std::string(kMaxSettingsFileBytes + 1, 'x')); }, false},
        {"clear", [&] { return settings->clear_all(); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(static_cast<bool>(step.change()), step.counts);
        EXPECT_EQ(settings->revision(), seen + (step.counts ? 1 : 0));
        seen = settings->revision();
    }
    // The revision has already passed seen - 1, so the hour is not waited out.
    EXPECT_EQ(settings->wait_for_change(seen - 1, std::chrono::hours(1)), seen);  // already moved: at once
    uint64_t woken_at = 0;
    // It does not matter whether the waiter or the change comes first: the waiter compares
    // revisions, so a change made before it starts to wait is not missed. woken_at needs no lock
    // because it is read after the join.
    std::thread waiter([&] { woken_at = settings->wait_for_change(seen, std::chrono::hours(1)); });
    ASSERT_TRUE(settings->set_setting("d", "4"));
    waiter.join();
    EXPECT_EQ(woken_at, seen + 1);
}

TEST_F(SettingsTest, FirstStartWritesOnlyTheCopyHotkey) {
    data_ = root_ / "a" / "b" / "data";  // missing ancestors are created too
    auto settings = Settings::load_settings(data_);

    EXPECT_EQ(settings->path(), data_ / "settings.json");
    EXPECT_THAT(settings->all_settings(), ElementsAre(Pair("vavUzuve.copyDpsHotkey", "Ctrl+Z")));
    EXPECT_EQ(read_text(settings_file()), "{\n  \"vavUzuve.copyDpsHotkey\": \"Ctrl+Z\"\n}");
    // The file is for its owner alone, and so are the folders created on the way to it, up to the
    // first missing ancestor.
    EXPECT_EQ(mode_of(settings_file()), 0600u);
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
}

TEST_F(SettingsTest, FileTextHasTheExactLayout) {
    auto settings = Settings::load_settings(data_);

    // Clearing drops the copy hotkey too; it is not put back until the next load.
    ASSERT_TRUE(settings->clear_all());
    EXPECT_EQ(read_text(settings_file()), "{}");

    ASSERT_TRUE(settings->set_setting("quote\"back\\slash", "Zürich \"日本\" \\ 🙂\n\x01"));
    EXPECT_EQ(read_text(settings_file()),
              "{\n  \"quote\\\"back\\\\slash\": \"Zürich \\\"日本\\\" \\\\ 🙂\\n\\u0001\"\n}");

    // Two entries: one per line, "," between them, in either order.
    ASSERT_TRUE(settings->set_setting("b", "2"));
    const std::string text = read_text(settings_file());
    const std::string first = "  \"b\": \"2\"";
    const std::string second = "  \"quote\\\"back\\\\slash\": \"Zürich \\\"日本\\\" \\\\ 🙂\\n\\u0001\"";
    EXPECT_TRUE(text == "{\n" + first + ",\n" + second + "\n}" || text == "{\n" + second + ",\n" + first + "\n}")
        << text;
}

TEST_F(SettingsTest, ValuesSurviveAReload) {
    const std::map<std::string, std::string> values = {
        {"vavUzuve.language", "ko"},
        {"quotes", "say \"hi\""},
        {"path", "C:\\Games\\a\\"},
        {"names", "Ærøskøbing · Ελληνικά · 한국어 · 𝄞"},
        {"empty", ""},
        {"lines", "one\r\ntwo\tthree"},
    };
    {
        // The first store is gone before the second loads, so the values can come from nowhere but
        // the file.
        auto settings = Settings::load_settings(data_);
        for (const auto& [key, value] : values) ASSERT_TRUE(settings->set_setting(key, value));
    }
    EXPECT_NE(read_text(settings_file()).find("한국어"), std::string::npos) << "non-ASCII is written as UTF-8";

    auto reloaded = Settings::load_settings(data_);
    auto expected = values;
    // Loading added this entry on the first start, so it is in the file beside the values set
    // here.
    expected["vavUzuve.copyDpsHotkey"] = "Ctrl+Z";
    EXPECT_EQ(reloaded->all_settings(), expected);
    EXPECT_EQ(reloaded->get_setting("names"), values.at("names"));
    // An absent key answers nullopt, which differs from the entry "empty" that holds "".
    EXPECT_EQ(reloaded->get_setting("absent"), std::nullopt);
}

// The comparison is exact: no trimming, no folding of case, and "1" does not count. An absent key
// reads as off.
TEST_F(SettingsTest, FlagIsOnOnlyForExactlyTrue) {
    auto settings = Settings::load_settings(data_);
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", false}, {"True", false}, {"1", false},
        {" true", false}, {"true ", false}, {"", false}, {"false", false},
    };
    for (const auto& [value, on] : cases) {
        ASSERT_TRUE(settings->set_setting("vavUzuve.obsEnabled", value));
        EXPECT_EQ(settings->flag("vavUzuve.obsEnabled"), on) << '"' << value << '"';
    }
    EXPECT_FALSE(settings->flag("vavUzuve.absent"));
}

// Two cases lead to a repair: no entry, and exactly "Ctrl+Shift+C". The same keys in lower case,
// or an empty value, count as the user's choice and stay.
TEST_F(SettingsTest, CopyHotkeyIsRepairedOnlyWhenAbsentOrTheOldDefault) {
    struct Case {
        const char* file;
        const char* expected;
        bool rewritten;
    };
    const Case cases[] = {
        {R"({"a":"1"})", "Ctrl+Z", true},
        {R"({"a":"1","vavUzuve.copyDpsHotkey":"Ctrl+Shift+C"})", "Ctrl+Z", true},
        {R"({"a":"1","vavUzuve.copyDpsHotkey":"ctrl+shift+c"})", "ctrl+shift+c", false},
        {R"({"a":"1","vavUzuve.copyDpsHotkey":"Alt+X"})", "Alt+X", false},
        {R"({"a":"1","vavUzuve.copyDpsHotkey":""})", "", false},
    };
    for (const auto& c : cases) {
        write_text(settings_file(), c.file);
        auto settings = Settings::load_settings(data_);
        EXPECT_EQ(settings->get_setting("vavUzuve.copyDpsHotkey"), c.expected) << c.file;
        EXPECT_EQ(settings->get_setting("a"), "1") << c.file;
        // The test files are written compactly while a save writes one indented entry per line, so
        // any save would change the text, even one that keeps the values.
        EXPECT_EQ(read_text(settings_file()) != c.file, c.rewritten) << c.file;
        if (c.rewritten) {
            auto text = read_text(settings_file());
            EXPECT_NE(text.find("\"vavUzuve.copyDpsHotkey\": \"Ctrl+Z\""), std::string::npos) << text;
        }
    }
}

TEST_F(SettingsTest, EarlierSettingsAreTakenOver) {
    // CRLF line ends, Unicode blanks, both comment marks, a later duplicate.
    earlier_settings(
        "# comment\r\n"
        "! also a comment\r\n"
        "   \t \r\n"
        "word\r\n"
        " a = 1 \r\n"
        "a=2\r\n"
        "b=\r\n"
        "c==d\r\n"
        "\xC2\xA0spaced\xE3\x80\x80=\xE2\x80\x83x y\xC2\xA0\r\n"
        "url=http://h/?q=1#frag\n"
        "=no key");
    // Lines split at the first "=", so "c==d" gives c the value "=d". Both sides are trimmed,
    // Unicode blanks included; "word" has no "=" and is skipped; "=no key" is kept under the empty
    // key; and the later a=2 wins over " a = 1 ".
    auto settings = Settings::load_settings(data_);

    const std::map<std::string, std::string> expected = {
        {"a", "2"},   {"b", ""}, {"c", "=d"}, {"spaced", "x y"}, {"url", "http://h/?q=1#frag"},
        {"", "no key"}, {"vavUzuve.copyDpsHotkey", "Ctrl+Z"},
    };
    EXPECT_EQ(settings->all_settings(), expected);
    auto on_disk = common::json::parse_strict(read_text(settings_file()));
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->get<Plain>(), expected);
}

// What triggers the take-over is an empty map after loading, not a missing file. A user who
// cleared everything therefore gets the earlier settings back at the next load, as long as that
// earlier file exists.
TEST_F(SettingsTest, TakeOverHappensWheneverTheLoadedMapIsEmpty) {
    earlier_settings("vavUzuve.language=de\nvavUzuve.copyDpsHotkey=Alt+C\n");

    // A file holding "{}" is taken over again, and written although the
    // copy hotkey needs no repair.
    write_text(settings_file(), "{}");
    auto again = Settings::load_settings(data_);
    EXPECT_THAT(again->all_settings(),
                UnorderedElementsAre(Pair("vavUzuve.language", "de"), Pair("vavUzuve.copyDpsHotkey", "Alt+C")));

    // No file at all: the taken-over map is written at once.
    fs::remove(settings_file());
    // The returned store is not needed; the file must be there as soon as the load is done.
    Settings::load_settings(data_);
    auto on_disk = common::json::parse_strict(read_text(settings_file()));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->value("vavUzuve.copyDpsHotkey", ""), "Alt+C");

    // A file with entries wins over the earlier settings.
    write_text(settings_file(), R"({"vavUzuve.language":"fr"})");
    auto kept = Settings::load_settings(data_);
    EXPECT_THAT(kept->all_settings(),
                UnorderedElementsAre(Pair("vavUzuve.language", "fr"), Pair("vavUzuve.copyDpsHotkey", "Ctrl+Z")));
}

TEST_F(SettingsTest, NoTakeOverWithoutAUsableEarlierFile) {
    struct Case {
        const char* appdata;  // nullptr: unset
        const char* file;     // nullptr: no earlier file
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"roaming", nullptr},
        {"roaming", "# only comments\n\n"},
        {"roaming", "a=\xFF\xFE\n"},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Both files from the case before must go: a settings file with entries would stop the
        // take-over from being tried at all.
        fs::remove_all(root_ / "roaming");
        fs::remove(settings_file());
        if (c.file) write_text(root_ / "roaming" / "Belvard" / "settings.properties", c.file);
        if (c.appdata == nullptr) {
            ::unsetenv("APPDATA");
        } else {
            ::setenv("APPDATA", *c.appdata ? (root_ / c.appdata).c_str() : "", 1);
        }
        // With nothing to take over, the result is that of a plain first start. A single invalid
        // byte sequence is enough to pass over the earlier file.
        auto settings = Settings::load_settings(data_);
        EXPECT_THAT(settings->all_settings(), ElementsAre(Pair("vavUzuve.copyDpsHotkey", "Ctrl+Z")))
            << (c.file ? c.file : "(no file)");
    }
}

TEST_F(SettingsTest, DuplicateMembersInTheFileKeepTheLaterValue) {
    // The file brings its own hotkey, so no repair adds to what is compared.
    write_text(settings_file(), R"({"a":"1","a":"2","vavUzuve.copyDpsHotkey":"Alt+X"})");
    auto settings = Settings::load_settings(data_);
    EXPECT_THAT(settings->all_settings(),
                UnorderedElementsAre(Pair("a", "2"), Pair("vavUzuve.copyDpsHotkey", "Alt+X")));
}

TEST_F(SettingsTest, BlanksAfterTheObjectAreAccepted) {
    const std::string text = "{\"vavUzuve.copyDpsHotkey\":\"Alt+X\"} \t\r\n\n";
    write_text(settings_file(), text);
    auto settings = Settings::load_settings(data_);
    EXPECT_EQ(settings->get_setting("vavUzuve.copyDpsHotkey"), "Alt+X");
    // The hotkey is set and the map is not empty, so the load has nothing to save and the trailing
    // blanks survive in the file.
    EXPECT_EQ(read_text(settings_file()), text);
}

// One value that is not a string spoils the whole file: from {"a": "1", "b": true} not even "a" is
// used. The earlier settings hold Alt+Q, a hotkey found in none of the bad files, which shows that
// the store began empty and then took over.
TEST_F(SettingsTest, AFileThatCannotBeLoadedIsKeptAside) {
    earlier_settings("vavUzuve.copyDpsHotkey=Alt+Q\n");
    const char* cases[] = {
        R"({"a": 1})",
        R"({"a": "1", "b": true})",
        R"({"a": null})",
        R"(["a"])",
        R"("text")",
        R"({"a": "1"} x)",
        R"({"a": "1")",
        "",
        "{\"a\": \"\xFF\"}",  // not UTF-8
    };
    for (const char* text : cases) {
        // Removes the file kept by the previous case as well, so that exactly two names are
        // expected: the new file and the one put aside.
        fs::remove_all(data_);
        write_text(settings_file(), text);
        auto settings = Settings::load_settings(data_);

        // Started empty, so the earlier settings were taken over.
        EXPECT_THAT(settings->all_settings(), ElementsAre(Pair("vavUzuve.copyDpsHotkey", "Alt+Q"))) << text;
        const auto names = names_in(data_);
        ASSERT_EQ(names.size(), 2u) << text;
        EXPECT_EQ(names[0], "settings.json");
        EXPECT_EQ(names[1].rfind("settings.json.corrupt-", 0), 0u) << names[1];
        EXPECT_EQ(read_text(data_ / names[1]), text) << "the bad file is kept byte for byte";
        EXPECT_EQ(read_text(settings_file()), "{\n  \"vavUzuve.copyDpsHotkey\": \"Alt+Q\"\n}");
    }
}

TEST_F(SettingsTest, AnUnreadableSettingsPathIsKeptAside) {
    // The path exists but cannot be read as a file. It is renamed whole, which frees the name for
    // a regular file and keeps what was inside.
    fs::create_directories(settings_file());  // a folder where the file should be
    write_text(settings_file() / "inside", "x");
    auto settings = Settings::load_settings(data_);

    EXPECT_THAT(settings->all_settings(), ElementsAre(Pair("vavUzuve.copyDpsHotkey", "Ctrl+Z")));
    EXPECT_TRUE(fs::is_regular_file(settings_file()));
    const auto names = names_in(data_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_text(data_ / names[1] / "inside"), "x");
}

TEST_F(SettingsTest, TemporaryFilesLeftByAKilledSaveGoAtTheNextLoad) {
    {
        auto settings = Settings::load_settings(data_);
        ASSERT_TRUE(settings->set_setting("assist.a", "1"));
    }
    // A save killed before its rename: the temporary file as the save makes it, half written.
    std::string left = (data_ / "settings.json.tmp-XXXXXX").string();
    // The same pattern as a save's gives a six-character ending and a file owned by the current
    // user, as the clean-up expects of its own leftovers.
    const int fd = ::mkostemp(left.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{\n  \"assist", 12), 12);
    // Left by a save killed a while ago; a younger one may be a save in progress.
    timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Moves both the access and the modification time two minutes back, so that the file counts as
    // abandoned and not as a save still running.
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    // Like the leftover in kind, owner and name pattern; its recent time is what keeps it.
    write_text(data_ / "settings.json.tmp-Young1", "{}");
    // Names and kinds that are not the save's own stay.
    const auto outside = root_ / "outside.json";
    write_text(outside, "{}");
    write_text(data_ / "settings.json.tmp-abc", "short");
    write_text(data_ / "other.json.tmp-Ab1234", "other file");
    fs::create_directory(data_ / "settings.json.tmp-Folder");
    fs::create_symlink(outside, data_ / "settings.json.tmp-Link12");
    // Listed in byte order, upper case before lower case, to match what names_in answers.
    std::vector<std::string> kept = {"other.json.tmp-Ab1234", "settings.json", "settings.json.tmp-Folder",
                                     "settings.json.tmp-Link12", "settings.json.tmp-Young1", "settings.json.tmp-abc"};
    // Giving a file to another user normally takes root, so this part is left out for other users.
    // The name is added at the end and the list sorted again to keep its order.
    if (::geteuid() == 0) {  // another user's file of the same pattern
        write_text(data_ / "settings.json.tmp-Theirs", "{}");
        ASSERT_EQ(::chown((data_ / "settings.json.tmp-Theirs").c_str(), 65534, 65534), 0);
        kept.push_back("settings.json.tmp-Theirs");
        std::sort(kept.begin(), kept.end());
    }

    auto settings = Settings::load_settings(data_);
    EXPECT_EQ(names_in(data_), kept);
    EXPECT_EQ(settings->get_setting("assist.a"), "1");
    // The target of the link must be untouched as well, not just the link.
    EXPECT_EQ(read_text(outside), "{}");
}

TEST_F(SettingsTest, SeveralEntriesChangeWithOneSave) {
    auto settings = Settings::load_settings(data_);
    // The function edits the map directly, and its additions and removals go to disk together.
    // Erasing the hotkey holds for this store, since the repair belongs to loading.
    ASSERT_TRUE(settings->update([](std::unordered_map<std::string, std::string>& map) {
        map["assist.a"] = "1";
        map["assist.b"] = "2";
        map.erase("vavUzuve.copyDpsHotkey");
    }));
    const std::map<std::string, std::string> expected = {{"assist.a", "1"}, {"assist.b", "2"}};
    EXPECT_EQ(settings->all_settings(), expected);
    EXPECT_EQ(common::json::parse_strict(read_text(settings_file()))->get<Plain>(), expected);

    ASSERT_TRUE(settings->clear_all());
    EXPECT_TRUE(settings->all_settings().empty());
    EXPECT_EQ(read_text(settings_file()), "{}");
}

TEST_F(SettingsTest, SeveralEntriesPastTheLoadLimitAreRefusedAsAWhole) {
    auto settings = Settings::load_settings(data_);
    ASSERT_TRUE(settings->set_setting("kept", "1"));
    const std::string before = read_text(settings_file());
    const std::string half(kMaxSettingsFileBytes / 2, 'h');
    // Two halves come to the full limit, and the keys, quotes and braces push the text over it.
    // The refusal covers the whole edit: "kept" is back although the function erased it, and
    // neither memory nor the file changes.
    auto refused = settings->update([&](auto& map) {
        map["a"] = half;
        map["b"] = half;
        map.erase("kept");
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kSettingsTooLarge));
    EXPECT_EQ(settings->get_setting("kept"), "1");
    EXPECT_FALSE(settings->get_setting("a"));
    EXPECT_EQ(read_text(settings_file()), before);
    // A single half fits, so the refusal was about the total size and the store still works after
    // it.
    EXPECT_TRUE(settings->update([&](auto& map) { map["a"] = half; }));
}

TEST_F(SettingsTest, ConcurrentWritersLeaveACompleteFile) {
    auto settings = Settings::load_settings(data_);
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 25;
    std::vector<std::thread> threads;
    // One slot for each thread, so the counters need no lock; they are read after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeysPerThread; ++k) {
                auto key = "thread" + std::to_string(t) + ".key" + std::to_string(k);
                // The value encodes both numbers, so thread 3 with key 7 stores 3007, and a value
                // that ends up under the wrong key is noticed. Reading at once in the same loop
                // mixes reads with the other threads' writes.
                if (!settings->set_setting(key, "värde " + std::to_string(t * 1000 + k))) ++failures[t];
                (void)settings->get_setting(key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(failures, ::testing::Each(0));

    auto on_disk = common::json::parse_strict(read_text(settings_file()));
    ASSERT_TRUE(on_disk) << on_disk.error();
    const auto file_map = on_disk->get<Plain>();
    // 8 threads with 25 keys make 200 entries, and the copy hotkey from the first load makes 201.
    // A save that wrote an older map over a newer one would lose some.
    EXPECT_EQ(file_map.size(), static_cast<std::size_t>(kThreads * kKeysPerThread + 1));
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysPerThread; ++k) {
            auto key = "thread" + std::to_string(t) + ".key" + std::to_string(k);
            auto it = file_map.find(key);
            ASSERT_NE(it, file_map.end()) << key;
            EXPECT_EQ(it->second, "värde " + std::to_string(t * 1000 + k));
        }
    }
    EXPECT_EQ(file_map, settings->all_settings());
    EXPECT_THAT(names_in(data_), ElementsAre("settings.json")) << "no temporary file is left behind";
}

// Two stores on one folder stand for two processes: each save applies its
// change to what the other saved, never over it.
TEST_F(SettingsTest, SavesMergeWithWhatAnotherProcessSaved) {
    auto first = Settings::load_settings(data_);
    // Both stores are loaded before either saves, so each starts out knowing the hotkey alone and
    // has to learn the other's keys from the file.
    auto second = Settings::load_settings(data_);
    ASSERT_TRUE(first->set_setting("a", "1"));
    ASSERT_TRUE(second->set_setting("b", "2"));
    ASSERT_TRUE(first->update([](auto& map) { map["c"] = "3"; }));
    // The second store did not set "a" itself; it can erase it because the save applies the
    // function to what the first one wrote.
    ASSERT_TRUE(second->update([](auto& map) { map.erase("a"); }));
    const Plain expected = {{"b", "2"}, {"c", "3"}, {"vavUzuve.copyDpsHotkey", "Ctrl+Z"}};
    EXPECT_EQ(common::json::parse_strict(read_text(settings_file()))->get<Plain>(), expected);
    EXPECT_EQ(second->all_settings(), expected);
    EXPECT_EQ(Settings::load_settings(data_)->all_settings(), expected);
    EXPECT_THAT(names_in(data_), ElementsAre("settings.json"));
}

TEST_F(SettingsTest, SaveIntoAnUnwritableFolderIsAnError) {
    // A regular file stands where a folder is needed, so creating the data folder fails even for
    // root, whom permission bits would not stop.
    write_text(root_ / "plain-file", "x");
    auto settings = Settings::load_settings(root_ / "plain-file" / "data");

    // The store still works in memory.
    EXPECT_EQ(settings->get_setting("vavUzuve.copyDpsHotkey"), "Ctrl+Z");
    auto set = settings->set_setting("a", "1");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("settings.json"), std::string::npos) << set.error();
    // A change that cannot be written stays in memory, unlike one refused for its size, which is
    // undone.
    EXPECT_EQ(settings->get_setting("a"), "1");
    EXPECT_FALSE(settings->clear_all());
    EXPECT_FALSE(settings->save_settings());
}

TEST_F(SettingsTest, BytesThatAreNotUtf8DoNotStopSaving) {
    auto settings = Settings::load_settings(data_);
    // The invalid byte is written as U+FFFD, the three bytes EF BF BD, which is what the reload
    // then reads. One bad value must not block the saving of others.
    ASSERT_TRUE(settings->set_setting("bad", "a\xFF" "b"));
    ASSERT_TRUE(settings->set_setting("good", "ok"));
    auto reloaded = Settings::load_settings(data_);
    EXPECT_EQ(reloaded->get_setting("bad"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(reloaded->get_setting("good"), "ok");
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// Another process holding the data folder's lock (a meterctl stopped
// mid-save; here the test's own lock) never holds the event-loop thread up
// and any other thread only for a while: the change is made in memory,
// answered as not saved yet, and saved from a worker once the lock is free,
// applied to what the holder saved meanwhile.
TEST_F(SettingsTest, ALockHeldElsewhereHoldsNoSaveUpForLong) {
    auto settings = Settings::load_settings(data_);
    // Taken after the load, because a first start has to write the file itself.
    auto held = common::FolderLock::try_acquire(data_);
    ASSERT_TRUE(held);
    struct Answers {
        Status tray, page;
        std::chrono::steady_clock::duration tray_took{};
    };
    std::promise<Answers> promised;
    auto answered = promised.get_future();
    // A thread of its own plays the event loop, so that the test's thread stays free to notice a
    // hang and let go of the lock.
    std::thread event_loop([&] {
        Answers answers;
        settings->set_event_loop_thread(std::this_thread::get_id());
        const auto started = std::chrono::steady_clock::now();
        answers.tray = settings->set_setting("tools.meterHidden", "false");
        answers.tray_took = std::chrono::steady_clock::now() - started;
        std::thread worker([&] { answers.page = settings->set_setting("assist.enabled", "true"); });
        // The worker writes into answers, so it has to finish before answers is handed over.
        worker.join();
        promised.set_value(std::move(answers));
    });
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The lock goes first: a save stuck on it could not end otherwise, and neither could the
        // join.
        held.reset();
        event_loop.join();
        FAIL() << "a save waited for the lock held elsewhere";
    }
    event_loop.join();
    const Answers answers = answered.get();
    for (const Status& answer : {answers.tray, answers.page}) {
        ASSERT_FALSE(answer);
        // Not saved yet is reported as an error although the change is already in memory, so a
        // caller must not take a false answer to mean that the value was dropped.
        EXPECT_TRUE(answer.error().starts_with(kSettingsNotSavedYet)) << answer.error();
        EXPECT_NE(answer.error().find(data_.string()), std::string::npos) << answer.error();
    }
    // The event-loop thread did not wait the bound of the others.
    EXPECT_LT(answers.tray_took, kSettingsLockWait);
    EXPECT_EQ(settings->get_setting("tools.meterHidden"), "false");
    EXPECT_EQ(settings->get_setting("assist.enabled"), "true");

    // The holder saves a key of its own, then lets go.
    write_text(settings_file(), R"({"vavUzuve.copyDpsHotkey":"Ctrl+Z","other":"kept"})");
    held.reset();
    const Plain expected = {{"assist.enabled", "true"},
                            {"other", "kept"},
                            {"tools.meterHidden", "false"},
                            {"vavUzuve.copyDpsHotkey", "Ctrl+Z"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Text that does not parse counts as an empty map, so the loop below simply looks again.
    auto on_disk = [&] {
        auto parsed = common::json::parse_strict(read_text(settings_file()));
        return parsed ? parsed->get<Plain>() : Plain{};
    };
    uint64_t seen = settings->revision();
    while (on_disk() != expected && std::chrono::steady_clock::now() < deadline) {
        // The wait is cut at 200 ms so that the file is looked at again even if no further change
        // is counted; the deadline bounds the loop as a whole.
        seen = settings->wait_for_change(seen, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(on_disk(), expected);
    EXPECT_EQ(settings->all_settings(), expected);
}


// The end of the program with another process holding the lock: a save
// waiting for it is cut short (its change kept), the changes kept get one
// last save of a bounded wait, and what still cannot be written is named in
// the answer and the log. Once the lock is free, a later store writes it.
TEST_F(SettingsTest, TheExitSaveWaitsBoundedAndNamesWhatItCouldNotWrite) {
    using namespace std::chrono_literals;
    auto settings = Settings::load_settings(data_);
    auto held = common::FolderLock::try_acquire(data_);
    ASSERT_TRUE(held);
    std::vector<std::string> told;
    // Collects the keys reported as written after having been kept; it must stay empty for as long
    // as the lock is held.
    settings->set_written_listener([&](const std::vector<std::string>& keys) {
        told.insert(told.end(), keys.begin(), keys.end());
    });
    // The main thread's change is kept at once; a page's waits.
    settings->set_event_loop_thread(std::this_thread::get_id());
    ASSERT_FALSE(settings->set_setting("tools.meterHidden", "true"));
    ASSERT_EQ(settings->unsaved_keys(), std::vector<std::string>{"tools.meterHidden"});
    // Runs on another thread, which is not the event loop and may therefore wait for the lock. The
    // time it took is returned with the answer, to show that the exit cut that wait short.
    auto page = std::async(std::launch::async, [&] {
        const auto started = std::chrono::steady_clock::now();
        Status saved = settings->set_setting("assist.enabled", "true");
        return std::pair(saved, std::chrono::steady_clock::now() - started);
    });

    // Set up before the exit save, so that its warning is captured.
    logging::LogCapture log(logging::Level::Warn);
    const auto started = std::chrono::steady_clock::now();
    const Status at_exit = settings->save_at_exit(200ms);
    const auto exit_took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(page.wait_for(60s), std::future_status::ready);
    const auto [page_saved, page_took] = page.get();

    ASSERT_FALSE(at_exit);
    EXPECT_TRUE(at_exit.error().starts_with("Settings changes not written (another process holds the lock on " +
                                            data_.string() + "): "))
        << at_exit.error();
    // Just the key kept earlier is asked for, since the page's change runs alongside and may not
    // have been kept yet when the message is made.
    EXPECT_NE(at_exit.error().find("tools.meterHidden"), std::string::npos) << at_exit.error();
    EXPECT_EQ(log.matching(at_exit.error()).size(), 1u);
    // Neither waited out the bound of a save.
    EXPECT_LT(exit_took, kSettingsLockWait);
    EXPECT_LT(page_took, kSettingsLockWait);
    ASSERT_FALSE(page_saved);
    EXPECT_TRUE(page_saved.error().starts_with(kSettingsNotSavedYet)) << page_saved.error();
    EXPECT_EQ(settings->get_setting("assist.enabled"), "true");
    EXPECT_EQ(common::json::parse_strict(read_text(settings_file()))->get<Plain>(),
              (Plain{{"vavUzuve.copyDpsHotkey", "Ctrl+Z"}}));
    EXPECT_TRUE(told.empty());

    // Freed: the last save writes what was kept and tells whom it concerns.
    ASSERT_FALSE(settings->set_setting("window.x", "12", LockWait::Never));
    held.reset();
    EXPECT_TRUE(settings->save_at_exit(200ms));
    EXPECT_TRUE(settings->unsaved_keys().empty());
    // The order in which written keys are reported is not part of what is tested, so they are
    // sorted before the comparison.
    std::sort(told.begin(), told.end());
    EXPECT_THAT(told, ElementsAre("assist.enabled", "tools.meterHidden", "window.x"));
    EXPECT_EQ(common::json::parse_strict(read_text(settings_file()))->get<Plain>(),
              (Plain{{"assist.enabled", "true"},
                     {"tools.meterHidden", "true"},
                     {"vavUzuve.copyDpsHotkey", "Ctrl+Z"},
                     {"window.x", "12"}}));
}

// A periodic task's store never waits for another process, on any thread;
// the worker writes it once the lock is free and says which keys it wrote.
TEST_F(SettingsTest, AStoreThatMustNotWaitIsKeptForTheWorker) {
    auto settings = Settings::load_settings(data_);
    std::promise<std::vector<std::string>> told;
    // A promise takes one value and a second set_value would throw, so both keys have to arrive in
    // a single call of the listener.
    settings->set_written_listener([&](const std::vector<std::string>& keys) { told.set_value(keys); });
    auto held = common::FolderLock::try_acquire(data_);
    ASSERT_TRUE(held);
    const auto started = std::chrono::steady_clock::now();
    const Status x = settings->set_setting("window.x", "40", LockWait::Never);
    const Status y = settings->set_setting("window.y", "50", LockWait::Never);
    // The bound covers the two calls together, and this thread was not named as the event loop: it
    // is the argument that keeps them from waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kSettingsLockWait);
    for (const Status& kept : {x, y}) {
        ASSERT_FALSE(kept);
        EXPECT_TRUE(kept.error().starts_with(kSettingsNotSavedYet)) << kept.error();
    }
    EXPECT_EQ(settings->get_setting("window.x"), "40");
    EXPECT_THAT(settings->unsaved_keys(), ElementsAre("window.x", "window.y"));
    held.reset();
    auto heard = told.get_future();
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THAT(heard.get(), UnorderedElementsAre("window.x", "window.y"));
    EXPECT_TRUE(settings->unsaved_keys().empty());
    // A new store reads the file, which shows that the worker wrote the value and did not merely
    // clear its list.
    EXPECT_EQ(Settings::load_settings(data_)->get_setting("window.y"), "50");
}

}  // namespace
}  // namespace config
