// links: analysis store assist
// The PvP team view over a full hit log: 60,000 player hits between four
// logged parties and 200 strangers, 4,000 PvP records, from the store to the
// JSON text (target under 20 ms).

#include <benchmark/benchmark.h>

#include "analysis/pvp_roster.h"
#include "analysis/snapshot_json.h"
#include "store/data_storage.h"

namespace {

// Fills a store by hand with rosters, names, hits and per-player state, then times the team query
// together with its JSON output. The store is built once and shared by all passes, so its
// construction is not measured. Every value derives from a loop index, which makes the data the
// same in each run. Player ids are collected in one list as they are added, and the hit loop and
// the final state loop both draw from it.
store::StoreHandle full_log() {
    auto store = store::new_data_storage();
    auto& d = store->data;
    std::vector<store::EntityId> ids;
    auto add = [&](store::EntityId id, const std::string& name) {
        d.nicknames[id] = name;
        d.players.insert(id);
        ids.push_back(id);
    };
    // Four parties of six; the local player leads the first.
    for (uint32_t p = 0; p < 4; ++p) {
        // Ids are 1000 + p * 10 + m, so the second party is 1010 to 1015. The roster holds names
        // only, which must match those stored by add.
        store::PartyRosterEntry entry{0, p, {}};
        for (uint32_t m = 0; m < 6; ++m) {
            const std::string name = "P" + std::to_string(p) + "M" + std::to_string(m);
            add(1000 + p * 10 + m, name);
            entry.nicknames.push_back(name);
        }
        d.party_rosters.push_back(std::move(entry));
    }
    d.local_player_id = 1000;
    for (uint32_t i = 0; i < 200; ++i) add(5000 + i, "Stranger" + std::to_string(i));
    // All 100 summons belong to the six members of the second party.
    for (uint32_t i = 0; i < 100; ++i) d.summon_owner[9000 + i] = 1010 + i % 6;

    for (uint32_t i = 0; i < 60'000; ++i) {
        store::PvpHitLogEntry e;
        e.ts_ms = 1'000 + int64_t{i} * 20;
        const bool summon = i % 17 == 0;
        e.actor = summon ? 9000 + i % 100 : ids[i % ids.size()];
        // Never equals a player actor: the indexes differ by 6i + 3, which is odd, while the list
        // has 224 ids, an even number.
        e.target = ids[(i * 7 + 3) % ids.size()];
        e.amount = 100 + i % 900;
        e.heal = i % 23 == 0;
        // Hits by summons keep an empty actor name, as summons are given no nickname.
        if (!summon) e.actor_name = d.nicknames[e.actor];
        e.target_name = d.nicknames[e.target];
        d.pvp_hit_log.push_back(std::move(e));
    }
    for (uint32_t i = 0; i < 4'000; ++i) {
        d.pvp_events.push_back(store::PvpEvent{1'000 + int64_t{i} * 300, 5000 + i % 200});
    }
    for (store::EntityId id : ids) {
        d.current_hp[id] = 10'000;
        d.hp_updated_ms[id] = 2'000;
        d.max_hp[id] = 20'000;
        d.gear_score_by_entity[id] = 3'000;
        d.class_by_entity[id] = static_cast<store::ClassIndex>(id % 9);
        d.effects_by_entity[id][1] = store::ActiveEffect{std::nullopt, 2u, 1'000, 5'000'000, 1, 101, id};
        d.effects_by_entity[id][2] = store::ActiveEffect{7u, std::nullopt, 1'000, 5'000'000, 0, 102, 1000};
    }
    return store;
}

void BM_PvpRosterFullLog(benchmark::State& state) {
    auto store = full_log();
    size_t members = 0;
    int64_t active_ms = 0;
    for (auto _ : state) {
        // The query time lies after the last hit, which is at 1,200,980.
        const analysis::PvpTeamSnapshot teams = analysis::pvp_roster_query(*store, 2'500'000);
        std::string text;
        text.reserve(128);
        analysis::serialize_pvp_team_snapshot(teams, text);
        benchmark::DoNotOptimize(text.data());
        members = teams.own.members.size() + teams.opponents.members.size();
        active_ms = teams.active_ms;
    }
    state.counters["members"] = static_cast<double>(members);
    state.counters["activeMs"] = static_cast<double>(active_ms);
}
BENCHMARK(BM_PvpRosterFullLog)->Unit(benchmark::kMillisecond);

}  // namespace
