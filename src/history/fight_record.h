#pragma once
// One saved boss fight as the record file holds it (pretty form) and as the
// pages receive it (compact form), with the history's strict reading rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "analysis/target_details.h"
#include "replay/replay_data.h"
#include "store/bonuses.h"
#include "store/position_state.h"

namespace history {

// Where the fight's replay file is and what it holds.
struct ReplayInfo {
    uint32_t version = 0;
    std::string file;
    bool complete = false;
    uint64_t frames = 0;
    uint64_t events = 0;
    bool operator==(const ReplayInfo&) const = default;
};

// One use of a spiritstone during the fight.
struct SpiritstoneEvent {
    int32_t actor_id = 0;
    int64_t at_ms = 0;
    std::optional<int64_t> death_at_ms;
    bool operator==(const SpiritstoneEvent&) const = default;
};

using store::MapVisit;

// The replay window a fight's capture covers; kept in memory only.
struct CaptureWindow {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    bool operator==(const CaptureWindow&) const = default;
};

// What a fight's record and its index entry both begin with.
struct FightHeader {
    std::string id;
    std::string boss_name;
    int32_t target_id = 0;
    int64_t start_time_ms = 0;
    int64_t duration_ms = 0;
    int32_t total_damage = 0;
    std::vector<std::string> jobs;
    std::vector<int32_t> job_ids;
    bool operator==(const FightHeader&) const = default;
};

struct FightRecord : FightHeader {
    analysis::TargetDetailsResponse details;
    std::vector<analysis::DetailsActorSummary> actors;
    std::optional<ReplayInfo> replay;
    std::optional<std::vector<SpiritstoneEvent>> spiritstone_events;
    std::optional<MapVisit> map_visit;
    bool is_train = false;
    std::string app_version;
    int32_t mob_code = 0;
    bool is_final = false;
    uint16_t server_id = 0;
    std::string region;
    std::string upload_status;
    // The local player's bonuses when the fight was saved.
    std::optional<store::LocalPlayerBonuses> own_bonuses;
    // Whether the boss's adds count in the totals and skill rows ("Count
    // boss adds" at the save); a record saved before it was kept counts them.
    std::optional<bool> boss_adds;

    // Never written or read: the captured replay and its window.
    std::shared_ptr<replay::ReplayData> captured_replay;
    std::optional<CaptureWindow> capture_window;
};

// A deep copy, the in-memory members included.
FightRecord clone_fight_record(const FightRecord& record);

// Written through the same table that reads it (common::json::to_text;
// the record file in the pretty style: two-space indent, ": ", LF only, no
// final newline).
void write_value(common::json::Writer& w, const ReplayInfo& info);
void write_value(common::json::Writer& w, const SpiritstoneEvent& event);
void write_value(common::json::Writer& w, const FightRecord& record);

// Record texts above this size are refused before parsing.
inline constexpr size_t kMaxRecordTextBytes = 256u * 1024u * 1024u;

// One record object, then only white space. Errors carry line and column.
Result<FightRecord> parse_fight_record(std::string_view text);
// The same rules over a value a page handed in (repeated keys already
// collapsed); messages carry no position.
Result<FightRecord> parse_fight_record_value(const common::json::Json& value);

void read_value(common::json::Reader& r, ReplayInfo& info);
void read_value(common::json::Reader& r, SpiritstoneEvent& event);
void read_value(common::json::Reader& r, FightRecord& record);

// Copies one JSON value from the reader to the writer (key order kept,
// strings re-escaped, numbers as written).
void copy_json_value(common::json::Reader& r, common::json::Writer& w);

}  // namespace history
