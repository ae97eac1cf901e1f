/*
 * Builds the short entry that stands for a saved fight and moves it to and from JSON. One field
 * table drives both directions, so writing and reading cannot disagree about key names. An entry
 * comes either from a full record in memory or from text, and text over the size limit is refused
 * before any parsing. The last function compares an entry with a record to tell whether both
 * describe the same fight.
 */
#include "history/fight_summary.h"

#include <limits>

#include "common/json_reader.h"
#include "common/saturating.h"
#include "history/fight_header_fields.h"
#include "common/json_writer.h"

namespace history {

using common::json::defaulted;
using common::json::Field;
using common::json::omitted;
using common::json::Reader;
using common::json::required;
using common::json::Writer;

namespace {

using S = FightSummary;
// Header fields come first, then the summary's own. The array size is written by hand and has to
// change together with the entries.
constexpr auto kSummaryFields = common::json::join_fields(fight_header_fields<S>(), std::array<Field<S>, 9>{
    defaulted<&S::is_train>("isTrain"),
    defaulted<&S::is_live>("isLive"),
    defaulted<&S::app_version>("appVersion"),
    defaulted<&S::mob_code>("mobCode"),
    defaulted<&S::upload_status>("uploadStatus"),
    omitted<&S::deaths>("deaths"),
    omitted<&S::spiritstones>("spiritstones"),
    omitted<&S::map_visit>("mapVisit"),
    omitted<&S::boss_killed_ms>("bossKilledMs"),
});

}  // namespace

void write_value(Writer& w, const FightSummary& summary) { common::json::write_object(w, summary, kSummaryFields); }

void read_value(Reader& r, FightSummary& summary) {
    common::json::read_object(r, summary, kSummaryFields, "struct FightSummary");
}

Result<FightSummary> parse_fight_summary(std::string_view text) {
    if (text.size() > kMaxRecordTextBytes) return fail("Record text exceeds size limit");
    auto summary = common::json::parse_text<FightSummary>(text, [](Reader& r, FightSummary& s) { read_value(r, s); });
    if (summary) summary->is_live = false;
    return summary;
}

Result<std::vector<FightSummary>> parse_fight_index(std::string_view text) {
    if (text.size() > kMaxRecordTextBytes) return fail("Index text exceeds size limit");
    return common::json::parse_text<std::vector<FightSummary>>(
        text, [](Reader& r, std::vector<FightSummary>& v) { common::json::read_value(r, v); });
}

FightSummary summarize_fight_record(const FightRecord& record) {
    FightSummary s;
    // Assigns only the header part of the record, so a field added to FightHeader is carried over
    // here, while the summary's own fields need a line each below.
    static_cast<FightHeader&>(s) = record;
    s.is_train = record.is_train;
    s.is_live = false;
    s.app_version = record.app_version;
    s.mob_code = record.mob_code;
    s.upload_status = record.upload_status;
    // Added up in 64 bits so that the clamp sees the real total and not one already wrapped at 32
    // bits.
    uint64_t deaths = 0;
    for (const auto& actor : record.actors) deaths += actor.deaths;
    s.deaths = static_cast<uint32_t>(std::min<uint64_t>(deaths, std::numeric_limits<uint32_t>::max()));
    // A record without a list leaves the count unset, while an empty list gives 0.
    if (record.spiritstone_events) {
        s.spiritstones = static_cast<uint32_t>(
            std::min<size_t>(record.spiritstone_events->size(), std::numeric_limits<uint32_t>::max()));
    }
    s.map_visit = record.map_visit;
    s.boss_killed_ms = record.details.boss_killed_ms;
    return s;
}

bool same_boss_fight(const FightSummary& saved, const FightRecord& record) {
    // A mob code of 0 on either side means the codes cannot be compared, and the target ids decide
    // instead.
    const bool same_boss = saved.mob_code != 0 && record.mob_code != 0 ? saved.mob_code == record.mob_code
                                                                        : saved.target_id == record.target_id;
    if (!same_boss) return false;
    // Held at the ends: the times are whatever a file held.
    const int64_t apart = common::saturating_sub(saved.start_time_ms, record.start_time_ms);
    // Both ends count as a match: starts of 5000 and 6000 give -1000 and pass, 5000 and 6001 do
    // not.
    return apart >= -kSameFightStartMs && apart <= kSameFightStartMs;
}

}  // namespace history
