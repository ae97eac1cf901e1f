// links: assist store gamedata common logging config
// The combat-assist snapshot without a panel (every list, the ally choice
// and the seen lists): 24 actors with 40 cooldowns each, the local player
// among them, and a player target carrying 20 effects.

#include <benchmark/benchmark.h>

#include <mutex>

#include "assist/assist_snapshot.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace {

// Every timestamp in the fixture is an offset from this fixed instant, which is also the
// snapshot's now_ms, so effects and cooldowns do not age between iterations.
constexpr int64_t kNow = 1'700'000'000'000;
// Actors take the ids from kLocal on, here 100 to 123; a count above 800 would run into kTarget.
constexpr uint32_t kPanelActors = 24;
constexpr uint32_t kCooldownsPerActor = 40;
constexpr uint32_t kLocal = 100;
constexpr uint32_t kTarget = 900;
constexpr uint32_t kPanelBoss = 950;

// Both lookups answer with empty sets, so the snapshot is built with no force members and no
// roster names.
store::HashSet<store::EntityId> no_members(store::StoreLock&) { return {}; }
store::HashSet<std::string> no_names(store::StoreLock&) { return {}; }

void BM_BuildCombatAssistWithoutPanel(benchmark::State& state) {
    auto store = store::new_data_storage();
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.local_player_id = kLocal;
        s.class_by_entity[kLocal] = 0;
        s.current_target_id = kTarget;
        s.players.insert(kTarget);
        s.nicknames[kTarget] = "Target";
        for (uint32_t i = 0; i < 20; ++i) {
            store::ActiveEffect e;
            e.skill_code = 12'000'000 + i * 10'000;
            // Odd i is cast by the local player and even i by the target itself, ten effects each;
            // their ends run from 5,000 to 6,900 ms after kNow.
            e.caster_id = i % 2 ? kLocal : kTarget;
            e.start_ms = kNow - 1'000;
            e.end_ms = kNow + 5'000 + i * 100;
            e.stacks = 1;
            s.effects_by_entity[kTarget][i + 1] = e;
        }
        s.bosses.insert(kPanelBoss);
        s.mob_codes[kPanelBoss] = 2'400'001;
        for (uint32_t a = 0; a < kPanelActors; ++a) s.nicknames[kLocal + a] = "Actor" + std::to_string(a);
    }
    assist::SharedCombatAssist assist;
    for (uint32_t a = 0; a < kPanelActors; ++a) {
        const uint32_t actor = kLocal + a;
        const uint32_t band = 11 + a % 9;
        for (uint32_t c = 0; c < kCooldownsPerActor; ++c) {
            // An actor's 40 codes stay inside its band: band 11 runs from 11,000,000 to
            // 11,390,000. The 24 actors share nine bands, so actors 100, 109 and 118 hold the same
            // codes.
            const uint32_t skill = band * 1'000'000 + c * 10'000;
            assist.value.cooldowns[actor][skill] =
                assist::SkillCooldown{skill, kNow - 1'000, 10'000 + c * 500, kNow - a, 0, 0};
            assist.value.seen_skills[actor].push_back(skill);
        }
    }
    assist.value.boss_casts[kPanelBoss] = assist::BossCast{kNow - 500, 3'000, 3'000'001, kLocal};
    assist.value.last_prune_ms = kNow;
    store::NpcNameTable npcs;
    // The key must equal the mob code stored for kPanelBoss above, which links the boss's entity
    // id to this name.
    npcs.npcs[2'400'001] = store::NpcNameEntry{"Boss", true};

    assist::AssistSnapshotInputs in;
    in.player_assist = true;
    in.boss_assist = true;
    in.ally_band = "12";
    in.npc_names = &npcs;
    in.force_members = no_members;
    in.roster_nicknames = no_names;
    in.now_ms = kNow;
    // Kept outside the loop so that clear() leaves its capacity in place and later iterations need
    // not grow the string again.
    std::string text;
    for (auto _ : state) {
        const auto snapshot = assist::build_combat_assist(*store, assist, in);
        text.clear();
        assist::serialize_combat_assist(snapshot, text);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildCombatAssistWithoutPanel);

}  // namespace
