#pragma once
// The replay of one saved boss fight: the actors the store knew, the scene
// before the window, the events and raw frames inside it, the fight's buff
// and heal timelines, and how complete the recording of the window is.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "replay/replay_event.h"
#include "replay/timeline_records.h"

namespace replay {

struct Actor {
    int32_t id = 0;
    std::string nickname;
    std::optional<int32_t> mob_code;
    std::optional<int32_t> owner;
    int32_t canonical_id = 0;
    bool operator==(const Actor&) const = default;
};

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Source and destination address texts of a segment, each possibly unknown.
using Endpoints = std::array<std::optional<std::string>, 2>;

// One recorded game frame or TCP segment. The bytes are shared and never
// changed, so copying a frame out of the recorder copies a reference.
struct RawFrame {
    int64_t at_ms = 0;
    uint64_t sequence = 0;
    std::string direction;
    std::optional<std::array<uint16_t, 2>> flow;
    std::optional<std::array<uint32_t, 2>> tcp;
    std::shared_ptr<const Endpoints> endpoints;  // absent when null
    FrameBytes bytes;                            // null reads as empty

    size_t size() const { return bytes ? bytes->size() : 0; }
    bool operator==(const RawFrame& other) const;
};

inline constexpr std::string_view kServerFrame = "serverFrame";
inline constexpr std::string_view kServerTcp = "serverTcp";
inline constexpr std::string_view kClientTcp = "clientTcp";

inline constexpr uint32_t kReplayDataVersion = 2;

struct ReplayData {
    uint32_t version = kReplayDataVersion;
    int64_t start_ms = 0;
    int64_t fight_start_ms = 0;
    int64_t end_ms = 0;
    bool complete = false;
    std::optional<int64_t> available_from_ms;
    uint64_t capture_loss_count = 0;
    uint64_t capture_missing_bytes = 0;
    std::vector<Actor> actors;
    std::vector<Event> initial;
    std::vector<Event> events;
    std::vector<RawFrame> frames;
    std::vector<BuffRecord> buffs;
    std::vector<HealRecord> heals;
    bool operator==(const ReplayData&) const = default;
};

// The JSON form through one field table per record ("flow" null, "tcp" and
// "endpoints" left out when absent, bytes in padded standard Base64); read
// in object or array form at every level. Whole texts: common::json::to_text
// and from_text.
void write_value(common::json::Writer& w, const Actor& actor);
void write_value(common::json::Writer& w, const RawFrame& frame);
void write_value(common::json::Writer& w, const ReplayData& data);
// The record without its frames (the replay page's copy has none).
void write_without_frames(common::json::Writer& w, const ReplayData& data);

void read_value(common::json::Reader& reader, Actor& actor);
void read_value(common::json::Reader& reader, RawFrame& frame);
void read_value(common::json::Reader& reader, ReplayData& data);

}  // namespace replay
