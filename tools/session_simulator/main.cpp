// session_simulator: a synthetic game session written as a capture file and
// its damage sums, or served live on loopback to a client process named
// like the game, so that the meter sees it as the game's own traffic.
//   session_simulator [party|long|grind] [options]
//     --pcap FILE      write the session as a capture file
//     --packet-log FILE  write the session as a raw packet log
//     --sums FILE      write the session's damage sums (JSON)
//     --live           serve the session on 127.0.0.1 to a client "aion2.exe"
//     --speed X        live pace: X times the session's own speed (default 1)
//     --lead-in-ms N   live: wait between the connection and the first bytes
//                      (default 1500), so that a meter sees the connection first;
//                      SIGUSR1 ends the wait early
//     --linger-ms N    live: keep the connection open N ms after the last byte,
//                      as a game stays connected after a fight; a SIGUSR1
//                      after the lead-in ends it early
//     --port N         live: the port to listen on (default: any free one)
//     --bundled        group each 100 ms of frames into one LZ4 bundle
//     --seconds N, --seed N, --hits N, --actors N   the scenario's size
//                      (grind: --actors is the party's size, --hits the hits an hour)
//     --hours N        the scenario's length in hours (grind: 1, 2, 6, ...)
//     --boss           long: one boss takes every hit and falls at the end
//     --kills N        party: the boss is pulled again and killed N times in all
//     --respawn-ms N   party: the idle time before each new pull (default 45000)
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "session_simulator.h"

extern char** environ;

namespace {

namespace se = session_encoder;
namespace ss = session_simulator;

// The game client's image name, as the meter looks for it.
constexpr const char* kClientName = "aion2.exe";
constexpr std::string_view kClientMode = "--client";

std::atomic<bool> g_stop{false};
std::atomic<bool> g_go{false};

int usage() {
    std::cerr << "usage: session_simulator [party|long|grind] [--pcap FILE] [--packet-log FILE] [--sums FILE] [--live] [--speed X]\n"
                 "                         [--lead-in-ms N] [--linger-ms N] [--port N] [--bundled] [--seconds N] [--seed N]\n"
                 "                         [--hours N] [--hits N] [--actors N] [--boss] [--kills N]\n"
                 "                         [--respawn-ms N]\n";
    return 2;
}

// The client: connects, reads to the end, says how much it read.
int run_client(int argc, char** argv) {
    ::prctl(PR_SET_NAME, kClientName, 0, 0, 0);
    if (argc < 3) return 2;
    const long port = std::strtol(argv[2], nullptr, 10);
    if (port <= 0 || port > 65535) return 2;
    std::string error;
    const int fd = ss::connect_loopback(static_cast<uint16_t>(port), error);
    if (fd < 0) {
        std::cerr << "session_simulator client: " << error << "\n";
        return 1;
    }
    const int64_t n = ss::read_to_end(fd, nullptr);
    ::close(fd);
    if (n < 0) {
        std::cerr << "session_simulator client: read failed\n";
        return 1;
    }
    std::cerr << "session_simulator client: read " << n << " bytes\n";
    return 0;
}

// Starts this program again as the client, its first argument the game's name.
pid_t start_client(uint16_t port) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string name = kClientName;
    std::string mode(kClientMode);
    std::string port_text = std::to_string(port);
    char* argv[] = {name.data(), mode.data(), port_text.data(), nullptr};
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ); error != 0) {
        std::cerr << "session_simulator: cannot start the client: " << std::strerror(error) << "\n";
        return -1;
    }
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int serve_live(const se::Session& session, bool bundled, double speed, int64_t lead_in_ms, int64_t linger_ms,
               uint16_t port) {
    std::string error;
    const int listener = ss::listen_loopback(port, error);
    if (listener < 0) {
        std::cerr << "session_simulator: " << error << "\n";
        return 1;
    }
    const uint16_t bound = ss::bound_port(listener);
    const pid_t client = start_client(bound);
    if (client < 0) {
        ::close(listener);
        return 1;
    }
    const int fd = ss::accept_one(listener, 30'000, &g_stop);
    ::close(listener);
    if (fd < 0) {
        std::cerr << "session_simulator: the client did not connect\n";
        ::kill(client, SIGTERM);
        reap(client);
        return 1;
    }
    std::cerr << "session_simulator: serving on 127.0.0.1:" << bound << " to " << kClientName << " (pid " << client
              << "), " << session.frames.size() << " frames at speed " << speed << "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lead_in_ms);
    while (!g_stop && !g_go && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_go = false;
    const ss::PlayResult result = ss::play(fd, se::stream_chunks(session, bundled), speed, &g_stop);
    const auto linger_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
    while (!g_stop && !g_go && std::chrono::steady_clock::now() < linger_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd, SHUT_WR);
    const int client_status = reap(client);
    ::close(fd);
    std::cerr << "session_simulator: sent " << result.bytes << " bytes in " << result.chunks << " chunks"
              << (result.complete ? "" : " (stopped early)") << "\n";
    if (!result.error.empty()) std::cerr << "session_simulator: " << result.error << "\n";
    return result.complete && client_status == 0 ? 0 : 1;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1] == kClientMode) return run_client(argc, argv);

    std::string scenario = "party";
    int i = 1;
    if (i < argc && argv[i][0] != '-') scenario = argv[i++];
    if (scenario != "party" && scenario != "long" && scenario != "grind") return usage();
    se::PartyFightOptions fight;
    se::LongSessionOptions long_options;
    se::GrindSessionOptions grind;
    se::CaptureOptions capture;
    std::string pcap_path, sums_path, packet_log_path;
    bool live = false;
    double speed = 1.0;
    int64_t lead_in_ms = 1'500;
    int64_t linger_ms = 0;
    int64_t port = 0;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        auto integer = [&](int64_t& value, int64_t low, int64_t high) {
            if (!has_value) return false;
            char* end = nullptr;
            errno = 0;
            const long long parsed = std::strtoll(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
            value = parsed;
            return true;
        };
        int64_t value = 0;
        if (arg == "--pcap" && has_value) {
            pcap_path = argv[++i];
        } else if (arg == "--packet-log" && has_value) {
            packet_log_path = argv[++i];
        } else if (arg == "--sums" && has_value) {
            sums_path = argv[++i];
        } else if (arg == "--live") {
            live = true;
        } else if (arg == "--boss") {
            long_options.boss = true;
        } else if (arg == "--bundled") {
            capture.bundled = true;
        } else if (arg == "--speed" && has_value) {
            char* end = nullptr;
            speed = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(speed > 0) || speed > 1e6) return usage();
        } else if (arg == "--lead-in-ms" && integer(lead_in_ms, 0, 600'000)) {
        } else if (arg == "--linger-ms" && integer(linger_ms, 0, 600'000)) {
        } else if (arg == "--port" && integer(port, 0, 65'535)) {
        } else if (arg == "--seconds" && integer(value, 1, 24 * 3600)) {
            fight.duration_ms = value * 1000;
            long_options.duration_ms = value * 1000;
            grind.duration_ms = value * 1000;
        } else if (arg == "--hours" && integer(value, 1, 24)) {
            fight.duration_ms = value * 3'600'000;
            long_options.duration_ms = value * 3'600'000;
            grind.duration_ms = value * 3'600'000;
        } else if (arg == "--seed" && integer(value, 0, UINT32_MAX)) {
            fight.seed = static_cast<uint32_t>(value);
            long_options.seed = static_cast<uint32_t>(value);
            grind.seed = static_cast<uint32_t>(value);
        } else if (arg == "--hits" && integer(value, 1, 100'000'000)) {
            long_options.hits = static_cast<uint64_t>(value);
            grind.hits_per_hour = static_cast<uint64_t>(value);
        } else if (arg == "--kills" && integer(value, 1, 100)) {
            fight.kills = static_cast<uint32_t>(value);
        } else if (arg == "--respawn-ms" && integer(value, 1'000, 24 * 3'600'000)) {
            fight.respawn_after_ms = value;
        } else if (arg == "--actors" && integer(value, 1, 10'000)) {
            long_options.actors = static_cast<uint32_t>(value);
            grind.party = static_cast<uint32_t>(value);
        } else {
            return usage();
        }
    }
    if (pcap_path.empty() && packet_log_path.empty() && sums_path.empty() && !live) return usage();

    struct sigaction action {};
    action.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    struct sigaction go {};
    go.sa_handler = [](int) { g_go = true; };
    ::sigaction(SIGUSR1, &go, nullptr);

    const se::Session session = scenario == "party"   ? se::party_fight(fight)
                                : scenario == "grind" ? se::grind_session(grind)
                                                      : se::long_session(long_options);
    if (!pcap_path.empty()) {
        std::ofstream out(pcap_path, std::ios::binary | std::ios::trunc);
        se::write_pcap(out, session, capture);
        out.flush();
        if (!out) {
            std::cerr << "session_simulator: cannot write " << pcap_path << "\n";
            return 1;
        }
    }
    if (!packet_log_path.empty()) {
        std::ofstream out(packet_log_path, std::ios::binary | std::ios::trunc);
        se::write_packet_log(out, session, capture);
        out.flush();
        if (!out) {
            std::cerr << "session_simulator: cannot write " << packet_log_path << "\n";
            return 1;
        }
    }
    if (!sums_path.empty() && !write_text(sums_path, ss::sums_json(session) + "\n")) {
        std::cerr << "session_simulator: cannot write " << sums_path << "\n";
        return 1;
    }
    std::cerr << "session_simulator: " << scenario << ", " << session.frames.size() << " frames, " << session.hits
              << " hits\n";
    if (!live) return 0;
    return serve_live(session, capture.bundled, speed, lead_in_ms, linger_ms, static_cast<uint16_t>(port));
}
