#pragma once
// The merchant runtime supervisor: on its own thread it waits for the game,
// locates and verifies the merchant helper, starts it (through pkexec, or as
// a child when the program runs as root), connects to it and runs the
// merchant session on the same thread until the session ends. The runtime
// state word it publishes is in merchant/runtime_state.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "merchant/helper_pipe.h"
#include "platform/launcher.h"
#include "platform/process_ports.h"

namespace merchant {

// The helper's process. Dropping the guard never ends the helper: a process
// not yet waited for is reaped by a background wait.
class HelperProcessGuard {
public:
    HelperProcessGuard() = default;
    explicit HelperProcessGuard(pid_t pid) : pid_(pid) {}
    ~HelperProcessGuard();
    HelperProcessGuard(HelperProcessGuard&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
    HelperProcessGuard& operator=(HelperProcessGuard&& other) noexcept;
    HelperProcessGuard(const HelperProcessGuard&) = delete;
    HelperProcessGuard& operator=(const HelperProcessGuard&) = delete;

    pid_t pid() const { return pid_; }
    // Exit status when the process has ended (it is then reaped here).
    std::optional<int> exited();

private:
    pid_t pid_ = 0;
};

// A started helper: what it sends, what it is sent, its process.
struct HelperTransport {
    HelperStream reader;
    HelperStream writer;
    HelperProcessGuard process;
};

// The enable test: the setting "vavUzuve.cloudMerchantBackground" is exactly
// "true" and the performance profile lets the feature "merchant" run.
bool merchant_background_enabled(const std::optional<std::string>& setting, bool feature_enabled);

// Whether the program runs as root (the helper is then started as a child).
// A question of its own: capture's elevation test also counts CAP_NET_RAW.
bool is_effective_root();

// The first process whose connection scan lists a connection (a failed scan
// counts as none), else the first listed; absent for an empty list.
std::optional<uint32_t> choose_game_process(const std::vector<uint32_t>& pids,
                                            const std::function<bool(uint32_t pid)>& has_connection);

// "merchant-runtime/kiosk-bridge.exe", then
// "_up_/tools/cloud-merchant-runtime/kiosk-bridge.exe", under `resource_folder`:
// the first that is a file.
std::optional<std::filesystem::path> locate_helper(const std::filesystem::path& resource_folder);

// Before anything runs the helper as root: the helper's folder, each of its
// parents and every file below the folder must be owned by root and not
// writable by group or others, and the folder and its parents must not be
// symbolic links (hashing cannot stop a swap between the check and the
// start). The error names the first path that fails.
Status helper_root_only(const std::filesystem::path& helper_folder);

// The child road: the verified helper `program` (held open, started as that
// file, never by its path) with "--game-pid" <id> as two arguments, its
// standard input and output connected to the program, standard error to
// /dev/null. `helper` is only the name it is given.
PipeResult<HelperTransport> launch_helper_child(const platform::HeldFile& program, const std::filesystem::path& helper,
                                                uint32_t game_pid);

// The pkexec road: two sockets in `pipe_folder`, `pkexec` started with an
// argument vector (no shell), the first connection awaited while it runs (at
// most `first_limit`: the password dialog counts), the second for 20 s. An
// exit status of 126 before connecting is "elevation cancelled".
PipeResult<HelperTransport> launch_helper_elevated(const std::filesystem::path& helper, uint32_t game_pid,
                                                   const std::filesystem::path& pipe_folder,
                                                   const std::string& pkexec = "/usr/bin/pkexec",
                                                   std::chrono::milliseconds first_limit = std::chrono::seconds(120));

// Everything the supervisor reaches outside itself, so tests can stand in.
struct SupervisorDeps {
    std::function<bool()> enabled;
    std::function<std::vector<uint32_t>()> find_game_processes;
    std::function<bool(uint32_t pid)> has_tcp_connection;
    std::function<std::optional<std::filesystem::path>()> resource_folder;
    std::function<Result<platform::HeldFile>(const std::filesystem::path& helper)> verify;
    std::function<Status(const std::filesystem::path& helper_folder)> root_only;
    std::function<bool()> is_root;
    std::function<PipeResult<HelperTransport>(const platform::HeldFile& program, const std::filesystem::path& helper,
                                              uint32_t game_pid)>
        launch_child;
    std::function<PipeResult<HelperTransport>(const std::filesystem::path& helper, uint32_t game_pid)> launch_elevated;
    std::function<void(HelperTransport transport, uint32_t game_pid)> run_session;
    std::function<void(std::chrono::seconds)> sleep;
    // `enabled` follows the settings alone: while it is off the cycle waits
    // for a settings change after the revision read before the decision (at
    // most kDisabledWait) instead of sleeping the short pause. Unset: the
    // sleep.
    std::function<uint64_t()> settings_revision;
    std::function<void(uint64_t seen, std::chrono::seconds bound)> wait_settings_change;
};

// The live sources: /proc game processes and TCP tables, the manifest check,
// the root-only test, effective uid 0, the two launch roads (sockets in
// `pipe_folder`) and a plain sleep. `enabled`, `resource_folder` and
// `run_session` come from the caller.
SupervisorDeps live_supervisor_deps(std::filesystem::path pipe_folder);

class MerchantSupervisor {
public:
    explicit MerchantSupervisor(SupervisorDeps deps) : deps_(std::move(deps)) {}

    // One cycle, its closing sleep included.
    void run_cycle();
    [[noreturn]] void run_forever();

    bool launch_blocked() const { return launch_blocked_; }

private:
    SupervisorDeps deps_;
    bool launch_blocked_ = false;
    uint32_t last_launch_pid_ = 0;
    bool has_last_launch_ = false;
};

}  // namespace merchant
