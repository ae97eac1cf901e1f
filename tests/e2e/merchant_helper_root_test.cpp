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

#include "e2e/e2e_support.h"
#include "shell/temp_support.h"
#include "temp_folder.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace e2e;

const std::string kStandin = test_paths::build_dir() + "/tools/merchant_helper_standin/bundle/kiosk-bridge.exe";
const std::string kEncoder = test_paths::build_dir() + "/tools/session_encoder/session_encoder";

class MerchantHelper : public RootProgramTest {
protected:
    MerchantHelper() : RootProgramTest("e2e-merchant-helper") {}

    void SetUp() override {
        // Every folder from here to the helper must be root's alone.
        ASSERT_NO_FATAL_FAILURE(make_folders(
            {}, R"({"vavUzuve.obsEnabled": "true", "vavUzuve.cloudMerchantBackground": "true"})"));
        for (const char* sub : {"bin", "bin/merchant-runtime"}) {
            fs::create_directories(folder_ / sub);
            ::chmod((folder_ / sub).c_str(), 0755);
        }
    }
};

TEST_F(MerchantHelper, RelayedFramesReplaceTheCapturedOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "the child road and live capture need root";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
    // Game clients and the streaming page of other programs on this
    // machine would be seen (and chosen) too.
    if (ran_in_own_namespaces("MerchantHelper.RelayedFramesReplaceTheCapturedOnes", "e2e-merchant-helper")) return;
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

    // The first live byte waits until the helper is started and its session
    // accepted (SIGUSR1 ends the simulator's lead-in).
    const fs::path sums_file = folder_ / "sums.json";
    const fs::path simulator_log = folder_ / "simulator.log";
    const pid_t simulator = spawn({kSimulator, "party", "--seconds", "60", "--speed", "6", "--lead-in-ms", "60000",
                                   "--live", "--sums", sums_file.string()},
                                  {}, simulator_log);
    ASSERT_GT(simulator, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("owned=true crypto=true") != std::string::npos; }, 60'000))
        << read_file(log);
    ::kill(simulator, SIGUSR1);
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
