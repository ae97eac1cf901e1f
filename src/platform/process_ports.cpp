/*
 * Finds the TCP connections held by a given set of processes and notes those that disappear
 * between scans. The socket inode joins the two sources: fd folders map an inode to a pid, and the
 * TCP tables map it to endpoints and a state. A scan filters the joined rows by owner, state and
 * remote port. In ownership mode the result also goes to one shared, mutex-guarded history, which
 * compares it with the previous such scan. Addresses are held as integers with the first octet in
 * the highest byte.
 */
#include "platform/process_ports.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/tcp_diag.h"

namespace platform {
namespace {

constexpr const char* kProcessPortsLog = "platform::process_ports";
// Remote ports up to and including this one are left out of a scan: 1024 is dropped, 1025 is kept.
constexpr uint16_t kHighestReservedPort = 1024;
// Bounds the length of one log line when many rows share the same endpoints.
constexpr size_t kMaxSameTupleRows = 4;

// The unary plus turns the lambda into a plain function pointer, which an atomic can hold, so the
// reader can be swapped while another thread scans.
std::atomic<OwnTcpTableReader> own_table_reader{+[] { return read_tcp_table_diag(); }};
// Each way of falling back to the files is logged once, not on every read.
std::atomic<bool> logged_other_namespace{false};
std::atomic<bool> logged_diag_failure{false};

// Empty on failure and also when the target fills the buffer: readlink cuts a long target without
// an error, and a cut text could make two namespaces look the same. It adds no NUL either, so the
// returned length sets the end.
std::string read_ns_link(const std::string& path) {
    char link[64];
    ssize_t length = ::readlink(path.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link) return {};
    return std::string(link, static_cast<size_t>(length));
}

// The length must match exactly, so a shortened field is refused instead of being read as a
// smaller number.
template <typename T>
std::optional<T> parse_hex(std::string_view text, size_t digits) {
    if (text.size() != digits) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The kernel prints each 32-bit word of an address as the hex of the word
// loaded in host order, so the word's bytes in memory are the address bytes
// in network order.
std::array<unsigned char, 4> word_bytes(uint32_t word) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
}

// The bytes 127, 0, 0, 1 give 0x7F000001, which format_ipv4 shifts apart again in the same order.
uint32_t ipv4_from_network_bytes(const unsigned char* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// "0100007F:0CEA" or the 32-digit IPv6 form; IPv6 only when IPv4-mapped.
std::optional<std::pair<uint32_t, uint16_t>> parse_endpoint(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(0, colon);
    // The port is printed as an ordinary number, so unlike the address it needs no byte
    // reordering: 0CEA is 3306.
    auto port = parse_hex<uint16_t>(text.substr(colon + 1), 4);
    if (!port) return std::nullopt;
    if (address.size() == 8) {
        auto word = parse_hex<uint32_t>(address, 8);
        if (!word) return std::nullopt;
        // On a little-endian host 0100007F is stored as the bytes 7F 00 00 01, which gives
        // 127.0.0.1.
        return std::pair{ipv4_from_network_bytes(word_bytes(*word).data()), *port};
    }
    if (address.size() == 32) {
        std::array<unsigned char, 16> bytes{};
        for (size_t i = 0; i < 4; ++i) {
            auto word = parse_hex<uint32_t>(address.substr(i * 8, 8), 8);
            if (!word) return std::nullopt;
            auto part = word_bytes(*word);
            std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * 4));
        }
        // A mapped address is ten zero bytes, two FF bytes and then the four IPv4 bytes. Sockets
        // opened for IPv6 list their IPv4 peers this way, so dropping the tcp6 table would lose
        // them.
        bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      bytes[10] == 0xFF && bytes[11] == 0xFF;
        if (!mapped) return std::nullopt;
        return std::pair{ipv4_from_network_bytes(bytes.data() + 12), *port};
    }
    return std::nullopt;
}

// Ownership mode takes a whole range of states, from a connection being opened to one being
// closed, and so depends on the numeric order of the tcp_state values. Otherwise only established
// connections count.
bool taken_state(uint32_t state, bool ownership_mode) {
    if (ownership_mode) return state >= tcp_state::kSynSent && state <= tcp_state::kLastAck;
    return state == tcp_state::kEstablished;
}

std::string pid_path(const std::string& root, uint32_t pid, std::string_view leaf) {
    return fmt::format("{}/{}/{}", root, pid, leaf);
}

// Socket inodes held by one process, mapped to it unless an earlier game
// process already holds them. False with `error` set when the fd folder
// exists but cannot be read.
bool collect_socket_inodes(const std::string& root, uint32_t pid, std::unordered_map<uint64_t, uint32_t>& owners,
                           std::string& error) {
    std::string folder = pid_path(root, pid, "fd");
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // A process that ended after the pids were gathered simply holds no sockets and must not
        // fail the scan; a refused folder, for instance, is an error.
        if (errno == ENOENT || errno == ESRCH) return true;
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    std::string link_path = folder + '/';
    size_t base = link_path.size();
    char target[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // Cuts back to the folder and its slash, so one string serves for each entry.
        link_path.resize(base);
        link_path += entry->d_name;
        ssize_t length = ::readlink(link_path.c_str(), target, sizeof target);
        // Closed since the listing, or too long to be a socket link.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
        if (auto inode = parse_socket_inode(std::string_view(target, static_cast<size_t>(length)))) {
            // emplace leaves an existing entry alone. When a parent and its child share a socket
            // after a fork, the pid that comes first in the caller's list is thus the owner.
            owners.emplace(*inode, pid);
        }
    }
    ::closedir(dir);
    return true;
}

void append_table_rows(std::string_view text, std::vector<TcpTableRow>& rows) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // The table's heading needs no special case: its first field does not end in a colon, so
        // parse_tcp_line refuses it like any other unusable line.
        if (auto row = parse_tcp_line(text.substr(pos, end - pos))) rows.push_back(*row);
        pos = end + 1;
    }
}

// Shows who now holds the same endpoints and in which state, for example "[(42, 5)]", or "[]" when
// no row matches. This tells a connection that changed its state or owner from one that left the
// table.
std::string same_tuple_pairs(const GameTcpConnection& connection, const std::vector<TcpTableRow>& rows) {
    std::string out = "[";
    size_t count = 0;
    for (const TcpTableRow& row : rows) {
        if (count == kMaxSameTupleRows) break;
        if (row.local_ip != connection.local_ip || row.remote_ip != connection.remote_ip ||
            row.local_port != connection.local_port || row.remote_port != connection.remote_port) {
            continue;
        }
        if (count > 0) out += ", ";
        out += fmt::format("({}, {})", row.pid, row.state);
        ++count;
    }
    out += ']';
    return out;
}

}  // namespace

std::string format_ipv4(uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string format_id_list(const std::vector<uint32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// The kernel numbers the states differently from tcp_state, and taken_state compares ranges, so a
// raw kernel number must not reach a row. An unknown number gives none, and parse_tcp_line then
// drops the line.
std::optional<uint32_t> tcp_state_from_linux(uint32_t linux_state) {
    switch (linux_state) {
        case 0x01: return tcp_state::kEstablished;
        case 0x02: return tcp_state::kSynSent;
        case 0x03: return tcp_state::kSynReceived;
        case 0x04: return tcp_state::kFinWait1;
        case 0x05: return tcp_state::kFinWait2;
        case 0x06: return tcp_state::kTimeWait;
        case 0x07: return tcp_state::kClosed;
        case 0x08: return tcp_state::kCloseWait;
        case 0x09: return tcp_state::kLastAck;
        case 0x0A: return tcp_state::kListen;
        case 0x0B: return tcp_state::kClosing;
        // A connection request still waiting for the handshake's last ACK.
        case 0x0C: return tcp_state::kSynReceived;
        default: return std::nullopt;
    }
}

std::string to_debug_string(const GameTcpConnection& c) {
    // An unknown start time prints as None, which keeps it apart from a start time of zero.
    std::string started = c.process_started ? fmt::format("Some({})", *c.process_started) : "None";
    return fmt::format(
        "GameTcpConnection {{ pid: {}, process_started: {}, local_ip: {}, local_port: {}, remote_ip: {}, "
        "remote_port: {} }}",
        c.pid, started, format_ipv4(c.local_ip), c.local_port, format_ipv4(c.remote_ip), c.remote_port);
}

// Splits off the first ten blank-separated fields and uses five: the row number with its colon as
// proof of a data row, both endpoints, the state and the inode. If one of them does not parse, the
// line gives nothing, so no half-filled row gets out. The pid is not in the line;
// read_game_tcp_table fills it in later.
std::optional<TcpTableRow> parse_tcp_line(std::string_view line) {
    std::array<std::string_view, 10> fields;
    size_t count = 0;
    size_t pos = 0;
    while (count < fields.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = line.size();
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    // The inode (field 10) must be followed by more text, or the line was cut.
    if (count < fields.size() || pos >= line.size()) return std::nullopt;
    if (fields[0].size() < 2 || fields[0].back() != ':') return std::nullopt;
    auto local = parse_endpoint(fields[1]);
    auto remote = parse_endpoint(fields[2]);
    auto linux_state = parse_hex<uint32_t>(fields[3], 2);
    if (!local || !remote || !linux_state) return std::nullopt;
    auto state = tcp_state_from_linux(*linux_state);
    if (!state) return std::nullopt;
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec != std::errc() || end != fields[9].data() + fields[9].size()) return std::nullopt;
    TcpTableRow row;
    row.state = *state;
    row.local_ip = local->first;
    row.local_port = local->second;
    row.remote_ip = remote->first;
    row.remote_port = remote->second;
    row.inode = inode;
    return row;
}

// Returns the reader that was in place, so a caller can put it back afterwards.
OwnTcpTableReader set_own_tcp_table_reader(OwnTcpTableReader reader) { return own_table_reader.exchange(reader); }

std::optional<uint64_t> parse_socket_inode(std::string_view link) {
    if (!link.starts_with("socket:[") || !link.ends_with(']')) return std::nullopt;
    // The prefix has 8 characters and the bracket 1: "socket:[12345]" has 14, which leaves 5
    // digits. Both tests above passed, so the size is at least 9 and the subtraction cannot wrap.
    std::string_view digits = link.substr(8, link.size() - 9);
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return inode;
}

Result<std::vector<TcpTableRow>> read_game_tcp_table(const std::vector<uint32_t>& game_pids,
                                                     const std::string& proc_root) {
    // Filled from all processes before any table is read, as one table can hold rows of several of
    // them. An unreadable fd folder fails the whole call, since its sockets would otherwise look
    // as if no listed process held them.
    std::unordered_map<uint64_t, uint32_t> owners;
    std::string error;
    for (uint32_t pid : game_pids) {
        if (!collect_socket_inodes(proc_root, pid, owners, error)) return fail(error);
    }

    std::vector<TcpTableRow> rows;
    std::unordered_set<std::string> namespaces_read;
    // The namespace whose table netlink gives, read once per table read.
    std::string own_ns = read_ns_link(proc_root + "/self/ns/net");
    for (uint32_t pid : game_pids) {
        // Processes in one network namespace see one table: read it once.
        std::string ns_key = read_ns_link(pid_path(proc_root, pid, "ns/net"));
        // A process whose link cannot be read gets a key of its own, so its files are read instead
        // of being taken for a namespace already done. The key is never empty, so it cannot match
        // an own_ns that could not be read.
        if (ns_key.empty()) ns_key = "pid:" + std::to_string(pid);
        if (!namespaces_read.insert(ns_key).second) continue;

        if (ns_key == own_ns) {
            // On success the rows replace both /proc files for this namespace. On failure control
            // falls through to reading the files of this same process.
            auto own = own_table_reader.load()();
            if (own) {
                rows.insert(rows.end(), own->begin(), own->end());
                continue;
            }
            // exchange returns the old value, so of several threads failing together just one
            // writes the line.
            if (!logged_diag_failure.exchange(true)) {
                LOG_INFO(kProcessPortsLog, "process_ports: reading the TCP table from /proc files: {}", own.error());
            }
        } else if (!logged_other_namespace.exchange(true)) {
            LOG_INFO(kProcessPortsLog,
                     "process_ports: game process {} is in another network namespace; reading its /proc files", pid);
        }

        auto v4 = read_proc_file(pid_path(proc_root, pid, "net/tcp"));
        if (!v4) {
            if (v4.error().missing) continue;
            return fail(v4.error().text);
        }
        append_table_rows(*v4, rows);
        // tcp6 is missing when the kernel runs without IPv6.
        auto v6 = read_proc_file(pid_path(proc_root, pid, "net/tcp6"));
        if (!v6) {
            if (v6.error().missing) continue;
            return fail(v6.error().text);
        }
        append_table_rows(*v6, rows);
    }

    for (TcpTableRow& row : rows) {
        // Inode 0 marks a row without an open socket behind it, as in TIME_WAIT, so there is no
        // owner to look up.
        if (row.inode == 0) continue;
        auto owner = owners.find(row.inode);
        if (owner != owners.end()) row.pid = owner->second;
    }
    return rows;
}

Result<std::vector<GameTcpConnection>> scan_game_tcp_connections(const std::vector<uint32_t>& game_pids,
                                                                 bool ownership_mode, const std::string& proc_root) {
    if (game_pids.empty()) {
        // An empty process list is still reported: the connections remembered from the last scan
        // come out as missing, and the history becomes empty.
        if (ownership_mode) report_missing_tcp_ownership(game_pids, {}, {});
        return std::vector<GameTcpConnection>{};
    }

    // Serves twice: it holds the start time for each connection and is the set of pids that rows
    // are checked against. A pid listed twice is read once, and an unreadable start time stays
    // absent without dropping the process.
    std::map<uint32_t, std::optional<uint64_t>> started;
    for (uint32_t pid : game_pids) {
        if (!started.contains(pid)) started.emplace(pid, process_start_filetime(pid, proc_root));
    }

    auto rows = read_game_tcp_table(game_pids, proc_root);
    // Leaves before the history is touched. Passing on an empty result here would log each
    // remembered connection as missing because of one failed read.
    if (!rows) {
        LOG_WARN(kProcessPortsLog, "process_ports: TCP table read failed: {}", rows.error());
        return fail("TCP table read failed: " + rows.error());
    }

    std::vector<GameTcpConnection> connections;
    for (const TcpTableRow& row : *rows) {
        // Pid 0 stands for a row without a known owner.
        if (row.pid == 0 || !started.contains(row.pid)) continue;
        if (!taken_state(row.state, ownership_mode) || row.remote_port <= kHighestReservedPort) continue;
        connections.push_back(GameTcpConnection{row.pid, started[row.pid], row.local_ip, row.local_port,
                                                row.remote_ip, row.remote_port});
    }
    // Gets the unfiltered rows as well, so a connection dropped for its state can still be found
    // by its endpoints and logged with the new state.
    if (ownership_mode) report_missing_tcp_ownership(game_pids, connections, *rows);
    return connections;
}

std::vector<std::string> TcpOwnershipHistory::report(const std::vector<uint32_t>& game_pids,
                                                     const std::vector<GameTcpConnection>& current,
                                                     const std::vector<TcpTableRow>& rows) {
    // Held over both the comparison and the replacement, so two scans at once cannot compare
    // against the same old list and report a loss twice.
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const GameTcpConnection& connection : previous_) {
        if (std::find(current.begin(), current.end(), connection) != current.end()) continue;
        lines.push_back(fmt::format(
            "[TCP_OWNERSHIP_MISSING] socket={} game_pids={} same_tuple_pid_state={} state5=ESTABLISHED",
            to_debug_string(connection), format_id_list(game_pids), same_tuple_pairs(connection, rows)));
    }
    // Replaced only after the comparison, so a loss is reported once. With A and B remembered and
    // B and C current, one line is made for A, and B and C are kept for the next call.
    if (previous_ != current) previous_ = current;
    return lines;
}

TcpOwnershipHistory& tcp_ownership_history() {
    // Leaked on purpose: a destroyed list was read at exit (freed memory
    // printed as a connection with an impossible pid and address).
    static TcpOwnershipHistory& history = *new TcpOwnershipHistory;
    return history;
}

void report_missing_tcp_ownership(const std::vector<uint32_t>& game_pids,
                                  const std::vector<GameTcpConnection>& current,
                                  const std::vector<TcpTableRow>& rows) {
    // The lines are returned by value, so the history's mutex is already released while they are
    // logged.
    for (const std::string& line : tcp_ownership_history().report(game_pids, current, rows)) {
        LOG_INFO(kProcessPortsLog, "{}", line);
    }
}

std::vector<RemoteEndpoint> game_remote_endpoints(const std::vector<uint32_t>& game_pids,
                                                  const std::string& proc_root) {
    // Runs without ownership mode, so this query neither reads nor replaces the connection
    // history. A failed scan gives an empty list, which the caller cannot tell from having no
    // connections; the scan has logged the reason.
    auto connections = scan_game_tcp_connections(game_pids, false, proc_root);
    if (!connections) return {};
    std::map<std::pair<uint32_t, uint16_t>, size_t> counts;
    // A new key starts at zero. With one connection to port 4000 and two to port 5000 of the same
    // host, the counts are 1 and 2, and the sort below moves 5000 to the front.
    for (const GameTcpConnection& c : *connections) ++counts[{c.remote_ip, c.remote_port}];
    // A map stays ordered by its keys, so the pairs are copied out to be sorted by count.
    std::vector<std::pair<std::pair<uint32_t, uint16_t>, size_t>> ordered(counts.begin(), counts.end());
    // The map already orders by address and port; a stable sort keeps that
    // order among equal counts.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<RemoteEndpoint> endpoints;
    endpoints.reserve(ordered.size());
    for (const auto& [endpoint, count] : ordered) endpoints.push_back(RemoteEndpoint{endpoint.first, endpoint.second});
    return endpoints;
}

}  // namespace platform
