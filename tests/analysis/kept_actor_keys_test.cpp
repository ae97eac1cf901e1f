#include "analysis/kept_actor_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "hit_support.h"
#include "kept_passes_support.h"
#include "store/buffs.h"
#include "store/identities.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

// The all-targets mode keeps each fight's actor keys from pass to pass: every
// pass answers as a calculator that copies every fight and works every key
// out afresh, across new hits on old and new fights, the changes the
// attribution reads without a row changing (a rename, a class, a summon's
// owner, a mob code, a validated player, a boss), fights gone, a reset and
// switches of mode. Each calculator runs on a store of its own fed alike,
// from the same place in the thread's hash-seed sequence.
TEST(KeptActorKeys, AllTargetsPassesAnswerAsKeysWorkedOutAfresh) {
    using M = TargetMode;
    enum class Change {
        None,
        NewFights,
        OldFightsHit,
        WorldBoss,
        Renamed,
        ClassChanged,
        SummonLinked,
        MobCodeOfPlayer,
        Validated,
        BossFlag,
        FightGone,
        EveryFightEdited,
        Reset,
    };
    struct Step {
        Change change;  // made while the previous step's mode is on
        M mode;
    };
    const std::vector<Step> steps = {
        {Change::NewFights, M::AllTargets},     {Change::None, M::AllTargets},
        {Change::OldFightsHit, M::AllTargets},  {Change::WorldBoss, M::AllTargets},
        {Change::None, M::AllTargets},          {Change::NewFights, M::AllTargets},
        {Change::ClassChanged, M::AllTargets},  {Change::OldFightsHit, M::AllTargets},
        {Change::ClassChanged, M::AllTargets},  {Change::Renamed, M::AllTargets},
        {Change::NewFights, M::LastHitByMe},    {Change::Renamed, M::AllTargets},
        {Change::SummonLinked, M::AllTargets},  {Change::NewFights, M::AllTargets},
        {Change::Validated, M::AllTargets},     {Change::WorldBoss, M::AllTargets},
        {Change::ClassChanged, M::AllTargets},  {Change::MobCodeOfPlayer, M::BossTargets},
        {Change::NewFights, M::AllTargets},     {Change::BossFlag, M::AllTargets},
        {Change::FightGone, M::AllTargets},     {Change::EveryFightEdited, M::AllTargets},
        {Change::NewFights, M::TrainTargets},   {Change::Reset, M::AllTargets},
        {Change::NewFights, M::AllTargets},     {Change::OldFightsHit, M::AllTargets},
    };
    // The own Elementalist, a named Ranger, an installed effect no packet
    // tied to an owner (credited by class to the only named Ranger on the
    // target), a second one, and a player whose class may be the Ranger's.
    constexpr EntityId kLocal = 10, kAlly = 11, kOther = 12, kEffect = 600, kEffectTwo = 601;
    // A world boss's fight is cut to its engagement on every pass.
    constexpr store::MobCode kWorldBossCode = 2999001;
    auto run = [&](bool copy_every_fight) {
        auto calc = kept_state_calculator(copy_every_fight, kWorldBossCode,
                                          {{kLocal, "Aerin"}, {kAlly, "Bryn"}, {kOther, "Cael"}});
        store::StoreLock& store = *calc->store;
        auto under_lock = [&](const std::function<void(store::DataStorage&)>& change) {
            std::unique_lock lock(store.mutex);
            change(store.data);
        };
        under_lock([&](store::DataStorage& s) {
            s.class_by_entity[kLocal] = 6;
            s.class_by_entity[kAlly] = 2;
            s.class_by_entity[kOther] = 6;
        });
        // Party buffs the whole session long, so every pass credits rDPS
        // from the timelines, summing in their order.
        store::apply_effect(store, kLocal, 1, 17410050, kAlly, 0, 1'000'000'000);
        store::apply_effect(store, kAlly, 2, 12780070, kLocal, 0, 1'000'000'000);
        int64_t now = 1000;
        EntityId next_target = 100;
        std::vector<EntityId> mobs;
        int32_t amount = 100;
        auto hit_with = [&](EntityId target, EntityId actor, uint32_t code) {
            store::HitPacket packet = hit(now += 10, actor, target, amount += 7);
            packet.skill_code = code;
            store::record_hit(store, packet, true);
        };
        // A fight of every actor, each player with two of its class's skills.
        auto fight_on = [&](EntityId mob) {
            hit_with(mob, kLocal, 16010000);
            hit_with(mob, kLocal, 16020000);
            hit_with(mob, kAlly, 14010000);
            hit_with(mob, kAlly, 14020000);
            hit_with(mob, kEffect, 14171000);
            hit_with(mob, kEffect, 141805);
            if (mob % 2) {
                hit_with(mob, kOther, 16010000);
                hit_with(mob, kOther, 16020000);
                hit_with(mob, kEffectTwo, 14171000);
                hit_with(mob, kEffectTwo, 141805);
            }
        };
        std::vector<StepOutcome> outcomes;
        for (const Step& step : steps) {
            switch (step.change) {
                case Change::None:
                    break;
                case Change::NewFights:
                    fight_new_mobs(store, 3, next_target, mobs, fight_on);
                    break;
                case Change::WorldBoss: {
                    const EntityId boss = next_target++;
                    store::set_mob_code(store, boss, kWorldBossCode);
                    mobs.push_back(boss);
                    fight_on(boss);
                    break;
                }
                case Change::OldFightsHit:
                    hit_with(mobs.front(), kEffect, 14171000);
                    hit_with(mobs[mobs.size() / 2], kAlly, 14010000);
                    break;
                case Change::Renamed:
                    // A name of digits only is no player's: the effect then
                    // has no named Ranger; back to a name after.
                    under_lock([&](store::DataStorage& s) {
                        const std::string* held = s.nicknames.get(kAlly);
                        const bool digits = held && *held == "20417";
                        s.nicknames[kAlly] = digits ? "Bryn" : "20417";
                    });
                    break;
                case Change::ClassChanged:
                    // The other player becomes a second Ranger, and back.
                    under_lock([&](store::DataStorage& s) {
                        const store::ClassIndex* held = s.class_by_entity.get(kOther);
                        s.class_by_entity[kOther] = held && *held == 2 ? 6 : 2;
                    });
                    break;
                case Change::SummonLinked:
                    store::link_summon_owner(store, kEffectTwo, kOther);
                    break;
                case Change::MobCodeOfPlayer:
                    store::set_mob_code(store, kOther, 2100999);
                    break;
                case Change::Validated:
                    under_lock([&](store::DataStorage& s) { s.validated_players.insert(kAlly); });
                    break;
                case Change::BossFlag:
                    under_lock([&](store::DataStorage& s) { s.bosses.insert(kAlly); });
                    break;
                case Change::FightGone:
                    under_lock([&](store::DataStorage& s) { s.target_fights.erase(mobs[1]); });
                    break;
                case Change::EveryFightEdited:
                    under_lock([&](store::DataStorage& s) {
                        for (auto& [target, fight] : s.target_fights.edit_all()) {
                            if (auto* row = fight.actors.edit_row(kAlly)) row->damage += 1;
                        }
                    });
                    break;
                case Change::Reset:
                    reset_combat(*calc);
                    mobs.clear();
                    break;
            }
            calc->override_mode = static_cast<uint8_t>(step.mode);
            set_pvp_focus(store, false);
            outcomes.push_back(run_step_passes(*calc, outcomes.size()));
        }
        return outcomes;
    };
    expect_kept_passes_answer_as_copies(steps, run);
}

// A pass that keeps only the state folds the fights that add no key, class
// or skill of their own to its tables from the kept sums: the fights differ
// in who hit them (an actor met only in later fights, one whose class is
// learnt midway, one with damage over time only before its own skills), the
// regional rDPS draws a per-target table's seed for every fight, and fights
// go, change and leave the automatic encounter. Every pass answers as a
// calculator that copies every fight.
TEST(KeptActorKeys, FoldedFightsAnswerAsEveryRowRead) {
    using M = TargetMode;
    enum class Change { NewFights, LateActor, ClassLearnt, OwnSkills, OldFightsHit, FightGone, IdleGap, None };
    struct Step {
        Change change;
        M mode;
    };
    const std::vector<Step> steps = {
        {Change::NewFights, M::AllTargets},    {Change::NewFights, M::AllTargets},
        {Change::None, M::AllTargets},         {Change::LateActor, M::AllTargets},
        {Change::NewFights, M::AutoTargets},   {Change::ClassLearnt, M::AllTargets},
        {Change::NewFights, M::AllTargets},    {Change::OwnSkills, M::AutoTargets},
        {Change::NewFights, M::AllTargets},    {Change::OldFightsHit, M::AllTargets},
        {Change::FightGone, M::AutoTargets},   {Change::NewFights, M::AutoTargets},
        {Change::IdleGap, M::AutoTargets},     {Change::NewFights, M::AllTargets},
        {Change::LateActor, M::AutoTargets},   {Change::OldFightsHit, M::AutoTargets},
        {Change::FightGone, M::AllTargets},    {Change::NewFights, M::AllTargets},
    };
    constexpr EntityId kLocal = 10, kAlly = 11, kLate = 12, kUnclassed = 13, kDotter = 14;
    constexpr store::MobCode kWorldBossCode = 2999001;
    auto run = [&](bool copy_every_fight) {
        auto calc = kept_state_calculator(copy_every_fight, kWorldBossCode,
                                          {{kLocal, "Aerin"}, {kAlly, "Bryn"}, {kLate, "Cael"},
                                           {kUnclassed, "Dara"}, {kDotter, "Eryk"}});
        store::StoreLock& store = *calc->store;
        {
            std::unique_lock lock(store.mutex);
            store.data.class_by_entity[kLocal] = 6;
            store.data.class_by_entity[kAlly] = 2;
            store.data.class_by_entity[kLate] = 0;
            store.data.class_by_entity[kDotter] = 4;
            store.data.region = "EU";
        }
        store::apply_effect(store, kLocal, 1, 17410050, kAlly, 0, 1'000'000'000);
        int64_t now = 1000;
        EntityId next_target = 100;
        std::vector<EntityId> mobs;
        int32_t amount = 100;
        bool late = false, own_skills = false;
        auto hit_with = [&](EntityId target, EntityId actor, uint32_t code, bool dot = false) {
            store::HitPacket packet = hit(now += 10, actor, target, amount += 7);
            packet.skill_code = code;
            packet.dot = dot;
            store::record_hit(store, packet, true);
        };
        auto fight_on = [&](EntityId mob) {
            // Not every actor on every fight, and in a few orders.
            // Skills of no class: the class comes with the step that learns it.
            if (mob % 3 == 0) hit_with(mob, kUnclassed, 3010000);
            hit_with(mob, kLocal, 16010000);
            if (mob % 2) hit_with(mob, kAlly, 14010000);
            if (late && mob % 4 != 1) hit_with(mob, kLate, 11010000);
            hit_with(mob, kDotter, own_skills && mob % 2 ? 13010000 : 13020000, !(own_skills && mob % 2));
            if (mob % 3 == 1) hit_with(mob, kUnclassed, 3020000);
        };
        std::vector<StepOutcome> outcomes;
        for (const Step& step : steps) {
            switch (step.change) {
                case Change::None:
                    break;
                case Change::NewFights:
                    fight_new_mobs(store, 4, next_target, mobs, fight_on);
                    break;
                case Change::LateActor:
                    late = true;
                    fight_new_mobs(store, 2, next_target, mobs, fight_on);
                    break;
                case Change::ClassLearnt: {
                    std::unique_lock lock(store.mutex);
                    store.data.class_by_entity[kUnclassed] = 5;
                    break;
                }
                case Change::OwnSkills:
                    own_skills = true;
                    fight_new_mobs(store, 3, next_target, mobs, fight_on);
                    break;
                case Change::OldFightsHit:
                    hit_with(mobs.front(), kLate, 11010000);
                    hit_with(mobs[mobs.size() / 2], kUnclassed, 3010000);
                    break;
                case Change::FightGone: {
                    std::unique_lock lock(store.mutex);
                    store.data.target_fights.erase(mobs[mobs.size() / 3]);
                    break;
                }
                case Change::IdleGap:
                    // Past the encounter's gap: the automatic mode starts a
                    // new one and its older fights leave the scope.
                    now += 120'000;
                    fight_on(mobs.back());
                    break;
            }
            calc->override_mode = static_cast<uint8_t>(step.mode);
            set_pvp_focus(store, false);
            outcomes.push_back(run_step_passes(*calc, outcomes.size()));
        }
        return outcomes;
    };
    expect_kept_passes_answer_as_copies(steps, run);
}

}  // namespace
}  // namespace analysis
