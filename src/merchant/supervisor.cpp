/*
 * Finds a running game and an installed helper, checks the helper's file and folders, starts it
 * and hands the connected streams to the session callback. run_cycle makes one such attempt from
 * top to bottom, and its early returns wait or sleep first so that run_forever does not spin. Both
 * launch functions give back the same HelperTransport, so the session does not depend on which of
 * them ran. The process guard travels with the streams and sees to it that the ended helper is
 * reaped. A flag kept between cycles holds back a second pkexec launch until a retry request or
 * another game pid clears it.
 */
#include "merchant/supervisor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/thread_name.h"
#include "logging/logger.h"
#include "merchant/helper_files.h"
#include "merchant/pipe_util.h"
#include "merchant/runtime_state.h"
#include "platform/window_detector.h"

extern char** environ;

namespace merchant {

namespace {

constexpr std::chrono::seconds kShortPause{3};
constexpr std::chrono::seconds kLongPause{15};
// While switched off only a settings change matters, and it ends the wait.
constexpr std::chrono::seconds kDisabledWait{60};

// The status of an ended child, in the words a launch error uses.
PipeError exit_error(int status) {
    // The argument is the raw wait status, not the exit code: on Linux an exit with 126 arrives as
    // 32256 (126 * 256), so it must go through the macros before it is compared.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        return {PipeError::Kind::PermissionDenied, "elevation cancelled"};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return {PipeError::Kind::PermissionDenied, "authorization failed (127)"};
    }
    if (WIFEXITED(status)) {
        return {PipeError::Kind::Other,
                "helper exited before connecting (" + std::to_string(WEXITSTATUS(status)) + ")"};
    }
    return {PipeError::Kind::Other, "helper ended before connecting (signal " + std::to_string(WTERMSIG(status)) + ")"};
}

// Ties the init and destroy calls of the file actions to a scope, so that an early return after a
// failed step still releases them.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

PipeResult<pid_t> spawn(const std::vector<std::string>& argv, SpawnActions& actions) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay alive and unchanged until
    // posix_spawn returns. The cast is needed only because the C signature takes char*.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions.actions, nullptr, args.data(), environ);
    // posix_spawn returns the error number itself and errno need not be set, so rc is what gets
    // reported.
    if (rc != 0) return failure(rc);
    return pid;
}

}  // namespace

HelperProcessGuard::~HelperProcessGuard() {
    // Zero marks a guard that is empty, moved from or already reaped. Passing it on would make
    // waitpid wait for any child of the process group.
    if (pid_ <= 0) return;
    // Never killed: a background wait only collects its exit.
    std::thread([pid = pid_] {
        common::set_thread_name("helper-reaper");
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

HelperProcessGuard& HelperProcessGuard::operator=(HelperProcessGuard&& other) noexcept {
    if (this != &other) {
        // The temporary takes over the old pid and its destructor starts the background wait at
        // the end of this block. Without it, a helper replaced by assignment would stay a zombie.
        HelperProcessGuard old(pid_);
        pid_ = other.pid_;
        other.pid_ = 0;
    }
    return *this;
}

std::optional<int> HelperProcessGuard::exited() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Zero means the child is still running and a negative result means the wait failed; both
    // count as "not ended".
    if (got != pid_) return std::nullopt;
    // The pid is given up once reaped, since the system may reuse it. A status is therefore
    // reported only once: later calls return nothing, and the destructor starts no wait.
    pid_ = 0;
    return status;
}

bool merchant_background_enabled(const std::optional<std::string>& setting, bool feature_enabled) {
    // The comparison is exact, so an absent setting, "TRUE" and "1" all count as off.
    return setting && *setting == "true" && feature_enabled;
}

bool is_effective_root() { return ::geteuid() == 0; }

std::optional<uint32_t> choose_game_process(const std::vector<uint32_t>& pids,
                                            const std::function<bool(uint32_t pid)>& has_connection) {
    // The scan stops at the first match. With pids {410, 522} and a connection only on 522 the
    // answer is 522; with no connection at all it is 410.
    for (uint32_t pid : pids) {
        if (has_connection(pid)) return pid;
    }
    if (pids.empty()) return std::nullopt;
    return pids.front();
}

std::optional<std::filesystem::path> locate_helper(const std::filesystem::path& resource_folder) {
    for (const char* relative :
         {"merchant-runtime/kiosk-bridge.exe", "_up_/tools/cloud-merchant-runtime/kiosk-bridge.exe"}) {
        const auto candidate = resource_folder / relative;
        std::error_code error;
        // The error_code overload turns a missing or unreadable candidate into a plain "no"
        // instead of an exception, so the next one is still tried.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

Status helper_root_only(const std::filesystem::path& helper_folder) {
    auto root_only = [](const std::filesystem::path& path) {
        // A link is never followed: where it points can change after the check.
        struct stat info {};
        // The mask is octal 022: mode 0755 passes, while 0775 leaves 020 and fails. A path that
        // lstat cannot read fails too.
        return ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && info.st_uid == 0 &&
               (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    // Above the folder, a root-owned sticky folder (/tmp) is safe as well:
    // there only an entry's owner or root may rename or remove it.
    auto root_sticky = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
               (info.st_mode & S_ISVTX) != 0;
    };
    // Made absolute and freed of "." and ".." first, because the walk below goes up by cutting off
    // the last component.
    const auto folder = std::filesystem::absolute(helper_folder).lexically_normal();
    for (auto path = folder;; path = path.parent_path()) {
        // The sticky exception applies to the parents only. For /tmp/x, /tmp with mode 1777 fails
        // the first test but passes the second, whereas /tmp/x itself has to pass the first.
        if (!root_only(path) && (path == folder || !root_sticky(path))) {
            return fail("helper path is writable by non-root users: " + path.string());
        }
        // The root directory is its own parent, so the walk ends there after checking it.
        if (path == path.parent_path()) break;
    }
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // A root-owned link inside the folder only root can change; the
        // listed files themselves are read and started without links.
        struct stat info {};
        const bool root_link = ::lstat(it->path().c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid == 0;
        if (!root_link && !root_only(it->path())) {
            return fail("helper path is writable by non-root users: " + it->path().string());
        }
    }
    // A failed listing also ends the loop above. Without this test, a folder read only in part
    // would pass as fully checked.
    if (error) return fail("helper folder unreadable: " + folder.string());
    return {};
}

PipeResult<HelperTransport> launch_helper_child(const platform::HeldFile& program, const std::filesystem::path& helper,
                                                uint32_t game_pid) {
    // Socket pairs stand for the child's pipes: writes to a helper that went
    // away fail without a signal, and reading can be shut down.
    int input[2];
    int output[2];
    // Close-on-exec keeps these descriptors from leaking into other programs started meanwhile.
    // Index 0 stays on this side and index 1 is meant for the child, in both pairs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return failure(errno);
    HelperStream writer(input[0]);
    HelperStream child_input(input[1]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) return failure(errno);
    HelperStream reader(output[0]);
    HelperStream child_output(output[1]);
    auto pid = platform::spawn_held_file(program, {helper.string(), "--game-pid", std::to_string(game_pid)},
                                         child_input.fd(), child_output.fd());
    if (!pid) return tl::unexpected(PipeError{PipeError::Kind::Other, pid.error()});
    ::shutdown(writer.fd(), SHUT_RD);
    ::shutdown(reader.fd(), SHUT_WR);
    return HelperTransport{std::move(reader), std::move(writer), HelperProcessGuard(*pid)};
}

PipeResult<HelperTransport> launch_helper_elevated(const std::filesystem::path& helper, uint32_t game_pid,
                                                   const std::filesystem::path& pipe_folder, const std::string& pkexec,
                                                   std::chrono::milliseconds first_limit) {
    if (pipe_folder.empty())
        return tl::unexpected(PipeError{PipeError::Kind::Other, "no private folder for the helper sockets"});
    auto base = new_helper_pipe_base(pipe_folder);
    if (!base) return tl::unexpected(base.error());
    // The directions are seen from this side: the helper's input is what we write, hence Outbound.
    // Both sockets are created before the spawn so that they exist when the helper looks for their
    // paths.
    auto in = create_helper_pipe(base->string() + "-in.sock", PipeDirection::Outbound);
    if (!in) return tl::unexpected(in.error());
    auto out = create_helper_pipe(base->string() + "-out.sock", PipeDirection::Inbound);
    if (!out) return tl::unexpected(out.error());
    SpawnActions actions;
    // Standard streams lead nowhere here, since the two sockets carry the whole exchange.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // pkexec runs the helper in its own process: the spawned pid is the
    // helper's, and the sockets' peer check expects it.
    auto pid = spawn({pkexec, helper.string(), "--game-pid", std::to_string(game_pid), "--input-pipe",
                      in->path().string(), "--output-pipe", out->path().string()},
                     actions);
    if (!pid) return tl::unexpected(pid.error());
    // Guarded as soon as the pid exists, so that the error returns below still leave the process
    // to be reaped.
    HelperProcessGuard process(*pid);
    std::optional<PipeError> ended;
    auto still_running = [&]() -> std::optional<PipeError> {
        // The status is kept in `ended` because exited() reports it only once; a later call, also
        // from the second accept, still gets the same error.
        if (auto status = process.exited()) ended = exit_error(*status);
        return ended;
    };
    // This first wait covers the password dialog as well, hence its own limit. The second
    // connection comes after authorization and gets the shorter one.
    auto writer = accept_helper_pipe(*in, *pid, first_limit, still_running);
    if (!writer) return tl::unexpected(writer.error());
    auto reader = accept_helper_pipe(*out, *pid, kHelperAcceptLimit, still_running);
    if (!reader) return tl::unexpected(reader.error());
    return HelperTransport{std::move(*reader), std::move(*writer), std::move(process)};
}

SupervisorDeps live_supervisor_deps(std::filesystem::path pipe_folder) {
    // settings_revision and wait_settings_change stay empty too; unless the caller sets them, a
    // disabled cycle falls back to the short sleep.
    SupervisorDeps deps;
    deps.find_game_processes = [] { return platform::find_game_processes(false); };
    deps.has_tcp_connection = [](uint32_t pid) {
        const auto rows = platform::scan_game_tcp_connections({pid}, false);
        return rows && !rows->empty();
    };
    deps.verify = [](const std::filesystem::path& helper) { return verify_helper_files(helper); };
    deps.root_only = helper_root_only;
    deps.is_root = is_effective_root;
    deps.launch_child = launch_helper_child;
    deps.launch_elevated = [folder = std::move(pipe_folder)](const std::filesystem::path& helper, uint32_t game_pid) {
        return launch_helper_elevated(helper, game_pid, folder);
    };
    deps.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
    return deps;
}

void MerchantSupervisor::run_cycle() {
    // Taken at the start of each cycle, so a request made while a session runs takes effect in the
    // cycle after it.
    if (take_merchant_retry_request()) launch_blocked_ = false;
    // Looked for before the switch and the game are asked, so that Settings
    // can say that no helper is installed before the player switches it on.
    const auto resources = deps_.resource_folder();
    const auto helper = resources ? locate_helper(*resources) : std::nullopt;
    set_merchant_helper_found(helper.has_value());
    // Must be read before enabled() is asked: a change falling between the two then has a newer
    // revision than `seen` and ends the wait.
    const uint64_t seen = deps_.settings_revision ? deps_.settings_revision() : 0;
    if (!deps_.enabled()) {
        set_merchant_runtime_state("disabled");
        if (deps_.wait_settings_change) {
            deps_.wait_settings_change(seen, kDisabledWait);
        } else {
            deps_.sleep(kShortPause);
        }
        return;
    }
    const auto game_pid = choose_game_process(deps_.find_game_processes(), deps_.has_tcp_connection);
    if (!game_pid) {
        set_merchant_runtime_state("waiting-game");
        deps_.sleep(kShortPause);
        return;
    }
    // A block belongs to one game process. After a launch for pid 410, further cycles with 410
    // stay blocked, while a restarted game with pid 977 may prompt again.
    if (has_last_launch_ && *game_pid != last_launch_pid_) launch_blocked_ = false;
    if (!helper) {
        set_merchant_runtime_state("preparing");
        deps_.sleep(kShortPause);
        return;
    }
    Result<platform::HeldFile> program =
        helper->has_parent_path() ? deps_.verify(*helper) : fail("missing runtime directory");
    // The folder check runs only after the file was verified; otherwise the verification error is
    // passed on, so one branch below handles both failures.
    Status checked = program ? deps_.root_only(helper->parent_path()) : fail(program.error());
    if (!checked) {
        LOG_WARN(kRuntimeTarget, "[MERCHANT_RUNTIME] helper not started: {}", checked.error());
        set_merchant_runtime_state("startup-error");
        deps_.sleep(kShortPause);
        return;
    }
    LOG_INFO(kRuntimeTarget, "[MERCHANT_RUNTIME] verified helper={}", helper->string());
    // Root needs no password prompt, so this road neither sets nor asks launch_blocked_ and simply
    // tries again after the long pause.
    if (deps_.is_root()) {
        auto transport = deps_.launch_child(*program, *helper, *game_pid);
        if (!transport) {
            LOG_WARN(kRuntimeTarget, "[MERCHANT_RUNTIME] helper launch: {}", transport.error().text);
            set_merchant_runtime_state("startup-error");
        } else {
            deps_.run_session(std::move(*transport), *game_pid);
        }
        deps_.sleep(kLongPause);
        return;
    }
    // Keeps a cancelled or finished launch from opening a new password dialog every few seconds.
    // The state word set earlier is left standing.
    if (launch_blocked_) {
        deps_.sleep(kShortPause);
        return;
    }
    set_merchant_runtime_state("requesting-access");
    auto transport = deps_.launch_elevated(*helper, *game_pid);
    // Recorded whatever the outcome, and before run_session, which may last long: a failed launch
    // blocks the next one just as an ended session does.
    last_launch_pid_ = *game_pid;
    has_last_launch_ = true;
    launch_blocked_ = true;
    if (!transport) {
        LOG_WARN(kRuntimeTarget, "[MERCHANT_RUNTIME] helper launch: {}", transport.error().text);
        set_merchant_runtime_state("needs-admin");
    } else {
        deps_.run_session(std::move(*transport), *game_pid);
        // If the feature was switched off during the session, the word is left alone and the next
        // cycle publishes "disabled".
        if (deps_.enabled()) set_merchant_runtime_state("needs-admin");
    }
    deps_.sleep(kLongPause);
}

void MerchantSupervisor::run_forever() {
    while (true) run_cycle();
}

}  // namespace merchant
