#include "publish/obs_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "common/thread_name.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "publish/obs_source.h"

namespace publish {

ObsServer::~ObsServer() { stop(); }

void ObsServer::stop() {
    if (running) running->store(false);
    if (wake) wake->signal();
    if (thread.joinable()) thread.join();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kObsServerLog = "obs_source";
constexpr size_t kRequestBuffer = 4096;
// From the accept to the end of the request head: a silent or dribbling
// client is dropped after it, without a reply.
constexpr auto kRequestDeadline = std::chrono::milliseconds(500);
// From the end of the request head to the last byte of the answer (a client
// that stops reading).
constexpr auto kAnswerDeadline = std::chrono::seconds(2);
// Connections held at once; more wait in the listen backlog until one ends
// (each ends within the two deadlines above).
constexpr size_t kMaxConnections = 256;
constexpr auto kAcceptErrorWait = std::chrono::milliseconds(100);
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string system_text(int error) { return std::system_category().message(error); }

// Closes the descriptor when it goes out of scope.
struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    int release() { return std::exchange(fd, -1); }
};

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_right(s);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

bool starts_with_lower(std::string_view line, std::string_view lower_prefix) {
    if (line.size() < lower_prefix.size()) return false;
    for (size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

bool equals_lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && starts_with_lower(text, lower);
}

}  // namespace

// The origin rule and the Host check over the request head (the lines before
// the first empty one; what follows it is no header): a browser page of
// another site, also one that rebinds its own name to 127.0.0.1, never reads
// the document. Every Origin must be exactly the page's own origin, and every
// Host 127.0.0.1 or localhost with the port; at least one Host is required.
bool obs_request_allowed(std::string_view request, uint16_t port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string host_ip = "127.0.0.1:" + std::to_string(port);
    const std::string host_name = "localhost:" + std::to_string(port);
    bool host_ok = false;
    bool first = true;
    size_t pos = 0;
    while (pos <= request.size()) {
        size_t end = request.find('\n', pos);
        std::string_view line = request.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!first) {
            if (line.empty()) break;  // the end of the head
            if (starts_with_lower(line, "origin:")) {
                if (trim(line.substr(7)) != origin) return false;
            } else if (starts_with_lower(line, "host:")) {
                const std::string_view value = trim(line.substr(5));
                if (equals_lower(value, host_ip) || equals_lower(value, host_name)) {
                    host_ok = true;
                } else {
                    return false;
                }
            }
        }
        first = false;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return host_ok;
}

namespace {

struct Route {
    std::string_view content_type;
    std::string_view body;
};

std::optional<Route> route_of(std::string_view path, const ObsSnapshotText& snapshot,
                              std::shared_ptr<const std::string>& hold) {
    if (path == "/") {
        if (auto page = common::embedded_file("web/obs/index.html")) return Route{"text/html; charset=utf-8", *page};
        return std::nullopt;
    }
    if (path == "/snapshot") {
        hold = snapshot.copy();
        return Route{"application/json; charset=utf-8", *hold};
    }
    const bool class_icon =
        path.size() == 12 && path.starts_with("/icons/") && path[7] >= '0' && path[7] <= '8' && path.substr(8) == ".png";
    if (class_icon || path == "/icons/boss.png") {
        std::string file = "web/obs";
        file += path;
        if (auto icon = common::embedded_file(file)) return Route{"image/png", *icon};
    }
    return std::nullopt;
}

// One connection: its request head being read, then its answer being sent.
struct Connection {
    Socket socket;
    Clock::time_point deadline;
    std::string request;
    bool answering = false;
    std::string head;                         // status line and headers
    std::shared_ptr<const std::string> hold;  // keeps the snapshot's body alive
    std::string_view body;
    size_t sent = 0;  // over head and body

    explicit Connection(int fd) : socket(fd), deadline(Clock::now() + kRequestDeadline) {
        request.reserve(kRequestBuffer);
    }
};

// Sets the answer of a complete request head; false when the connection is
// to be closed without a reply.
bool prepare_answer(Connection& c, const ObsSnapshotText& snapshot, uint16_t port) {
    const std::string request = common::utf8_lossy(c.request);
    if (!obs_request_allowed(request, port)) return false;
    std::string_view line(request);
    line = line.substr(0, line.find('\n'));
    // Split at runs of white space.
    std::string_view parts[4];
    size_t count = 0;
    size_t i = 0;
    while (i < line.size() && count < 4) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        parts[count++] = line.substr(i, j - i);
        i = j;
    }
    std::optional<Route> route;
    if (count == 3 && parts[0] == "GET") route = route_of(parts[1], snapshot, c.hold);
    c.answering = true;
    c.deadline = Clock::now() + kAnswerDeadline;
    if (!route) {
        c.head = kNotFound;
        return true;
    }
    c.head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    c.head += route->content_type;
    c.head += "\r\nContent-Length: ";
    c.head += std::to_string(route->body.size());
    c.head += "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    c.body = route->body;
    return true;
}

// Reads what has arrived; false when the connection is done with.
bool read_more(Connection& c, const ObsSnapshotText& snapshot, uint16_t port) {
    char buffer[kRequestBuffer];
    for (;;) {
        const size_t room = kRequestBuffer - c.request.size();
        const ssize_t got = ::recv(c.socket.fd, buffer, room, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;  // closed or failed: no reply
        // Only the new bytes and the three before them can complete the end.
        const size_t from = c.request.size() >= 3 ? c.request.size() - 3 : 0;
        c.request.append(buffer, static_cast<size_t>(got));
        const bool ended = c.request.size() >= 4 && c.request.find("\r\n\r\n", from) != std::string::npos;
        if (ended || c.request.size() == kRequestBuffer) return prepare_answer(c, snapshot, port);
    }
}

// Sends what the socket takes; false when the answer is out or the peer gone.
bool write_more(Connection& c) {
    for (;;) {
        const size_t total = c.head.size() + c.body.size();
        if (c.sent >= total) return false;
        std::string_view piece = c.sent < c.head.size() ? std::string_view(c.head).substr(c.sent)
                                                        : c.body.substr(c.sent - c.head.size());
        const ssize_t n = ::send(c.socket.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.sent += static_cast<size_t>(n);
    }
}

// One thread multiplexes every connection over non-blocking sockets, so a
// silent or slow client costs a slot and never holds up the others; each
// connection ends at its deadline at the latest.
void serve_obs_clients(int listener, std::shared_ptr<std::atomic<bool>> running,
                       std::shared_ptr<common::WakeFd> wake, std::shared_ptr<ObsSnapshotText> snapshot,
                       uint16_t port) {
    Socket listening(listener);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> polled;
    Clock::time_point accept_paused_until{};
    while (running->load()) {
        const auto now = Clock::now();
        const bool accepting = connections.size() < kMaxConnections && now >= accept_paused_until;
        polled.clear();
        polled.push_back(pollfd{listening.fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        // Without a timer: until a socket is ready, the stop, the nearest
        // connection deadline or the end of an accept pause.
        std::optional<std::chrono::milliseconds> wait;
        auto bound = [&wait, now](Clock::time_point until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                              std::chrono::milliseconds(1);
            wait = std::max(std::chrono::milliseconds(0), wait ? std::min(*wait, left) : left);
        };
        if (now < accept_paused_until) bound(accept_paused_until);
        if (wake->fd() < 0) bound(now + kAcceptErrorWait);  // no descriptor: the stop is seen within this
        for (const auto& c : connections) {
            polled.push_back(pollfd{c->socket.fd, static_cast<short>(c->answering ? POLLOUT : POLLIN), 0});
            bound(c->deadline);
        }
        polled.push_back(pollfd{wake->fd(), POLLIN, 0});
        const int ready = ::poll(polled.data(), polled.size(), wait ? static_cast<int>(wait->count()) : -1);
        if (ready < 0 && errno != EINTR) {
            LOG_WARN(kObsServerLog, "[OBS_SOURCE] poll: {}", system_text(errno));
            std::this_thread::sleep_for(kAcceptErrorWait);
            continue;
        }

        // Connections first (their entries follow the listener's), then new ones.
        const auto after = Clock::now();
        size_t kept = 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = *connections[i];
            const short events = ready > 0 ? polled[i + 1].revents : 0;
            bool open = true;
            if (events & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
                open = c.answering ? write_more(c) : read_more(c, *snapshot, port);
                // A head completed by this read is answered at once.
                if (open && c.answering && c.sent == 0) open = write_more(c);
            }
            if (open && after > c.deadline) open = false;
            if (open) connections[kept++] = std::move(connections[i]);
        }
        connections.resize(kept);

        if (!accepting || ready <= 0 || !(polled[0].revents & POLLIN)) continue;
        while (connections.size() < kMaxConnections) {
            const int fd = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                connections.push_back(std::make_unique<Connection>(fd));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                LOG_WARN(kObsServerLog, "[OBS_SOURCE] accept: {}", system_text(errno));
                accept_paused_until = Clock::now() + kAcceptErrorWait;
            }
            break;
        }
    }
}

}  // namespace

Status set_obs_source_enabled(ObsSourceState& state, bool on, uint16_t port) {
    std::lock_guard guard(state.server_lock);
    if (!on) {
        std::unique_ptr<ObsServer> server = std::move(state.server);
        if (server) {
            server->stop();
        }
        return {};
    }
    if (state.server) return {};

    const std::string prefix = "OBS port " + std::to_string(port) + ": ";
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return fail(prefix + system_text(errno));
    // A stop closes connections from this side (TIME_WAIT): without this a
    // quick stop and start would find the port taken by ourselves.
    const int reuse = 1;
    (void)::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(prefix + system_text(errno));
    }
    if (::listen(listener.fd, 128) != 0) return fail(prefix + system_text(errno));
    const int flags = ::fcntl(listener.fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_text(errno));

    auto server = std::make_unique<ObsServer>();
    server->running = std::make_shared<std::atomic<bool>>(true);
    try {
        server->thread = std::thread([fd = listener.fd, running = server->running, wake = server->wake,
                                      snapshot = state.snapshot, port] {
            common::set_thread_name("stream-server");
            serve_obs_clients(fd, running, wake, snapshot, port);
        });
    } catch (const std::system_error& e) {
        return fail(prefix + "could not start server thread: " + e.what());
    }
    listener.release();
    state.server = std::move(server);
    return {};
}

}  // namespace publish
