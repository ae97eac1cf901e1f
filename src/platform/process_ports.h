#pragma once
// The game processes' IPv4 TCP connections, read from the kernel's TCP tables
// as the game sees them (socket diagnostics, or /proc/<pid>/net/tcp and tcp6)
// and tied to their owners by the socket inodes in /proc/<pid>/fd.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/proc_files.h"

namespace platform {

// IPv4 addresses are held as their numeric value: a.b.c.d is
// a << 24 | b << 16 | c << 8 | d, so ordering them is dotted-decimal order.
std::string format_ipv4(uint32_t address);

// Decimal ids in square brackets separated by ", "; "[]" when empty.
std::string format_id_list(const std::vector<uint32_t>& ids);

// TCP states by the numbers the rest of the program uses.
namespace tcp_state {
inline constexpr uint32_t kClosed = 1;
inline constexpr uint32_t kListen = 2;
inline constexpr uint32_t kSynSent = 3;
inline constexpr uint32_t kSynReceived = 4;
inline constexpr uint32_t kEstablished = 5;
inline constexpr uint32_t kFinWait1 = 6;
inline constexpr uint32_t kFinWait2 = 7;
inline constexpr uint32_t kCloseWait = 8;
inline constexpr uint32_t kClosing = 9;
inline constexpr uint32_t kLastAck = 10;
inline constexpr uint32_t kTimeWait = 11;
}  // namespace tcp_state

// The kernel's state code (the "st" column) in the numbering above; absent
// for a code the kernel does not define.
std::optional<uint32_t> tcp_state_from_linux(uint32_t linux_state);

// One TCP connection owned by a game process.
struct GameTcpConnection {
    uint32_t pid = 0;
    // Start of the owning process in 100 ns units since 1601; tells a new
    // process that reuses a pid from the earlier one.
    std::optional<uint64_t> process_started;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;

    bool operator==(const GameTcpConnection&) const = default;
};

// "GameTcpConnection { pid: 1, process_started: Some(2), local_ip: 10.0.0.5, ... }"
std::string to_debug_string(const GameTcpConnection& connection);

// One row of the TCP table. `pid` is the game process holding the socket, 0
// when none of them does (other processes' sockets are not looked up).
struct TcpTableRow {
    uint32_t state = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
    uint32_t pid = 0;
    uint64_t inode = 0;

    bool operator==(const TcpTableRow&) const = default;
};

// One line of /proc/net/tcp or tcp6 (pid left 0). Absent for the header, a
// malformed or cut line, an unknown state and an IPv6 address that is not an
// IPv4-mapped one.
std::optional<TcpTableRow> parse_tcp_line(std::string_view line);

// The inode of an fd link text "socket:[12345]"; absent for anything else.
std::optional<uint64_t> parse_socket_inode(std::string_view link);

// The TCP table of every network namespace the game processes live in, IPv4
// rows then IPv6 ones, each row with its owning game process. The program's
// own namespace is read through the own-table reader below, falling back to
// the /proc files when it fails; other namespaces through their files. A
// process that has gone away contributes nothing; any other read failure is
// an error.
Result<std::vector<TcpTableRow>> read_game_tcp_table(const std::vector<uint32_t>& game_pids,
                                                     const std::string& proc_root = std::string(kProcRoot));

// Reads the program's own namespace's table (pid left 0); the netlink
// reader unless replaced. Returns the reader it replaces; tests swap it to
// force the fallback.
using OwnTcpTableReader = Result<std::vector<TcpTableRow>> (*)();
OwnTcpTableReader set_own_tcp_table_reader(OwnTcpTableReader reader);

// The game processes' connections in table order. Plain mode lists
// ESTABLISHED ones; ownership mode every state from SYN_SENT to LAST_ACK
// (never LISTEN or TIME_WAIT) and reports sockets that lost their owner.
// Only remote ports above 1024 are listed.
Result<std::vector<GameTcpConnection>> scan_game_tcp_connections(const std::vector<uint32_t>& game_pids,
                                                                 bool ownership_mode,
                                                                 const std::string& proc_root = std::string(kProcRoot));

// The previous ownership-mode connection list and the lines that tell which
// of its sockets are no longer listed.
class TcpOwnershipHistory {
public:
    // Lines for every previous connection missing from `current`; then
    // `current` becomes the previous list.
    std::vector<std::string> report(const std::vector<uint32_t>& game_pids,
                                    const std::vector<GameTcpConnection>& current,
                                    const std::vector<TcpTableRow>& rows);

private:
    std::mutex mutex_;
    std::vector<GameTcpConnection> previous_;
};

// The process-wide history. It is never destroyed: a capture refresh may
// still run while the program's statics are torn down at exit.
TcpOwnershipHistory& tcp_ownership_history();

// Logs, through the process-wide history, the connections of the previous
// ownership scan that the current one no longer lists.
void report_missing_tcp_ownership(const std::vector<uint32_t>& game_pids,
                                  const std::vector<GameTcpConnection>& current,
                                  const std::vector<TcpTableRow>& rows);

struct RemoteEndpoint {
    uint32_t ip = 0;
    uint16_t port = 0;

    bool operator==(const RemoteEndpoint&) const = default;
};

// Distinct remote endpoints of the established connections, most used
// first, then by address and port; empty when the table cannot be read.
std::vector<RemoteEndpoint> game_remote_endpoints(const std::vector<uint32_t>& game_pids,
                                                  const std::string& proc_root = std::string(kProcRoot));

}  // namespace platform
