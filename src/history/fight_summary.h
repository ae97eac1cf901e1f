#pragma once
// The index entry of a saved fight: what the history lists show, derived
// from the record and kept in the compact index file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history/fight_record.h"

namespace history {

struct FightSummary : FightHeader {
    bool is_train = false;
    bool is_live = false;
    std::string app_version;
    int32_t mob_code = 0;
    std::string upload_status;
    std::optional<uint32_t> deaths;
    std::optional<uint32_t> spiritstones;
    std::optional<MapVisit> map_visit;
    std::optional<int64_t> boss_killed_ms;
    bool operator==(const FightSummary&) const = default;
};

// Thirteen keys always, the last four only when present (never null).
void write_value(common::json::Writer& w, const FightSummary& summary);

// One summary; over a whole record file it reads the keys a summary knows
// and skips the rest. `is_live` is always false afterwards.
Result<FightSummary> parse_fight_summary(std::string_view text);
// The index: an array of summaries; one bad element fails it all.
Result<std::vector<FightSummary>> parse_fight_index(std::string_view text);

// The index entry of a record: deaths summed over the actors (saturating),
// spiritstones counted when the record has a list, the kill time from the
// details.
FightSummary summarize_fight_record(const FightRecord& record);

void read_value(common::json::Reader& r, FightSummary& summary);

// The same fight saved twice, by the live meter and by a replay of its
// packets: the same boss (its mob code when both know one, else its target)
// starting within a second.
inline constexpr int64_t kSameFightStartMs = 1000;
bool same_boss_fight(const FightSummary& saved, const FightRecord& record);

}  // namespace history
