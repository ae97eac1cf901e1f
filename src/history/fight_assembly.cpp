// The last stage of the boss-fight snapshot: the saved actors, the actors
// list and every field of one candidate's fight record.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <fmt/format.h>

#include "analysis/boss_names.h"
#include "analysis/combat_power.h"
#include "analysis/owner_names.h"
#include "analysis/roster_snapshots.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "common/app_version.h"
#include "common/json_writer.h"
#include "common/saturating.h"
#include "history/boss_snapshot.h"
#include "history/dungeon_catalog.h"
#include "history/fight_assembly.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/identities.h"

namespace history {
namespace {

using ReadLock = std::shared_lock<store::StoreMutex>;
using ActorSummary = decltype(FightRecord::actors)::value_type;

}  // namespace

// Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast.
int64_t rdps_credit_value(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // The literal has no exact double and becomes 2^63, the first value that no longer fits, so >=
    // is the right test. The lower bound, -2^63, is exact.
    if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

// The pointer leads into calc and holds only until its snapshots change.
const analysis::DpsSnapshot* meter_view_for(const analysis::DpsCalculator& calc, EntityId target) {
    if (const auto cached = calc.boss_snapshots.find(target); cached != calc.boss_snapshots.end())
        return &cached->second;
    if (calc.last_snapshot) {
        const auto& ids = calc.last_snapshot->all_target_ids;
        if (std::find(ids.begin(), ids.end(), static_cast<int32_t>(target)) != ids.end()) return &*calc.last_snapshot;
    }
    return nullptr;
}

// With a first hit at 100,000 and the boss's map entered at 40,000 the window starts at 40,000. On
// another map, or when it was entered at 100,001, it starts at 95,000.
int64_t replay_window_start(store::StoreLock& store, int64_t mob_code, int64_t first_hit_ms) {
    std::optional<store::MapVisit> visit;
    {
        // The visit is copied so the lock is gone before the catalogue lookup, which may parse the
        // whole catalogue on first use.
        ReadLock lock(store.mutex);
        visit = store.data.map_visit;
    }
    if (visit && visit->entered_at_ms <= first_hit_ms) {
        if (const auto dungeon = dungeon_of_boss(mob_code); dungeon && dungeon_has_map(*dungeon, visit->map_id))
            return visit->entered_at_ms;
    }
    return first_hit_ms - 5000;
}

std::optional<std::vector<SpiritstoneEvent>> spiritstone_events_of(store::StoreLock& store, int64_t first_hit_ms,
                                                                   int64_t end_ms,
                                                                   const store::HashSet<int32_t>& actors) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    // None means the log cannot vouch for the whole fight; an empty list means it covered the
    // fight and nobody listed used one.
    if (!s.first_spiritstone_ms || *s.first_spiritstone_ms > first_hit_ms) return std::nullopt;
    std::vector<SpiritstoneEvent> events;
    for (const auto& use : s.spiritstone_uses) {
        // A use belongs to the fight in which the death fell. With a window of 1,000 to 5,000, a
        // death at 4,900 and a use at 5,200 count, and the event still stores 5,200 as its use
        // time.
        const int64_t at = use.had_death ? use.death_ms : use.at_ms;
        if (at < first_hit_ms || at > end_ms) continue;
        if (!actors.contains(static_cast<int32_t>(use.entity))) continue;
        SpiritstoneEvent event{static_cast<int32_t>(use.entity), use.at_ms, std::nullopt};
        if (use.had_death) event.death_at_ms = use.death_ms;
        events.push_back(event);
    }
    return events;
}

std::optional<store::LocalPlayerBonuses> own_bonuses_of(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (s.own_bonuses) return s.own_bonuses;
    for (const auto* slot : {&s.own_identity, &s.cached_own_identity}) {
        // Only an identity without a name or server is passed over. The first complete one
        // decides: if its cache entry is missing or empty the answer is none, so the second
        // identity's bonuses are never put in its place.
        if (!*slot || (*slot)->nickname.empty() || (*slot)->server_id == 0) continue;
        // Server, name and job, as in "3:Ari:12"; the text must match the keys under which
        // bonuses_by_character is filled.
        const auto key = fmt::format("{}:{}:{}", (*slot)->server_id, (*slot)->nickname, (*slot)->job_id);
        const auto cached = s.bonuses_by_character.find(key);
        if (cached == s.bonuses_by_character.end()) return std::nullopt;
        const auto& b = cached->second;
        if (b.genus.empty() && b.wings.empty() && b.pet_count == 0) return std::nullopt;
        return b;
    }
    return std::nullopt;
}

// The two lists are filtered separately, so their positions need not match: an actor with a job
// text but job id 0 adds to jobs only. Both follow the order of record.actors.
void fill_job_lists(FightRecord& record) {
    record.jobs.clear();
    record.job_ids.clear();
    for (const auto& actor : record.actors) {
        if (!analysis::is_real_nickname(actor.nickname)) continue;
        if (actor.job_id >= 1) record.job_ids.push_back(actor.job_id);
        if (!actor.job.empty() && actor.job != "Unknown") record.jobs.push_back(actor.job);
    }
}

// Gathers the actors from the skill rows and the meter view, turns each into a summary, then fills
// the fight's own fields. The candidate is used up: its details move into the record.
FightRecord assemble_fight_record(analysis::DpsCalculator& calc, const SnapshotPass& pass, BossCandidate& c) {
    store::StoreLock& store = *calc.store;
    const EntityId target = c.target;

    // Saved actors.
    analysis::DetailsActorMap saved;
    for (const auto& row : c.details.skills) {
        const auto actor = static_cast<EntityId>(row.actor_id);
        const auto found = saved.find(actor);
        if (found == saved.end()) {
            std::string job = row.job;
            // A row without a job text takes the class its skill code belongs to, if there is one.
            if (job.empty()) {
                if (const auto cls = class_from_skill_code(static_cast<uint32_t>(row.code)))
                    job = std::string(analysis::class_job_name(*cls));
            }
            saved.emplace(actor, analysis::DetailsActorEntry{analysis::actor_display_name(actor, c.nicknames, c.owners),
                                                             std::move(job)});
        } else if (found->second.job.empty() && !row.job.empty()) {
            // Fills only a job still empty. A class already derived from a skill code stays, even
            // if a later row carries a job text.
            found->second.job = row.job;
        }
    }
    const analysis::DpsSnapshot* view = meter_view_for(calc, target);
    // Actors who dealt no damage but raised that of others may have no skill row. A view row with
    // 120 added and amount 0 is taken in here, so its credit is not lost from the record.
    if (view && view->rdps_approximate) {
        for (const auto& [id, row] : view->map) {
            if (row.rdps_added > 0.0 && row.amount == 0.0 && !saved.contains(id))
                saved.emplace(id, analysis::DetailsActorEntry{row.nickname, row.job});
        }
    }
    {
        // Runs after both sources have filled the map and before names are copied out, since the
        // roster, level and credit lookups below go by nickname.
        auto own = store::own_character_name_copy(store);
        analysis::restore_owner_names(saved, store::local_player_id_copy(store),
                                      own ? std::optional<std::string>(std::move(own->second)) : std::nullopt,
                                      store::roster_class_by_name(store));
    }

    // Actors list.
    const auto roster = store::roster_class_by_name(store);
    const auto levels = store::level_by_name_table(store);
    FightRecord record;
    for (const auto& [id, entry] : saved) {
        ActorSummary a;
        a.actor_id = static_cast<int32_t>(id);
        a.nickname = entry.nickname;
        std::tie(a.job, a.job_id) = class_job(entry.job, entry.nickname, roster);
        a.server_tag = store::server_tag_of(store, id).value_or("");
        // Sums over every fight in the pass, not just this target's: 300 healed in one and 200 in
        // another give 500. Saturating addition keeps large sums from wrapping.
        for (const auto& [other, fight] : pass.table) {
            const auto row = fight.actors.find(id);
            if (row == fight.actors.end()) continue;
            a.party_heal = common::saturating_add(a.party_heal, row->second.heal_amount);
            a.regen = common::saturating_add(a.regen, row->second.regen);
            a.other_heal_eff = common::saturating_add(a.other_heal_eff, row->second.other_healing);
            a.self_heal_eff = common::saturating_add(a.self_heal_eff, row->second.self_healing);
            a.damage_received = common::saturating_add(a.damage_received, row->second.damage_received);
            a.hits_received = common::saturating_add(a.hits_received, row->second.hits_received);
        }
        if (view) {
            // The row under the actor's id wins; otherwise the first row of the same nickname is
            // used, as the view may list the player under another id. With neither, the credit
            // fields keep their defaults.
            const analysis::DpsRow* credit = nullptr;
            if (const auto by_id = view->map.find(id); by_id != view->map.end()) {
                credit = &by_id->second;
            } else {
                for (const auto& [row_id, row] : view->map) {
                    if (row.nickname == entry.nickname) {
                        credit = &row;
                        break;
                    }
                }
            }
            if (credit) {
                a.rdps_added = rdps_credit_value(credit->rdps_added);
                a.rdps_reduced = rdps_credit_value(credit->rdps_reduced);
            }
        }
        a.gs = analysis::lookup_gear_score(store, id).value_or(0);
        a.cp = analysis::lookup_combat_power(store, id).value_or(0);
        a.deaths = store::death_count_of(store, id);
        // A negative level becomes 0 first; cast directly, -1 would turn into 4294967295.
        if (const auto level = levels.find(entry.nickname); level != levels.end())
            a.level = static_cast<uint32_t>(std::max<int32_t>(level->second, 0));
        record.actors.push_back(std::move(a));
    }
    // The same fight saves the same file: the actors in id order, not in the
    // hash table's.
    std::sort(record.actors.begin(), record.actors.end(),
              [](const ActorSummary& x, const ActorSummary& y) { return x.actor_id < y.actor_id; });
    // Must follow the sort, so that the job lists come out in the same order on each run.
    fill_job_lists(record);

    // Record fields.
    const auto code = pass.mob_codes.find(target);
    // 0 stands for a target whose mob code is not known.
    const int64_t mob_code = code == pass.mob_codes.end() ? 0 : code->second;
    const int64_t first_hit = c.entry.first_hit_ms;
    record.target_id = static_cast<int32_t>(target);
    // Target 7 with a first hit at 1000 gives "auto_7_1000". Assembling the same fight again
    // yields the same id, so saving it replaces the earlier record instead of adding another.
    record.id = fmt::format("auto_{}_{}", record.target_id, first_hit);
    static const store::NpcNameTable kNoNames;
    record.boss_name = analysis::fallback_boss_name(store, calc.npc_names ? *calc.npc_names : kNoNames, target);
    record.start_time_ms = first_hit;
    record.duration_ms = c.duration_ms;
    // The record's field is 32 bits wide: a total of 3,000,000,000 is stored as 2147483647 and not
    // as a negative number.
    record.total_damage = static_cast<int32_t>(
        std::clamp<int64_t>(c.total_damage, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // The skill rows are gone from the candidate after this, so every step that reads them has to
    // come earlier.
    record.details = std::move(c.details);
    {
        // Held for this copy alone; own_bonuses_of, replay_window_start and spiritstone_events_of
        // below each take the lock themselves.
        ReadLock lock(store.mutex);
        record.map_visit = store.data.map_visit;
    }
    record.is_train = analysis::is_training_dummy(static_cast<store::MobCode>(mob_code));
    record.app_version = std::string(common::kAppVersion);
    record.mob_code = static_cast<int32_t>(mob_code);
    record.is_final = c.final_flag;
    record.server_id = store::store_server_id(store).value_or(0);
    // The region seen in the store comes first, then the one set in calc, then "EU".
    if (auto region = store::store_region_code(store)) {
        record.region = std::move(*region);
    } else {
        record.region = calc.region.value_or("EU");
    }
    record.upload_status.clear();
    record.own_bonuses = own_bonuses_of(store);
    record.boss_adds = calc.boss_adds_enabled != 0;

    // Shared by the capture window and the spiritstone events, whose starts can differ. A first
    // hit at 100,000 lasting 60,000 ends at 160,000; the window may open at 95,000 while events
    // count from 100,000.
    const int64_t end = first_hit + c.duration_ms;
    record.capture_window = CaptureWindow{replay_window_start(store, mob_code, first_hit), end};
    store::HashSet<int32_t> actor_ids;
    // Built from the finished list, so no event names an actor the record does not hold.
    for (const auto& a : record.actors) actor_ids.insert(a.actor_id);
    record.spiritstone_events = spiritstone_events_of(store, first_hit, end, actor_ids);
    return record;
}

}  // namespace history
