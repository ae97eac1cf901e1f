/*
 * Labels an entity by trying its name sources from the most specific down to a bare number, and
 * filters the name table saved for a boss down to the actors that still match the live names. The
 * saved table counts only while the calculator's present mode, encounter and map fields agree with
 * it.
 */
#include "analysis/boss_names.h"

#include <fmt/format.h>

namespace analysis {

std::string fallback_boss_name(store::StoreLock& store, const store::NpcNameTable& npc_names, store::EntityId entity) {
    if (auto spawn = store::spawn_name_of(store, entity); spawn && !spawn->empty()) {
        if (!store::player_id_by_name(store, *spawn)) return *spawn;
    }
    const bool boss = store::is_boss_entity(store, entity);
    std::optional<store::MobCode> code = store::mob_code_of(store, entity);
    // Asked only when no live code exists, so a live code without a name is not retried: boss 57
    // then becomes "Boss #57".
    if (!code && boss) code = store::registered_boss_code_of(store, entity);
    if (code) {
        std::string name = store::npc_name_of(npc_names, *code);
        if (!name.empty()) return name;
    }
    return boss ? fmt::format("Boss #{}", entity) : std::string();
}

store::HashSet<store::EntityId> boss_roster_members(const DpsCalculator& calc, store::EntityId primary,
                                                    const NameTable& names) {
    store::HashSet<store::EntityId> members;
    auto entry = calc.boss_name_tables.find(primary);
    if (entry == calc.boss_name_tables.end()) return members;
    if (calc.override_mode != 0 || (calc.chosen_mode & 0xFF) != static_cast<uint32_t>(TargetMode::BossTargets)) return members;
    const BossNameTableEntry& table = entry->second;
    // Entering the same map again changes the entry time, which alone is enough to void the table.
    if (table.target_id != primary || table.encounter_start != calc.encounter_start ||
        table.map_id != calc.last_map_id || table.map_entered != calc.last_map_entered) {
        return members;
    }
    for (const auto& actor : table.actors) {
        auto name = names.find(actor.actor_id);
        // An id now carrying another nickname is dropped.
        if (name == names.end() || name->second != actor.nickname) continue;
        if (actor.server_tag && calc.store) {
            auto current = store::server_tag_of(*calc.store, actor.actor_id);
            if (current && *current != *actor.server_tag) continue;
        }
        members.insert(actor.actor_id);
    }
    return members;
}

}  // namespace analysis
