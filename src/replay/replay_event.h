#pragma once
// Replay events: one timestamped fact about a fight that the replay page
// needs to redraw it. Eleven kinds, each a small fixed record; the texts
// the events carry take fixed values and are kept as enums.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace common::json {
class Reader;
class Writer;
}  // namespace common::json

namespace replay {

enum class PositionSource : uint8_t { Arrival, Move, Spawn };
enum class ReviveSource : uint8_t { Hp, OwnAction };
enum class GaugeState : uint8_t { Broken, Locked, Open, Unknown };

std::string_view position_source_text(PositionSource source);
std::string_view revive_source_text(ReviveSource source);
std::string_view gauge_state_text(GaugeState state);

// Entity ids are the game's 32-bit ids held bit for bit in signed fields.
constexpr int32_t entity_i32(uint32_t id) { return static_cast<int32_t>(id); }

// Laid out without padding to the 56 bytes of its fields: the recorder holds
// a quarter of a million events, most of them hits. The text forms list the
// fields in their own order.
struct HitEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    int32_t target = 0;
    int32_t skill = 0;
    int32_t damage_type = 0;
    int64_t amount = 0;
    int32_t multi_hits = 0;
    int32_t multi_damage = 0;
    int32_t owner_hint = 0;
    bool dot = false;
    bool heal = false;
    uint8_t resource_kind = 0;
    bool critical = false;
    std::array<bool, 5> flags{};
    bool operator==(const HitEvent&) const = default;
};

struct PositionEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    std::array<float, 3> xyz{};
    std::optional<float> facing;
    PositionSource source = PositionSource::Move;
    bool operator==(const PositionEvent&) const = default;
};

struct HpEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    std::optional<int64_t> hp;
    std::optional<int64_t> max_hp;
    bool operator==(const HpEvent&) const = default;
};

struct CastEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    int32_t target = 0;
    uint32_t skill = 0;
    int64_t cast_ms = 0;
    std::array<float, 3> aim_xyz{};
    float facing = 0;
    bool operator==(const CastEvent&) const = default;
};

struct AimEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    int32_t target = 0;
    uint32_t skill = 0;
    std::array<float, 3> xyz{};
    float facing = 0;
    bool operator==(const AimEvent&) const = default;
};

struct DeathEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    bool operator==(const DeathEvent&) const = default;
};

struct ReviveEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    ReviveSource source = ReviveSource::Hp;
    bool operator==(const ReviveEvent&) const = default;
};

struct SpiritstoneEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    std::optional<int64_t> death_at_ms;
    bool operator==(const SpiritstoneEvent&) const = default;
};

struct MapEvent {
    int64_t at_ms = 0;
    uint32_t map_id = 0;
    bool operator==(const MapEvent&) const = default;
};

struct GaugeEvent {
    int64_t at_ms = 0;
    int32_t actor = 0;
    std::optional<uint32_t> value;
    std::optional<uint32_t> maximum;
    GaugeState state = GaugeState::Unknown;
    bool operator==(const GaugeEvent&) const = default;
};

struct BossTargetEvent {
    int64_t at_ms = 0;
    std::optional<int32_t> target;
    bool operator==(const BossTargetEvent&) const = default;
};

// Same kind and all fields equal; floats compare by value (NaN equals
// nothing), which the defaulted comparisons give.
using Event = std::variant<HitEvent, PositionEvent, HpEvent, CastEvent, AimEvent, DeathEvent, ReviveEvent,
                           SpiritstoneEvent, MapEvent, GaugeEvent, BossTargetEvent>;

// The largest kind sets the size of every held event.
static_assert(sizeof(HitEvent) == 56 && sizeof(Event) == 64);

int64_t event_time_ms(const Event& event);

// The tag of the event's kind ("hit", "position", …).
std::string_view event_kind(const Event& event);

// One event as JSON through its kind's field table: "kind" first, then every
// field in order, null for an absent optional and a non-finite float.
void write_value(common::json::Writer& w, const Event& event);
void write_value(common::json::Writer& w, PositionSource source);
void write_value(common::json::Writer& w, ReviveSource source);
void write_value(common::json::Writer& w, GaugeState state);

void read_value(common::json::Reader& reader, PositionSource& out);
void read_value(common::json::Reader& reader, ReviveSource& out);
void read_value(common::json::Reader& reader, GaugeState& out);

// Reads one event in object form ("kind" anywhere, once) or array form
// (the tag, then the fields in order). Failures go to the reader.
void read_value(common::json::Reader& reader, Event& event);

// Adds the text of a gauge or bossTarget event to `seen`; other kinds are
// ignored. Two such events are the same event when their texts are equal.
void note_saved_boss_event(std::set<std::string>& seen, const Event& event);

}  // namespace replay
