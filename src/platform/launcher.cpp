#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/file_io.h"
#include "common/thread_name.h"

extern char** environ;

namespace platform {

Status spawn_detached(const std::vector<std::string>& argv, std::function<void(bool)> then) {
    if (argv.empty()) return fail("nothing to start");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A helper's chatter has no reader.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(common::error_text(rc));
    std::thread([pid, then = std::move(then)] {
        common::set_thread_name("helper-reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (then) then(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).detach();
    return {};
}

}  // namespace platform
