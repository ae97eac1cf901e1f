#pragma once
// A small combat store for the boss-fight snapshot: targets, hits (with the
// hit ledger), deaths, spawns, names, owners and party sets, written the way
// the store keeps them, and a calculator over it.

#include <algorithm>
#include <memory>
#include <string>

#include "analysis/dps_calculator.h"
#include "common/clock.h"
#include "i18n/lookup.h"
#include "store/data_storage.h"

namespace history::fixture {

using store::EntityId;

inline constexpr uint32_t kPlayerSkill = 11010000;
// The boss entity of the snapshot tests' fights.
inline constexpr EntityId kBoss = 5123;

struct SnapshotStore {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<i18n::NameTables> language = std::make_shared<i18n::NameTables>();
    std::shared_ptr<store::NpcNameTable> npcs = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<analysis::DpsCalculator> calc = analysis::new_dps_calculator(store, language, npcs, nullptr);
    store::DataStorage& s = store->data;
    // Hits are placed relative to this wall-clock instant.
    int64_t now = common::unix_time_ms();

    SnapshotStore() {
        // The first pass of a calculator would otherwise see a new session.
        analysis::sync_store_generation(*calc);
    }

    void boss(EntityId id, store::MobCode code = 0) {
        s.bosses.insert(id);
        if (code != 0) s.mob_codes[id] = code;
    }
    void mob(EntityId id, store::MobCode code) { s.mob_codes[id] = code; }
    void npc(store::MobCode code, bool is_boss) { npcs->npcs[code] = {"npc", is_boss}; }
    void world_boss_code(store::MobCode code) { npcs->field_boss_codes.insert(code); }
    void dead(EntityId id) { s.dead.insert(id); }
    void alive(EntityId id) { s.dead.erase(id); }
    void spawned(EntityId id, int64_t at_ms) { s.spawn_times[id] = at_ms; }
    void name(EntityId id, std::string nickname) { s.nicknames[id] = std::move(nickname); }
    void owner(EntityId summon, EntityId owner_id) { s.summon_owner[summon] = owner_id; }
    void party_name(std::string nickname) { s.bound_party_names.insert(std::move(nickname)); }
    void live(EntityId id) { s.live_party.insert(id); }
    void listed(EntityId id) { s.validated_players.insert(id); }
    void local(EntityId id) { s.local_player_id = static_cast<int32_t>(id); }
    void incomplete_ledger(EntityId target) { s.hit_ledger[target].complete = false; }

    // One hit of `damage` by `actor` on `target` at `at_ms`, in the fight
    // table and the target's hit ledger.
    void hit(EntityId target, EntityId actor, int32_t damage, int64_t at_ms, uint32_t skill = kPlayerSkill,
             bool dot = false) {
        store::TargetFight& fight = s.target_fights[target];
        const bool first = fight.actors.empty() && fight.damage == 0;
        fight.target_id = target;
        store::ActorRow& row = fight.actors.edit()[actor];
        row.actor_id = actor;
        row.damage += damage;
        row.last_hit_ms = std::max(row.last_hit_ms, at_ms);
        store::SkillStats& stats = row.skills[{skill, dot}];
        stats.hits += 1;
        stats.damage += static_cast<uint32_t>(damage);
        stats.min_amount = std::min(stats.min_amount, damage);
        stats.max_amount = std::max(stats.max_amount, damage);
        stats.hit_samples.push_back({at_ms, damage, false});
        fight.damage += damage;
        if (first || at_ms < fight.first_hit_ms) fight.first_hit_ms = at_ms;
        fight.last_hit_ms = std::max(first ? at_ms : fight.last_hit_ms, at_ms);

        store::LedgerHit ledger;
        ledger.seq = ++seq_;
        ledger.at_ms = at_ms;
        ledger.amount = damage;
        ledger.skill_code = skill;
        s.hit_ledger[target].hits.push_back(ledger);
    }

    // A fight of `duration_ms` on `target` by `actor`, its last hit
    // `idle_ms` before `now`, split into two hits.
    void fight(EntityId target, EntityId actor, int64_t duration_ms, int64_t idle_ms, int32_t damage = 1000,
               uint32_t skill = kPlayerSkill) {
        const int64_t last = now - idle_ms;
        hit(target, actor, damage / 2, last - duration_ms, skill);
        hit(target, actor, damage - damage / 2, last, skill);
    }

private:
    uint64_t seq_ = 0;
};

}  // namespace history::fixture
