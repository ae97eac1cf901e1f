#include "stream/capture_file_feed.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture/pcap_file.h"
#include "common/clock.h"

namespace stream {

namespace {

struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

uint64_t packed(const Endpoint& e) { return uint64_t{e.address} << 16 | e.port; }

Endpoint local_of(const capture::SocketKey& key) { return {key.local, key.local_port}; }

capture::SocketKey key_for(const Endpoint& client, const Endpoint& server) {
    capture::SocketKey key;
    key.pid = kCaptureFileProcessId;
    key.local = client.address;
    key.local_port = client.port;
    key.remote = server.address;
    key.remote_port = server.port;
    return key;
}

// Read errors of the reader may or may not carry the path.
std::string naming_file(const std::filesystem::path& file, std::string error) {
    const std::string name = file.string();
    if (error.find(name) != std::string::npos) return error;
    return name + ": " + error;
}

}  // namespace

void FileSocketOwnership::learn(const capture::CapturedSegment& segment) {
    const std::optional<uint32_t> src = capture::parse_ipv4(segment.src_ip);
    const std::optional<uint32_t> dst = capture::parse_ipv4(segment.dst_ip);
    if (!src || !dst) return;
    const Endpoint sender{*src, segment.src_port};
    const Endpoint receiver{*dst, segment.dst_port};

    // Handshake: a SYN comes from the client, a SYN+ACK goes to it.
    std::optional<bool> sender_is_client;
    if (segment.flags & capture::kTcpSyn) sender_is_client = !(segment.flags & capture::kTcpAck);

    const uint64_t a = packed(sender), b = packed(receiver);
    const std::pair<uint64_t, uint64_t> pair{std::min(a, b), std::max(a, b)};
    if (const auto found = index_.find(pair); found != index_.end()) {
        const size_t i = found->second;
        Connection& connection = connections_[i];
        if (sender_is_client && !connection.roles_from_handshake) {
            connection.roles_from_handshake = true;
            const Endpoint client = *sender_is_client ? sender : receiver;
            const Endpoint server = *sender_is_client ? receiver : sender;
            // A wrong guess: from the next ownership refresh on, the
            // connection's segments go to a socket with the true roles.
            if (local_of(connection.key) != client) connection.key = key_for(client, server);
        }
        if (segment.flags & capture::kTcpFin) {
            (local_of(connection.key) == sender ? connection.client_fin : connection.server_fin) = true;
        }
        if ((segment.flags & capture::kTcpRst) || (connection.client_fin && connection.server_fin)) forget(i);
        return;
    }
    // What follows a close, short of a new handshake, belongs to no socket.
    if (!sender_is_client && (segment.flags & (capture::kTcpFin | capture::kTcpRst))) return;

    bool client_is_sender = true;
    if (sender_is_client) {
        client_is_sender = *sender_is_client;
    } else if (sender.port != receiver.port) {
        client_is_sender = sender.port > receiver.port;  // the ephemeral side
    }
    Connection connection;
    connection.key = client_is_sender ? key_for(sender, receiver) : key_for(receiver, sender);
    connection.roles_from_handshake = sender_is_client.has_value();
    connections_.push_back(connection);
    index_.emplace(pair, connections_.size() - 1);
}

void FileSocketOwnership::forget(size_t position) {
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(position));
    for (auto it = index_.begin(); it != index_.end();) {
        if (it->second == position) {
            it = index_.erase(it);
            continue;
        }
        if (it->second > position) --it->second;
        ++it;
    }
}

std::vector<capture::SocketKey> FileSocketOwnership::sockets() const {
    std::vector<capture::SocketKey> keys;
    keys.reserve(connections_.size());
    for (const Connection& connection : connections_) keys.push_back(connection.key);
    return keys;
}

std::string capture_file_device(const std::filesystem::path& file) { return "file:" + file.filename().string(); }

Result<CaptureFileSummary> feed_capture_files(const std::vector<std::filesystem::path>& files, MultiFlow table) {
    FileSocketOwnership ownership;
    // The dispatcher's monotonic clock follows the capture times from an
    // arbitrary origin and never runs backwards.
    const stream::MonotonicInstant origin = std::chrono::steady_clock::now();
    stream::MonotonicInstant now = origin;
    std::optional<int64_t> first_ms;
    int64_t latest_ms = 0;
    int64_t packet_ms = 0;
    const auto advance_to = [&](int64_t ms) {
        packet_ms = ms;
        if (!first_ms) first_ms = ms;
        latest_ms = std::max(latest_ms, ms);
        now = std::max(now, origin + std::chrono::milliseconds(ms - *first_ms));
    };

    DispatcherSources sources;
    sources.owned_sockets = [&ownership]() -> Result<std::vector<capture::SocketKey>> { return ownership.sockets(); };
    sources.now = [&now] { return now; };
    sources.wall_clock_ms = [&packet_ms] { return packet_ms; };
    sources.merchant_marker = [] { return uint64_t{0}; };
    sources.merchant_generation = [] { return uint64_t{0}; };
    CaptureDispatcher dispatcher(std::move(table), std::move(sources));

    CaptureFileSummary summary;
    for (const auto& file : files) {
        auto reader = capture::CaptureFileReader::open(file);
        if (!reader) return fail(naming_file(file, reader.error()));
        CaptureFileCounts counts;
        counts.file = file;
        const std::string device = capture_file_device(file);
        for (;;) {
            auto packet = reader->next();
            if (!packet) return fail(naming_file(file, packet.error()));
            if (!*packet) break;
            ++counts.packets;
            const capture::FilePacket& p = **packet;
            const capture::CaptureTime time =
                capture::capture_time_from_header(p.seconds, p.microseconds, common::unix_time_ms());
            auto segment = capture::parse_captured_segment(p.link_type, p.bytes, time.captured_at_ms,
                                                           capture::EmptySegments::Keep);
            if (!segment) {
                ++counts.skipped;
                continue;
            }
            // The live capture never passes empty segments but the SYN on.
            if (segment->payload.empty() && !(segment->flags & capture::kTcpSyn)) {
                ownership.learn(*segment);
                ++counts.skipped;
                continue;
            }
            // Data that closes the connection still reaches its socket: the
            // TCP table, too, lists it until after the last segment.
            std::optional<capture::CapturedSegment> closes_after;
            if (segment->flags & (capture::kTcpFin | capture::kTcpRst)) {
                closes_after.emplace();
                closes_after->src_ip = segment->src_ip;
                closes_after->dst_ip = segment->dst_ip;
                closes_after->src_port = segment->src_port;
                closes_after->dst_port = segment->dst_port;
                closes_after->flags = segment->flags;
            } else {
                ownership.learn(*segment);
            }
            segment->device = device;
            // As a capture thread does on a device with host time stamps.
            if (time.header_time_used) {
                segment->capture_clock_ms = common::counter_ms_from_unix_ms(segment->captured_at_ms);
            }
            advance_to(time.captured_at_ms);
            ++counts.segments;
            dispatcher.wake(std::move(*segment));
            if (closes_after) ownership.learn(*closes_after);
        }
        summary.files.push_back(std::move(counts));
    }
    if (first_ms) {
        advance_to(latest_ms + kCaptureFileTailMs);
        dispatcher.wake(std::nullopt);
    }
    return summary;
}

}  // namespace stream
