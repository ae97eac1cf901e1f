#include "merchant/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "logging/logger.h"
#include "merchant/helper_files.h"
#include "merchant/runtime_state.h"
#include "services/update_check.h"
#include "test_folder.h"
#include "test_paths.h"

namespace merchant {
namespace {

using merchant_test::TestFolder;

std::string standin_helper() {
    return test_paths::build_dir() + "/tools/merchant_helper_standin/bundle/kiosk-bridge.exe";
}

TEST(Supervisor, EnableTestAndProcessChoice) {
    EXPECT_TRUE(merchant_background_enabled(std::string("true"), true));
    EXPECT_FALSE(merchant_background_enabled(std::string("true"), false));
    EXPECT_FALSE(merchant_background_enabled(std::string("True"), true));
    EXPECT_FALSE(merchant_background_enabled(std::nullopt, true));

    auto with = [](std::vector<uint32_t> connected) {
        return
            [connected](uint32_t pid) { return std::find(connected.begin(), connected.end(), pid) != connected.end(); };
    };
    EXPECT_EQ(choose_game_process({10, 20}, with({20})), 20u);
    EXPECT_EQ(choose_game_process({10, 20}, with({})), 10u);
    EXPECT_EQ(choose_game_process({10, 20}, with({10, 20})), 10u);
    EXPECT_EQ(choose_game_process({}, with({})), std::nullopt);
}

TEST(Supervisor, HelperLocations) {
    TestFolder folder;
    EXPECT_EQ(locate_helper(folder.path()), std::nullopt);
    // A folder of the helper's name at the first place is skipped.
    std::filesystem::create_directories(folder.path() / "merchant-runtime/kiosk-bridge.exe");
    const auto second = folder.write("_up_/tools/cloud-merchant-runtime/kiosk-bridge.exe", "x");
    EXPECT_EQ(locate_helper(folder.path()), second);
    std::filesystem::remove(folder.path() / "merchant-runtime/kiosk-bridge.exe");
    const auto first = folder.write("merchant-runtime/kiosk-bridge.exe", "x");
    EXPECT_EQ(locate_helper(folder.path()), first);
}

TEST(Supervisor, RootOnlyCheckNamesTheFirstWritablePath) {
    // System folders pass: root-owned and not group- or other-writable.
    EXPECT_TRUE(helper_root_only("/usr/bin")) << helper_root_only("/usr/bin").error();
    TestFolder folder;
    if (::geteuid() != 0) {
        const auto result = helper_root_only(folder.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "helper path is writable by non-root users: " + folder.path().string());
        return;
    }
    // As root: a folder others may write to is refused, itself or above the
    // helper; a root-owned sticky folder above it (as /tmp) is not.
    const auto parent = folder.path() / "parent";
    const auto helper = parent / "helper";
    std::filesystem::create_directories(helper);
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(helper.c_str(), 0755);
    struct Case {
        mode_t parent_mode;
        mode_t helper_mode;
        std::string refused;
    };
    const Case cases[] = {
        {0755, 0755, ""},
        {01777, 0755, ""},
        {0777, 0755, parent.string()},
        {0755, 0775, helper.string()},
        {0755, 01777, helper.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.parent_mode << " " << c.helper_mode);
        ::chmod(parent.c_str(), c.parent_mode);
        ::chmod(helper.c_str(), c.helper_mode);
        const auto result = helper_root_only(helper);
        if (c.refused.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "helper path is writable by non-root users: " + c.refused);
        }
    }
    // A link, to the helper folder or above it, is refused even when all it
    // leads to is root's: only the folder holding the link decides what it
    // points to later. A root-owned link below the folder is only a name.
    ::chmod(parent.c_str(), 0755);
    ::chmod(helper.c_str(), 0755);
    const auto linked_helper = parent / "linked-helper";
    const auto linked_parent = folder.path() / "linked-parent";
    std::filesystem::create_directory_symlink(helper, linked_helper);
    std::filesystem::create_directory_symlink(parent, linked_parent);
    std::filesystem::create_symlink("/usr/bin/env", helper / "inner-link");
    for (const auto& [path, refused] : {std::pair{linked_helper, linked_helper}, {linked_parent / "helper", linked_parent}}) {
        const auto result = helper_root_only(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "helper path is writable by non-root users: " + refused.string());
    }
    EXPECT_TRUE(helper_root_only(helper)) << helper_root_only(helper).error();
}

// A supervisor on fakes: a resource folder with the helper at the first
// place, scripted answers, and a record of what it did.
class SupervisorCycles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.write("merchant-runtime/kiosk-bridge.exe", "helper");
        deps_.enabled = [this] { return enabled_; };
        deps_.find_game_processes = [this] { return pids_; };
        deps_.has_tcp_connection = [](uint32_t) { return false; };
        deps_.resource_folder = [this]() -> std::optional<std::filesystem::path> { return folder_.path(); };
        deps_.verify = [this](const std::filesystem::path&) -> Result<platform::HeldFile> {
            if (verify_error_.empty()) return platform::HeldFile{};
            return fail(verify_error_);
        };
        deps_.root_only = [](const std::filesystem::path&) -> Status { return {}; };
        deps_.is_root = [this] { return root_; };
        deps_.launch_child = [this](const platform::HeldFile&, const std::filesystem::path& helper, uint32_t pid) {
            return launch("child", helper, pid);
        };
        deps_.launch_elevated = [this](const std::filesystem::path& helper, uint32_t pid) {
            return launch("elevated", helper, pid);
        };
        deps_.run_session = [this](HelperTransport, uint32_t pid) {
            events_.push_back("session " + std::to_string(pid));
            if (disable_during_session_) {
                set_merchant_runtime_state("waiting-login");
                enabled_ = false;
            }
        };
        deps_.sleep = [this](std::chrono::seconds pause) {
            events_.push_back("sleep " + std::to_string(pause.count()));
        };
        take_merchant_retry_request();
    }

    PipeResult<HelperTransport> launch(const std::string& road, const std::filesystem::path& helper, uint32_t pid) {
        events_.push_back(road + " " + helper.filename().string() + " " + std::to_string(pid));
        if (!launch_error_.empty()) return tl::unexpected(PipeError{PipeError::Kind::PermissionDenied, launch_error_});
        return HelperTransport{};
    }

    std::vector<std::string> cycle() {
        events_.clear();
        if (!supervisor_) supervisor_.emplace(deps_);
        supervisor_->run_cycle();
        return events_;
    }

    TestFolder folder_;
    SupervisorDeps deps_;
    bool enabled_ = true;
    bool root_ = false;
    bool disable_during_session_ = false;
    std::vector<uint32_t> pids_{77};
    std::string verify_error_;
    std::string launch_error_;
    std::vector<std::string> events_;
    std::optional<MerchantSupervisor> supervisor_;
};

using Events = std::vector<std::string>;

TEST_F(SupervisorCycles, StateWordsBeforeALaunch) {
    logging::LogCapture log;
    enabled_ = false;
    std::filesystem::remove_all(folder_.path() / "merchant-runtime");
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "disabled");
    // Known while the switch is off, so Settings can say so beside it.
    EXPECT_EQ(merchant_helper_found(), false);
    folder_.write("merchant-runtime/kiosk-bridge.exe", "helper");
    enabled_ = true;
    pids_.clear();
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "waiting-game");
    EXPECT_EQ(merchant_helper_found(), true);
    pids_ = {77};
    std::filesystem::remove_all(folder_.path() / "merchant-runtime");
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "preparing");
    // The pages can say that no helper is installed.
    EXPECT_EQ(merchant_helper_found(), false);
    // The helper at the second place is used.
    folder_.write("_up_/tools/cloud-merchant-runtime/kiosk-bridge.exe", "helper");
    verify_error_ = "runtime version mismatch: kiosk-bridge.exe";
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_helper_found(), true);
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "startup-error");
    // Two warnings, one state line each word.
    EXPECT_EQ(log.matching("helper not started: runtime version mismatch: kiosk-bridge.exe").size(), 2u);
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] startup-error").size(), 1u);
    for (const char* word : {"disabled", "waiting-game", "preparing"}) {
        EXPECT_EQ(log.matching(std::string("[MERCHANT_RUNTIME] ") + word).size(), 1u) << word;
    }
    EXPECT_TRUE(log.matching("verified helper=").empty());
}

// Switched off, only a settings change matters: the cycle waits for one,
// from the revision read before it asked, instead of sleeping 3 s.
TEST_F(SupervisorCycles, SwitchedOffWaitsForASettingsChange) {
    uint64_t revision = 7;
    deps_.settings_revision = [&revision] { return revision; };
    deps_.wait_settings_change = [this](uint64_t seen, std::chrono::seconds bound) {
        events_.push_back("wait " + std::to_string(seen) + " " + std::to_string(bound.count()));
    };
    enabled_ = false;
    EXPECT_EQ(cycle(), (Events{"wait 7 60"}));
    EXPECT_EQ(merchant_runtime_state(), "disabled");
    enabled_ = true;
    pids_.clear();
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));  // the game is looked for every 3 s
}

TEST_F(SupervisorCycles, RootOnlyFailureIsAStartupError) {
    logging::LogCapture log;
    deps_.root_only = [](const std::filesystem::path& folder) -> Status {
        return fail("helper path is writable by non-root users: " + folder.string());
    };
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "startup-error");
    EXPECT_EQ(log.matching("helper not started: helper path is writable by non-root users: " +
                           (folder_.path() / "merchant-runtime").string())
                  .size(),
              1u);
}

TEST_F(SupervisorCycles, RefusedPromptBlocksUntilRetryOrANewGame) {
    logging::LogCapture log;
    launch_error_ = "elevation cancelled";
    EXPECT_EQ(cycle(), (Events{"elevated kiosk-bridge.exe 77", "sleep 15"}));
    EXPECT_EQ(merchant_runtime_state(), "needs-admin");
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] helper launch: elevation cancelled").size(), 1u);
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] requesting-access").size(), 1u);
    // Blocked: no prompt, the state stays, verification still logs.
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "needs-admin");
    EXPECT_EQ(log.matching("verified helper=" + (folder_.path() / "merchant-runtime/kiosk-bridge.exe").string()).size(),
              3u);
    EXPECT_EQ(log.matching("helper launch:").size(), 1u);

    // A retry, even while disabled, lifts the block.
    request_merchant_retry();
    enabled_ = false;
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    enabled_ = true;
    EXPECT_EQ(cycle(), (Events{"elevated kiosk-bridge.exe 77", "sleep 15"}));
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));

    // A restarted game (a new pid) lifts it too.
    pids_ = {78};
    EXPECT_EQ(cycle(), (Events{"elevated kiosk-bridge.exe 78", "sleep 15"}));
    EXPECT_TRUE(supervisor_->launch_blocked());
}

TEST_F(SupervisorCycles, SessionAfterElevatedLaunch) {
    set_merchant_runtime_state("receiving");
    EXPECT_EQ(cycle(), (Events{"elevated kiosk-bridge.exe 77", "session 77", "sleep 15"}));
    EXPECT_EQ(merchant_runtime_state(), "needs-admin");
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    // A session that ended because the feature was switched off keeps its word.
    request_merchant_retry();
    disable_during_session_ = true;
    EXPECT_EQ(cycle(), (Events{"elevated kiosk-bridge.exe 77", "session 77", "sleep 15"}));
    EXPECT_EQ(merchant_runtime_state(), "waiting-login");
    EXPECT_EQ(cycle(), (Events{"sleep 3"}));
    EXPECT_EQ(merchant_runtime_state(), "disabled");
}

TEST_F(SupervisorCycles, RootStartsTheChildAgainAfterEachExit) {
    logging::LogCapture log;
    root_ = true;
    pids_ = {5, 6};
    deps_.has_tcp_connection = [](uint32_t pid) { return pid == 6; };
    EXPECT_EQ(cycle(), (Events{"child kiosk-bridge.exe 6", "session 6", "sleep 15"}));
    EXPECT_EQ(cycle(), (Events{"child kiosk-bridge.exe 6", "session 6", "sleep 15"}));
    launch_error_ = "No such file or directory (2)";
    EXPECT_EQ(cycle(), (Events{"child kiosk-bridge.exe 6", "sleep 15"}));
    EXPECT_EQ(merchant_runtime_state(), "startup-error");
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] helper launch: No such file or directory (2)").size(), 1u);
}

// The real launch roads with the stand-in helper.
class LaunchRoads : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = folder_.write("script.txt", "status {\"state\":\"waiting-login\"}\nexpect arm 5000\n");
        ::setenv("MOVRIX_STANDIN_SCRIPT", script_.c_str(), 1);
        // Socket paths are short: a folder of its own directly under /tmp.
        std::string pattern = "/tmp/mvx-XXXXXX";
        pipes_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        ::unsetenv("MOVRIX_STANDIN_SCRIPT");
        std::filesystem::remove_all(pipes_);
    }

    std::filesystem::path pkexec(const std::string& body) {
        const auto path = folder_.write("pkexec", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Reads the status message, answers "arm"; the stand-in then ends.
    static void converse(HelperTransport& transport) {
        std::array<uint8_t, 4> length{};
        ASSERT_TRUE(transport.reader.read_exact(length));
        std::vector<uint8_t> body(length[0]);
        ASSERT_TRUE(transport.reader.read_exact(body));
        EXPECT_EQ(std::string(body.begin() + 1, body.end()), "{\"state\":\"waiting-login\"}");
        const std::string arm = "{\"cmd\":\"arm\"}\n";
        ASSERT_TRUE(transport.writer.write_all({reinterpret_cast<const uint8_t*>(arm.data()), arm.size()}));
        EXPECT_FALSE(transport.reader.read_exact(length));  // the stand-in closed its end
    }

    TestFolder folder_;
    std::filesystem::path script_;
    std::filesystem::path pipes_;
};

TEST_F(LaunchRoads, ChildRoad) {
    auto program = platform::HeldFile::open(standin_helper());
    ASSERT_TRUE(program) << program.error().text;
    auto transport = launch_helper_child(*program, standin_helper(), 77);
    ASSERT_TRUE(transport) << transport.error().text;
    converse(*transport);
    EXPECT_FALSE(launch_helper_child(platform::HeldFile{}, folder_.path() / "none", 77));
}

// The file that was checked is the one that runs: replacing it at its path
// (or through a link the path went through) after the check starts nothing
// else.
TEST_F(LaunchRoads, ChildRoadStartsTheCheckedFileNotItsPath) {
    const std::string checked = "#!/bin/sh\necho checked\n";
    const auto helper_folder = folder_.path() / "merchant-runtime";
    const auto helper = folder_.write("merchant-runtime/kiosk-bridge.exe", checked);
    ::chmod(helper.c_str(), 0755);
    const std::string manifest =
        "{\"files\":{\"kiosk-bridge.exe\":\"" + services::sha256_hex(checked) + "\"}}";
    auto program = verify_helper_files(helper, manifest);
    ASSERT_TRUE(program) << program.error();
    const auto swapped = folder_.write("swapped", "#!/bin/sh\necho swapped\n");
    ::chmod(swapped.c_str(), 0755);
    std::filesystem::rename(swapped, helper);

    auto transport = launch_helper_child(*program, helper, 77);
    ASSERT_TRUE(transport) << transport.error().text;
    std::array<uint8_t, 8> said{};
    ASSERT_TRUE(transport->reader.read_exact(said));
    EXPECT_EQ(std::string(said.begin(), said.end()), "checked\n");
}

TEST_F(LaunchRoads, PkexecRoad) {
    // A stand-in pkexec that runs its arguments in its own process, as
    // pkexec does.
    auto transport = launch_helper_elevated(standin_helper(), 77, pipes_, pkexec("exec \"$@\"").string());
    ASSERT_TRUE(transport) << transport.error().text;
    converse(*transport);
    EXPECT_TRUE(std::filesystem::is_empty(pipes_));
}

TEST_F(LaunchRoads, PkexecRefusedOrNeverConnecting) {
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"exit 126", "elevation cancelled"},
        {"exit 127", "authorization failed (127)"},
        {"exit 3", "helper exited before connecting (3)"},
        {"sleep 5", "helper pipe timeout"},
    };
    for (const auto& c : cases) {
        const auto transport = launch_helper_elevated(standin_helper(), 77, pipes_, pkexec(c.body).string(),
                                                      std::chrono::milliseconds(300));
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error().text, c.error);
        EXPECT_TRUE(std::filesystem::is_empty(pipes_));
    }
}

TEST_F(LaunchRoads, SupervisorWithARefusingPkexecPromptsOnce) {
    logging::LogCapture log;
    const auto runs = folder_.path() / "runs";
    const auto refusing = pkexec("echo run >> '" + runs.string() + "'; exit 126");
    const auto helper_folder = folder_.path() / "resources/merchant-runtime";
    std::filesystem::create_directories(helper_folder);
    std::filesystem::copy_file(standin_helper(), helper_folder / "kiosk-bridge.exe");

    SupervisorDeps deps;
    deps.enabled = [] { return true; };
    deps.find_game_processes = [] { return std::vector<uint32_t>{77}; };
    deps.has_tcp_connection = [](uint32_t) { return true; };
    deps.resource_folder = [this]() -> std::optional<std::filesystem::path> { return folder_.path() / "resources"; };
    deps.verify = [](const std::filesystem::path& helper) { return verify_helper_files(helper); };
    deps.root_only = [](const std::filesystem::path&) -> Status { return {}; };
    deps.is_root = [] { return false; };
    deps.launch_elevated = [&](const std::filesystem::path& helper, uint32_t pid) {
        return launch_helper_elevated(helper, pid, pipes_, refusing.string());
    };
    deps.run_session = [](HelperTransport, uint32_t) { FAIL() << "no session without a helper"; };
    deps.sleep = [](std::chrono::seconds) {};
    take_merchant_retry_request();
    MerchantSupervisor supervisor(deps);
    for (int i = 0; i < 3; ++i) supervisor.run_cycle();
    EXPECT_EQ(merchant_runtime_state(), "needs-admin");
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] helper launch: elevation cancelled").size(), 1u);
    // The compiled-in manifest matches the stand-in bundle: verified each cycle.
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] verified helper=").size(), 3u);
    std::ifstream lines(runs);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n'), 1);
    request_merchant_retry();
    supervisor.run_cycle();
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] helper launch: elevation cancelled").size(), 2u);
}

}  // namespace
}  // namespace merchant
