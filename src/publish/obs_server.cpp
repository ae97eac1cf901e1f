#include "publish/obs_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "common/embedded.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "publish/obs_source.h"

namespace publish {

ObsServer::~ObsServer() {
    if (running) running->store(false);
    if (thread.joinable()) thread.join();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kObsTarget = "obs_source";
constexpr size_t kRequestBuffer = 4096;
constexpr auto kRequestDeadline = std::chrono::milliseconds(500);
constexpr long kSocketTimeoutUs = 250'000;
constexpr auto kIdleWait = std::chrono::milliseconds(20);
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
    int release() { return std::exchange(fd, -1); }
};

// Every byte or a failure; a peer that went away never raises SIGPIPE.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Reads one request head; none when the connection is to be closed without
// a reply (closed, failed, timed out, past the deadline).
std::optional<std::string> read_request(int fd) {
    char buffer[kRequestBuffer] = {};
    size_t filled = 0;
    const auto start = Clock::now();
    for (;;) {
        if (filled == kRequestBuffer) break;
        if (Clock::now() - start > kRequestDeadline) return std::nullopt;
        ssize_t got = ::recv(fd, buffer + filled, kRequestBuffer - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<size_t>(got);
        if (filled >= 4 && std::string_view(buffer, filled).find("\r\n\r\n") != std::string_view::npos) break;
    }
    return std::string(buffer, filled);
}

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

// The origin rule and the Host check: a browser page of another site (also
// one that rebinds its own name to 127.0.0.1) never reads the document.
bool request_allowed(std::string_view request, uint16_t port) {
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
            if (starts_with_lower(line, "origin:")) {
                if (!trim_right(line).ends_with(origin)) return false;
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

void answer(int fd, std::string_view request_bytes, const ObsSnapshotText& snapshot, uint16_t port) {
    const std::string request = common::utf8_lossy(request_bytes);
    if (!request_allowed(request, port)) return;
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
    std::shared_ptr<const std::string> hold;
    std::optional<Route> route;
    if (count == 3 && parts[0] == "GET") route = route_of(parts[1], snapshot, hold);
    if (!route) {
        send_all(fd, kNotFound);
        return;
    }
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: ";
    header += route->content_type;
    header += "\r\nContent-Length: ";
    header += std::to_string(route->body.size());
    header += "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    send_all(fd, header);
    send_all(fd, route->body);
}

void serve_obs_clients(int listener, std::shared_ptr<std::atomic<bool>> running,
                       std::shared_ptr<ObsSnapshotText> snapshot, uint16_t port) {
    Socket listening(listener);
    while (running->load()) {
        int fd = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                std::this_thread::sleep_for(kIdleWait);
            } else {
                LOG_WARN(kObsTarget, "[OBS_SOURCE] accept: {}", system_text(errno));
                std::this_thread::sleep_for(kAcceptErrorWait);
            }
            continue;
        }
        Socket connection(fd);
        const timeval timeout{0, kSocketTimeoutUs};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (auto request = read_request(fd)) answer(fd, *request, *snapshot, port);
    }
}

}  // namespace

Status set_obs_source_enabled(ObsSourceState& state, bool on, uint16_t port) {
    std::lock_guard guard(state.server_lock);
    if (!on) {
        std::unique_ptr<ObsServer> server = std::move(state.server);
        if (server) {
            server->running->store(false);
            if (server->thread.joinable()) server->thread.join();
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
        server->thread = std::thread(serve_obs_clients, listener.fd, server->running, state.snapshot, port);
    } catch (const std::system_error& e) {
        return fail(prefix + "could not start server thread: " + e.what());
    }
    listener.release();
    state.server = std::move(server);
    return {};
}

}  // namespace publish
