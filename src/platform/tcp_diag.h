#pragma once
// The TCP table of this program's own network namespace read through the
// kernel's socket-diagnostics netlink interface: one dump per family walks
// the kernel's connection hash once, where each /proc/net/tcp file read
// walks it twice.

#include <vector>

#include "common/result.h"
#include "platform/process_ports.h"

namespace platform {

// How the sockets are asked for: both families in one dump (one walk of the
// kernel's hash), or a dump per family, the form every kernel has.
enum class DiagDumps { kOneForBoth, kPerFamily };

// The rows /proc/net/tcp then /proc/net/tcp6 would give (pid left 0; IPv6
// sockets only with IPv4-mapped addresses). One dump for both families falls
// back to a dump per family when the kernel refuses it. An error when the
// socket cannot be opened or a dump fails or comes back malformed.
Result<std::vector<TcpTableRow>> read_tcp_table_diag(DiagDumps dumps = DiagDumps::kOneForBoth);

}  // namespace platform
