/*
 * Starts helper programs and opens files by a path walked one component at a time. Variables the
 * program set for itself are remembered by name, and spawn_detached filters them out of the
 * environment it passes on, then leaves the child to a detached thread for reaping. HeldFile::open
 * turns a path into an owned descriptor; size, read_all and spawn_held_file then work on that
 * descriptor, so later changes to the path don't matter to them. Failures come back as values
 * carrying the system's error text.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/file_io.h"
#include "common/thread_name.h"

extern char** environ;

namespace platform {

namespace {

std::vector<std::string>& own_defaults() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_own_environment_default(const char* name, const char* value) {
    // A variable set to an empty text still counts as the user's. A second call for the same name
    // also stops here, so a name is recorded once.
    if (::getenv(name) != nullptr) return;
    ::setenv(name, value, 1);
    own_defaults().emplace_back(name);
}

std::vector<std::string> helper_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without "=" is compared whole, since find then gives npos. The full name must
        // match: a held "FOO" drops "FOO=1" but keeps "FOOBAR=1".
        const std::string_view name = text.substr(0, text.find('='));
        bool own = false;
        for (const std::string& held : own_defaults()) own = own || name == held;
        if (!own) out.emplace_back(text);
    }
    return out;
}

Status spawn_detached(const std::vector<std::string>& argv, std::function<void(bool)> then) {
    if (argv.empty()) return fail("nothing to start");
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
    // returns; the same goes for env_text and env below.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A helper's chatter has no reader.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> env_text = helper_environment();
    std::vector<char*> env;
    for (const auto& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so rc is what gets reported and not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(common::error_text(rc));
    // The thread owns copies of all it needs, as this function returns before the child ends.
    // `then` therefore runs on that thread, not the caller's.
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

namespace platform {

namespace {

int open_component(int folder, const std::string& name, bool last) {
    // Folders are only passed through, so O_PATH is enough and needs no read permission on them.
    // The last component is opened for reading, with O_NONBLOCK so that a FIFO without a writer
    // can't stall the open.
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                           : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    while ((fd = ::openat(folder, name.c_str(), flags)) < 0 && errno == EINTR) {
    }
    return fd;
}

}  // namespace

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

tl::expected<HeldFile, HeldFileError> HeldFile::open(const std::filesystem::path& path) {
    using Kind = HeldFileError::Kind;
    auto refuse = [](Kind kind, std::string text) { return tl::unexpected(HeldFileError{kind, std::move(text)}); };
    const auto absolute = std::filesystem::absolute(path);
    std::vector<std::string> parts;
    for (const auto& part : absolute.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;  // a trailing "/"
        if (name == "." || name == "..") return refuse(Kind::Other, "path with dot components: " + path.string());
        parts.push_back(name);
    }
    // Only the root itself leaves no components.
    if (parts.empty()) return refuse(Kind::NotAFile, "not a file: " + path.string());
    HeldFile folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return refuse(Kind::Other, common::error_text(errno));
    std::filesystem::path walked = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        walked /= parts[i];
        HeldFile next(open_component(folder.fd(), parts[i], last));
        if (!next.valid()) {
            // Saved first, because fstatat below may overwrite errno.
            const int error = errno;
            struct stat info {};
            // The open's error alone doesn't tell: a link in a folder's place can give ENOTDIR,
            // just as a plain file does. Looking at the entry itself separates the two.
            if (::fstatat(folder.fd(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                return refuse(Kind::SymbolicLink, "symbolic link on the path: " + walked.string());
            }
            if (error == ENOENT) return refuse(Kind::Missing, common::error_text(error));
            if (error == ENOTDIR) return refuse(Kind::NotAFile, "not a folder: " + walked.string());
            return refuse(Kind::Other, common::error_text(error));
        }
        // Closes the parent folder and keeps the child, so one descriptor is held between steps.
        // After the last round `folder` is the file.
        folder = std::move(next);
    }
    struct stat info {};
    if (::fstat(folder.fd(), &info) != 0) return refuse(Kind::Other, common::error_text(errno));
    if (!S_ISREG(info.st_mode)) return refuse(Kind::NotAFile, "not a file: " + path.string());
    // Opened without blocking (a FIFO would hang the open); reads block again.
    ::fcntl(folder.fd(), F_SETFL, ::fcntl(folder.fd(), F_GETFL) & ~O_NONBLOCK);
    return folder;
}

Result<uint64_t> HeldFile::size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return fail(common::error_text(errno));
    return static_cast<uint64_t>(info.st_size);
}

Result<std::string> HeldFile::read_all(uint64_t max_bytes) const {
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        // pread leaves the descriptor's own position alone, so each call reads from the start.
        const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(common::error_text(errno));
        }
        if (got == 0) return content;
        // Checked before appending, so an exact fit passes: with a limit of 100000, chunks of
        // 65536 and 34464 are accepted, and one byte more fails.
        if (content.size() + static_cast<uint64_t>(got) > max_bytes) return fail("file too large");
        content.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

Result<pid_t> spawn_held_file(const HeldFile& program, const std::vector<std::string>& argv, int stdin_fd,
                              int stdout_fd) {
    if (!program.valid() || argv.empty()) return fail("nothing to start");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The child reports a failed start through this pipe; a successful
    // start closes it.
    int report[2];
    // Close-on-exec makes a successful start close the child's write end, which the parent sees as
    // end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(common::error_text(errno));
    const int program_fd = program.fd();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(common::error_text(error));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int error = 0;
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
            (null_fd >= 0 && ::dup2(null_fd, STDERR_FILENO) < 0)) {
            error = errno;
        } else {
            // Kept open across the start: a script's interpreter reads it
            // through /proc/self/fd.
            ::fcntl(program_fd, F_SETFD, 0);
            ::fexecve(program_fd, args.data(), environ);
            // Reached only on failure, since a successful fexecve doesn't return.
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A whole int means the start failed: the child is reaped here, so the caller gets no pid to
    // wait for. End of file gives 0 and leaves the running child to the caller.
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(common::error_text(error));
    }
    return pid;
}

}  // namespace platform
