// The merchant helper's road on one machine: the built program, run as root
// from a folder that holds the stand-in helper as "merchant-runtime/
// kiosk-bridge.exe", starts it for the simulated game client's process,
// accepts the session the stand-in reports for the client's loopback
// connection, and decodes the frames the stand-in relays from the same
// scenario's capture file, while its own capture of the live traffic stands
// aside: the meter shows the scenario's sums once, not twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kProgram = test_paths::build_dir() + "/src/movrix-dps-meter";
const std::string kMeterctl = test_paths::build_dir() + "/tools/meterctl/meterctl";
const std::string kSimulator = test_paths::build_dir() + "/tools/session_simulator/session_simulator";
constexpr uint16_t kStreamingPort = 18747;

std::string read_file(const fs::path& path) {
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
// and error in `log`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& overrides,
            const fs::path& log) {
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
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << args[0] << ": " << std::strerror(error);
    return error == 0 ? pid : -1;
}

// The exit code, or -1 when the process did not end in time (it is killed).
int wait_exit(pid_t pid, int max_ms) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, max_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One GET on 127.0.0.1 with the Host the streaming page accepts; the body,
// or none when nothing answered.
std::optional<std::string> http_get(uint16_t port, const std::string& path) {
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
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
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
std::map<int64_t, int64_t> damage_by_player(const json& rows, const char* id_key, const char* damage_key) {
    std::map<int64_t, int64_t> out;
    for (const json& row : rows) {
        out[row.at(id_key).get<int64_t>()] = static_cast<int64_t>(row.at(damage_key).get<double>());
    }
    return out;
}

std::map<int64_t, int64_t> expected_boss_damage(const json& sums) {
    std::map<int64_t, int64_t> out;
    for (const json& player : sums.at("players"))
        out[player.at("id").get<int64_t>()] = player.at("boss").get<int64_t>();
    return out;
}

const std::string kStandin = test_paths::build_dir() + "/tools/merchant_helper_standin/bundle/kiosk-bridge.exe";
const std::string kEncoder = test_paths::build_dir() + "/tools/session_encoder/session_encoder";

class MerchantHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // Every folder from here to the helper must be root's alone.
        folder_ = fs::path(::testing::TempDir()) / "e2e-merchant-helper";
        fs::remove_all(folder_);
        for (const char* sub : {"appdata/movrix-dps-meter", "run", "bin/merchant-runtime"}) {
            fs::create_directories(folder_ / sub);
        }
        for (const char* sub : {"", "appdata", "appdata/movrix-dps-meter", "run"})
            ::chmod((folder_ / sub).c_str(), 0700);
        for (const char* sub : {"bin", "bin/merchant-runtime"}) ::chmod((folder_ / sub).c_str(), 0755);
        std::ofstream(folder_ / "appdata/movrix-dps-meter/settings.json")
            << R"({"vavUzuve.obsEnabled": "true", "vavUzuve.cloudMerchantBackground": "true"})";
    }
    void TearDown() override {
        if (program_ > 0) {
            ::kill(program_, SIGTERM);
            wait_exit(program_, 30'000);
        }
        if (!HasFailure()) fs::remove_all(folder_);
    }

    fs::path folder_;
    pid_t program_ = -1;
};

TEST_F(MerchantHelper, RelayedFramesReplaceTheCapturedOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "the child road and live capture need root";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
    if (!std::getenv("MOVRIX_E2E_OWN_PIDS")) {
        // Game clients of other programs on this machine would be seen (and
        // chosen) too: the test runs again in a process namespace of its own.
        const fs::path inner_log = fs::path(::testing::TempDir()) / "e2e-merchant-helper-inner.log";
        const pid_t inner =
            spawn({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=MerchantHelper.RelayedFramesReplaceTheCapturedOnes"},
                  {{"MOVRIX_E2E_OWN_PIDS", "1"}}, inner_log);
        EXPECT_EQ(wait_exit(inner, 500'000), 0) << read_file(inner_log);
        return;
    }
    for (const auto& exe : {kProgram, kSimulator, kStandin, kEncoder}) ASSERT_TRUE(fs::exists(exe)) << exe;
    ASSERT_FALSE(http_get(kStreamingPort, "/snapshot")) << "the streaming page's port is taken by another program";

    // The program is looked up by its folder: a hard link beside the helper.
    const fs::path program = folder_ / "bin/movrix-dps-meter";
    fs::create_hard_link(kProgram, program);
    fs::copy_file(kStandin, folder_ / "bin/merchant-runtime/kiosk-bridge.exe");

    // The frames the stand-in relays: the scenario the simulator serves.
    const fs::path frames = folder_ / "session.pcap";
    const pid_t encoder =
        spawn({kEncoder, "party", "--seconds", "60", "--out", frames.string()}, {}, folder_ / "encoder.log");
    ASSERT_EQ(wait_exit(encoder, 60'000), 0) << read_file(folder_ / "encoder.log");

    const fs::path commands = folder_ / "commands.log";
    const fs::path script = folder_ / "standin.script";
    std::ofstream(script) << "record " << commands.string() << "\n"
                          << "status {\"state\":\"waiting-login\"}\n"
                          << "expect arm 30000\n"
                          << "begin-game 1 true\n"
                          << "expect accept 10000\n"
                          << "frames-pcap 1 1 " << frames.string() << "\n"
                          << "stockdone 1\n"
                          << "wait-gone 120000\n"
                          << "end 1 last\n"
                          << "wait-close\n";

    const fs::path log = folder_ / "program.log";
    program_ = spawn({program.string()},
                     {{"APPDATA", (folder_ / "appdata").string()},
                      {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                      {"GDK_BACKEND", "x11"},
                      {"SPDLOG_LEVEL", "info"},
                      {"MOVRIX_STANDIN_SCRIPT", script.string()}},
                     log);
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_file(log);
            return text.find("Capture active on") != std::string::npos &&
                   text.find("[MERCHANT_RUNTIME] waiting-game") != std::string::npos &&
                   http_get(kStreamingPort, "/snapshot").has_value();
        },
        120'000))
        << read_file(log);

    // A long lead-in: the helper is started and its session accepted before
    // the first live byte.
    const fs::path sums_file = folder_ / "sums.json";
    const fs::path simulator_log = folder_ / "simulator.log";
    const pid_t simulator = spawn({kSimulator, "party", "--seconds", "60", "--speed", "6", "--lead-in-ms", "12000",
                                   "--live", "--sums", sums_file.string()},
                                  {}, simulator_log);
    ASSERT_GT(simulator, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("owned=true crypto=true") != std::string::npos; }, 60'000))
        << read_file(log);
    ASSERT_EQ(wait_exit(simulator, 120'000), 0) << read_file(simulator_log);
    const json sums = json::parse(read_file(sums_file));
    const auto expected = expected_boss_damage(sums);
    ASSERT_EQ(expected.size(), 6u);

    json live;
    const bool settled = wait_until(
        [&] {
            const auto text = http_get(kStreamingPort, "/snapshot");
            if (!text) return false;
            live = json::parse(*text, nullptr, false);
            return !live.is_discarded() && live.value("bossDead", false) &&
                   damage_by_player(live.at("rows"), "id", "damage") == expected;
        },
        30'000);
    EXPECT_TRUE(settled) << "live: " << live.dump() << "\nsums: " << sums.dump() << "\n" << read_file(log);

    // The session ended when the game's connection closed.
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("[MERCHANT_RUNTIME] waiting-login") != std::string::npos; },
                           150'000))
        << read_file(log);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("[MERCHANT_RUNTIME] verified helper=" + program.parent_path().string() +
                        "/merchant-runtime/kiosk-bridge.exe"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[MERCHANT_RUNTIME] receiving"), std::string::npos);
    const std::string sent = read_file(commands);
    EXPECT_NE(sent.find("{\"cmd\":\"arm\"}\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("{\"accepted\":true,\"cmd\":\"accept\",\"session\":1}\n"), std::string::npos) << sent;
}

}  // namespace
