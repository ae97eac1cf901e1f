#pragma once
// The PvP summary: the local player's hits dealt to and taken from other
// players in the PvP window, per opponent and per skill, with kills, own
// deaths and the team view. Rebuilt in full on every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/pvp_roster.h"

namespace i18n {
struct SkillNameTable;
}
namespace store {
struct StoreLock;
struct PvpEvent;
struct PvpInputs;
}  // namespace store

namespace analysis {

// Hit-quality counters in flag-bit order: crit, back, front, block, parry,
// perfect, defPerfect, smite, endure, regen, double.
inline constexpr int kPvpFlagCount = 11;

struct PvpHitStats {
    int64_t dmg = 0;
    int64_t multi_hit_damage = 0;
    int32_t hits = 0;
    int32_t min_dmg = 0;
    int32_t max_dmg = 0;
    int32_t counters[kPvpFlagCount] = {};
    int32_t multi_hit_hits = 0;
    bool is_dot = false;
};

struct PvpSkillRow {
    uint32_t code = 0;
    std::string name;
    std::string job;
    PvpHitStats stats;
};

struct PvpOpponent {
    uint32_t id = 0;
    std::string name;
    std::string job;
    int64_t total = 0;
    std::optional<int64_t> gs;
    std::optional<int64_t> cp;
    int32_t hits = 0;
    int32_t crit = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    bool dead = false;
    uint32_t kills = 0;
    std::vector<PvpSkillRow> skills;
};

struct PvpSide {
    int64_t total = 0;
    double per_second = 0;
    int32_t hits = 0;
    int32_t crit = 0;
    std::vector<PvpOpponent> opponents;  // by total, largest first
    std::vector<PvpSkillRow> skills;     // by dmg, largest first
};

struct PvpSummary {
    uint32_t local_id = 0;
    std::string local_name;
    uint64_t generation = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    int64_t active_ms = 0;
    uint32_t kills = 0;
    uint32_t deaths = 0;
    PvpSide dealt;
    PvpSide taken;
    PvpTeamSnapshot teams;
};

// (skill code, DoT flag) -> stats; ordered so that rows come out the same on
// every run.
using PvpStatsTable = std::map<std::pair<uint32_t, bool>, PvpHitStats>;

void apply_hit_to_stats(PvpHitStats& stats, const store::PvpEvent& hit);
std::vector<PvpSkillRow> build_pvp_skill_rows(const PvpStatsTable& table, const i18n::SkillNameTable* names);

// The summary from a copied view, the team view and the skill names; gs/cp
// are left absent (`pvp_snapshot_tick` fills them from the store).
PvpSummary build_pvp_summary(const store::PvpInputs& view, PvpTeamSnapshot teams,
                             const i18n::SkillNameTable* names);

// Copies the store's PvP facts, runs the team query at the store's clock
// and confirms each opponent's gear score and combat power by its current
// nickname. Takes the store's read locks itself; never fails.
PvpSummary pvp_snapshot_tick(store::StoreLock& store, const i18n::SkillNameTable* names);

// The compact JSON document of the summary; "teams" is written as the team
// snapshot writer writes it.
void serialize_pvp_summary(const PvpSummary& summary, std::string& out);

}  // namespace analysis
