#include "analysis/auto_mode.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <tuple>

#include "analysis/arith_util.h"
#include "analysis/owner_tracking.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "store/target_windows.h"

namespace analysis {
namespace {

constexpr std::string_view kAutoModeLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

constexpr uint8_t kBoss = static_cast<uint8_t>(TargetMode::BossTargets);
constexpr uint8_t kAll = static_cast<uint8_t>(TargetMode::AllTargets);
constexpr uint8_t kTrain = static_cast<uint8_t>(TargetMode::TrainTargets);
constexpr uint8_t kPvp = static_cast<uint8_t>(TargetMode::PvpTargets);

int priority(uint8_t mode) {
    switch (mode) {
        case kPvp: return 3;
        case kBoss: return 2;
        case kTrain: return 1;
        default: return 0;
    }
}

std::string kind_text(std::optional<store::LocationKind> kind) {
    if (!kind) return "None";
    constexpr std::string_view kNames[] = {"Pve", "Arena", "Mixed", "World"};
    const auto index = static_cast<size_t>(*kind);
    return "Some(" + std::string(index < 4 ? kNames[index] : "?") + ")";
}

// Not dead, HP not read as 0, not spawned moments ago.
bool alive(store::StoreLock& store, EntityId id) {
    return !store::is_dead(store, id) && store::current_hp_of(store, id) != 0 && !store::is_replay_ghost(store, id);
}

struct ModeCandidate {
    uint8_t mode = 0;
    int64_t time = 0;
    EntityId target = 0;
};

struct Outcome {
    uint8_t mode = kAll;
    EntityId target = 0;
    int64_t since = 0;
};

// The latest hit of an own actor (damage > 0) on `target`.
std::optional<int64_t> latest_own_hit(const store::TargetFight& fight, const IdSet& own, const OwnerMap& owners) {
    std::optional<int64_t> latest;
    for (const auto& [actor, row] : fight.actors) {
        if (row.damage <= 0) continue;
        if (!own.contains(actor) && !own.contains(store::resolve_owner_chain(actor, owners))) continue;
        if (!latest || row.last_hit_ms > *latest) latest = row.last_hit_ms;
    }
    return latest;
}

// What one fight tells the decision: its row that counts most (the latest,
// then the mode of highest priority) and, while its boss lives, the latest of
// its rows that count. Rows of one fight that tie give the same candidate.
struct FightVerdict {
    std::optional<ModeCandidate> best;
    std::optional<int64_t> live;
};

// The order the decision takes candidates in: the later row, then the mode
// of higher priority.
std::pair<int64_t, int> candidate_key(const ModeCandidate& c) { return {c.time, priority(c.mode)}; }

// The inputs of the decision every fight is judged against.
class FightJudge {
public:
    FightJudge(DpsCalculator& calc, PassState& pass, std::optional<store::LocationKind> kind, int64_t entered,
               const IdSet& own, const IdSet& party, const MobCodeLookup& mob_codes)
        : calc_(calc), pass_(pass), store_(*calc.store), entered_(entered), not_pve_(kind != store::LocationKind::Pve),
          pvp_seen_(not_pve_ && pass.scan.seen && pass.scan.seen_ms >= entered), other_ms_(pass.scan.seen_ms),
          own_(own), party_(party), mob_codes_(mob_codes) {}

    bool pvp_seen() const { return pvp_seen_; }
    int64_t other_ms() const { return other_ms_; }
    const MobCodeLookup& mob_codes() const { return mob_codes_; }

    // What the decision reads of a target before its rows.
    struct Head {
        bool counts = false;  // not the own side's, nor a party member's
        std::optional<store::MobCode> code;
        bool dummy = false;
        bool plain = true;
        bool boss_alive = false;
    };
    Head head(EntityId target) const {
        Head h;
        const EntityId owner = root(target);
        if (own_.contains(owner) || party_.contains(root(owner))) return h;
        h.counts = true;
        h.code = mob_codes_.find(target);
        h.dummy = h.code && is_training_dummy(*h.code);
        if (!pass_.names.contains(target)) {
            h.plain = !(store::is_boss_entity(store_, target) ||
                        (h.code && calc_.npc_names && store::npc_is_boss(*calc_.npc_names, *h.code)));
        }
        h.boss_alive = !h.plain && alive(store_, target);
        return h;
    }

    FightVerdict judge(EntityId target, const store::TargetFight& fight) const {
        return judge(target, fight, head(target));
    }
    FightVerdict judge(EntityId target, const store::TargetFight& fight, const Head& h) const {
        FightVerdict verdict;
        // No row of a fight is newer than the fight's last hit: a fight last
        // hit before the map was entered has no row that counts.
        if (fight.last_hit_ms < entered_) return verdict;
        if (!h.counts) return verdict;
        const auto& code = h.code;
        const bool dummy = h.dummy;
        const uint8_t base = dummy ? kTrain : kBoss;
        const bool plain = h.plain;
        const bool boss_alive = h.boss_alive;
        bool live_world_boss = false;
        if (boss_alive) {
            auto own_code = store::mob_code_of(store_, target);
            live_world_boss = own_code && is_world_boss_code(calc_, *own_code);
        }
        const EntityId candidate_target = plain ? 0 : target;
        const bool plain_non_dummy = plain && !dummy;

        for (const auto& [actor, row] : fight.actors) {
            if (row.damage <= 0 || row.last_hit_ms < entered_) continue;
            const EntityId actor_root = root(actor);
            const bool own_actor = own_.contains(actor) || own_.contains(actor_root);
            if (!own_actor) {
                const bool world_boss_player = live_world_boss && store::is_player(store_, actor_root);
                bool qualifies = (party_.contains(actor_root) && !dummy) || world_boss_player;
                if (world_boss_player && pvp_seen_ && common::saturating_sub<int64_t>(row.last_hit_ms, other_ms_) <= kPvpProximityMs) {
                    qualifies = false;
                }
                if (!qualifies) continue;
            }
            uint8_t mode;
            if (not_pve_ && (!code || is_spirit_mob_code(*code)) && !mob_codes_.contains(actor_root) &&
                !store::is_boss_entity(store_, actor_root)) {
                if (plain_non_dummy) {
                    mode = pass_.names.contains(actor_root) || store::is_player(store_, actor_root) ? kPvp : kAll;
                } else {
                    mode = base;
                }
            } else {
                mode = plain_non_dummy ? kAll : base;
            }
            if (!own_actor && (mode == kAll || mode == kPvp)) continue;
            if (boss_alive && (!verdict.live || row.last_hit_ms > *verdict.live)) verdict.live = row.last_hit_ms;
            const ModeCandidate candidate{mode, row.last_hit_ms, candidate_target};
            if (!verdict.best || candidate_key(candidate) > candidate_key(*verdict.best)) verdict.best = candidate;
        }
        return verdict;
    }

private:
    EntityId root(EntityId id) const { return store::resolve_owner_chain(id, pass_.summon_owners); }

    DpsCalculator& calc_;
    PassState& pass_;
    store::StoreLock& store_;
    int64_t entered_;
    bool not_pve_;
    bool pvp_seen_;
    int64_t other_ms_;
    const IdSet& own_;
    const IdSet& party_;
    const MobCodeLookup& mob_codes_;
};

// What the fights gave the decision: the candidate that counts most (the
// first in the copy's order among equals), the live bosses with a row that
// counts, the latest of those rows, and the newest hit of any fight.
struct Gathered {
    std::optional<ModeCandidate> best;
    IdSet live_bosses;
    std::optional<std::pair<int64_t, EntityId>> latest_live;
    std::optional<int64_t> scope_latest;
};

// Every fight of the copied scope, in the copy's order.
void gather_from_scope(const FightJudge& judge, const ScopeTable& scope, Gathered& out) {
    for (const auto& [target, fight] : scope) {
        const FightVerdict verdict = judge.judge(target, fight);
        if (verdict.live) {
            out.live_bosses.insert(target);
            if (!out.latest_live || *verdict.live > out.latest_live->first) out.latest_live = {*verdict.live, target};
        }
        if (verdict.best && (!out.best || candidate_key(*verdict.best) > candidate_key(*out.best))) {
            out.best = verdict.best;
        }
    }
    if (!scope.empty()) {
        int64_t latest = INT64_MIN;
        for (const auto& [target, fight] : scope) latest = std::max(latest, fight.last_hit_ms);
        out.scope_latest = latest;
    }
}

// The fights from the kept notes, newest first, their rows read in the store.
// A fight last hit before the best row found so far gives no better row, and
// one last hit longer ago than the live-boss window before the newest hit
// gives no boss that counts: the walk stops at the first fight that is both
// (or was last hit before the map was entered). Equal candidates of
// different fights go to the first in the copy's order, as the walk over the
// copy took them. The fights read are kept in `read` for the bosses' rows.
void gather_from_notes(const FightJudge& judge, ScopeDigest& digest, int64_t entered, Gathered& out,
                       std::vector<std::pair<EntityId, store::TargetFight>>& read) {
    const FightNotes& notes = *digest.notes;
    store::StoreLock& store = *digest.noted_from;
    if (notes.by_last_hit.empty()) return;
    const int64_t newest = notes.by_last_hit.rbegin()->first;
    out.scope_latest = newest;
    std::vector<std::pair<EntityId, FightVerdict>> verdicts;
    std::optional<int64_t> best_time;
    if (out.best) best_time = out.best->time;
    for (auto it = notes.by_last_hit.rbegin(); it != notes.by_last_hit.rend(); ++it) {
        const int64_t last_hit = it->first;
        if (last_hit < entered) break;
        if (best_time && last_hit < *best_time && common::saturating_sub<int64_t>(newest, last_hit) > kLiveBossWindowMs) break;
        const EntityId target = it->second;
        // Last hit before the best row, it gives no better row; not a live
        // boss, it gives no live row either: its rows are not read.
        const FightJudge::Head head = judge.head(target);
        if (best_time && last_hit < *best_time && !head.boss_alive) continue;
        {
            ReadLock lock(store.mutex);
            const store::FightTable& fights = store.data.target_fights;
            auto fight = fights.find(target);
            if (fight == fights.end()) continue;
            read.emplace_back(target, fight->second);
        }
        const FightVerdict verdict = judge.judge(target, read.back().second, head);
        if (verdict.best && (!best_time || verdict.best->time > *best_time)) best_time = verdict.best->time;
        if (verdict.best || verdict.live) verdicts.emplace_back(target, verdict);
    }
    // Of the fights whose value is greatest by `key`, the first in the copy's
    // order; the copy's order is laid out only when they differ.
    auto first_greatest = [&](auto has, auto key, auto same) -> const std::pair<EntityId, FightVerdict>* {
        const std::pair<EntityId, FightVerdict>* chosen = nullptr;
        bool tie = false;
        for (const auto& entry : verdicts) {
            if (!has(entry.second)) continue;
            if (!chosen || key(entry.second) > key(chosen->second)) {
                chosen = &entry;
                tie = false;
            } else if (key(entry.second) == key(chosen->second) && !same(entry.second, chosen->second)) {
                tie = true;
            }
        }
        if (!tie) return chosen;
        const store::IdSet& order = laid_out(digest);
        const auto top = key(chosen->second);
        for (const auto& entry : verdicts) {
            if (has(entry.second) && key(entry.second) == top &&
                order.walk_place(entry.first) < order.walk_place(chosen->first)) {
                chosen = &entry;
            }
        }
        return chosen;
    };
    const auto* best = first_greatest([](const FightVerdict& v) { return v.best.has_value(); },
                                      [](const FightVerdict& v) { return candidate_key(*v.best); },
                                      [](const FightVerdict& a, const FightVerdict& b) {
                                          return a.best->target == b.best->target;
                                      });
    // A candidate before every fight (the other players' activity) keeps its
    // place against an equal one.
    if (best && (!out.best || candidate_key(*best->second.best) > candidate_key(*out.best))) out.best = best->second.best;
    const auto* live = first_greatest([](const FightVerdict& v) { return v.live.has_value(); },
                                      [](const FightVerdict& v) { return *v.live; },
                                      [](const FightVerdict&, const FightVerdict&) { return false; });
    if (live) out.latest_live = {*live->second.live, live->first};
    for (const auto& [target, verdict] : verdicts) {
        if (verdict.live) out.live_bosses.insert(target);
    }
}

Outcome decide(DpsCalculator& calc, PassState& pass, std::optional<store::LocationKind> kind, int64_t entered) {
    store::StoreLock& store = *calc.store;
    if (kind == store::LocationKind::Arena) return {kPvp, 0, entered};

    const auto own_set = selected_target_ids(calc, pass.summon_owners);
    if (!own_set) return {kAll, 0, 0};
    const IdSet& own = *own_set;
    const IdSet party = known_player_ids(store);
    const auto mob_codes = MobCodeLookup::live(store);
    const FightJudge judge(calc, pass, kind, entered, own, party, mob_codes);
    const bool pvp_seen = judge.pvp_seen();
    const int64_t other_ms = judge.other_ms();

    Gathered gathered;
    if (pvp_seen) gathered.best = ModeCandidate{kPvp, other_ms, 0};
    std::vector<std::pair<EntityId, store::TargetFight>> read;
    const bool noted = pass.digest && pass.digest->noted_from;
    if (noted) {
        gather_from_notes(judge, *pass.digest, entered, gathered, read);
    } else {
        gather_from_scope(judge, pass.scope, gathered);
    }
    auto fight_of = [&](EntityId target) -> const store::TargetFight* {
        if (noted) {
            for (const auto& [id, fight] : read) {
                if (id == target) return &fight;
            }
            return nullptr;
        }
        auto fight = pass.scope.find(target);
        return fight == pass.scope.end() ? nullptr : &fight->second;
    };
    const std::optional<ModeCandidate>& best = gathered.best;
    if (!best) return {kAll, 0, 0};

    const int64_t scope_latest = gathered.scope_latest.value_or(best->time);
    std::vector<std::pair<int64_t, EntityId>> bosses;
    for (EntityId boss : gathered.live_bosses) {
        if (!alive(store, boss)) continue;
        const store::TargetFight* fight = fight_of(boss);
        if (!fight) continue;
        auto last = latest_own_hit(*fight, own, pass.summon_owners);
        if (last && common::saturating_sub<int64_t>(scope_latest, *last) <= kLiveBossWindowMs) bosses.emplace_back(*last, boss);
    }
    std::optional<std::pair<int64_t, EntityId>> chosen;
    if (!bosses.empty()) {
        std::optional<EntityId> game_selected;
        {
            ReadLock lock(store.mutex);
            game_selected = store.data.main_target;
        }
        const int64_t most = std::max_element(bosses.begin(), bosses.end())->first;
        auto key = [&](const std::pair<int64_t, EntityId>& b) {
            const bool preferred = game_selected && b.second == *game_selected && common::saturating_sub<int64_t>(most, b.first) <= 5000;
            return std::make_tuple(preferred, b.first, b.second);
        };
        chosen = *std::max_element(bosses.begin(), bosses.end(),
                                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
    } else {
        chosen = gathered.latest_live;
    }
    const bool boss_recent = chosen && common::saturating_sub<int64_t>(scope_latest, chosen->first) <= kLiveBossWindowMs;

    switch (best->mode) {
        case kAll:
            if (pvp_seen && common::saturating_sub<int64_t>(best->time, other_ms) <= kPvpProximityMs &&
                !(boss_recent && other_ms < chosen->first)) {
                return {kPvp, 0, best->time};
            }
            if (boss_recent && common::saturating_sub<int64_t>(best->time, chosen->first) <= kLiveBossWindowMs) {
                return {kBoss, chosen->second, std::max(best->time, chosen->first)};
            }
            return {kAll, 0, best->time};
        case kBoss:
            return {kBoss, boss_recent ? chosen->second : best->target, best->time};
        default:
            return {best->mode, best->target, best->time};
    }
}

}  // namespace

namespace {

// The smallest hit time t > `after` and >= `entered` of the rows of `fight`
// whose actor's root owner is in `ids`, into `earliest`.
void earliest_in_fight(const store::TargetFight& fight, const IdSet& ids, const OwnerMap& summon_owners, int64_t after,
                       int64_t entered, std::optional<int64_t>& earliest) {
    for (const auto& [actor, row] : fight.actors) {
        if (!ids.contains(store::resolve_owner_chain(actor, summon_owners))) continue;
        for (const auto& [key, skill] : row.skills) {
            for (const store::HitSample& hit : skill.hit_samples.items()) {
                const int64_t t = hit.at_ms();
                if (t > after && t >= entered && (!earliest || t < *earliest)) earliest = t;
            }
        }
    }
}

// The fights the notes hold last hit at `from` or later.
std::vector<EntityId> noted_since(const FightNotes& notes, int64_t from) {
    std::vector<EntityId> ids;
    for (auto it = notes.by_last_hit.lower_bound({from, 0}); it != notes.by_last_hit.end(); ++it) {
        ids.push_back(it->second);
    }
    return ids;
}

// `earliest_friendly_hit` over `target`'s fight, or every fight when it is 0,
// from the notes: no hit of a fight is later than its last hit, so only the
// fights last hit after `after` (and since `entered`) are read, in the store.
std::optional<int64_t> earliest_noted_friendly_hit(const ScopeDigest& digest, EntityId target, const IdSet& ids,
                                                   const OwnerMap& summon_owners, int64_t after, int64_t entered) {
    const FightNotes& notes = *digest.notes;
    std::vector<EntityId> targets;
    if (target != 0) {
        if (notes.places.contains(target)) targets.push_back(target);
    } else if (after < INT64_MAX) {
        targets = noted_since(notes, std::max(after + 1, entered));
    }
    std::optional<int64_t> earliest;
    ReadLock lock(digest.noted_from->mutex);
    const store::FightTable& fights = digest.noted_from->data.target_fights;
    for (EntityId id : targets) {
        if (auto fight = fights.find(id); fight != fights.end()) {
            earliest_in_fight(fight->second, ids, summon_owners, after, entered, earliest);
        }
    }
    return earliest;
}

}  // namespace

std::optional<int64_t> earliest_friendly_hit(const ScopeTable& scope, const IdSet& targets, const IdSet& ids,
                                             const OwnerMap& summon_owners, int64_t after, int64_t entered) {
    std::optional<int64_t> earliest;
    for (EntityId target : targets) {
        auto fight = scope.find(target);
        if (fight == scope.end()) continue;
        earliest_in_fight(fight->second, ids, summon_owners, after, entered, earliest);
    }
    return earliest;
}

void run_automatic_step(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    const uint32_t map_id = pass.scan.map_id;
    const int64_t entered = pass.scan.map_entered;
    const auto kind = store::map_location_kind(map_id, pass.rdps);
    const bool location_changed = map_id != calc.last_map_id || entered != calc.last_map_entered;
    if (location_changed) {
        LOG_INFO(kAutoModeLog, "[AUTO_LOCATION] map={} entered={} kind={}", map_id, entered, kind_text(kind));
    }

    // The fights left out of the scope: the notes and the store answer.
    const bool noted = pass.digest && pass.digest->noted_from;
    const Outcome outcome = decide(calc, pass, kind, entered);
    const uint8_t previous = static_cast<uint8_t>(calc.chosen_mode & 0xFF);
    const uint8_t mode = outcome.mode;
    const EntityId target = outcome.target;
    const int64_t since = outcome.since;

    IdSet friendly = selected_target_ids(calc, pass.summon_owners).value_or(IdSet{});
    if (mode == kBoss) {
        for (EntityId id : known_player_ids(store)) friendly.insert(id);
    }
    const bool gap = mode != kBoss && since > calc.encounter_since_max && calc.encounter_since_max > 0 &&
                     common::saturating_sub<int64_t>(since, calc.encounter_since_max) > kEncounterGapMs;
    // The boss's own fight as the store holds it: a new pull of a killed boss
    // under its id begins after the encounter of the kill.
    std::optional<int64_t> first_hit;
    if (mode == kBoss) {
        if (noted) {
            const FightNotes& notes = *pass.digest->notes;
            if (auto place = notes.places.find(target); place != notes.places.end()) {
                first_hit = notes.fights[place->second].first_hit_ms;
            }
        } else if (auto fight = pass.scope.find(target); fight != pass.scope.end()) {
            first_hit = fight->second.first_hit_ms;
        }
    }
    const bool new_pull = mode == kBoss && target != 0 && target == calc.auto_target_id && first_hit &&
                          calc.encounter_boss_first_hit && *first_hit > *calc.encounter_boss_first_hit;
    const bool logged_restart = mode != previous || (mode == kBoss && target != calc.auto_target_id) ||
                                location_changed || gap || new_pull;
    if (logged_restart || !calc.encounter_start) {
        IdSet targets;
        std::optional<int64_t> start;
        if (noted) {
            start = earliest_noted_friendly_hit(*pass.digest, target, friendly, pass.summon_owners,
                                                calc.encounter_since_max, entered);
        } else {
            if (target != 0) {
                if (pass.scope.contains(target)) targets.insert(target);
            } else {
                for (const auto& [id, fight] : pass.scope) targets.insert(id);
            }
            start = earliest_friendly_hit(pass.scope, targets, friendly, pass.summon_owners, calc.encounter_since_max,
                                          entered);
        }
        std::optional<int64_t> reused;
        if (mode == kBoss && previous == kBoss) {
            auto stored = calc.encounter_starts.find(target);
            if (stored != calc.encounter_starts.end() && !location_changed &&
                stored->second >= calc.boss_encounter_start && first_hit && *first_hit <= stored->second) {
                reused = stored->second;
            }
        }
        if (reused) {
            calc.encounter_start = reused;
        } else if (start) {
            calc.encounter_start = start;
        } else if (mode != kAll && since > 0) {
            calc.encounter_start = since;
        } else {
            calc.encounter_start.reset();
        }
        if (!reused) calc.engagement_starts.erase(target);
    }
    if (mode != kBoss) {
        calc.encounter_boss_first_hit.reset();
    } else if (logged_restart || !calc.encounter_boss_first_hit) {
        calc.encounter_boss_first_hit = first_hit;
    }
    if (mode == kBoss && previous != kBoss) calc.boss_encounter_start = calc.encounter_start.value_or(since);
    calc.encounter_since_max = std::max(calc.encounter_since_max, since);
    calc.auto_target_id = target;
    if (mode == kBoss && target > 0 && calc.encounter_start) calc.encounter_starts[target] = *calc.encounter_start;

    if (mode == previous && logged_restart) {
        LOG_INFO(kAutoModeLog, "[AUTO_ENCOUNTER] mode={} target={} since={}", target_mode_name(mode), target,
                 common::debug_optional_number(calc.encounter_start));
    } else if (mode != previous) {
        LOG_INFO(kAutoModeLog, "[AUTO_MODE] previous={} next={} target={} since={} confirmed_party={}",
                 target_mode_name(previous), target_mode_name(mode), target,
                 common::debug_optional_number(calc.encounter_start), party_member_names(store).size());
    }

    calc.chosen_mode = mode;
    calc.other_seen = pass.scan.seen;
    calc.other_seen_ms = pass.scan.seen_ms;
    calc.last_map_id = map_id;
    calc.last_map_entered = entered;
    if (calc.encounter_start && noted) {
        if (!calc.encounter_rebuilds) calc.encounter_rebuilds = std::make_unique<store::KeptRebuilds>();
        pass.scope = store::target_damage_since(store, *calc.encounter_start,
                                                noted_since(*pass.digest->notes, *calc.encounter_start),
                                                calc.encounter_rebuilds.get(), &calc.scope_nodes);
    } else if (calc.encounter_start) {
        pass.scope = store::target_damage_since(store, *calc.encounter_start, false, 0);
    } else {
        pass.scope.clear();
    }
}

}  // namespace analysis
