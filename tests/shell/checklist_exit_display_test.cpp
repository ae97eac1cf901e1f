// The built program keeps the checklist's last changes when it is ended:
// from the tray's quit item and by SIGTERM, each within a few seconds of its
// start (before any tick saved), the start-up's class correction is on disk.
// It runs on an X server and window manager of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/data_folder.h"
#include "command_output.h"
#include "program_support.h"
#include "temp_support.h"
#include "test_paths.h"

#include "private_display.h"
#undef Status
#undef None

extern char** environ;

namespace {

using test_support::command_output;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using shell_test::kProgram;
using shell_test::read_file;
using shell_test::wait_until;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The program's state before it starts: a checklist character whose class
// the cached own identity corrects (its nickname in other case).
constexpr const char* kChecklist =
    R"({"version":1,"characters":{"NAE:2101:ME":{"key":"NAE:2101:ME","nickname":"Me","serverId":2101,)"
    R"("region":"NAE","jobId":5,"level":null,"combatPower":null,"className":null,"account":"Main",)"
    R"("seenAtMs":1700000000000,"readings":{}}},"shared":{}})";
constexpr const char* kIdentity = R"({"charNo":3,"serverId":2101,"nickname":"Me","jobId":7})";

class ChecklistExit : public ::testing::Test {
protected:
    static inline display_test::OwnDisplay display_;

    static void SetUpTestSuite() { display_.start(); }
    static void TearDownTestSuite() { display_.stop(); }

    void SetUp() override {
        folder_ = fs::path(::testing::TempDir()) / ("checklist-exit-" + std::to_string(::getpid()));
        shell_test::adopt_orphans();
        fs::remove_all(folder_);
        data_ = folder_ / "appdata" / app::kDataFolderName;
        fs::create_directories(data_);
        fs::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
        ::chmod(data_.c_str(), 0700);
        write_file(data_ / "character_checklist_v1.json", kChecklist);
        write_file(data_ / "own_char_identity.json", kIdentity);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
        shell_test::end_web_engine_processes();
        fs::remove_all(folder_);
    }

    // A session bus of this test's own, so the tray's menu can be reached.
    bool start_bus() {
        std::istringstream lines(command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        std::string pid;
        if (!std::getline(lines, bus_address_) || !std::getline(lines, pid) || bus_address_.empty()) return false;
        bus_pid_ = std::stoi(pid);
        return true;
    }

    void start() {
        const std::string appdata = (folder_ / "appdata").string();
        const std::string runtime = (folder_ / "run").string();
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            if (!text.starts_with("APPDATA=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
                !text.starts_with("SPDLOG_LEVEL=") && !text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
                entries.push_back(text);
            }
        }
        entries.push_back("APPDATA=" + appdata);
        entries.push_back("XDG_RUNTIME_DIR=" + runtime);
        entries.push_back("SPDLOG_LEVEL=info");
        if (!bus_address_.empty()) entries.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        std::vector<char*> env;
        for (auto& entry : entries) env.push_back(entry.data());
        env.push_back(nullptr);

        const fs::path log = folder_ / "program.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
        const int error = posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(error, 0) << std::strerror(error);
        ASSERT_TRUE(wait_until([&] { return log_text().find("[SETUP] start-up complete") != std::string::npos; }, display_test::kLoadedDeadlineMs))
            << log_text();
        started_ = Clock::now();
    }

    std::string log_text() const { return read_file(folder_ / "program.log"); }

    // Waits for the end; the exit code, or -1 past `max_ms`.
    int wait_exit(int max_ms) {
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, max_ms)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void expect_corrected_file() {
        const std::string text = read_file(data_ / "character_checklist_v1.json");
        EXPECT_NE(text.find(R"("key":"NAE:2101:ME","nickname":"Me","serverId":2101,"region":"NAE","jobId":7,)"),
                  std::string::npos)
            << text << "\n" << log_text();
    }

    // The bus names of the program's connections: it has more than one, and
    // one of them never answers (introspecting it times out).
    std::vector<std::string> program_connections() {
        std::vector<std::string> found;
        const std::string gdbus = "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' gdbus call --session ";
        const std::string names =
            command_output(gdbus + "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.ListNames");
        static const std::regex unique(R"(':1\.\d+')");
        for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
            const std::string name = it->str().substr(1, it->str().size() - 2);
            const std::string pid =
                command_output(gdbus + "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.GetConnectionUnixProcessID " + name);
            if (pid.find("uint32 " + std::to_string(pid_) + ",") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    fs::path folder_;
    fs::path data_;
    pid_t pid_ = -1;
    pid_t bus_pid_ = -1;
    std::string bus_address_;
    Clock::time_point started_;
};

TEST_F(ChecklistExit, SigtermSavesTheCorrectedClass) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(display_test::kLoadedDeadlineMs), 0) << log_text();
    expect_corrected_file();
    // As below: past 4 s a tick's save could have written the file too.
    if (Clock::now() - started_ >= std::chrono::seconds(4)) {
        GTEST_SKIP() << "the program ended after the first tick's save could have run";
    }
}

TEST_F(ChecklistExit, TrayQuitSavesTheCorrectedClass) {
    ASSERT_TRUE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start());
    // The program joins the bus and exports the indicator's menu (under an
    // object path ending in /Menu) a little after start-up on a busy machine.
    std::string connection;
    std::string tree;
    std::smatch path;
    const std::string gdbus = "env DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' gdbus ";
    const bool exported = wait_until([&] {
        for (const std::string& name : program_connections()) {
            // The live connection answers at once; the other is given up on
            // quickly, so the quit still comes within the budget below.
            tree = command_output("timeout 1 " + gdbus + "introspect --session --dest " + name + " --object-path / --recurse");
            if (std::regex_search(tree, path, std::regex(R"(node (/\S*/Menu) )"))) {
                connection = name;
                return true;
            }
        }
        return false;
    }, display_test::kLoadedDeadlineMs);
    ASSERT_TRUE(exported) << tree;
    const std::string menu = "--session --dest " + connection + " --object-path " + path[1].str();
    const std::string layout = command_output(gdbus + "call " + menu + " --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
    std::smatch item;
    ASSERT_TRUE(std::regex_search(layout, item, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)"))) << layout;
    command_output(gdbus + "call " + menu + " --method com.canonical.dbusmenu.Event " + item[1].str() +
        " clicked '<int32 0>' 0");
    // A loaded machine may take longer than the few seconds an idle one
    // needs to end; a program that does not end still fails here.
    EXPECT_EQ(wait_exit(display_test::kLoadedDeadlineMs), 0) << log_text();
    expect_corrected_file();
    // Within 4 s of the start no tick has saved yet, so the exit's save
    // wrote the file; a loaded machine may reach the quit later, and then
    // the file cannot tell which save wrote it.
    if (Clock::now() - started_ >= std::chrono::seconds(4)) {
        GTEST_SKIP() << "the quit came after the first tick's save could have run";
    }
}

}  // namespace
