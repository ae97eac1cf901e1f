#include "session_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace session_simulator {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A null flag means the wait can't be interrupted, only timed out or finished.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // Plain char may be signed, so a UTF-8 byte such as 0xC3 would be negative and pass the
        // test for control characters below. As unsigned it is copied through unchanged.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

int listen_loopback(uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return -1;
    }
    // Lets a fixed port be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        // The text is built before close, which may overwrite errno.
        error = errno_text("bind/listen on 127.0.0.1");
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

// Waits in slices of at most 100 ms so that a raised flag is noticed soon. Timeout, stop and
// failure all give -1, and a timeout of 0 returns at once without polling. The listener stays open
// for the caller to close.
int accept_one(int listener, int timeout_ms, const std::atomic<bool>* stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stopped(stop)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
            if (errno != EINTR && errno != EAGAIN) return -1;
        }
    }
    return -1;
}

int connect_loopback(uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return -1;
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno_text("connect to 127.0.0.1");
        ::close(fd);
        return -1;
    }
    return fd;
}

PlayResult play(int fd, const std::vector<session_encoder::TimedFrame>& chunks, double speed,
                const std::atomic<bool>* stop) {
    PlayResult result;
    // Written as a negation so that NaN is refused too.
    if (!(speed > 0)) {
        result.error = "speed must be above 0";
        return result;
    }
    // Each chunk leaves as one write, as the game's server sends a burst.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto start = std::chrono::steady_clock::now();
    const int64_t first = chunks.empty() ? 0 : chunks.front().at_ms;
    for (const auto& chunk : chunks) {
        // Due times count from the common start, not from the previous send, so delays don't add
        // up and a late chunk goes out at once. With a first chunk at 100 ms and speed 2, a chunk
        // at 300 ms is due 200 * 1000 / 2 = 100000 microseconds after the start.
        const auto due = start + std::chrono::microseconds(
                                     static_cast<int64_t>(static_cast<double>(chunk.at_ms - first) * 1000.0 / speed));
        // Sleep in short steps so that a stop is seen quickly.
        while (!stopped(stop)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now,
                                                                                       std::chrono::milliseconds(50)));
        }
        if (stopped(stop)) return result;
        size_t sent = 0;
        while (sent < chunk.frame.size()) {
            // One send may take only part of a chunk, hence the loop. MSG_NOSIGNAL turns a
            // vanished peer into an EPIPE error instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(fd, chunk.frame.data() + sent, chunk.frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                result.error = errno_text("send");
                return result;
            }
            sent += static_cast<size_t>(n);
            // Counted per send, so bytes can include part of a chunk that failed midway, while
            // chunks counts only whole ones.
            result.bytes += static_cast<uint64_t>(n);
        }
        ++result.chunks;
    }
    result.complete = true;
    return result;
}

int64_t read_to_end(int fd, std::vector<uint8_t>* keep) {
    int64_t total = 0;
    uint8_t buffer[16384];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return total;
        total += n;
        // Without a buffer the data is only counted. After an error, what was already appended
        // stays in it.
        if (keep) keep->insert(keep->end(), buffer, buffer + n);
    }
}

std::string sums_json(const session_encoder::Session& session) {
    std::string out = "{\"boss\":" + std::to_string(session.boss) + ",\"bossName\":";
    append_json_string(out, session.boss_name);
    out += ",\"players\":[";
    bool first_player = true;
    for (const auto& player : session.players) {
        if (!first_player) out += ',';
        first_player = false;
        out += "{\"boss\":" + std::to_string(session_encoder::damage_of(session, player.entity, session.boss));
        out += ",\"id\":" + std::to_string(player.entity) + ",\"name\":";
        append_json_string(out, player.name);
        out += ",\"targets\":{";
        int64_t total = 0;
        bool first_target = true;
        // A player with no damage row still appears, with empty targets and a total of 0.
        if (auto row = session.damage.find(player.entity); row != session.damage.end()) {
            for (const auto& [target, amount] : row->second) {
                if (!first_target) out += ',';
                first_target = false;
                out += "\"" + std::to_string(target) + "\":" + std::to_string(amount);
                // The total covers every target in the row, the boss included if it was hit.
                total += amount;
            }
        }
        out += "},\"total\":" + std::to_string(total) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace session_simulator
