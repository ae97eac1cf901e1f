#include "platform/tcp_diag.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {
namespace {

// Big enough for the kernel's largest dump message (32 KiB); a cut one is
// seen through MSG_TRUNC.
constexpr size_t kDiagBufferSize = 64 * 1024;

class DiagSocket {
public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string diag_errno_text(const char* what, int error) {
    return fmt::format("sock_diag {}: {}", what, std::strerror(error));
}

uint32_t ipv4_of(const unsigned char* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// The row of one dumped socket; absent for what the /proc reading drops.
std::optional<TcpTableRow> diag_row(const inet_diag_msg& msg) {
    auto state = tcp_state_from_linux(msg.idiag_state);
    if (!state) return std::nullopt;
    unsigned char src[16];
    unsigned char dst[16];
    std::memcpy(src, msg.id.idiag_src, sizeof src);
    std::memcpy(dst, msg.id.idiag_dst, sizeof dst);
    const unsigned char* local = src;
    const unsigned char* remote = dst;
    if (msg.idiag_family == AF_INET6) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(src, kMapped, 12) != 0 || std::memcmp(dst, kMapped, 12) != 0) return std::nullopt;
        local = src + 12;
        remote = dst + 12;
    } else if (msg.idiag_family != AF_INET) {
        return std::nullopt;
    }
    TcpTableRow row;
    row.state = *state;
    row.local_ip = ipv4_of(local);
    row.local_port = ntohs(msg.id.idiag_sport);
    row.remote_ip = ipv4_of(remote);
    row.remote_port = ntohs(msg.id.idiag_dport);
    row.inode = msg.idiag_inode;
    return row;
}

// Sends one dump request and appends the rows of its answer, by family.
// `refused` gets the kernel's error code when it refuses the dump.
template <typename Request>
Result<void> dump(int fd, uint16_t type, const Request& request, uint32_t seq, std::vector<TcpTableRow>& v4,
                  std::vector<TcpTableRow>& v6, int& refused) {
    struct {
        nlmsghdr header;
        Request request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = seq;
    message.request = request;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail(diag_errno_text("send", errno));
    if (static_cast<size_t>(sent) != sizeof message) return fail("sock_diag send: short write");

    std::vector<nlmsghdr> buffer(kDiagBufferSize / sizeof(nlmsghdr));
    for (;;) {
        iovec io{buffer.data(), buffer.size() * sizeof(nlmsghdr)};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        ssize_t got = ::recvmsg(fd, &header, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(diag_errno_text("receive", errno));
        }
        if (header.msg_flags & MSG_TRUNC) return fail("sock_diag receive: message cut");
        if (got == 0) return fail("sock_diag receive: dump ended without its end message");
        auto* part = buffer.data();
        auto left = static_cast<unsigned int>(got);
        for (; NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
            // Anything not answering this request (no other is ever sent on
            // this socket) is skipped.
            if (part->nlmsg_seq != seq) continue;
            if (part->nlmsg_type == NLMSG_DONE) {
                if (part->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    int status;
                    std::memcpy(&status, NLMSG_DATA(part), sizeof status);
                    if (status < 0) return fail(diag_errno_text("dump", -status));
                }
                return {};
            }
            if (part->nlmsg_type == NLMSG_ERROR) {
                if (part->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("sock_diag: error message cut");
                nlmsgerr error;
                std::memcpy(&error, NLMSG_DATA(part), sizeof error);
                // Zero is an acknowledgement, which a dump does not send: treat it as the end.
                if (error.error == 0) return {};
                refused = -error.error;
                return fail(diag_errno_text("dump", -error.error));
            }
            if (part->nlmsg_type != type) continue;
            if (part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return fail("sock_diag: socket message cut");
            inet_diag_msg socket_message;
            std::memcpy(&socket_message, NLMSG_DATA(part), sizeof socket_message);
            if (auto row = diag_row(socket_message)) (socket_message.idiag_family == AF_INET ? v4 : v6).push_back(*row);
        }
        if (left != 0) return fail("sock_diag receive: message cut");
    }
}

}  // namespace

Result<std::vector<TcpTableRow>> read_tcp_table_diag(DiagDumps dumps) {
    DiagSocket socket;
    if (socket.fd() < 0) return fail(diag_errno_text("socket", errno));
    // IPv4 rows first, as the files give them.
    std::vector<TcpTableRow> rows;
    std::vector<TcpTableRow> v6_rows;
    int refused = 0;
    // The older request form dumps both families in one walk of the kernel's
    // hash, half the cost of a dump per family.
    Result<void> one_walk = fail("not asked");
    if (dumps == DiagDumps::kOneForBoth) {
        inet_diag_req both{};
        both.idiag_states = ~0u;
        one_walk = dump(socket.fd(), TCPDIAG_GETSOCK, both, 1, rows, v6_rows, refused);
        if (!one_walk && refused == 0) return fail(one_walk.error());
    }
    if (!one_walk) {
        // A kernel without that form: one dump per family.
        rows.clear();
        v6_rows.clear();
        inet_diag_req_v2 request{};
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = ~0u;
        request.sdiag_family = AF_INET;
        auto v4 = dump(socket.fd(), SOCK_DIAG_BY_FAMILY, request, 2, rows, v6_rows, refused);
        if (!v4) return fail(v4.error());
        request.sdiag_family = AF_INET6;
        refused = 0;
        auto v6 = dump(socket.fd(), SOCK_DIAG_BY_FAMILY, request, 3, rows, v6_rows, refused);
        // A kernel without IPv6 has no tcp6 table either.
        if (!v6 && refused != ENOENT && refused != EAFNOSUPPORT) return fail(v6.error());
    }
    rows.insert(rows.end(), v6_rows.begin(), v6_rows.end());
    return rows;
}

}  // namespace platform
