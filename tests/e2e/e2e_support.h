// What the end-to-end tests share: the built programs, starting a process
// with its own environment and log, waiting for it, one GET on the streaming
// page, the damage sums of the simulated sessions, and the fixture of the
// tests that run the program as root in namespaces of their own.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/temp_support.h"
#include "temp_folder.h"
#include "test_paths.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kProgram = test_paths::build_dir() + "/src/movrix-dps-meter";
inline const std::string kMeterctl = test_paths::build_dir() + "/tools/meterctl/meterctl";
inline const std::string kSimulator = test_paths::build_dir() + "/tools/session_simulator/session_simulator";
inline constexpr uint16_t kStreamingPort = 18747;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Predicate>
bool wait_until(Predicate done, int max_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Starts `argv` with `overrides` on top of this environment, standard output
// and error in `log`, in the working folder `cwd` when one is given.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& overrides,
                   const fs::path& log, const std::string& executable = {}, const fs::path& cwd = {}) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) replaced |= text.starts_with(name + "=");
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const char* path = executable.empty() ? argv[0] : executable.c_str();
    const int error = posix_spawn(&pid, path, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << args[0] << ": " << std::strerror(error);
    return error == 0 ? pid : -1;
}

// The exit code, or -1 when the process did not end in time (it is killed).
inline int wait_exit(pid_t pid, int max_ms) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, max_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Set in the run of a test inside its own namespaces.
inline constexpr const char* kOwnNamespacesVariable = "MOVRIX_E2E_OWN_NAMESPACES";

inline bool in_own_namespaces() { return std::getenv(kOwnNamespacesVariable) != nullptr; }

// Runs this test program again for `test` (a GoogleTest filter) in process
// and network namespaces of its own, its loopback up: game clients, the
// streaming page's port and the loopback traffic of other programs on the
// machine (a shared CI machine runs other tests at once) are not seen. The
// X server is still reached through its socket file. Answers the inner
// run's exit code; its output goes to `log`.
inline int rerun_in_own_namespaces(const std::string& test, const fs::path& log) {
    const pid_t inner = spawn({"/usr/bin/unshare", "--pid", "--net", "--fork", "--mount-proc", "/bin/sh", "-c",
                               "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"",
                               fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
                              {{kOwnNamespacesVariable, "1"}}, log);
    return inner > 0 ? wait_exit(inner, 500'000) : -1;
}

// Outside its own namespaces, runs the calling test (`test_name`, its full
// GoogleTest name) again inside them and answers true: the caller returns,
// the inner run's result counts. The inner output lands in the test's log on
// failure; `log_stem` names its file.
inline bool ran_in_own_namespaces(const char* test_name, const char* log_stem) {
    if (in_own_namespaces()) return false;
    const fs::path inner_log =
        fs::path(::testing::TempDir()) / (std::string(log_stem) + "-inner-" + std::to_string(::getpid()) + ".log");
    EXPECT_EQ(rerun_in_own_namespaces(test_name, inner_log), 0) << read_file(inner_log);
    fs::remove(inner_log);
    return true;
}

// A root test's scratch folder and the program it starts: the program is
// asked to end and the web engine's processes are gone before the folder is.
class RootProgramTest : public ::testing::Test {
protected:
    explicit RootProgramTest(const std::string& scratch_tag) : scratch_(scratch_tag, ::testing::TempDir()) {}

    // The program's folders in the scratch folder, the user's alone, with
    // `also` beside them, and the settings it starts with. In its own
    // process namespace every run is pid 1: a folder of its own keeps runs
    // from other checkouts on this machine out of it.
    void make_folders(std::initializer_list<const char*> also, const std::string& settings) {
        folder_ = scratch_.path();
        ASSERT_FALSE(folder_.empty());
        shell_test::adopt_orphans();
        std::vector<std::string> subs = {"", "appdata", "appdata/movrix-dps-meter", "run"};
        subs.insert(subs.end(), also.begin(), also.end());
        for (const auto& sub : subs) {
            fs::create_directories(folder_ / sub);
            ::chmod((folder_ / sub).c_str(), 0700);
        }
        std::ofstream(folder_ / "appdata/movrix-dps-meter/settings.json") << settings;
    }

    void TearDown() override {
        if (program_ > 0) {
            ::kill(program_, SIGTERM);
            wait_exit(program_, 30'000);
        }
        shell_test::end_web_engine_processes();
        fs::remove_all(folder_);
    }

    test_folder::TempFolder scratch_;
    fs::path folder_;
    pid_t program_ = -1;
};

// One GET on 127.0.0.1 with the Host the streaming page accepts; the body,
// or none when nothing answered.
inline std::optional<std::string> http_get(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string response;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const size_t body = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
    return response.substr(body + 4);
}

// player id -> damage, from a document's rows (live page) or a snapshot's
// map (get_dps_snapshot).
inline std::map<int64_t, int64_t> damage_by_player(const json& rows, const char* id_key, const char* damage_key) {
    std::map<int64_t, int64_t> out;
    for (const json& row : rows) {
        out[row.at(id_key).get<int64_t>()] = static_cast<int64_t>(row.at(damage_key).get<double>());
    }
    return out;
}

inline std::map<int64_t, int64_t> expected_boss_damage(const json& sums) {
    std::map<int64_t, int64_t> out;
    for (const json& player : sums.at("players")) out[player.at("id").get<int64_t>()] = player.at("boss").get<int64_t>();
    return out;
}


}  // namespace e2e
