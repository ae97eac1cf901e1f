// The meter pass's kept state against passes that keep none: short runs of
// the simulator's long and grind sessions (and of its party and arena
// fights, for heals, summons and PvP) decoded frame by frame into the store,
// a pass that keeps only the state on every 500 ms of the session's clock
// as meterctl runs them (the due time as now), and now and then a pass that
// builds the view, in every target mode, on the main hash seeds and on the
// ticks' side seeds. A
// calculator that keeps its state must answer as one with `copy_every_fight`
// at every pass (the view, rDPS included, the hits handed to the credit, the
// class cache, the idle bosses reported, the main hash seeds); each kept
// state must be held by the first at some point and never by the second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "common/clock.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "session_encoder.h"
#include "store/data_storage.h"
#include "store/id_set.h"
#include "store/registry.h"

namespace app {
namespace {

namespace se = session_encoder;
using analysis::DpsCalculator;
using analysis::TargetMode;

constexpr int64_t kTickMs = 500;
// A pass that builds the view every this much of the session's clock, and
// one after the last frame.
constexpr int64_t kViewEveryMs = 40'000;
// A quarter of the grind's mobs are field bosses: their fights are cut to
// their engagement.
constexpr uint32_t kFieldBossMobCode = se::kAddCode + 3;

struct KeptState {
    const char* name;
    std::function<bool(const DpsCalculator&)> held;
};

const std::vector<KeptState>& kept_states() {
    static const std::vector<KeptState> states = {
        {"FightNotes", [](const DpsCalculator& c) { return c.fight_notes && !c.fight_notes->fights.empty(); }},
        {"KeptRebuilds", [](const DpsCalculator& c) { return c.encounter_rebuilds && c.encounter_rebuilds->size() > 0; }},
        {"KeptTrims", [](const DpsCalculator& c) { return !c.kept_trims.by_target.empty(); }},
        {"KeptActorKeys", [](const DpsCalculator& c) { return c.kept_actor_keys && c.kept_actor_keys->kept() > 0; }},
        {"HitEvents", [](const DpsCalculator& c) { return c.kept_actor_keys && c.kept_actor_keys->kept_events() > 0; }},
        {"WorldBossWindows", [](const DpsCalculator& c) { return c.world_boss_windows && c.world_boss_windows->kept() > 0; }},
        {"FightHealingCache", [](const DpsCalculator& c) { return c.fight_healing && !c.fight_healing->fights.empty(); }},
        {"ScopeNodes", [](const DpsCalculator& c) { return c.scope_nodes.size() > 0; }},
        {"DigestRoom", [](const DpsCalculator& c) { return c.digest_room.capacity() > 0; }},
        {"PassRoom",
         [](const DpsCalculator& c) {
             const analysis::PassRoom& room = c.pass_room;
             return room.damage_nodes.size() + room.class_nodes.size() + room.keys.size() +
                        room.accumulated.capacity() + room.owed_all.capacity() + room.owed_own_keys.capacity() >
                    0;
         }},
        {"RosterClassCache", [](const DpsCalculator& c) { return c.roster_classes.table.has_value(); }},
        {"NameAmbiguityCache", [](const DpsCalculator& c) { return c.ambiguous_names.size() > 0; }},
        {"KeptNames", [](const DpsCalculator& c) { return c.names.table.has_value(); }},
        {"IdleFightWatch", [](const DpsCalculator& c) { return c.idle_watch.current; }},
        {"OwnerNameMemo", [](const DpsCalculator& c) { return c.owner_names.current; }},
        {"RowClassMemo", [](const DpsCalculator& c) { return c.row_classes.current; }},
        {"ActorsSeen", [](const DpsCalculator& c) { return c.actors_seen.current; }},
    };
    return states;
}

struct Run {
    // Each pass: its kind, the idle bosses reported and the main hash seeds
    // drawn so far; a pass that builds the view adds the snapshot, the hits
    // handed to the credit and the class-by-name cache.
    std::vector<std::string> passes;
    // Per kept state: held after some pass.
    std::vector<bool> held;
};

// Where the passes draw their hash seeds: on the main sequence, as the live
// tick runs them, or each tick's on a side sequence keyed by the tick, as
// meterctl runs them.
enum class Seeds { Main, Ticks };

// The hits of each timeline by key, as handed over or in time order. Under
// the ticks' side seeds the tables the caches make of their own draw from
// the pass's sequence, so a kept pass gathers the fights' hits in another
// order than one that keeps nothing; the credit sorts them by time.
std::string timeline_hits(const analysis::TimelineMap& timelines, bool sorted) {
    std::map<store::EntityId, std::vector<std::tuple<int64_t, int64_t, int>>> by_key;
    for (const auto& [key, timeline] : timelines) {
        auto& hits = by_key[key];
        for (const analysis::HitEvent& e : timeline) hits.emplace_back(e.time_ms, e.value, e.kind);
        if (sorted) std::sort(hits.begin(), hits.end());
    }
    std::string out;
    for (const auto& [key, hits] : by_key) {
        out += std::to_string(key) + "=";
        for (const auto& [at, value, kind] : hits) {
            out += std::to_string(at) + "/" + std::to_string(value) + "/" + std::to_string(kind) + ",";
        }
        out += ";";
    }
    return out;
}

// The session fed in time order, the passes on its clock. On a thread of its
// own, so that every run's hash seed sequence starts alike.
Run run_session(const std::vector<se::TimedFrame>& chunks, TargetMode mode, Seeds seeds, bool copy_every_fight) {
    Run out;
    std::thread([&] {
        auto npcs = std::make_shared<store::NpcNameTable>();
        npcs->npcs[se::kAddCode] = {"Add", false};
        npcs->field_boss_codes.insert(kFieldBossMobCode);
        auto store = store::new_data_storage();
        // The region known: the views credit rDPS.
        {
            std::unique_lock lock(store->mutex);
            store->data.region = "EU";
        }
        auto processor = protocol::create_stream_processor(store, nullptr, npcs);
        auto calc = analysis::new_dps_calculator(store, nullptr, npcs, nullptr);
        calc->copy_every_fight = copy_every_fight;
        calc->override_mode = static_cast<uint8_t>(mode);
        calc->pvp_view = mode == TargetMode::PvpTargets ? 1 : 0;
        const auto& states = kept_states();
        out.held.assign(states.size(), false);
        uint64_t tick = 0;
        auto pass = [&](int64_t due, analysis::PassView view) {
            const common::NowOverride now(due);
            analysis::DpsSnapshot snapshot;
            analysis::PassKind kind;
            std::string timelines;
            if (view == analysis::PassView::Build) {
                calc->timelines_seen = [&](const analysis::TimelineMap& rows,
                                           const store::HashMap<store::EntityId, analysis::TimelineMap>& per_target) {
                    const bool sorted = seeds == Seeds::Ticks;
                    timelines += " rows:" + timeline_hits(rows, sorted);
                    std::map<store::EntityId, std::string> targets;
                    for (const auto& [target, by_actor] : per_target) targets[target] = timeline_hits(by_actor, sorted);
                    for (const auto& [target, hits] : targets) timelines += " target " + std::to_string(target) + ":" + hits;
                };
            }
            {
                std::optional<store::SideHashSeeds> side;
                if (seeds == Seeds::Ticks) side.emplace(++tick);
                kind = analysis::compute_dps_snapshot(snapshot, *calc, view);
            }
            calc->timelines_seen = nullptr;
            std::string line = std::to_string(due) + " kind " + std::to_string(static_cast<int>(kind));
            if (view == analysis::PassView::Build) {
                line += " ";
                analysis::serialize_dps_snapshot(snapshot, line);
                // The hits the view's pass hands to the rDPS credit.
                line += timelines;
                std::map<std::string, std::string> classes(calc->class_name_cache.begin(),
                                                           calc->class_name_cache.end());
                for (const auto& [name, job] : classes) line += " " + name + "=" + job;
            }
            // The idle bosses reported in the log, once each.
            std::vector<store::EntityId> stale(calc->reported_stale_bosses.begin(), calc->reported_stale_bosses.end());
            std::sort(stale.begin(), stale.end());
            for (store::EntityId boss : stale) line += " stale " + std::to_string(boss);
            // The main sequence's: the decode's tables take their seeds from it.
            line += " seeds " + std::to_string(store::hash_seeds_drawn());
            out.passes.push_back(std::move(line));
            for (size_t at = 0; at < states.size(); ++at) {
                if (states[at].held(*calc)) out.held[at] = true;
            }
        };
        std::vector<uint8_t> pending;
        std::optional<int64_t> due;
        int64_t next_view = chunks.empty() ? 0 : chunks.front().at_ms + kViewEveryMs;
        for (const se::TimedFrame& chunk : chunks) {
            if (!due) due = chunk.at_ms;
            while (*due <= chunk.at_ms) {
                const bool view = *due >= next_view;
                if (view) next_view += kViewEveryMs;
                pass(*due, view ? analysis::PassView::Build : analysis::PassView::StateOnly);
                *due += kTickMs;
            }
            processor->replay_now = chunk.at_ms;
            pending.insert(pending.end(), chunk.frame.begin(), chunk.frame.end());
            const uint64_t taken =
                protocol::split_frames(*processor, protocol::ByteView(pending.data(), pending.size()));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        }
        if (due) pass(*due, analysis::PassView::Build);
    }).join();
    return out;
}

// Short variants of the simulator's sessions: a few minutes of the long one
// (a mob killed every few seconds) and of the grind (bosses between the
// mobs, one left at 5 % of its HP, members changing).
const std::vector<se::TimedFrame>& long_chunks() {
    static const auto chunks = [] {
        se::LongSessionOptions options;
        options.duration_ms = 150'000;
        options.hits = 15'000;
        return se::stream_chunks(se::long_session(options), false);
    }();
    return chunks;
}

se::GrindSessionOptions short_grind() {
    se::GrindSessionOptions options;
    options.duration_ms = 540'000;
    options.party = 12;
    options.hits_per_hour = 200'000;
    options.boss_every_ms = 100'000;
    options.member_change_every_ms = 120'000;
    return options;
}

const std::vector<se::TimedFrame>& grind_chunks() {
    static const auto chunks = se::stream_chunks(se::grind_session(short_grind()), false);
    return chunks;
}

// Bosses back to back from the first minute on: the mobs left standing go
// idle, and the boss mode reports them once.
const std::vector<se::TimedFrame>& boss_grind_chunks() {
    static const auto chunks = [] {
        se::GrindSessionOptions options = short_grind();
        options.duration_ms = 360'000;
        options.boss_every_ms = 50'000;
        return se::stream_chunks(se::grind_session(options), false);
    }();
    return chunks;
}

// The party's boss fight pulled twice: summons, heals and buffs.
const std::vector<se::TimedFrame>& party_chunks() {
    static const auto chunks = [] {
        se::PartyFightOptions options;
        options.kills = 2;
        return se::stream_chunks(se::party_fight(options), false);
    }();
    return chunks;
}

// A small arena fight: the PvP modes' fights.
const std::vector<se::TimedFrame>& arena_chunks() {
    static const auto chunks = se::stream_chunks(se::arena_fight(), false);
    return chunks;
}

struct ModeRuns {
    std::string where;
    Run kept;
    Run fresh;
};

const TargetMode kModes[] = {TargetMode::AutoTargets, TargetMode::BossTargets,  TargetMode::MostDamage,
                             TargetMode::MostRecent,  TargetMode::LastHitByMe,  TargetMode::AllTargets,
                             TargetMode::TrainTargets, TargetMode::PvpTargets};

// Every session in every mode under both kinds of seeds, kept and fresh, run
// once for all the cases.
const std::vector<ModeRuns>& all_runs() {
    static const std::vector<ModeRuns> runs = [] {
        // Tables made once per process draw their seeds in the first run.
        (void)run_session(long_chunks(), TargetMode::AllTargets, Seeds::Main, true);
        std::vector<ModeRuns> made;
        for (const auto& [name, chunks] : {std::pair{"long", &long_chunks()}, std::pair{"grind", &grind_chunks()},
                                           std::pair{"grind of bosses", &boss_grind_chunks()},
                                           std::pair{"party", &party_chunks()}, std::pair{"arena", &arena_chunks()}}) {
            for (TargetMode mode : kModes) {
                for (Seeds seeds : {Seeds::Main, Seeds::Ticks}) {
                    ModeRuns& runs = made.emplace_back();
                    runs.where = std::string(name) + ", " +
                                 std::string(analysis::target_mode_name(static_cast<uint8_t>(mode))) +
                                 (seeds == Seeds::Main ? ", main seeds" : ", ticks' seeds");
                    runs.fresh = run_session(*chunks, mode, seeds, true);
                    runs.kept = run_session(*chunks, mode, seeds, false);
                }
            }
        }
        return made;
    }();
    return runs;
}

class KeptPassState : public ::testing::TestWithParam<size_t> {};

// One case per kept state: where it was held, the passes answer as passes
// that keep nothing; it is held somewhere, and never with the switch set.
TEST_P(KeptPassState, AnswersAsPassesThatKeepNothing) {
    const size_t state = GetParam();
    bool held_somewhere = false;
    for (const ModeRuns& runs : all_runs()) {
        EXPECT_FALSE(runs.fresh.held[state]) << runs.where << ": kept with the switch set";
        if (!runs.kept.held[state]) continue;
        held_somewhere = true;
        ASSERT_EQ(runs.kept.passes.size(), runs.fresh.passes.size()) << runs.where;
        size_t views = 0;
        for (size_t at = 0; at < runs.kept.passes.size(); ++at) {
            if (runs.fresh.passes[at].find('{') != std::string::npos) ++views;
            // The first pass that differs says enough.
            ASSERT_EQ(runs.kept.passes[at], runs.fresh.passes[at]) << runs.where << ", pass " << at;
        }
        EXPECT_GE(views, 1u) << runs.where;
    }
    EXPECT_TRUE(held_somewhere) << "never held: the sessions do not show it";
}

INSTANTIATE_TEST_SUITE_P(EveryState, KeptPassState, ::testing::Range<size_t>(0, kept_states().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kept_states()[info.param].name);
                         });

}  // namespace
}  // namespace app
