// links: history analysis store gamedata replay capture i18n logging common
// The boss-fight snapshot holds the calculator lock that the meter tick
// waits for: a pass over a boss fought by 24 actors with three adds, and the
// next pass when nothing changed.

#include <benchmark/benchmark.h>

#include <string>

#include "../tests/history/snapshot_fixture.h"
#include "history/boss_snapshot.h"

namespace {

using history::fixture::SnapshotStore;

constexpr store::EntityId kBoss = 5123;

std::unique_ptr<SnapshotStore> boss_fight() {
    auto f = std::make_unique<SnapshotStore>();
    f->boss(kBoss);
    const int64_t start = f->now - 200000;
    for (store::EntityId actor = 1001; actor < 1025; ++actor) {
        f->name(actor, "Player" + std::to_string(actor));
        f->party_name("Player" + std::to_string(actor));
        const uint32_t family = 11 + (actor % 9);
        for (uint32_t skill = 0; skill < 8; ++skill) {
            const uint32_t code = family * 1000000 + (skill + 1) * 10000;
            for (int hit = 0; hit < 40; ++hit)
                f->hit(kBoss, actor, 1000 + hit, start + hit * 4000 + skill * 97 + actor, code, skill == 7);
        }
    }
    for (store::EntityId add = 6001; add < 6004; ++add) {
        f->mob(add, 7100);
        for (store::EntityId actor = 1001; actor < 1025; actor += 3)
            for (int hit = 0; hit < 10; ++hit) f->hit(add, actor, 300, start + 50000 + hit * 1000, 11010000);
    }
    f->npc(7100, false);
    return f;
}

void BM_SnapshotPassBossWithAdds(benchmark::State& state) {
    auto f = boss_fight();
    size_t records = 0;
    for (auto _ : state) {
        f->calc->snapshot_marks.clear();
        records += history::snapshot_boss_fights(*f->calc, false).size();
    }
    state.counters["records/pass"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotPassBossWithAdds)->Unit(benchmark::kMillisecond);

void BM_SnapshotPassUnchanged(benchmark::State& state) {
    auto f = boss_fight();
    history::snapshot_boss_fights(*f->calc, false);
    size_t records = 0;
    for (auto _ : state) records += history::snapshot_boss_fights(*f->calc, false).size();
    state.counters["records/pass"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotPassUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
