#pragma once
// The blocking work of the history pages' commands: the fight lists, the run
// statistics over many saved fights, and loading one fight or its replay.
// Each runs on the blocking pool on a copy of the store handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history/fight_history.h"

namespace history {

// The index newest first (equal starts keep their index order).
std::vector<FightSummary> collect_fight_history(const FightHistory& history);
// The same, kept only where a replay file (links followed, not a folder)
// exists for an id that passes the id rule.
std::vector<FightSummary> collect_replay_fights(const FightHistory& history);

// The two parts of a record file the run statistics read.
struct Metadata {
    std::vector<analysis::DetailsActorSummary> actors;
    std::optional<std::vector<SpiritstoneEvent>> spiritstone_events;
};

struct RunStatsPlayer {
    int32_t actor_id = 0;
    std::string nickname;
    std::string job;
    std::string server_tag;
    uint32_t deaths = 0;
    std::optional<uint32_t> spiritstones;
    bool operator==(const RunStatsPlayer&) const = default;
};

struct FightRunStats {
    std::string id;
    uint32_t deaths = 0;
    std::optional<uint32_t> spiritstones;
    std::vector<RunStatsPlayer> players;
    bool operator==(const FightRunStats&) const = default;
};

inline constexpr size_t kMaxRunStatsIds = 256;

// One record object, then only white space; "actors" required (once),
// "spiritstoneEvents" null or a list (at most once), every other value
// skipped unbuilt.
Result<Metadata> parse_fight_metadata(std::string_view text);
// Actors whose nickname holds a character other than an ASCII digit.
std::vector<RunStatsPlayer> build_run_players(const std::vector<analysis::DetailsActorSummary>& actors,
                                              const std::optional<std::vector<SpiritstoneEvent>>& events);
// At most the first 256 requested ids are looked at; ids not in the index
// and repeats are skipped before any file is read.
std::vector<FightRunStats> collect_fight_run_stats(const FightHistory& history, const std::vector<std::string>& ids);
std::string serialize_fight_run_stats(const std::vector<FightRunStats>& stats);

// The record's or the replay's compact text, or the reader's error text.
Result<std::string> load_fight(const FightHistory& history, std::string_view id);
Result<std::string> load_fight_replay(const FightHistory& history, std::string_view id);

}  // namespace history
