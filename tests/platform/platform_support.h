#pragma once
// Helpers for the platform tests: a fixture /proc tree on disk, child
// processes that run under another argv[0], and waiting for what another
// thread or client does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A throw-away folder laid out like /proc; removed with the object.
class ProcFixture {
public:
    ProcFixture();
    ~ProcFixture();
    ProcFixture(const ProcFixture&) = delete;
    ProcFixture& operator=(const ProcFixture&) = delete;

    const std::string& root() const { return root_; }

    // Writes <root>/<relative>, creating folders on the way.
    void write(const std::string& relative, const std::string& content) const;
    void link(const std::string& relative, const std::string& target) const;

    // A process with its cmdline (NULs included), comm and stat start ticks.
    void add_process(uint32_t pid, const std::string& cmdline, const std::string& comm, uint64_t start_ticks) const;
    void add_socket(uint32_t pid, int fd, uint64_t inode) const;
    // net/tcp and net/tcp6 of a process and its network namespace link.
    void set_tcp_tables(uint32_t pid, const std::string& tcp, const std::string& tcp6,
                        const std::string& ns = "net:[4026531840]") const;
    void set_boot_time(uint64_t seconds) const;

private:
    std::string root_;
};

// The /proc/net/tcp header line.
extern const char* const kTcpHeader;

// One /proc/net/tcp line for an IPv4 connection (addresses as a.b.c.d).
std::string tcp_line(int slot, const std::string& local, uint16_t local_port, const std::string& remote,
                     uint16_t remote_port, int linux_state, uint64_t inode);

// Runs `program` with `argv0` as its argv[0] and the remaining arguments;
// the constructor returns once the exec has happened. Killed and reaped by
// the destructor. File descriptors without close-on-exec are inherited;
// the child's stdin and stdout are pipes to this process.
class RenamedChild {
public:
    RenamedChild(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
    ~RenamedChild();
    RenamedChild(const RenamedChild&) = delete;
    RenamedChild& operator=(const RenamedChild&) = delete;

    pid_t pid() const { return pid_; }

    // One request line to the child and its one-line answer ("" when the
    // child has gone).
    std::string ask(const std::string& line);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// Polls `done` every 5 ms; false once `limit` has passed without it.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace platform::testing
