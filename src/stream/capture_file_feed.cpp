#include "stream/capture_file_feed.h"

#include <algorithm>
#include <chrono>
#include <utility>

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
    latest_ms_ = std::max(latest_ms_, segment.captured_at_ms);
    expire_idle();
    const std::optional<uint32_t> src = segment.src_ip;
    const std::optional<uint32_t> dst = segment.dst_ip;
    if (!src || !dst) return;
    const Endpoint sender{*src, segment.src_port};
    const Endpoint receiver{*dst, segment.dst_port};

    // Most segments continue the last one's connection without SYN, FIN or
    // RST: they only mark it seen, with no key to build or hash.
    if (last_ && !(segment.flags & (capture::kTcpSyn | capture::kTcpFin | capture::kTcpRst))) {
        Connection& connection = **last_;
        const Endpoint low{connection.pair.local, connection.pair.local_port};
        const Endpoint high{connection.pair.remote, connection.pair.remote_port};
        if ((sender == low && receiver == high) || (sender == high && receiver == low)) {
            connection.last_seen_ms = latest_ms_;
            idle_order_.splice(idle_order_.end(), idle_order_, connection.idle_position);
            return;
        }
    }

    // Handshake: a SYN comes from the client, a SYN+ACK goes to it.
    std::optional<bool> sender_is_client;
    if (segment.flags & capture::kTcpSyn) sender_is_client = !(segment.flags & capture::kTcpAck);

    const bool sender_lower = packed(sender) <= packed(receiver);
    const Pair pair = sender_lower ? key_for(sender, receiver) : key_for(receiver, sender);
    std::optional<Position> known;
    if (last_ && (*last_)->pair == pair) {
        known = last_;
    } else if (const auto found = index_.find(pair); found != index_.end()) {
        known = found->second;
    }
    if (known) {
        last_ = known;
        Connection& connection = **known;
        connection.last_seen_ms = latest_ms_;
        idle_order_.splice(idle_order_.end(), idle_order_, connection.idle_position);
        if (sender_is_client && !connection.roles_from_handshake) {
            connection.roles_from_handshake = true;
            const Endpoint client = *sender_is_client ? sender : receiver;
            const Endpoint server = *sender_is_client ? receiver : sender;
            // A wrong guess: from the next ownership refresh on, the
            // connection's segments go to a socket with the true roles.
            if (local_of(connection.key) != client) {
                const capture::SocketKey before = connection.key;
                connection.key = key_for(client, server);
                changes_.push_back({before, connection.key});
            }
        }
        if (segment.flags & capture::kTcpFin) {
            (local_of(connection.key) == sender ? connection.client_fin : connection.server_fin) = true;
        }
        if ((segment.flags & capture::kTcpRst) || (connection.client_fin && connection.server_fin)) forget(*known);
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
    Connection& connection = connections_.emplace_back();
    const Position position = std::prev(connections_.end());
    connection.pair = pair;
    connection.key = client_is_sender ? key_for(sender, receiver) : key_for(receiver, sender);
    connection.roles_from_handshake = sender_is_client.has_value();
    connection.last_seen_ms = latest_ms_;
    connection.idle_position = idle_order_.insert(idle_order_.end(), position);
    index_.emplace(pair, position);
    last_ = position;
    changes_.push_back({std::nullopt, connection.key});
}

void FileSocketOwnership::forget(Position connection) {
    changes_.push_back({connection->key, std::nullopt});
    if (last_ == connection) last_.reset();
    index_.erase(connection->pair);
    idle_order_.erase(connection->idle_position);
    connections_.erase(connection);
}

void FileSocketOwnership::expire_idle() {
    while (!idle_order_.empty()) {
        const Position oldest = idle_order_.front();
        if (latest_ms_ - oldest->last_seen_ms < kCaptureFileIdleMs) return;
        forget(oldest);
    }
}

std::vector<capture::SocketKey> FileSocketOwnership::sockets() const {
    std::vector<capture::SocketKey> keys;
    keys.reserve(connections_.size());
    for (const Connection& connection : connections_) keys.push_back(connection.key);
    return keys;
}

std::vector<OwnedSocketChange> FileSocketOwnership::take_changes() {
    std::vector<OwnedSocketChange> taken;
    taken.swap(changes_);
    return taken;
}

std::string capture_file_device(const std::filesystem::path& file) { return "file:" + file.filename().string(); }

namespace {

// One flow table and dispatcher for all the files of a feed.
class CaptureFileFeed {
public:
    CaptureFileFeed(MultiFlow table, CaptureClockHook clock)
        : clock_(std::move(clock)), origin_(std::chrono::steady_clock::now()), now_(origin_) {
        DispatcherSources sources;
        sources.owned_socket_changes = [this] { return ownership_.take_changes(); };
        sources.now = [this] { return now_; };
        sources.wall_clock_ms = [this] { return packet_ms_; };
        // No merchant marker or revision: empty sources read as 0 without a
        // call for every packet.
        dispatcher_.emplace(std::move(table), std::move(sources));
    }

    Result<CaptureFileCounts> feed(const std::filesystem::path& file, capture::CaptureFileReader& reader) {
        CaptureFileCounts counts;
        counts.file = file;
        const std::string device = capture_file_device(file);
        capture::FilePacket p;
        // One segment for every packet: its device name keeps its room.
        capture::CapturedSegment segment;
        for (;;) {
            auto more = reader.next(p);
            if (!more) return fail(naming_file(file, more.error()));
            if (!*more) break;
            ++counts.packets;
            const capture::CaptureTime time = capture::capture_time_from_header(p.seconds, p.microseconds);
            // The payload views the reader's packet buffer until the next read;
            // whatever keeps the segment longer takes its own copy.
            if (!capture::parse_captured_segment(segment, p.link_type, p.bytes, time.captured_at_ms,
                                                 capture::EmptySegments::Keep, capture::PayloadBytes::Lent)) {
                ++counts.skipped;
                continue;
            }
            // The live capture never passes empty segments but the SYN on.
            if (segment.payload.empty() && !(segment.flags & capture::kTcpSyn)) {
                ownership_.learn(segment);
                ++counts.skipped;
                continue;
            }
            // Data that closes the connection still reaches its socket: the
            // TCP table, too, lists it until after the last segment.
            std::optional<capture::CapturedSegment> closes_after;
            if (segment.flags & (capture::kTcpFin | capture::kTcpRst)) {
                closes_after.emplace();
                closes_after->src_ip = segment.src_ip;
                closes_after->dst_ip = segment.dst_ip;
                closes_after->src_port = segment.src_port;
                closes_after->dst_port = segment.dst_port;
                closes_after->flags = segment.flags;
                closes_after->captured_at_ms = segment.captured_at_ms;
            } else {
                ownership_.learn(segment);
            }
            segment.device = device;
            // As a capture thread does on a device with host time stamps.
            if (time.header_time_used) segment.capture_clock_ms = counter_ms_of(segment.captured_at_ms);
            advance_to(time.captured_at_ms);
            if (clock_) clock_(latest_ms_);
            ++counts.segments;
            dispatcher_->wake_keeping(segment);
            if (closes_after) ownership_.learn(*closes_after);
        }
        return counts;
    }

    void finish() {
        if (!first_ms_) return;
        advance_to(latest_ms_ + kCaptureFileTailMs);
        if (clock_) clock_(latest_ms_);
        dispatcher_->wake(std::nullopt);
    }

private:
    // The clocks read once, and again only for a time past the wall clock's
    // last reading: their difference does not change while a file is read.
    std::optional<int64_t> counter_ms_of(int64_t t) {
        if (!clocks_ || t > clocks_->wall_ms) clocks_ = common::read_clocks();
        return clocks_ ? common::counter_ms_from_unix_ms(t, *clocks_) : std::nullopt;
    }

    // The dispatcher's monotonic clock follows the capture times from an
    // arbitrary origin and never runs backwards.
    void advance_to(int64_t ms) {
        packet_ms_ = ms;
        if (!first_ms_) first_ms_ = ms;
        latest_ms_ = std::max(latest_ms_, ms);
        now_ = std::max(now_, origin_ + std::chrono::milliseconds(ms - *first_ms_));
    }

    CaptureClockHook clock_;
    FileSocketOwnership ownership_;
    std::optional<common::ClockReadings> clocks_;
    const stream::MonotonicInstant origin_;
    stream::MonotonicInstant now_;
    std::optional<int64_t> first_ms_;
    int64_t latest_ms_ = 0;
    int64_t packet_ms_ = 0;
    std::optional<CaptureDispatcher> dispatcher_;  // last: its sources read the members above
};

}  // namespace

Result<CaptureFileSummary> feed_capture_files(const std::vector<std::filesystem::path>& files, MultiFlow table,
                                              CaptureClockHook clock) {
    CaptureFileFeed feed(std::move(table), std::move(clock));
    CaptureFileSummary summary;
    for (const auto& file : files) {
        auto reader = capture::CaptureFileReader::open(file);
        if (!reader) return fail(naming_file(file, reader.error()));
        auto counts = feed.feed(file, *reader);
        if (!counts) return fail(counts.error());
        summary.files.push_back(std::move(*counts));
    }
    feed.finish();
    return summary;
}

Result<CaptureFileSummary> feed_capture_files(std::vector<OpenedCaptureFile> files, MultiFlow table,
                                              CaptureClockHook clock) {
    CaptureFileFeed feed(std::move(table), std::move(clock));
    CaptureFileSummary summary;
    for (auto& opened : files) {
        if (opened.before) opened.before();
        auto counts = feed.feed(opened.file, opened.reader);
        if (!counts) return fail(counts.error());
        summary.files.push_back(std::move(*counts));
    }
    feed.finish();
    return summary;
}

}  // namespace stream
