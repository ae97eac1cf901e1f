#include "app/export_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/forwarding_app.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "history/commands.h"
#include "history/fight_history.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::invoke;

std::string read_export(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets an environment variable for the life of the scope.
class EnvScope {
public:
    EnvScope(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        if (was_) {
            ::setenv(name_, was_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> was_;
};

// Letters of every script stay; only what a file name cannot hold goes.
TEST(ExportFiles, ANameKeepsEveryScriptAndNeverMakesAPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"auto_50000_1700000001250", "auto_50000_1700000001250.json"},
        {"../../etc/passwd", "etc_passwd.json"},
        {"..", "fight.json"},
        {".hidden", "hidden.json"},
        {"-rf", "rf.json"},
        {"-.-x", "x.json"},
        {"a/b\\c d", "a_b_c_d.json"},
        {"", "fight.json"},
        {"x..y", "x_y.json"},
        {"Tail.", "Tail.json"},
        {"\xea\xb2\x80\xec\x84\xb1 \xec\x9a\xa9", "\xea\xb2\x80\xec\x84\xb1_\xec\x9a\xa9.json"},  // Korean
        {"\xe4\xb8\x96\xe7\x95\x8c" "Boss", "\xe4\xb8\x96\xe7\x95\x8c" "Boss.json"},            // Chinese
        {"\xc3\x89lan", "\xc3\x89lan.json"},                                                     // accented
        {"a\x01\x7f" "b", "ab.json"},                                                            // controls go
        {"evil\xe2\x80\xae" "nosj.exe", "evilnosj.exe.json"},                                   // a bidi override goes
        {"a\tb\nc", "a_b_c.json"},
        {"x:y*z?<w>|\"", "x_y_z_w.json"},                                                      // refused by FAT, NTFS
        {"\xff\xfe", "fight.json"},                                                             // ill-formed bytes
    };
    for (const auto& [id, name] : cases) {
        const std::string made = export_file_name(id, ".json");
        EXPECT_EQ(made, name) << id;
        EXPECT_EQ(made.find('/'), std::string::npos) << id;
        EXPECT_EQ(made.find(".."), std::string::npos) << id;
    }
}

// A name longer than a file system takes is cut between characters, the
// boss's before the start and length; the file is written (through its
// temporary file), a taken name too.
TEST(ExportFiles, ALongNameIsCutToFitBetweenCharacters) {
    std::string korean;
    for (int i = 0; i < 100; ++i) korean += "\xea\xb0\x80";  // 300 bytes
    const std::string stem = fight_file_stem(korean, 0, 61'000);
    EXPECT_EQ(stem, korean.substr(0, 159) + "_1m01s");
    for (const std::string& long_stem : {std::string(400, 'a'), "b" + korean + korean, stem}) {
        const std::string name = export_file_name(long_stem, ".replay.json");
        EXPECT_LE(name.size() + std::string(".tmp-XXXXXX").size(), 255u);
        EXPECT_TRUE(name.ends_with(".replay.json"));
        EXPECT_EQ(export_file_name(name.substr(0, name.size() - 12), ".replay.json"), name) << "stable";
    }
    EXPECT_EQ(export_file_name("b" + korean + korean, ".json"), "b" + korean.substr(0, 237) + ".json");

    testing::TempFolder folder;
    const std::string name = export_file_name("b" + korean + korean, ".replay.json");
    const size_t dot = name.find('.');
    for (const std::string& expected : {name, name.substr(0, dot) + " (2)" + name.substr(dot)}) {
        auto written = write_new_file(folder.path(), name, "{}");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->filename().string(), expected);
    }
}

// A fight's file carries what a player finds it by: boss, start on the
// local clock and length.
TEST(ExportFiles, AFightsFileNamesItsBossStartAndLength) {
    const EnvScope tz("TZ", "UTC");
    ::tzset();
    constexpr int64_t kStart = 1'700'000'001'250;  // 2023-11-14 22:13:21 UTC
    struct Case {
        std::string_view boss;
        int64_t start_ms;
        int64_t duration_ms;
        std::string_view stem;
    };
    const Case cases[] = {
        {"Vorgath the Ashen", kStart, 245'900, "Vorgath_the_Ashen_2023-11-14_22-13_4m05s"},
        {"Vorgath the Ashen", kStart, 3'725'000, "Vorgath_the_Ashen_2023-11-14_22-13_1h02m05s"},
        {"Vorgath the Ashen", kStart, 42'000, "Vorgath_the_Ashen_2023-11-14_22-13_42s"},
        {"  Lord / of <the> Deep\\  ", kStart, 60'000, "Lord_of_the_Deep_2023-11-14_22-13_1m00s"},
        {"\xea\xb2\x80\xec\x84\xb1 Boss", kStart, 60'000, "\xea\xb2\x80\xec\x84\xb1_Boss_2023-11-14_22-13_1m00s"},
        {"\xea\xb2\x80\xec\x84\xb1", kStart, 60'000, "\xea\xb2\x80\xec\x84\xb1_2023-11-14_22-13_1m00s"},
        {"\xc3\x89lan", kStart, 60'000, "\xc3\x89lan_2023-11-14_22-13_1m00s"},
        {"-Dash", kStart, 60'000, "Dash_2023-11-14_22-13_1m00s"},
        {"\x01", kStart, 60'000, "fight_2023-11-14_22-13_1m00s"},
        {"", 0, -5, "fight_0s"},
    };
    for (const auto& c : cases) {
        const std::string stem = fight_file_stem(c.boss, c.start_ms, c.duration_ms);
        EXPECT_EQ(stem, c.stem) << c.boss;
        EXPECT_EQ(export_file_name(stem, ".replay.json"), std::string(c.stem) + ".replay.json") << c.boss;
    }
    // What the sanitiser refuses stays refused with a boss in front.
    EXPECT_EQ(export_file_name(fight_file_stem("..hidden", kStart, 1'000), ".json"), "hidden_2023-11-14_22-13_1s.json");
}

TEST(ExportFiles, TheDownloadFolderIsTheUsersOne) {
    testing::TempFolder config;
    const EnvScope home("HOME", "/home/player");
    const EnvScope xdg("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(download_folder(), fs::path("/home/player/Downloads"));
    std::ofstream(config.path() / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    EXPECT_EQ(download_folder(), fs::path("/home/player/Téléchargements"));
    std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n";
    EXPECT_EQ(download_folder(), fs::path("/srv/downloads"));
}

// Read only as a regular file: a FIFO (nobody writes to it) or a folder in
// its place gives the default folder at once.
TEST(ExportFiles, AUserDirsFileThatIsNoRegularFileGivesTheDefault) {
    testing::TempFolder config;
    const EnvScope home("HOME", "/home/player");
    const EnvScope xdg("XDG_CONFIG_HOME", config.path().string());
    const fs::path file = config.path() / "user-dirs.dirs";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::promise<fs::path> answer;
    auto answered = answer.get_future();
    std::thread reader([&] { answer.set_value(download_folder()); });
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A reader blocked in open() is let go by a writer that comes and goes.
        const int fd = ::open(file.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
        reader.join();
        FAIL() << "the download folder waited on the FIFO";
    }
    reader.join();
    EXPECT_EQ(answered.get(), fs::path("/home/player/Downloads"));

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(download_folder(), fs::path("/home/player/Downloads"));
}

// The save dialog opens in the desktop's download folder; while there is
// none, in the home folder, never in a folder that is not there.
TEST(ExportFiles, TheSaveDialogOpensInTheDownloadFolderElseAtHome) {
    struct Dialog final : testing::ForwardingApp {
        using ForwardingApp::ForwardingApp;
        Result<std::optional<std::string>> choose_save_file(std::string_view, std::string_view initial_dir) override {
            opened_in = std::string(initial_dir);
            return std::optional<std::string>{};
        }
        std::string opened_in;
    };
    testing::TempFolder home;
    testing::TempFolder config;
    const EnvScope home_env("HOME", home.path().string());
    const EnvScope xdg("XDG_CONFIG_HOME", config.path().string());
    Dialog app(home.path() / "data");
    auto history = std::make_shared<history::FightHistory>(home.path() / "data" / "history");
    fs::create_directories(history->folder());
    history::FightRecord record;
    record.id = "auto_50000_1700000001250";
    record.boss_name = "Vorgath the Ashen";
    ASSERT_TRUE(history::save_fight_record(*history, record));
    app.manage(history);

    const fs::path elsewhere = home.path() / "Téléchargements";
    struct Case {
        const char* name;
        std::optional<fs::path> user_dirs;  // XDG_DOWNLOAD_DIR, none: no file
        std::optional<fs::path> made;       // a folder made first
        fs::path opened_in;
    };
    const Case cases[] = {
        {"no user-dirs.dirs, no Downloads", std::nullopt, std::nullopt, home.path()},
        {"no user-dirs.dirs, Downloads made", std::nullopt, home.path() / "Downloads", home.path() / "Downloads"},
        {"the desktop's folder, not made", elsewhere, std::nullopt, home.path()},
        {"the desktop's folder", elsewhere, elsewhere, elsewhere},
    };
    for (const Case& c : cases) {
        fs::remove(config.path() / "user-dirs.dirs");
        if (c.user_dirs) std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << c.user_dirs->string() << "\"\n";
        if (c.made) fs::create_directories(*c.made);
        app.opened_in.clear();
        const CommandArgs args(common::json::Json{{"id", record.id}, {"dialog", true}});
        auto answer = export_fight_file(
            CommandCall{.app = app, .command = "export_fight_file", .window_label = "tool_history", .args = args});
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, "null") << c.name;
        EXPECT_EQ(app.opened_in, c.opened_in.string()) << c.name;
    }
}

TEST(ExportFiles, ANewFileNeverReplacesNorFollowsWhatIsThere) {
    testing::TempFolder folder;
    const fs::path kept = folder.path() / "kept.txt";
    std::ofstream(kept) << "the player's own file";
    fs::create_symlink(kept, folder.path() / "f.replay.json");
    std::ofstream(folder.path() / "f (2).replay.json") << "an earlier export";

    auto written = write_new_file(folder.path(), "f.replay.json", "{\"v\":1}");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, folder.path() / "f (3).replay.json");
    EXPECT_EQ(read_export(*written), "{\"v\":1}");
    EXPECT_EQ(read_export(kept), "the player's own file");
    EXPECT_EQ(read_export(folder.path() / "f (2).replay.json"), "an earlier export");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "f.replay.json"));
    // No temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 4);

    EXPECT_FALSE(write_new_file(folder.path(), "../x.json", "{}"));
    EXPECT_FALSE(fs::exists(folder.path().parent_path() / "x.json"));
}

TEST(ExportFiles, TheCommandsWriteWhatTheHistoryAnswersOrTheError) {
    testing::TempFolder data;
    testing::TempFolder config;
    const fs::path downloads = data.path() / "downloads";
    std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    const EnvScope xdg("XDG_CONFIG_HOME", config.path().string());

    HeadlessApp app(data.path());
    auto history = std::make_shared<history::FightHistory>(data.path() / "history");
    fs::create_directories(history->folder());
    history::FightRecord record;
    record.id = "auto_50000_1700000001250";
    record.boss_name = "Vorgath the Ashen";
    record.start_time_ms = 1'700'000'001'250;
    record.total_damage = 1234;
    record.duration_ms = 60'000;
    ASSERT_TRUE(history::save_fight_record(*history, record));
    app.manage(history);
    const EnvScope tz("TZ", "UTC");
    ::tzset();
    const std::string stem = "Vorgath_the_Ashen_2023-11-14_22-13_1m00s";

    const std::string id = "{\"id\":\"auto_50000_1700000001250\",\"dialog\":false}";
    auto answer = invoke(app, "export_fight_file", id).answer;
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    const fs::path file = downloads / (stem + ".json");
    EXPECT_EQ(**answer, "\"" + file.string() + "\"");
    EXPECT_EQ(read_export(file), *history::load_fight(*history, record.id));

    // Asked again, a second file beside the first.
    answer = invoke(app, "export_fight_file", id).answer;
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "\"" + (downloads / (stem + " (2).json")).string() + "\"");

    // No replay for this fight: its error, naming the fight as the pages'
    // pickers do, and no file.
    answer = invoke(app, "export_fight_replay_file", id).answer;
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(),
              "Not exported: Vorgath the Ashen · 2023-11-14 22:13 · 01:00: No replay was captured for this fight");
    EXPECT_FALSE(fs::exists(downloads / (stem + ".replay.json")));

    // Without a dialog to show, the export says so and writes nothing.
    answer = invoke(app, "export_fight_file", "{\"id\":\"auto_50000_1700000001250\"}").answer;
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "No save dialog can be shown here");

    // A folder that cannot be written (root writes anywhere but in the
    // kernel's own files): the error.
    {
        const fs::path locked = ::geteuid() == 0 ? fs::path("/proc/self/fdinfo") : data.path() / "locked";
        if (::geteuid() != 0) {
            fs::create_directories(locked);
            ::chmod(locked.c_str(), 0500);
        }
        std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << locked.string() << "\"\n";
        answer = invoke(app, "export_fight_file", id).answer;
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_TRUE(answer->error().starts_with("Not exported: " + (locked / (stem + ".json")).string() + ": "))
            << answer->error();
        std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    }
    // A fight deleted meanwhile: said so, never by its id.
    ASSERT_TRUE(history::delete_fight(*history, record.id));
    for (const char* command : {"export_fight_file", "export_fight_replay_file"}) {
        answer = invoke(app, command, id).answer;
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(), "Not exported: the fight is no longer saved") << command;
    }
    // An id that is no fight id makes no file.
    answer = invoke(app, "export_fight_file", "{\"id\":\"../../x\",\"dialog\":false}").answer;
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace app
