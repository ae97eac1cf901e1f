/*
 * Writes a small look-alike of /proc into the temp folder and starts real child processes under a
 * chosen argv[0]. The fixture's process, socket and table helpers build on write and link, which
 * create parent folders themselves, so they can be called in any order. A child is started with
 * fork and execve, reports a failed exec through one pipe, and then exchanges single lines with
 * the test through two others.
 */
#include "platform_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

namespace fs = std::filesystem;

const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

ProcFixture::ProcFixture() {
    static int counter = 0;
    // The pid keeps test programs running side by side apart, the counter the fixtures within one
    // program.
    root_ = (fs::temp_directory_path() /
             ("movrix-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                .string();
    fs::remove_all(root_);
    fs::create_directories(root_);
}

ProcFixture::~ProcFixture() {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the program.
    fs::remove_all(root_, ignored);
}

void ProcFixture::write(const std::string& relative, const std::string& content) const {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    // Opening truncates, so a second write to the same path replaces the content. Streaming a
    // std::string writes its full size, so NULs inside a cmdline survive.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

void ProcFixture::link(const std::string& relative, const std::string& target) const {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    // create_symlink fails on an existing name; removing the old link first lets a repeated call
    // change the target.
    fs::remove(path);
    fs::create_symlink(target, path);
}

void ProcFixture::add_process(uint32_t pid, const std::string& cmdline, const std::string& comm,
                              uint64_t start_ticks) const {
    std::string dir = std::to_string(pid) + "/";
    write(dir + "cmdline", cmdline);
    write(dir + "comm", comm + "\n");
    // The start ticks must stay field 22 of the line: the state S after the name is field 3, and
    // 19 more values lead to them.
    write(dir + "stat", std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
                            std::to_string(start_ticks) + " 1000000 100 18446744073709551615 1 1 0 0 0 0 0 0 0\n");
    fs::create_directories(fs::path(root_) / dir / "fd");
}

void ProcFixture::add_socket(uint32_t pid, int fd, uint64_t inode) const {
    // The link dangles on purpose, as its text carries the inode; use the same inode in tcp_line
    // to tie the connection to this process.
    link(std::to_string(pid) + "/fd/" + std::to_string(fd), "socket:[" + std::to_string(inode) + "]");
}

void ProcFixture::set_tcp_tables(uint32_t pid, const std::string& tcp, const std::string& tcp6,
                                 const std::string& ns) const {
    std::string dir = std::to_string(pid) + "/";
    write(dir + "net/tcp", tcp);
    write(dir + "net/tcp6", tcp6);
    link(dir + "ns/net", ns);
}

void ProcFixture::set_boot_time(uint64_t seconds) const {
    write("stat", "cpu  1 2 3 4 5 6 7 0 0 0\nintr 0\nctxt 100\nbtime " + std::to_string(seconds) +
                      "\nprocesses 10\n");
}

namespace {

std::string hex_address(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::invalid_argument(dotted);
    // The kernel prints the network-order word as loaded on this
    // (little-endian) machine.
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", d, c, b, a);
    return text;
}

}  // namespace

std::string tcp_line(int slot, const std::string& local, uint16_t local_port, const std::string& remote,
                     uint16_t remote_port, int linux_state, uint64_t inode) {
    char text[256];
    // Ports are not byte-swapped as the addresses are: 443 is printed as 01BB.
    std::snprintf(text, sizeof text,
                  "%4d: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000  1000        0 %llu 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  slot, hex_address(local).c_str(), local_port, hex_address(remote).c_str(), remote_port,
                  linux_state, static_cast<unsigned long long>(inode));
    return text;
}

RenamedChild::RenamedChild(const std::string& program, const std::string& argv0,
                           const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    // A child that dies mid-conversation must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    int exec_pipe[2];
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec on every end: a successful exec closes the child's copy of exec_pipe, which
    // the parent sees as end of file. The copies dup2 puts on 0 and 1 do not inherit the flag and
    // stay open.
    if (pipe2(exec_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only now that env_storage has stopped growing, since growth could move
    // the strings. Building both arrays before the fork also spares the child any allocation.
    std::vector<char*> envp;
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        execve(program.c_str(), argv.data(), envp.data());
        int error = errno;
        [[maybe_unused]] ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file after
    // a successful exec.
    close(exec_pipe[1]);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    int error = 0;
    ssize_t got = read(exec_pipe[0], &error, sizeof error);  // EOF once the exec succeeded
    close(exec_pipe[0]);
    if (got > 0) throw std::runtime_error("exec " + program + " failed: " + std::strerror(error));
}

RenamedChild::~RenamedChild() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
        // Kills first, so that waitpid does not wait for a child that would keep running; the wait
        // then reaps it.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Reads byte by byte up to the line end, so nothing of a later answer is consumed. A line cut off
// by end of file is dropped and gives "", the same as an empty answer.
std::string RenamedChild::ask(const std::string& line) {
    std::string request = line + "\n";
    if (::write(to_child_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
    std::string answer;
    char c;
    while (read(from_child_, &c, 1) == 1) {
        if (c == '\n') return answer;
        answer += c;
    }
    return "";
}

}  // namespace platform::testing
