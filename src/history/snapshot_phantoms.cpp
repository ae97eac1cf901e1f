// Phantom effect actors of a boss fight: credited to a player of the same
// class, and nameless actors that still cannot be identified dropped with
// their damage.

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "analysis/rdps.h"
#include "analysis/roster_snapshots.h"
#include "common/saturating.h"
#include "gamedata/region.h"
#include "history/boss_snapshot.h"
#include "logging/logger.h"
#include "store/buffs.h"
#include "store/classify.h"
#include "store/identities.h"

namespace history {
namespace {

constexpr std::string_view kSnapshotPhantomsLog = "movrix_dps_lib::combat::dps_calculator";

// Both ends of each range are included: 199999 passes and 200000 does not.
bool is_player_code(uint32_t code) {
    return (code >= 100000 && code <= 199999) || (code >= 3000000 && code <= 3999999) ||
           (code >= 11000000 && code <= 19999999);
}

bool nameless(std::string_view name) { return !analysis::is_real_nickname(name); }

}  // namespace

// Either source is enough: a region that is unknown or not global still leaves the decision to the
// server id.
bool is_global_region(store::StoreLock& store) {
    const auto region = store::store_region_code(store);
    if (region && gamedata::is_global_region(std::string_view(*region))) return true;
    const auto server = store::store_server_id(store);
    return server && gamedata::is_global_server_id(*server);
}

// The actor may be on either side of the buff, as its bearer or its caster, but the same record
// must also be a catalogued one.
bool has_catalogued_buff(EntityId actor, const std::vector<store::BuffRecord>& records, bool global_region) {
    return std::any_of(records.begin(), records.end(), [&](const store::BuffRecord& record) {
        return (static_cast<EntityId>(record.entity_id) == actor || static_cast<EntityId>(record.caster_id) == actor) &&
               analysis::is_catalogued_rdps_buff(record, global_region);
    });
}

// Picks the player with the most damage, counting a missing entry as 0. The list must not be
// empty, since back() is read at once. On a tie the later one wins: players 7, 9 and 12 with 500,
// 800 and 800 give 12. With no damage known at all, the last player is taken.
EntityId choose_same_class_player(const std::vector<EntityId>& players,
                                  const store::HashMap<EntityId, int64_t>& actor_damage) {
    EntityId chosen = players.back();
    if (players.size() == 1 || actor_damage.empty()) return chosen;
    int64_t best = std::numeric_limits<int64_t>::min();
    for (EntityId member : players) {
        const auto damage = actor_damage.find(member);
        const int64_t value = damage == actor_damage.end() ? 0 : damage->second;
        if (value >= best) {
            best = value;
            chosen = member;
        }
    }
    return chosen;
}

// Needs the names, codes, classes and damage that build_identities leaves behind. It first moves
// the rows of phantom actors to a player of the same class, then rebuilds names and codes from the
// changed rows, and last drops the nameless actors that still have nothing to identify them.
void merge_phantoms(analysis::DpsCalculator& calc, BossCandidate& c) {
    store::StoreLock& store = *calc.store;
    // Both loops below ask about the same actors, so the store's answer is kept and stays the same
    // for the whole pass.
    store::HashMap<EntityId, bool> listed;
    const auto is_listed = [&](EntityId actor) {
        auto [it, fresh] = listed.try_emplace(actor, false);
        if (fresh) it->second = store::is_listed_entity(store, actor);
        return it->second;
    };
    // No value means no direct-hit skill code at all, which the caller treats differently from a
    // count of one.
    const auto code_count = [&](EntityId actor) -> std::optional<size_t> {
        const auto it = c.actor_skill_codes.find(actor);
        if (it == c.actor_skill_codes.end()) return std::nullopt;
        return it->second.size();
    };

    // Players by class.
    store::HashMap<uint8_t, std::vector<EntityId>> players_by_class;
    for (const auto& [actor, name] : c.actor_names) {
        if (nameless(name)) continue;
        const auto count = code_count(actor);
        // An unlisted actor with exactly one code is not accepted as a receiver, because the loop
        // below may treat it as a phantom. The two tests exclude each other, so a chosen player is
        // never an alias itself and one round of renaming is enough.
        if (!(is_listed(actor) || !count || *count != 1)) continue;
        if (const auto cls = c.actor_classes.find(actor); cls != c.actor_classes.end())
            players_by_class[cls->second].push_back(actor);
    }

    std::vector<EntityId> actors;
    actors.reserve(c.actor_names.size());
    for (const auto& [actor, name] : c.actor_names) actors.push_back(actor);
    // Read before the merge and used again in the drop pass. That still covers everyone, as
    // merging only moves rows to actors already in this list.
    const std::vector<store::BuffRecord> buffs = store::buff_records_for(store, actors);
    // The region is read once per candidate: the answer cannot differ
    // between the records of one pass unless the region changes meanwhile.
    const bool global = is_global_region(store);

    store::HashMap<EntityId, EntityId> aliases;
    for (const auto& [actor, name] : c.actor_names) {
        if (is_listed(actor)) continue;
        const auto codes = c.actor_skill_codes.find(actor);
        const bool has_codes = codes != c.actor_skill_codes.end();
        // A named actor goes on only with exactly one code, a nameless one with any number,
        // including none.
        if (!nameless(name) && !(has_codes && codes->second.size() == 1)) continue;
        // With several codes, at least one must be classified as an NPC code, or the actor keeps
        // its rows.
        if (has_codes && codes->second.size() > 1 &&
            std::none_of(codes->second.begin(), codes->second.end(), store::classify_npc_code))
            continue;
        if (has_catalogued_buff(actor, buffs, global)) continue;
        const auto cls = c.actor_classes.find(actor);
        if (cls == c.actor_classes.end()) continue;
        const auto players = players_by_class.find(cls->second);
        if (players == players_by_class.end() || players->second.empty()) continue;
        const EntityId chosen = choose_same_class_player(players->second, c.actor_damage);
        if (chosen != actor) aliases[actor] = chosen;
    }

    auto& rows = c.details.skills;
    if (!aliases.empty()) {
        // Renaming can leave several rows for the same actor and skill, so the rows are folded
        // into a fresh table. They are moved out one by one, and the old list is unusable until
        // take() replaces it.
        SkillRowTable table;
        for (auto& row : rows) {
            if (const auto alias = aliases.find(static_cast<EntityId>(row.actor_id)); alias != aliases.end())
                row.actor_id = static_cast<int32_t>(alias->second);
            table.fold(std::move(row));
        }
        rows = table.take();
        LOG_INFO(kSnapshotPhantomsLog, "[PHANTOM_MERGE] collapsed {} phantom effect actor(s) into same-class players",
                 aliases.size());
    }

    // Actors merged away must vanish and their codes must count for the receiving player, so both
    // maps are built anew. Classes carry over by id.
    c.actor_names.clear();
    c.actor_skill_codes.clear();
    for (const auto& row : rows) {
        const auto actor = static_cast<EntityId>(row.actor_id);
        if (!c.actor_names.contains(actor))
            c.actor_names.emplace(actor, analysis::actor_display_name(actor, c.nicknames, c.owners));
        if (!row.is_dot) c.actor_skill_codes[actor].insert(static_cast<uint32_t>(row.code));
    }

    const auto local = store::local_player_id_copy(store);
    store::HashSet<EntityId> dropped;
    for (const auto& [actor, name] : c.actor_names) {
        // The local player stays even when nothing else identifies them.
        if (local && static_cast<EntityId>(*local) == actor) continue;
        if (!nameless(name)) continue;
        if (c.actor_classes.contains(actor)) continue;
        if (has_catalogued_buff(actor, buffs, global)) continue;
        const auto codes = c.actor_skill_codes.find(actor);
        if (codes == c.actor_skill_codes.end()) {
            dropped.insert(actor);
            continue;
        }
        const auto player_codes = std::count_if(codes->second.begin(), codes->second.end(), is_player_code);
        // Two different player codes are needed to stay: 11000001 with 100005 keeps the actor,
        // 11000001 with 5000000 drops it.
        if (player_codes < 2) dropped.insert(actor);
    }
    if (dropped.empty()) return;

    int64_t lost = 0;
    std::erase_if(rows, [&](const SkillRow& row) {
        if (!dropped.contains(static_cast<EntityId>(row.actor_id))) return false;
        lost += row.dmg;
        return true;
    });
    // The loss is subtracted and the rows are not summed again, because filter_party may have
    // taken the total from the entry and not from the rows. A total of 1000 losing 300 becomes
    // 700, and one of 200 losing 300 becomes 1.
    c.total_damage = std::max<int64_t>(common::saturating_sub<int64_t>(c.total_damage, lost), 1);
    for (EntityId actor : dropped) c.actor_names.erase(actor);
    std::vector<int32_t> ids;
    for (EntityId actor : dropped) ids.push_back(static_cast<int32_t>(actor));
    LOG_INFO(kSnapshotPhantomsLog,
             "[PHANTOM_DROP] dropped {} unidentifiable actor(s) {{{}}} from the saved record ({} damage)",
             dropped.size(), fmt::join(ids, ", "), lost);
}

}  // namespace history
