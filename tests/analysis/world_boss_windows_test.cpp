#include "analysis/world_boss_windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "hit_support.h"
#include "kept_passes_support.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

// The world bosses' fights cut to their engagement are kept from pass to
// pass (and with them their actors' keys): every pass answers as a
// calculator that copies every fight and cuts every window afresh, across
// what the cut reads besides the fight's rows (heals, their healers'
// classes and an effective amount set later, damage received, the own
// character's aliases), new hits on the bosses' fights and on others, a
// fight whose engagement began after a pause (cut from the ledger), fights
// gone, a reset and switches of mode. Each calculator runs on a store of its
// own fed alike, from the same place in the thread's hash-seed sequence;
// the region is known, so the passes credit rDPS from the timelines (taken
// from the kept hit events of the fights whose keys are kept).
TEST(WorldBossWindows, PassesAnswerAsWindowsCutAfresh) {
    using M = TargetMode;
    enum class Change {
        None,
        NewFights,
        WorldBoss,
        WorldBossAfterPause,
        WorldBossHit,
        OtherFightHit,
        Healed,
        HealedByNewcomer,
        HealEffective,
        NewcomerClass,
        HitReceived,
        HealedBySecondSelf,
        Aliased,
        BossRowEdited,
        Renamed,
        SummonLinked,
        FightGone,
        Reset,
    };
    struct Step {
        Change change;  // made while the previous step's mode is on
        M mode;
    };
    const std::vector<Step> steps = {
        {Change::NewFights, M::AllTargets},
        {Change::WorldBoss, M::AllTargets},
        {Change::None, M::AllTargets},
        {Change::OtherFightHit, M::AllTargets},
        {Change::WorldBossHit, M::AllTargets},
        {Change::Healed, M::AllTargets},
        {Change::None, M::AllTargets},
        {Change::HealedByNewcomer, M::AllTargets},
        {Change::HealEffective, M::AllTargets},
        {Change::NewcomerClass, M::AllTargets},
        {Change::HitReceived, M::AllTargets},
        {Change::WorldBossAfterPause, M::AllTargets},
        {Change::None, M::AllTargets},
        {Change::WorldBoss, M::LastHitByMe},
        {Change::Healed, M::LastHitByMe},
        {Change::WorldBossHit, M::BossTargets},
        {Change::HitReceived, M::AllTargets},
        {Change::HealedBySecondSelf, M::AllTargets},
        {Change::Aliased, M::AllTargets},
        {Change::BossRowEdited, M::AllTargets},
        {Change::Renamed, M::AllTargets},
        {Change::SummonLinked, M::AllTargets},
        {Change::NewFights, M::AllTargets},
        {Change::FightGone, M::AllTargets},
        {Change::WorldBossHit, M::AllTargets},
        {Change::Reset, M::AllTargets},
        {Change::WorldBoss, M::AllTargets},
        {Change::Healed, M::AllTargets},
    };
    constexpr EntityId kLocal = 10, kAlly = 11, kHealer = 13, kEffect = 600, kSecondSelf = 700;
    constexpr store::MobCode kWorldBossCode = 2999001;
    auto run = [&](bool copy_every_fight) {
        auto calc = kept_state_calculator(copy_every_fight, kWorldBossCode,
                                          {{kLocal, "Aerin"}, {kAlly, "Bryn"}, {kHealer, "Dara"}});
        store::StoreLock& store = *calc->store;
        auto under_lock = [&](const std::function<void(store::DataStorage&)>& change) {
            std::unique_lock lock(store.mutex);
            change(store.data);
        };
        under_lock([&](store::DataStorage& s) {
            s.region = "EU";
            s.class_by_entity[kLocal] = 6;
            s.class_by_entity[kAlly] = 2;
        });
        int64_t now = 1000;
        EntityId next_target = 100;
        std::vector<EntityId> mobs, bosses;
        int32_t amount = 100;
        auto hit_with = [&](EntityId target, EntityId actor, uint32_t code) {
            store::HitPacket packet = hit(now += 10, actor, target, amount += 7);
            packet.skill_code = code;
            store::record_hit(store, packet, true);
        };
        auto fight_on = [&](EntityId mob) {
            hit_with(mob, kLocal, 16010000);
            hit_with(mob, kLocal, 16020000);
            hit_with(mob, kAlly, 14010000);
            hit_with(mob, kEffect, 14171000);
        };
        auto heal = [&](EntityId healer, EntityId target) {
            under_lock([&](store::DataStorage& s) {
                s.heal_log.push_back(store::HealEvent{static_cast<uint64_t>(amount += 11), 0, now += 10, healer,
                                                      target, 16110000});
            });
        };
        std::vector<StepOutcome> outcomes;
        for (const Step& step : steps) {
            switch (step.change) {
                case Change::None:
                    break;
                case Change::NewFights:
                    fight_new_mobs(store, 2, next_target, mobs, fight_on);
                    break;
                case Change::WorldBoss:
                case Change::WorldBossAfterPause: {
                    const EntityId boss = next_target++;
                    store::set_mob_code(store, boss, kWorldBossCode);
                    bosses.push_back(boss);
                    if (step.change == Change::WorldBossAfterPause) {
                        // A first hit, then the engagement a minute later:
                        // the window starts after the pause.
                        hit_with(boss, kAlly, 14010000);
                        now += 60'000;
                    }
                    fight_on(boss);
                    break;
                }
                case Change::WorldBossHit:
                    hit_with(bosses.back(), kAlly, 14020000);
                    hit_with(bosses.front(), kLocal, 16010000);
                    break;
                case Change::OtherFightHit:
                    hit_with(mobs.front(), kLocal, 16020000);
                    break;
                case Change::Healed:
                    heal(kAlly, kLocal);
                    heal(kLocal, kLocal);
                    break;
                case Change::HealedByNewcomer:
                    // A healer with no row in any fight: the window makes one.
                    heal(kHealer, kAlly);
                    break;
                case Change::HealEffective:
                    // Set on the logged heals later, in place.
                    under_lock([&](store::DataStorage& s) {
                        for (store::HealEvent& logged : s.heal_log) logged.eff = logged.amount / 2;
                    });
                    break;
                case Change::NewcomerClass:
                    under_lock([&](store::DataStorage& s) { s.class_by_entity[kHealer] = 4; });
                    break;
                case Change::HitReceived:
                    under_lock([&](store::DataStorage& s) {
                        s.incoming_hits.push_back(store::IncomingHit{now += 10, kAlly, 250});
                        s.incoming_hits.push_back(store::IncomingHit{now += 10, kSecondSelf, 125});
                    });
                    break;
                case Change::HealedBySecondSelf:
                    heal(kSecondSelf, kAlly);
                    break;
                case Change::Aliased:
                    // Another id of the own character, known later: its heals
                    // and hits taken are the own row's.
                    under_lock([&](store::DataStorage& s) { s.self_aliases[kSecondSelf] = kLocal; });
                    break;
                case Change::BossRowEdited:
                    // A row changed, the fight's totals not.
                    under_lock([&](store::DataStorage& s) {
                        for (auto& [target, fight] : s.target_fights.edit_all()) {
                            if (target != bosses.back()) continue;
                            if (auto* row = fight.actors.edit_row(kAlly)) row->damage += 100;
                        }
                    });
                    break;
                case Change::Renamed:
                    under_lock([&](store::DataStorage& s) { s.nicknames[kAlly] = "Brynn"; });
                    break;
                case Change::SummonLinked:
                    store::link_summon_owner(store, kEffect, kAlly);
                    break;
                case Change::FightGone:
                    under_lock([&](store::DataStorage& s) { s.target_fights.erase(bosses.front()); });
                    break;
                case Change::Reset:
                    reset_combat(*calc);
                    mobs.clear();
                    bosses.clear();
                    break;
            }
            calc->override_mode = static_cast<uint8_t>(step.mode);
            set_pvp_focus(store, false);
            outcomes.push_back(run_step_passes(*calc, outcomes.size()));
        }
        if (!copy_every_fight) {
            EXPECT_GT(calc->world_boss_windows->kept(), 0u);
        }
        return outcomes;
    };
    expect_kept_passes_answer_as_copies(steps, run);
}

}  // namespace
}  // namespace analysis
