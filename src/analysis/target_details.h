#pragma once
// One target's details: the skill rows of every actor that hit it, the
// fight's start and length, and its ping, buff and heal timelines; and the
// per-actor summaries that travel beside it. The one definition of these
// records and of their JSON form: the details window gets the compact form,
// fight record files the pretty one, with the same keys in the same order.
// Widths, defaults and null rules are those of the record file, so a saved
// fight reads back to the same record. Ids are held as the signed 32-bit
// values they are written as.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "replay/timeline_records.h"

namespace common::json {
class Reader;
class Writer;
}  // namespace common::json

namespace analysis {

using replay::BuffRecord;
using replay::HealRecord;

// One ping sample; `ts_ms` relative to the details' start time.
struct PingPoint {
    int64_t ts_ms = 0;
    int32_t ping_ms = 0;
    bool operator==(const PingPoint&) const = default;
};

// One skill row: one actor's use of one skill against the target.
struct DetailSkillEntry {
    int32_t actor_id = 0;
    int32_t code = 0;
    std::string name;
    int32_t time = 0;
    int32_t dmg = 0;
    int32_t multi_hit_count = 0;
    int32_t multi_hit_damage = 0;
    int32_t multi_hit_hits = 0;
    int32_t min_dmg = 0;
    int32_t max_dmg = 0;
    int32_t crit = 0;
    int32_t parry = 0;
    int32_t back = 0;
    int32_t front = 0;
    int32_t block = 0;
    int32_t perfect = 0;
    int32_t def_perfect = 0;
    int32_t double_hit = 0;
    int32_t endure = 0;
    int32_t restore = 0;
    int32_t smite = 0;
    int32_t powershard = 0;
    int32_t regen = 0;
    std::string job;
    bool is_dot = false;
    // Hit times relative to the details' start time. A built row has five
    // elements in each spec list; a stored one may hold any number.
    std::vector<int64_t> hit_timestamps;
    std::vector<bool> specs;
    std::vector<int32_t> spec_hits;
    std::vector<int64_t> spec_damage;
    std::vector<int32_t> spec_min;
    std::vector<int32_t> spec_max;
    bool operator==(const DetailSkillEntry&) const = default;
};

struct TargetDetailsResponse {
    int32_t target_id = 0;
    int64_t max_hp = 0;
    int64_t total_target_damage = 0;
    int64_t battle_time = 0;
    int64_t start_time = 0;
    std::vector<DetailSkillEntry> skills;
    std::vector<PingPoint> ping_history;
    std::vector<BuffRecord> buff_timeline;
    std::vector<HealRecord> heal_timeline;
    std::optional<int64_t> boss_killed_ms;  // relative to start_time
    bool operator==(const TargetDetailsResponse&) const = default;
};

struct DetailsActorSummary {
    int32_t actor_id = 0;
    std::string nickname;
    std::string job;
    int32_t job_id = 0;
    int64_t party_heal = 0;
    int64_t regen = 0;
    int64_t other_heal_eff = 0;
    int64_t self_heal_eff = 0;
    int64_t damage_received = 0;
    int32_t hits_received = 0;
    int64_t rdps_added = 0;
    int64_t rdps_reduced = 0;
    uint32_t deaths = 0;
    int64_t gs = 0;
    int64_t cp = 0;
    uint32_t level = 0;
    std::string server_tag;
    bool operator==(const DetailsActorSummary&) const = default;
};

// The JSON form, by one field table per record: every key in table order,
// the absent kill time as null; the writer's style (compact for the details
// window, pretty for the record file) decides the layout. Reading: required
// keys named in check order, defaults for the others, null only for the kill
// time (and the buff record's optionals); unknown keys skipped, a repeated
// key fails. Whole texts: common::json::to_text and from_text.
void write_value(common::json::Writer& w, const PingPoint& point);
void write_value(common::json::Writer& w, const DetailSkillEntry& entry);
void write_value(common::json::Writer& w, const TargetDetailsResponse& details);
void write_value(common::json::Writer& w, const DetailsActorSummary& actor);
void read_value(common::json::Reader& r, PingPoint& point);
void read_value(common::json::Reader& r, DetailSkillEntry& entry);
void read_value(common::json::Reader& r, TargetDetailsResponse& details);
void read_value(common::json::Reader& r, DetailsActorSummary& actor);

}  // namespace analysis
