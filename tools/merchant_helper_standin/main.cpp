// Stand-in merchant helper: speaks the helper's side of the merchant
// protocol from a script, for tests. Usage:
//   kiosk-bridge.exe --game-pid <pid> [--input-pipe <path> --output-pipe <path>]
// The script is the file named by MOVRIX_STANDIN_SCRIPT, else "standin.script"
// beside the executable. One step per line ('#' starts a comment):
//   record <path>              append every command line received to <path>
//   status <json>              kind 5 with the JSON text
//   begin <json>               kind 1 with the JSON text
//   frame <session> <seq> <hex>    kind 2 with one game frame
//   frames <session> <seq> <file>  kind 2 for each game frame of <file>, numbered from <seq>
//   end <session> <seq|last>   kind 3 (last: the last sequence number sent)
//   begin-game <session> <crypto true|false>
//                              kind 1 for the first connection the TCP table
//                              lists for the game pid
//   frames-pcap <session> <seq> <file>
//                              kind 2 for each game frame of the payloads of
//                              a capture file (one connection), numbered from <seq>
//   wait-gone <ms>             wait until the begin-game connection is gone
//   stockdone <session>        kind 4
//   endpoint                   kind 6
//   signal <session> <code> <ms|now>  kind 7
//   raw <hex>                  bytes as they are (length prefix included)
//   expect <cmd> [timeout ms]  read command lines until one with "cmd":"<cmd>"; exit 3 on timeout or end
//   sleep <ms>
//   wait-close                 read until the program closes our input
//   exit <code>
// Reaching the end of the script closes both streams and exits 0.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/captured_segment.h"
#include "platform/process_ports.h"

namespace {

int in_fd = 0;   // commands from the program
int out_fd = 1;  // messages to the program
std::string record_path;
std::string pending;  // received bytes not yet a whole line
uint32_t game_pid = 0;
uint64_t last_sent = 0;  // sequence number of the last frame sent
std::optional<platform::GameTcpConnection> game_connection;

int connect_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(out_fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t m = ::write(out_fd, bytes, size);
            if (m <= 0) return false;
            bytes += m;
            size -= static_cast<size_t>(m);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void put_u64(std::vector<uint8_t>& body, uint64_t value) {
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool send_message(const std::vector<uint8_t>& body) {
    uint8_t length[4];
    const auto size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(size >> (8 * i));
    return write_all(length, 4) && write_all(body.data(), body.size());
}

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

bool send_frame(uint64_t session, uint64_t sequence, const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> body{2};
    put_u64(body, session);
    put_u64(body, sequence);
    body.insert(body.end(), frame.begin(), frame.end());
    last_sent = sequence;
    return send_message(body);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

uint32_t u32_at(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

// The payload bytes of a classic little-endian pcap's segments, in order.
std::vector<uint8_t> pcap_payloads(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> stream;
    if (file.size() < 24 || u32_at(file, 0) != 0xA1B2C3D4) return stream;
    const auto link = static_cast<int32_t>(u32_at(file, 20));
    size_t at = 24;
    while (at + 16 <= file.size()) {
        const uint32_t size = u32_at(file, at + 8);
        at += 16;
        if (at + size > file.size()) break;
        const auto segment = capture::parse_captured_segment(link, {file.data() + at, size}, 0);
        if (segment) {
            const std::span<const uint8_t> payload = segment->payload;
            stream.insert(stream.end(), payload.begin(), payload.end());
        }
        at += size;
    }
    return stream;
}

std::vector<platform::GameTcpConnection> game_rows() {
    auto rows = platform::scan_game_tcp_connections({game_pid}, false);
    return rows ? *rows : std::vector<platform::GameTcpConnection>{};
}

// The game's frames of a file: a varint length V of d bytes, the frame being
// V + d - 4 bytes long in all.
std::vector<std::vector<uint8_t>> split_game_frames(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at < data.size()) {
        uint32_t value = 0;
        size_t d = 0;
        while (d < 4 && at + d < data.size()) {
            value |= static_cast<uint32_t>(data[at + d] & 0x7F) << (7 * d);
            if ((data[at + d++] & 0x80) == 0) break;
        }
        if (value < 6) break;
        const size_t length = value + d - 4;
        if (at + length > data.size()) break;
        frames.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

// The next command line, or empty at the end of the input / after timeout.
std::string read_command(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending.substr(0, newline + 1);
            pending.erase(0, newline + 1);
            if (!record_path.empty()) {
                std::ofstream(record_path, std::ios::app) << line;
            }
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{in_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(in_fd, buffer, sizeof(buffer));
        if (n <= 0) return {};
        pending.append(buffer, static_cast<size_t>(n));
    }
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    const size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

int run_script(std::istream& script) {
    std::string line;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string step;
        in >> step;
        bool ok = true;
        if (step == "record") {
            record_path = rest_of(in);
        } else if (step == "status" || step == "begin") {
            const std::string json = rest_of(in);
            std::vector<uint8_t> body{static_cast<uint8_t>(step == "status" ? 5 : 1)};
            body.insert(body.end(), json.begin(), json.end());
            ok = send_message(body);
        } else if (step == "frame") {
            uint64_t session = 0, sequence = 0;
            std::string hex;
            in >> session >> sequence >> hex;
            ok = send_frame(session, sequence, from_hex(hex));
        } else if (step == "frames") {
            uint64_t session = 0, sequence = 0;
            in >> session >> sequence;
            const std::string path = rest_of(in);
            for (const auto& frame : split_game_frames(read_file(path))) {
                if (!(ok = send_frame(session, sequence++, frame))) break;
            }
        } else if (step == "begin-game") {
            uint64_t session = 0;
            std::string crypto;
            in >> session >> crypto;
            const auto rows = game_rows();
            if (rows.empty()) return 6;
            game_connection = rows.front();
            const auto& row = rows.front();
            const std::string json =
                "{\"session\":" + std::to_string(session) + ",\"gamePid\":" + std::to_string(row.pid) +
                ",\"processStarted\":" + std::to_string(row.process_started.value_or(0)) + ",\"localIp\":\"" +
                platform::format_ipv4(row.local_ip) + "\",\"localPort\":" + std::to_string(row.local_port) +
                ",\"remoteIp\":\"" + platform::format_ipv4(row.remote_ip) +
                "\",\"remotePort\":" + std::to_string(row.remote_port) + ",\"crypto\":" + crypto + "}";
            std::vector<uint8_t> body{1};
            body.insert(body.end(), json.begin(), json.end());
            ok = send_message(body);
        } else if (step == "frames-pcap") {
            uint64_t session = 0, sequence = 0;
            in >> session >> sequence;
            for (const auto& frame : split_game_frames(pcap_payloads(read_file(rest_of(in))))) {
                if (!(ok = send_frame(session, sequence++, frame))) break;
            }
        } else if (step == "wait-gone") {
            int timeout_ms = 0;
            in >> timeout_ms;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (game_connection && std::chrono::steady_clock::now() < deadline) {
                const auto rows = game_rows();
                if (std::find(rows.begin(), rows.end(), *game_connection) == rows.end()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        } else if (step == "end") {
            uint64_t session = 0, sequence = 0;
            std::string number;
            in >> session >> number;
            sequence = number == "last" ? last_sent : std::stoull(number);
            std::vector<uint8_t> body{3};
            put_u64(body, session);
            put_u64(body, sequence);
            ok = send_message(body);
        } else if (step == "stockdone") {
            uint64_t session = 0;
            in >> session;
            std::vector<uint8_t> body{4};
            put_u64(body, session);
            ok = send_message(body);
        } else if (step == "endpoint") {
            ok = send_message({6});
        } else if (step == "signal") {
            uint64_t session = 0;
            unsigned code = 0;
            std::string when;
            in >> session >> code >> when;
            std::vector<uint8_t> body{7};
            put_u64(body, session);
            body.push_back(static_cast<uint8_t>(code));
            put_u64(body, static_cast<uint64_t>(when == "now" ? wall_ms() : std::stoll(when)));
            ok = send_message(body);
        } else if (step == "raw") {
            const auto bytes = from_hex(rest_of(in));
            ok = write_all(bytes.data(), bytes.size());
        } else if (step == "expect") {
            std::string cmd;
            int timeout_ms = 10000;
            in >> cmd >> timeout_ms;
            const std::string wanted = "\"cmd\":\"" + cmd + "\"";
            while (true) {
                const std::string got = read_command(timeout_ms);
                if (got.empty()) return 3;
                if (got.find(wanted) != std::string::npos) break;
            }
        } else if (step == "sleep") {
            int ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (step == "wait-close") {
            while (!read_command(60000).empty()) {
            }
        } else if (step == "exit") {
            int code = 0;
            in >> code;
            return code;
        } else {
            std::fprintf(stderr, "unknown step: %s\n", step.c_str());
            return 2;
        }
        if (!ok) return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input_pipe, output_pipe;
    bool have_pid = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--game-pid") {
            have_pid = true;
            game_pid = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        }
        if (option == "--input-pipe") input_pipe = argv[i + 1];
        if (option == "--output-pipe") output_pipe = argv[i + 1];
    }
    if (!have_pid) {
        std::fprintf(stderr, "usage: %s --game-pid <pid> [--input-pipe <path> --output-pipe <path>]\n", argv[0]);
        return 2;
    }
    if (!input_pipe.empty() || !output_pipe.empty()) {
        in_fd = connect_socket(input_pipe);
        if (in_fd < 0) return 5;
        out_fd = connect_socket(output_pipe);
        if (out_fd < 0) return 5;
    }
    std::string script_path;
    if (const char* named = std::getenv("MOVRIX_STANDIN_SCRIPT")) script_path = named;
    if (script_path.empty()) {
        script_path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "standin.script").string();
    }
    std::ifstream script(script_path);
    if (!script) {
        std::fprintf(stderr, "no script at %s\n", script_path.c_str());
        return 2;
    }
    const int code = run_script(script);
    ::close(out_fd);
    ::close(in_fd);
    return code;
}
