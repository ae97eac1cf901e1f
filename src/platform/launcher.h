#pragma once
// Starting helper programs the desktop provides (file manager, link
// handler): never through a shell, each argument passed as one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// Starts argv[0] (searched on PATH) with its output thrown away and does not
// wait; a thread reaps it and, when given, tells `then` whether it exited 0.
// Fails with the system's text when it cannot be started.
Status spawn_detached(const std::vector<std::string>& argv, std::function<void(bool)> then = nullptr);

// Sets `name` to `value` for the program itself unless the user set it, and
// keeps such a default out of what spawn_detached starts: a browser opened
// for a link runs as the desktop would start it. Call before threads start.
void set_own_environment_default(const char* name, const char* value);

// The environment spawn_detached hands on, as "NAME=value" entries.
std::vector<std::string> helper_environment();

// A regular file held open, reached from "/" one component at a time
// without following a symbolic link anywhere on its path: what is read from
// it, and what is started from it, is the file that was checked, whatever
// happens to the path afterwards.
struct HeldFileError {
    enum class Kind { Missing, SymbolicLink, NotAFile, Other };
    Kind kind = Kind::Other;
    std::string text;
};

class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Fails naming the first component that is a symbolic link, or with the
    // system's text; a path with "." or ".." components is refused.
    static tl::expected<HeldFile, HeldFileError> open(const std::filesystem::path& path);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    Result<uint64_t> size() const;
    // The whole content from the start; fails past `max_bytes`.
    Result<std::string> read_all(uint64_t max_bytes) const;

private:
    explicit HeldFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Starts `program` itself (not a path) with `argv` (argv[0] is only its
// name), standard input and output from `stdin_fd` and `stdout_fd`,
// standard error to /dev/null. The caller waits for the process.
Result<pid_t> spawn_held_file(const HeldFile& program, const std::vector<std::string>& argv, int stdin_fd,
                              int stdout_fd);

}  // namespace platform
