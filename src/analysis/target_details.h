#pragma once
// One target's details: the skill rows of every actor that hit it, the
// fight's start and length, and its ping, buff and heal timelines; and the
// per-actor summaries that travel beside it. The one definition of these
// records and their JSON form: the details window gets the compact form,
// fight record files the indented one, with the same keys in the same order.
// Ids are held as the signed 32-bit values they are written as.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ping_tracker.h"
#include "common/result.h"
#include "store/data_storage.h"

namespace analysis {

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
    std::vector<uint64_t> hit_timestamps;
    std::array<bool, 5> specs{};
    std::array<int32_t, 5> spec_hits{};
    std::array<uint64_t, 5> spec_damage{};
    std::array<int32_t, 5> spec_min{};
    std::array<int32_t, 5> spec_max{};

    bool operator==(const DetailSkillEntry&) const = default;
};

// One heal of the heal timeline.
struct HealRecord {
    int32_t healer_id = 0;
    int32_t target_id = 0;
    int32_t skill_code = 0;
    int64_t amount = 0;
    int64_t eff = 0;
    int64_t ts_ms = 0;
    bool operator==(const HealRecord&) const = default;
};

struct TargetDetailsResponse {
    int32_t target_id = 0;
    int64_t max_hp = 0;
    int64_t total_target_damage = 0;
    int64_t battle_time = 0;
    int64_t start_time = 0;
    std::vector<DetailSkillEntry> skills;
    std::vector<capture::PingPoint> ping_history;
    std::vector<store::BuffRecord> buff_timeline;
    std::vector<HealRecord> heal_timeline;
    std::optional<int64_t> boss_killed_ms;  // relative to start_time

    bool operator==(const TargetDetailsResponse&) const;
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

enum class JsonStyle : uint8_t { Compact, Indented };

// Every key written in declaration order; an absent optional as null.
std::string serialize_target_details(const TargetDetailsResponse& details, JsonStyle style = JsonStyle::Compact);
std::string serialize_actor_summaries(const std::vector<DetailsActorSummary>& actors,
                                      JsonStyle style = JsonStyle::Compact);

// Strict reads: a repeated key or a missing required key fails with a text
// naming it; a missing optional key reads as zero, empty or absent; unknown
// keys are ignored.
Result<TargetDetailsResponse> parse_target_details(std::string_view json_text);
Result<std::vector<DetailsActorSummary>> parse_actor_summaries(std::string_view json_text);

}  // namespace analysis
