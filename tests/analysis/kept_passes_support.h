#pragma once
// Kept pass state checked against a calculator that copies every fight:
// the same steps run on both, each step's passes compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "analysis/dps_snapshot.h"
#include "store/id_set.h"
#include "store/identities.h"
#include "store/local_player.h"
#include "store/registry.h"

namespace analysis {

// A calculator, copying every fight or keeping its state, whose NPC table
// names `world_boss_code` a field boss; `names` bound, the first of them
// the local player.
inline std::unique_ptr<DpsCalculator> kept_state_calculator(
    bool copy_every_fight, store::MobCode world_boss_code,
    std::initializer_list<std::pair<store::EntityId, const char*>> names) {
    auto npc_names = std::make_shared<store::NpcNameTable>();
    npc_names->field_boss_codes.insert(world_boss_code);
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, npc_names, nullptr);
    calc->copy_every_fight = copy_every_fight;
    store::set_local_player_id(*calc->store, names.begin()->first);
    for (const auto& [entity, name] : names) store::bind_nickname_locked(*calc->store, entity, name);
    return calc;
}

// `count` new mobs, each with a mob code of its own and fought by `fight_on`.
template <class FightOn>
void fight_new_mobs(store::StoreLock& store, int count, store::EntityId& next_target,
                    std::vector<store::EntityId>& mobs, const FightOn& fight_on) {
    for (int i = 0; i < count; ++i) {
        const store::EntityId mob = next_target++;
        store::set_mob_code(store, mob, 2100000 + mob);
        mobs.push_back(mob);
        fight_on(mob);
    }
}

struct StepOutcome {
    std::string state_only;
    std::string snapshot;
    // The timelines the view's pass hands to the rDPS credit, by row and
    // per target, in their tables' and their hits' order.
    std::string timelines;
    uint64_t seeds = 0;
};

inline void write_timelines(const TimelineMap& timelines, std::string& out) {
    for (const auto& [id, timeline] : timelines) {
        out += std::to_string(id) + "=";
        for (const HitEvent& e : timeline) {
            out += std::to_string(e.time_ms) + "/" + std::to_string(e.value) + "/" + std::to_string(e.kind) + ",";
        }
        out += ";";
    }
}

// A headless pass first, on seeds of its own as meterctl runs it (with the
// class cache it leaves), then one that builds the view.
inline StepOutcome run_step_passes(DpsCalculator& calc, size_t step) {
    StepOutcome outcome;
    {
        const store::SideHashSeeds side(step);
        calc.seen_damage_gen = -1;
        DpsSnapshot header;
        const PassKind kind = compute_dps_snapshot(header, calc, PassView::StateOnly);
        serialize_dps_snapshot(header, outcome.state_only);
        outcome.state_only += " kind " + std::to_string(static_cast<int>(kind));
        std::map<std::string, std::string> classes(calc.class_name_cache.begin(), calc.class_name_cache.end());
        for (const auto& [name, job] : classes) outcome.state_only += " " + name + "=" + job;
    }
    calc.seen_damage_gen = -1;
    calc.timelines_seen = [&](const TimelineMap& rows, const store::HashMap<store::EntityId, TimelineMap>& per_target) {
        outcome.timelines += "rows:";
        write_timelines(rows, outcome.timelines);
        for (const auto& [target, timelines] : per_target) {
            outcome.timelines += " target " + std::to_string(target) + ":";
            write_timelines(timelines, outcome.timelines);
        }
    };
    DpsSnapshot snapshot;
    compute_dps_snapshot(snapshot, calc);
    calc.timelines_seen = nullptr;
    serialize_dps_snapshot(snapshot, outcome.snapshot);
    outcome.seeds = store::hash_seeds_drawn();
    return outcome;
}

// `run(copy_every_fight)` plays `steps` on a new calculator. The kept run
// must answer as the copying one at every step, on the same seeds, and at
// least half the steps must change the view (else the steps show nothing).
template <class Step, class Run>
void expect_kept_passes_answer_as_copies(const std::vector<Step>& steps, Run run) {
    // Tables made once per process draw their seeds in the first run.
    (void)run(true);
    const uint64_t start = store::hash_seeds_drawn();
    const std::vector<StepOutcome> fresh = run(true);
    store::skip_hash_seeds(start - store::hash_seeds_drawn());
    const std::vector<StepOutcome> kept = run(false);
    ASSERT_EQ(kept.size(), fresh.size());
    size_t differing = 0;
    for (size_t at = 0; at < kept.size(); ++at) {
        const std::string where = "step " + std::to_string(at) + " (" +
                                  std::string(target_mode_name(static_cast<uint8_t>(steps[at].mode))) + ")";
        EXPECT_EQ(kept[at].state_only, fresh[at].state_only) << where;
        EXPECT_EQ(kept[at].snapshot, fresh[at].snapshot) << where;
        EXPECT_EQ(kept[at].timelines, fresh[at].timelines) << where;
        EXPECT_EQ(kept[at].seeds, fresh[at].seeds) << where;
        if (at > 0 && fresh[at].snapshot != fresh[at - 1].snapshot) ++differing;
    }
    EXPECT_GE(differing, steps.size() / 2);
    // The view's passes handed timelines to compare.
    EXPECT_TRUE(std::any_of(fresh.begin(), fresh.end(),
                            [](const StepOutcome& outcome) { return outcome.timelines.size() > 16; }));
}

}  // namespace analysis
