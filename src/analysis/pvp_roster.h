#pragma once
// The PvP team view: both sides of a PvP fight with their members' health,
// damage and effects, as the PvP-teams panel and `get_pvp_teams` show it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assist/abnormal_rows.h"

namespace store {
struct StoreLock;
}

namespace common::json {
class Writer;
}

namespace analysis {

// One effect on a member at the snapshot's time.
using PvpBuffRow = assist::PvpAbnormalRow;

struct PvpTeamMember {
    int32_t id = 0;  // 0 when no id is tied to the name
    std::string name;
    std::string job;
    std::optional<int64_t> cp;
    std::optional<int64_t> gs;
    std::optional<int64_t> hp;
    std::optional<int64_t> max_hp;
    bool dead = false;
    int64_t total = 0;
    double per_second = 0;
    std::vector<PvpBuffRow> buffs;
    std::vector<PvpBuffRow> debuffs;
};

struct PvpTeam {
    int64_t total = 0;
    double per_second = 0;
    std::vector<PvpTeamMember> members;  // largest total first, then name
};

// The JSON forms of a member and a team through their field tables (keys in
// the order above; the team panel's copy is the sorted style).
void write_value(common::json::Writer& w, const PvpTeamMember& member);
void write_value(common::json::Writer& w, const PvpTeam& team);

struct PvpTeamSnapshot {
    int64_t now_ms = 0;
    std::optional<uint32_t> match_key;
    int32_t local_id = 0;
    int64_t active_ms = 0;
    PvpTeam own;
    PvpTeam opponents;
    bool roster_confirmed = false;
    bool truncated = false;
    std::vector<std::vector<std::string>> own_party_groups;
};

// The team view at `now_ms`, rebuilt from the store on every call; takes the
// store's read locks itself, one step at a time, and never writes.
PvpTeamSnapshot pvp_roster_query(store::StoreLock& store, int64_t now_ms);

// The class index of an arena job code; 9 when the code names none.
uint8_t class_of_arena_job_code(uint32_t code);

}  // namespace analysis
