/*
 * Watches who the local player is and how that player stands in the current fight. log_owner_state
 * writes a rate-limited diagnostic line while the local player has no recent damage,
 * follow_owner_change resets the combat data when the id changes, and solo_test decides whether
 * anyone else is around. The public helpers that take a StoreLock lock it themselves and return
 * copies, while those that take a DataStorage rely on a lock the caller holds.
 */
#include "analysis/owner_tracking.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis/skill_codes.h"
#include "common/clock.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "store/target_windows.h"

namespace analysis {
namespace {

constexpr std::string_view kOwnerTrackingLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

// An entry with an empty string counts as nameless, just like no entry at all. Summons, spirits
// and mobs are ruled out because they may lack a name without being players.
bool is_nameless_player(const store::DataStorage& s, EntityId id) {
    auto name = s.nicknames.find(id);
    if (name != s.nicknames.end() && !name->second.empty()) return false;
    return !s.summons.contains(id) && !s.spirits.contains(id) && !s.mob_codes.contains(id);
}

uint8_t entity_class(const store::DataStorage& s, EntityId id) {
    auto it = s.class_by_entity.find(id);
    return it == s.class_by_entity.end() ? kNoClass : it->second;
}

// Gives "{1: 2, 3: 4}" for two aliases and "{}" for none.
std::string alias_map_text(const store::DataStorage& s) {
    std::string out = "{";
    bool first = true;
    for (const auto& [from, to] : s.self_aliases) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", from, to);
        first = false;
    }
    return out + "}";
}

}  // namespace

// Returns a copy, so the names stay usable after the lock is released. A name found in both
// sources is counted once.
store::HashSet<std::string> party_member_names(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    store::HashSet<std::string> names(store.data.bound_party_names.begin(), store.data.bound_party_names.end());
    // A party member not seen yet is still a member: the solo flag and the
    // party count must not wait until it shows up.
    for (const auto& name : store::own_party_list_names(store.data)) names.insert(name);
    return names;
}

// Walks the nicknames only, so an entity without a nickname entry is not reported even if the
// store knows its region.
store::HashSet<EntityId> known_player_ids(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    store::HashSet<EntityId> ids;
    for (const auto& [entity, name] : s.nicknames) {
        if (store::is_party_member(s, entity) || store::actor_region(s, entity)) ids.insert(entity);
    }
    return ids;
}

std::vector<std::string> nameless_player_labels(const store::DataStorage& s) {
    std::vector<std::string> labels;
    for (EntityId id : s.players) {
        if (!is_nameless_player(s, id)) continue;
        const uint8_t cls = entity_class(s, id);
        auto auras = s.self_auras.find(id);
        labels.push_back(fmt::format("{}({},dmg={},auras={})", id, cls == kNoClass ? "?" : class_job_name(cls),
                                     store::recent_damage_of(s.target_fights, id),
                                     auras == s.self_auras.end() ? 0 : auras->second.size()));
    }
    return labels;
}

void log_owner_state(DpsCalculator& calc) {
    if (!logging::debug_logging_active()) return;
    const int64_t now = common::current_time_ms();
    const int64_t last = calc.owner_state_logged_ms.load(std::memory_order_relaxed);
    // With a last stamp of 100000, a pass at 114999 returns and one at 115000 goes on. A clock
    // reading behind the stamp returns too.
    if (now < last || now - last < kOwnerStateIntervalMs) return;
    // The stamp is set before the damage check below, so a pass that finds damage and logs nothing
    // still uses up the interval.
    calc.owner_state_logged_ms.store(now, std::memory_order_relaxed);

    // Held to the end of the function: `s` refers into the store, and the label and alias helpers
    // read it without locking.
    ReadLock lock(calc.store->mutex);
    const auto& s = calc.store->data;
    const std::optional<int64_t> local = s.local_player_id;
    int64_t damage = 0;
    if (local) {
        damage = store::recent_damage_of(s.target_fights, static_cast<EntityId>(*local));
        if (damage >= 1) return;
    }
    auto labels = nameless_player_labels(s);
    // Sorted as text, so the line does not depend on the order in which the players are walked; id
    // 10 comes before id 9.
    std::sort(labels.begin(), labels.end());
    std::string nameless;
    for (const auto& label : labels) nameless += (nameless.empty() ? "" : " ") + label;

    std::optional<int64_t> own_char;
    std::optional<std::string> name;
    // The cached name is a fallback and brings no character number, so own_char stays empty with
    // it.
    if (s.own_identity) {
        own_char = s.own_identity->char_no;
        name = s.own_identity->nickname;
    } else if (s.cached_own_name) {
        name = s.cached_own_name;
    }
    // The class is sought in three steps, each tried only if the one before gave kNoClass: the
    // store's own answer, the class recorded for the name, then the job id of the own identity.
    uint8_t cls = store::own_class_index(s);
    if (cls == kNoClass && name) {
        if (auto it = s.class_by_name.find(*name); it != s.class_by_name.end()) cls = it->second;
    }
    if (cls == kNoClass && s.own_identity) cls = store::class_of_job_id(s.own_identity->job_id);
    std::optional<std::string> class_name;
    // Stays empty when the class is unknown, which keeps that case apart from a count of 0, where
    // the class is known but no nameless player of it dealt damage.
    std::optional<int64_t> class_matches;
    if (cls != kNoClass) {
        class_name = std::string(class_job_name(cls));
        int64_t matches = 0;
        for (EntityId id : s.players) {
            if (is_nameless_player(s, id) && entity_class(s, id) == cls &&
                store::recent_damage_of(s.target_fights, id) >= 1) {
                ++matches;
            }
        }
        class_matches = matches;
    }
    LOG_INFO(kOwnerTrackingLog,
             "[OWNER_STATE] local_player_id={} dmg={} promoted={} own_char={} name={} class={} class_matches={} "
             "roster={} alias={} nameless=[{}]",
             common::debug_optional_number(local), damage, s.self_promoted, common::debug_optional_number(own_char), common::debug_optional(name),
             common::debug_optional(class_name), common::debug_optional_number(class_matches), s.class_by_name.size(), alias_map_text(s),
             nameless);
}

// Two empty ids compare equal, so nothing happens until an id first appears; gaining, losing or
// swapping the id each trigger the reset. The new id is stored, so the next call with the same id
// returns at once.
void follow_owner_change(DpsCalculator& calc) {
    const std::optional<int64_t> local = store::local_player_id_copy(*calc.store);
    if (local == calc.last_local_id) return;
    LOG_INFO(kOwnerTrackingLog, "[COMBAT_RESET_SOURCE] source=owner_change previous={} next={}",
             common::debug_optional_number(calc.last_local_id), common::debug_optional_number(local));
    calc.last_local_id = local;
    calc.seen_damage_gen = -1;
    reset_combat_data(calc, false);
}

// Solo means that no evidence of another player turns up. An override mode or an unknown local id
// answers false. The store is locked separately for each question, so the answers need not come
// from one moment.
bool solo_test(DpsCalculator& calc) {
    if (calc.override_mode != 0) return false;
    store::StoreLock& store = *calc.store;
    const std::optional<int64_t> local = store::local_player_id_copy(store);
    if (!local) return false;
    const EntityId self = static_cast<EntityId>(*local);
    const auto names = party_member_names(store);
    const std::optional<std::string> own_name = store::player_name_of(store, self);
    for (const auto& name : names) {
        // While the own name is unknown, any party name at all counts as somebody else. An empty
        // party list passes.
        if (!own_name || name != *own_name) return false;
    }
    for (EntityId id : known_player_ids(store)) {
        if (id != self) return false;
    }
    return true;
}

}  // namespace analysis
