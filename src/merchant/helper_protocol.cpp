/*
 * Moves messages and commands between the helper's streams and the session's queues, and turns raw
 * bodies into checked values. read_helper_messages cuts the incoming bytes into whole bodies;
 * check_body judges a body by kind and length, and the parsers read its content. Commands go the
 * other way: a builder makes the object, send_helper_command queues its line and
 * write_helper_commands sends it. The functions keep no state of their own, so the threads meet
 * only in the queues and streams passed in.
 */
#include "merchant/helper_protocol.h"

#include "capture/captured_segment.h"
#include "common/json_reader.h"

namespace merchant {

void read_helper_messages(HelperStream& reader, IncomingQueue& queue) {
    while (true) {
        std::array<uint8_t, 4> prefix{};
        if (!reader.read_exact(prefix)) break;
        // Little-endian, and the prefix does not count itself: 10 01 00 00 announces a body of 272
        // bytes.
        const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                                static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
        // Tested before the body is allocated. The stream has no marker to find the next message
        // by, so a bad length ends reading for good.
        if (length == 0 || length > kMaxRelayMessageBytes) break;  // "invalid relay message size", not reported
        std::vector<uint8_t> body(length);
        if (!reader.read_exact(body)) break;
        // Blocks while the queue is full, which leaves further bytes waiting in the socket.
        if (!queue.send(std::move(body))) break;
    }
    // Each way out of the loop leads here. Without it a receiver waiting without a deadline would
    // never wake; bodies already queued are still delivered.
    queue.close_sending();
}

void write_helper_commands(HelperStream& writer, OutgoingQueue& queue) {
    std::string line;
    while (queue.receive(line) == OutgoingQueue::Outcome::Value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
        if (!writer.write_all({bytes, line.size()})) {
            // Nobody takes lines after this, so a sender blocked on a full queue would otherwise
            // wait for good.
            queue.close_receiving();
            return;
        }
    }
}

// dump() escapes line breaks inside strings, so the added "\n" is the only one and marks the end
// of the command.
std::optional<std::string> helper_command_line(const nlohmann::json& command) {
    try {
        // nlohmann's objects keep their keys in byte order.
        return command.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool send_helper_command(OutgoingQueue& queue, const nlohmann::json& command) {
    auto line = helper_command_line(command);
    return line && queue.send(std::move(*line));
}

// nlohmann reads a list of pairs that start with strings as an object, here {"cmd":"stop"}.
nlohmann::json stop_command() { return {{"cmd", "stop"}}; }

nlohmann::json arm_command() { return {{"cmd", "arm"}}; }

nlohmann::json scope_command(uint64_t session, const std::optional<std::string>& scope,
                             const std::optional<std::array<uint32_t, 3>>& categories, int64_t now_ms) {
    nlohmann::json command = {{"cmd", "scope"}, {"session", session}, {"now", now_ms}};
    // Absent values are sent as null, so both keys stand in every scope command.
    command["scope"] = scope ? nlohmann::json(*scope) : nlohmann::json(nullptr);
    command["categories"] = categories ? nlohmann::json(*categories) : nlohmann::json(nullptr);
    return command;
}

nlohmann::json accept_command(uint64_t session, bool accepted) {
    return {{"cmd", "accept"}, {"session", session}, {"accepted", accepted}};
}

nlohmann::json endpoint_command(uint32_t game_pid, uint64_t process_started, uint32_t remote_ip, uint16_t remote_port) {
    return {{"cmd", "endpoint"},
            {"gamePid", game_pid},
            {"processStarted", process_started},
            {"remoteIp", capture::format_ipv4(remote_ip)},
            {"remotePort", remote_port}};
}

// Sizes include the kind byte, so kind 3 carries 16 bytes after it. Kinds 1, 5 and 6 have no
// length rule here: a lone kind byte passes, and the content is left to whoever handles it.
BodyVerdict check_body(std::span<const uint8_t> body) {
    if (body.empty()) return BodyVerdict::EndSession;
    const uint8_t kind = body[0];
    if (kind == 2 && body.size() < 19) return BodyVerdict::EndSession;
    if (kind < 1 || kind > 7) return BodyVerdict::EndSession;
    if (kind == 3 && body.size() != 17) return BodyVerdict::EndSession;
    if (kind == 7 && body.size() != 18) return BodyVerdict::EndSession;
    if (kind == 4 && body.size() != 9) return BodyVerdict::Ignore;
    return BodyVerdict::Handle;
}

std::optional<BeginRecord> parse_begin(std::string_view json) {
    common::json::Reader reader(json, false);
    std::vector<common::json::Reader::Entry> entries;
    if (!reader.read_entries(entries, "an object") || !reader.finish()) return std::nullopt;
    // A key's position is also its slot in `seen` and its case in the switch, so the three must
    // change together.
    static constexpr std::string_view kKeys[] = {"session",   "gamePid",  "processStarted", "localIp",
                                                 "localPort", "remoteIp", "remotePort",     "crypto"};
    bool seen[8] = {};
    BeginRecord record;
    for (const auto& entry : entries) {
        size_t index = 0;
        while (index < 8 && kKeys[index] != entry.key) ++index;
        if (index == 8) continue;
        if (seen[index]) return std::nullopt;
        seen[index] = true;
        reader.seek(entry.value_offset);
        bool ok = true;
        auto address = [&](uint32_t& out) {
            auto text = reader.read_string();
            auto value = text ? capture::parse_ipv4(*text) : std::nullopt;
            if (value) out = *value;
            return value.has_value();
        };
        auto assign = [&](auto& out, auto value) {
            if (value) out = *value;
            return value.has_value();
        };
        switch (index) {
            case 0: ok = assign(record.session, reader.read_int<uint64_t>()); break;
            case 1: ok = assign(record.game_pid, reader.read_int<uint32_t>()); break;
            case 2: ok = assign(record.process_started, reader.read_int<uint64_t>()); break;
            case 3: ok = address(record.local_ip); break;
            case 4: ok = assign(record.local_port, reader.read_int<uint16_t>()); break;
            case 5: ok = address(record.remote_ip); break;
            case 6: ok = assign(record.remote_port, reader.read_int<uint16_t>()); break;
            case 7: ok = assign(record.crypto, reader.read_bool()); break;
        }
        if (!ok || reader.failed()) return std::nullopt;
    }
    // A missing key would otherwise pass as its default, such as `crypto` false.
    for (bool present : seen) {
        if (!present) return std::nullopt;
    }
    return record;
}

std::optional<StatusReport> parse_status(std::string_view json) {
    // The last argument makes bad JSON come back as a discarded value instead of an exception.
    const auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return std::nullopt;
    StatusReport report;
    report.state = state->get<std::string>();
    // Writes only on a match, so "phase": 3 leaves the default "other".
    auto text = [&](const char* key, std::string& out) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_string()) out = it->get<std::string>();
    };
    auto count = [&](const char* key, uint64_t& out) {
        const auto it = value.find(key);
        // -1 and 2.0 are not unsigned integers to nlohmann, so either leaves the count at 0.
        if (it != value.end() && it->is_number_unsigned()) out = it->get<uint64_t>();
    };
    // Fields are read only for the state that uses them: a "session" in an "endpoint-ready" report
    // is ignored.
    if (report.state == "endpoint-ready") {
        count("remotePort", report.remote_port);
        const auto it = value.find("loopback");
        if (it != value.end() && it->is_boolean()) report.loopback = it->get<bool>();
    }
    if (report.state == "candidate-failed") {
        count("session", report.session);
        text("phase", report.phase);
        text("error", report.error);
        text("helloOpcode", report.hello_opcode);
        count("helloBytes", report.hello_bytes);
        count("clientFrames", report.client_frames);
        count("serverFrames", report.server_frames);
    }
    return report;
}

// The match is exact, letter case included, so the result comes from this fixed list and not from
// the helper's text.
std::string narrowed_phase(std::string_view phase) {
    for (std::string_view known : {"stream", "server-key", "client-hello", "server-hello", "native-accept"}) {
        if (phase == known) return std::string(known);
    }
    return "other";
}

std::string narrowed_error(std::string_view error) {
    for (std::string_view known : {"OSError", "ValueError", "TimeoutError", "RuntimeError"}) {
        if (error == known) return std::string(known);
    }
    return "other";
}

// Letter case is kept: "1A2b" comes back unchanged, while "12G4" and "123" give "none".
std::string narrowed_hello_opcode(std::string_view opcode) {
    if (opcode.size() != 4) return "none";
    for (char c : opcode) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // above 0x7F can have.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "none";
    }
    return std::string(opcode);
}

// The length 6 takes one byte, so the whole frame must be 6 + 1 - 4 = 3 bytes. The bytes 80 01
// spell 128 in two, which asks for 128 + 2 - 4 = 126 bytes. A longer span fails too, so two frames
// back to back are refused.
bool is_single_game_frame(std::span<const uint8_t> frame) {
    uint64_t value = 0;
    size_t d = 0;
    while (true) {
        // Stops before reading past the span or a fifth length byte; four bytes give at most 28
        // bits.
        if (d >= frame.size() || d >= 4) return false;
        const uint8_t byte = frame[d];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * d);
        ++d;
        if ((byte & 0x80) == 0) {
            // 86 00 would spell 6 a second way, beside the single byte 06.
            if (d >= 2 && byte == 0) return false;  // not minimal
            break;
        }
    }
    // Testing for 6 first also keeps the unsigned subtraction from wrapping.
    return value >= 6 && value + d - 4 == frame.size();
}

// Missing bytes count as zero and those after the eighth are ignored: 34 12 gives 0x1234, or 4660.
uint64_t read_u64_le(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8 && i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace merchant
