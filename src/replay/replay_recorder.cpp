#include "replay/replay_recorder.h"

#include <algorithm>
#include <cstring>

#include "capture/captured_segment.h"

namespace replay {
namespace {

void raise_available_from(ReplayRecorder& recorder, int64_t at_ms) {
    recorder.available_from_ms = recorder.available_from_ms ? std::max(*recorder.available_from_ms, at_ms) : at_ms;
}

// LEB128, at most five bytes with a fifth byte of at most 15; fails at the
// end of the buffer.
bool read_varint_u32(std::span<const uint8_t> buf, size_t& cursor, uint32_t& value) {
    uint32_t result = 0;
    for (size_t i = 0; i < 5; ++i) {
        if (cursor >= buf.size()) return false;
        const uint8_t byte = buf[cursor++];
        if (i == 4 && byte > 15) return false;
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            value = result;
            return true;
        }
    }
    return false;
}

uint32_t read_u32_le(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void push_replay_event(ReplayRecorder& recorder, Event event) {
    if (recorder.disabled) return;
    if (recorder.event_ring.size() >= kReplayEventLimit) {
        raise_available_from(recorder, event_time_ms(recorder.event_ring.front()));
        recorder.event_ring.pop_front();
    }
    recorder.event_ring.push_back(std::move(event));
}

void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms,
                         std::string_view direction) {
    if (recorder.disabled) return;
    if (direction == kServerFrame) {
        if (auto event = decode_boss_gauge_frame(bytes, at_ms)) push_replay_event(recorder, std::move(*event));
    }
    if (!recorder.first_frame_ms) recorder.first_frame_ms = at_ms;
    const uint64_t sequence = ++recorder.frame_sequence;
    if (bytes.size() > kReplayFrameByteLimit) {
        raise_available_from(recorder, at_ms);
        return;
    }
    auto& ring = recorder.frame_ring;
    while (!ring.empty() &&
           (recorder.frame_bytes + bytes.size() > kReplayFrameByteLimit || ring.size() >= kReplayFrameLimit)) {
        recorder.frame_bytes -= ring.front().size();
        raise_available_from(recorder, ring.front().at_ms);
        ring.pop_front();
    }
    recorder.frame_bytes += bytes.size();
    RawFrame& frame = ring.emplace_back();
    frame.at_ms = at_ms;
    frame.sequence = sequence;
    frame.direction = direction;
    frame.bytes = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           std::string_view direction) {
    if (recorder.disabled) return;
    const uint64_t before = recorder.frame_sequence;
    record_replay_frame(recorder, segment.payload, segment.captured_at_ms, direction);
    // Details land only on the frame this call added, never on an older one.
    if (segment.payload.size() > kReplayFrameByteLimit || recorder.frame_ring.empty() ||
        recorder.frame_ring.back().sequence != before + 1) {
        return;
    }
    RawFrame& frame = recorder.frame_ring.back();
    frame.flow = std::array<uint16_t, 2>{segment.src_port, segment.dst_port};
    frame.tcp = std::array<uint32_t, 2>{segment.seq, segment.ack};
    Endpoints endpoints;
    if (segment.src_ip) endpoints[0] = capture::format_ipv4(*segment.src_ip);
    if (segment.dst_ip) endpoints[1] = capture::format_ipv4(*segment.dst_ip);
    auto& recent = recorder.recent_endpoints;
    for (const auto& shared : recent) {
        if (shared && *shared == endpoints) {
            frame.endpoints = shared;
            return;
        }
    }
    // The newer pair stays first, so a connection's two directions both stay.
    recent[1] = std::move(recent[0]);
    recent[0] = std::make_shared<const Endpoints>(std::move(endpoints));
    frame.endpoints = recent[0];
}

std::optional<Event> decode_boss_gauge_frame(std::span<const uint8_t> frame, int64_t at_ms) {
    if (frame.empty()) return std::nullopt;
    size_t cursor = 0;
    uint32_t length = 0;
    if (!read_varint_u32(frame, cursor, length)) return std::nullopt;
    const size_t d = cursor;
    if (uint64_t{length} + d != uint64_t{frame.size()} + 4) return std::nullopt;
    if (frame.size() < d + 2) return std::nullopt;
    const uint8_t op0 = frame[d];
    const uint8_t op1 = frame[d + 1];
    cursor = d + 2;
    if (op0 == 0x05 && op1 == 0xE0) {
        uint32_t actor = 0;
        if (!read_varint_u32(frame, cursor, actor)) return std::nullopt;
        if (static_cast<int32_t>(actor) <= 0) return std::nullopt;
        const size_t rest = frame.size() - cursor;
        const uint8_t* body = frame.data() + cursor;
        GaugeEvent gauge;
        gauge.at_ms = at_ms;
        gauge.actor = static_cast<int32_t>(actor);
        if (rest == 3 && body[0] == 0x00 && body[1] == 0x03 && body[2] == 0x02) {
            gauge.state = GaugeState::Broken;
            return gauge;
        }
        if (rest != 11 || body[0] != 0x03 || body[1] != 0x01) return std::nullopt;
        const uint32_t maximum = read_u32_le(body + 2);
        const uint32_t value = read_u32_le(body + 6);
        switch (body[10]) {
            case 0: gauge.state = GaugeState::Unknown; break;
            case 2: gauge.state = GaugeState::Open; break;
            case 3: gauge.state = GaugeState::Locked; break;
            default: return std::nullopt;
        }
        if (maximum == 0 || value > maximum) return std::nullopt;
        gauge.value = value;
        gauge.maximum = maximum;
        return gauge;
    }
    if (op0 == 0x20 && op1 == 0x92) {
        uint32_t target = 0;
        if (!read_varint_u32(frame, cursor, target)) return std::nullopt;
        if (target > 0x7FFF'FFFFu || cursor != frame.size()) return std::nullopt;
        BossTargetEvent event;
        event.at_ms = at_ms;
        if (target != 0) event.target = static_cast<int32_t>(target);
        return event;
    }
    return std::nullopt;
}

void reset_replay_recorder(ReplayRecorder& recorder, bool disabled) {
    recorder = ReplayRecorder{};
    recorder.disabled = disabled;
}

void apply_replay_wanted_state(ReplayRecorder& recorder, bool replay_enabled, bool pvp_targets_mode) {
    const bool wanted_disabled = !replay_enabled || pvp_targets_mode;
    if (recorder.disabled != wanted_disabled) reset_replay_recorder(recorder, wanted_disabled);
}

}  // namespace replay
