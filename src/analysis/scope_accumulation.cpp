#include "analysis/scope_accumulation.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "analysis/arith_util.h"
#include "analysis/owner_tracking.h"
#include "analysis/roster_snapshots.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "store/decode_view.h"
#include "store/target_windows.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

bool in_or_root_in(const IdSet& set, EntityId id, const OwnerMap& owners) {
    return set.contains(id) || set.contains(store::resolve_owner_chain(id, owners));
}

bool heals(const store::ActorRow& row) {
    return row.self_healing > 0 || row.other_healing > 0 || row.heal_amount > 0 || row.regen > 0;
}

// A row's hits, skill after skill, at the end of its timeline (and of the
// per-target one, which shares them): the room for all of them is made once.
void append_events(const store::ActorRow& row, HitTimeline& timeline, HitTimeline* target_timeline) {
    size_t count = 0;
    for (const auto& [code_key, skill] : row.skills) count += skill.hit_samples.items().size();
    if (count == 0) return;
    HitEvents& room = timeline.room(count);
    const size_t base = room.size();
    for (const auto& [code_key, skill] : row.skills) {
        for (const store::HitSample& sample : skill.hit_samples.items()) {
            room.push_back(HitEvent{sample.at_ms(), sample.amount, static_cast<uint8_t>(sample.crit() ? 1 : 0)});
        }
    }
    timeline.grown();
    if (target_timeline) target_timeline->append(timeline.last_run().events, base, room.size());
}

// The same from the fight's kept events: runs of them, not copies.
void append_events(const FightKeys& kept, size_t row, HitTimeline& timeline, HitTimeline* target_timeline) {
    const size_t begin = kept.row_begin(row);
    const size_t end = kept.row_end(row);
    timeline.append(kept.events, begin, end);
    if (target_timeline) target_timeline->append(kept.events, begin, end);
}

// The kept hit events of a fight's rows, where the all-targets mode keeps
// its keys; null where the rows are to be walked.
const FightKeys* kept_events(DpsCalculator& calc, const PassState& pass, EntityId target,
                             const store::ActorTable& actors) {
    if (pass.mode != static_cast<uint8_t>(TargetMode::AllTargets) || calc.copy_every_fight || !calc.kept_actor_keys) {
        return nullptr;
    }
    return calc.kept_actor_keys->with_events(target, actors);
}

void count_rows(FightHealingCache& cache, const FightHealing& entry, int64_t sign) {
    for (const FightHealing::Row& row : entry.rows) {
        HealingTotal& total = cache.totals[row.actor];
        total.other += sign * row.other;
        total.raw += sign * row.raw;
        total.hits += sign * static_cast<int64_t>(row.hits);
        total.rows += sign;
        if (total.rows == 0) cache.totals.erase(row.actor);
    }
}

// Brings the kept rows to the scope's fights. Rows change only with a new
// stamp and stamps only grow, so the fights to read again are those newer
// than the newest kept; the sum of marks then shows whether anything else
// moved (a fight gone, an older copy back), and if so all are read again.
void sync_healing_cache(DpsCalculator& calc, FightHealingCache& cache, PassState& pass) {
    const store::SideHashSeeds side;
    // The rows as copied: a world boss's fight cut to its engagement keeps
    // its whole copy aside.
    auto copied = [&](EntityId target, const store::TargetFight& fight) -> const store::ActorTable& {
        for (const auto& [id, whole] : pass.whole_before_limit) {
            if (id == target) return whole.actors;
        }
        return fight.actors;
    };
    ScopeDigest* digest = pass.digest ? &*pass.digest : nullptr;
    ScopeDigest walked;
    if (!digest || digest->newest_stamp != cache.newest_stamp) {
        copy_all_scope_fights(calc, pass);
        walked.newest_stamp = cache.newest_stamp;
        for (const auto& [target, fight] : pass.scope) {
            const store::ActorTable& rows = copied(target, fight);
            walked.signature += fight_mark(target, rows.stamp());
            walked.seen_newest = std::max(walked.seen_newest, rows.stamp());
            if (rows.stamp() > cache.newest_stamp) walked.changed.emplace_back(target, fight_healing_rows(rows));
        }
        digest = &walked;
    }
    uint64_t expected = cache.signature;
    size_t size = cache.fights.size();
    for (const auto& [target, rows] : digest->changed) {
        if (auto kept = cache.fights.find(target); kept != cache.fights.end()) {
            expected -= fight_mark(target, kept->second.stamp);
        } else {
            ++size;
        }
        expected += fight_mark(target, rows.stamp);
    }
    const size_t fights = digest == &walked ? pass.scope.size() : digest->all().size();
    if (expected == digest->signature && size == fights) {
        for (auto& [target, rows] : digest->changed) {
            FightHealing& entry = cache.fights[target];
            count_rows(cache, entry, -1);
            entry = std::move(rows);
            count_rows(cache, entry, 1);
        }
        cache.signature = digest->signature;
        cache.newest_stamp = std::max(cache.newest_stamp, digest->seen_newest);
        return;
    }
    copy_all_scope_fights(calc, pass);
    cache.fights.clear();
    cache.totals.clear();
    cache.signature = 0;
    for (const auto& [target, fight] : pass.scope) {
        FightHealing& entry = cache.fights[target];
        entry = fight_healing_rows(copied(target, fight));
        count_rows(cache, entry, 1);
        cache.signature += fight_mark(target, entry.stamp);
        cache.newest_stamp = std::max(cache.newest_stamp, entry.stamp);
    }
}

// Each actor's key (the owner it is attributed to, or itself) and whether
// the key is a boss, in the actors' order, into `keys` (emptied first); `s`
// is the store's data under the caller's read lock.
[[gnu::noinline]] void actor_keys(const store::DataStorage& s, const ActorTable& actors,
                                  const AttributionMap& attribution, std::vector<std::pair<EntityId, bool>>& keys) {
    keys.clear();
    keys.reserve(actors.size());
    for (const auto& [actor, row] : actors) {
        auto mapped = attribution.find(actor);
        const EntityId key = mapped == attribution.end() ? actor : mapped->second;
        keys.emplace_back(key, s.bosses.contains(key));
    }
}

// The owners' name classes the attribution keeps, while the pass reads the
// kept names and the kept roster classes; none where it reads copies of its
// own (a name bound in the pass, a table given outright).
OwnerNameClasses* kept_owner_name_classes(DpsCalculator& calc, const PassState& pass,
                                          const RosterClassTable& class_by_name) {
    OwnerNameMemo& memo = calc.owner_names;
    const bool keep = !calc.copy_every_fight && calc.names.table && calc.names.stamp &&
                      &static_cast<const NameTable&>(pass.names) == &*calc.names.table && calc.roster_classes.table &&
                      &class_by_name == &*calc.roster_classes.table;
    if (!keep) return nullptr;
    // The owners of a long session come and go; the table is made afresh
    // rather than let grow.
    constexpr size_t kMostOwners = 4096;
    if (!memo.current || memo.names_stamp != *calc.names.stamp || memo.roster != calc.roster_classes.inputs ||
        memo.classes.size() > kMostOwners) {
        memo.classes.clear();
        memo.current = true;
        memo.names_stamp = *calc.names.stamp;
        memo.roster = calc.roster_classes.inputs;
    }
    return &memo.classes;
}

// Swaps the owed lists with the kept room.
void take_owed_room(PassRoom& room, OwedCodeSets& owed) noexcept {
    std::swap(room.owed_all, owed.all);
    std::swap(room.owed_own, owed.own);
    std::swap(room.owed_own_keys, owed.own_keys);
    std::swap(room.owed_targets, owed.targets);
}

}  // namespace

void reset_scope_tables(ScopeTables& t) {
    // Made in place rather than assigned a new set: the tables take the
    // seeds the new set's would have, and the seeds each table's move drew
    // (one a table, as many as making them drew) are skipped.
    const uint64_t before = store::hash_seeds_drawn();
    std::destroy_at(&t);
    std::construct_at(&t);
    store::skip_hash_seeds(store::hash_seeds_drawn() - before);
}

int64_t engagement_start(std::vector<int64_t> hit_times, int64_t anchor) {
    // Buckets of the gap's width by distance back from the anchor, without a
    // sort: within a bucket no step exceeds the gap, an empty bucket is a
    // step past it, so the run ends at the first empty bucket or at a step
    // from one bucket's farthest hit to the next one's nearest. n hits fill
    // at most n buckets past the anchor's own.
    constexpr auto kWidth = static_cast<uint64_t>(kEngagementGapMs);
    struct Bucket {
        uint64_t nearest = UINT64_MAX;
        uint64_t farthest = 0;
    };
    const size_t count = hit_times.size();
    std::vector<Bucket> buckets(count + 1);
    buckets[0] = {0, 0};  // the anchor
    for (const int64_t t : hit_times) {
        if (t > anchor) continue;
        const uint64_t back = static_cast<uint64_t>(anchor) - static_cast<uint64_t>(t);
        const uint64_t k = back / kWidth;
        if (k > count) continue;
        Bucket& b = buckets[k];
        b.nearest = std::min(b.nearest, back);
        b.farthest = std::max(b.farthest, back);
    }
    uint64_t reach = buckets[0].farthest;
    for (size_t k = 1; k <= count; ++k) {
        const Bucket& b = buckets[k];
        if (b.nearest == UINT64_MAX || b.nearest - reach > kWidth) break;
        reach = b.farthest;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(anchor) - reach);
}

void limit_world_boss_engagement(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    store::StoreLock& store = *calc.store;
    std::vector<EntityId> world_bosses;
    if (!pass.selection.target_ids.empty() && calc.npc_names && !calc.npc_names->field_boss_codes.empty()) {
        // One read lock for the codes of every target.
        ReadLock lock(store.mutex);
        for (EntityId target : pass.selection.target_ids) {
            auto code = store.data.mob_codes.find(target);
            if (code != store.data.mob_codes.end() && is_world_boss_code(calc, code->second)) {
                world_bosses.push_back(target);
            }
        }
    }
    pass.world_boss = !world_bosses.empty();
    snapshot.world_boss = pass.world_boss;
    // The windows are kept, but not where every fight is copied as it is.
    WorldBossWindows* windows = nullptr;
    if (!calc.copy_every_fight) {
        if (!calc.world_boss_windows) calc.world_boss_windows = std::make_unique<WorldBossWindows>();
        windows = calc.world_boss_windows.get();
    }
    struct EndPass {
        WorldBossWindows* windows;
        ~EndPass() {
            if (windows) windows->end_pass();
        }
    } end_pass{windows};
    if (!pass.world_boss) return;

    // Only the world bosses' fights are read below.
    ScopeTable records;
    {
        ReadLock lock(store.mutex);
        for (EntityId target : world_bosses) {
            if (auto it = store.data.target_fights.find(target); it != store.data.target_fights.end()) {
                records.emplace(target, it->second);
            }
        }
    }
    for (EntityId target : world_bosses) {
        auto record = records.find(target);
        if (record == records.end()) continue;
        const store::TargetFight& fight = record->second;
        auto encounter = calc.encounter_starts.find(target);
        const int64_t anchor = encounter != calc.encounter_starts.end() ? encounter->second : fight.last_hit_ms;
        int64_t start;
        auto cached = calc.engagement_starts.find(target);
        if (cached != calc.engagement_starts.end() && cached->second >= fight.first_hit_ms) {
            start = cached->second;
        } else {
            std::vector<int64_t> times;
            size_t samples = 0;
            for (const auto& [actor, row] : fight.actors) {
                for (const auto& [key, skill] : row.skills) samples += skill.hit_samples.items().size();
            }
            times.reserve(samples);
            for (const auto& [actor, row] : fight.actors) {
                for (const auto& [key, skill] : row.skills) {
                    for (const store::HitSample& hit : skill.hit_samples.items()) {
                        if (hit.at_ms() <= anchor) times.push_back(hit.at_ms());
                    }
                }
            }
            start = engagement_start(std::move(times), anchor);
        }
        calc.engagement_starts[target] = start;
        auto cut_to = [&](const store::TargetFight& limited) {
            if (auto whole = pass.scope.find(target); whole != pass.scope.end()) {
                pass.whole_before_limit.emplace_back(target, std::move(whole->second));
            }
            pass.scope[target] = limited;
        };
        if (windows) {
            if (const store::TargetFight* limited = windows->window(store, target, start)) cut_to(*limited);
            continue;
        }
        auto limited = store::target_damage_since(store, start, true, target);
        if (auto it = limited.find(target); it != limited.end()) cut_to(it->second);
    }
}

namespace {

// What a row adds to the tables besides its damage and class, after the
// display filter: the npc flag, healing, skill codes (of the actors still
// shown; the filter dropped the others' sets) and hits, as a full
// accumulation adds them.
void add_row_rest(ScopeTables& t, const store::ActorRow& row, const FightKeys* kept, size_t at, EntityId key,
                  EntityId target, bool non_player, bool rdps) {
    if (non_player) t.npc_damage.insert(key);
    if (heals(row)) {
        HealingSums& sums = t.healing[key];
        sums.self += as_i64(row.self_healing);
        sums.other += as_i64(row.other_healing);
        sums.raw += as_i64(row.heal_amount);
        sums.hits += row.heal_hits;
    }
    if (auto all = t.all_codes.find(key); all != t.all_codes.end()) {
        store::HashSet<uint32_t>* own = nullptr;
        for (const auto& [code_key, skill] : row.skills) {
            all->second.insert(code_key.first);
            if (code_key.second) continue;
            if (!own) own = &t.own_codes.find(key)->second;
            own->insert(code_key.first);
        }
    }
    HitTimeline& timeline = t.timelines[key];
    HitTimeline* per_target = rdps ? &t.target_timelines.find(target)->second[key] : nullptr;
    if (kept) {
        append_events(*kept, at, timeline, per_target);
    } else {
        append_events(row, timeline, per_target);
    }
    if (timeline.empty()) t.timelines.erase(key);
}

// What `add_row_rest` needs made before it, in the order a full
// accumulation makes it: the per-target timeline tables and the code sets
// are owed, their seeds drawn where a full accumulation draws them, and
// made with those seeds once the view is needed. The timelines draw no seed and no state reads them: they are
// made and filled then.
// `target_made` says the target's timeline table is made already (or needs
// none): it is asked of the table once a fight.
void make_row_rest_tables(OwedCodeSets& owed, bool own_code, EntityId key, bool new_key,
                          EntityId target, bool& target_made) {
    // Every accumulated key has its damage entry and its code set.
    if (new_key) owed.all.emplace_back(key, store::next_hash_seed());
    if (!target_made) {
        owed.targets.emplace_back(target, store::next_hash_seed());
        target_made = true;
    }
    if (!own_code) return;
    if (owed.own_keys.mark(key)) owed.own.emplace_back(key, store::next_hash_seed());
}

// Healing the same players did on the targets not shown: the kept sums
// over all fights less the shown fights' rows (integer sums, so the order
// they are taken in does not matter).
void add_healing_elsewhere(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    ScopeTables& t = pass.tables;
    const FightHealingCache& cache = *calc.fight_healing;
    std::vector<FightHealing::Row> shown_rows;
    for (EntityId target : pass.selected_order) {
        auto kept = cache.fights.find(target);
        if (kept == cache.fights.end()) continue;
        shown_rows.insert(shown_rows.end(), kept->second.rows.begin(), kept->second.rows.end());
    }
    ReadLock lock(store.mutex);
    for (const auto& [actor, total] : cache.totals) {
        HealingTotal rest = total;
        for (const FightHealing::Row& row : shown_rows) {
            if (row.actor != actor) continue;
            rest.other -= row.other;
            rest.raw -= row.raw;
            rest.hits -= row.hits;
            rest.rows -= 1;
        }
        if (rest.rows <= 0) continue;
        if (store.data.bosses.contains(actor)) continue;
        if (t.scope_members && !in_or_root_in(*t.scope_members, actor, pass.summon_owners)) continue;
        HealingSums& sums = t.healing[actor];
        sums.other += rest.other;
        sums.raw += rest.raw;
        sums.hits += static_cast<uint32_t>(rest.hits);
    }
}

}  // namespace

void accumulate_scope(DpsCalculator& calc, PassState& pass, Accumulation what) {
    store::StoreLock& store = *calc.store;
    ScopeTables& t = pass.tables;
    PassRoom& room = calc.pass_room;
    give_back_pass_room(calc, pass);
    reset_scope_tables(t);
    take_owed_room(room, pass.owed_codes);
    std::swap(pass.accumulated, room.accumulated);
    pass.accumulation_owed = what == Accumulation::State;
    const bool state_only = what == Accumulation::State;
    const uint8_t mode = pass.mode;

    if (mode == static_cast<uint8_t>(TargetMode::TrainTargets)) {
        t.train_set = pass.own.value_or(IdSet{});
        t.scope_members = *t.train_set;
    } else if (mode != static_cast<uint8_t>(TargetMode::PvpTargets) && calc.override_mode == 0 && !pass.world_boss) {
        IdSet members = pass.own.value_or(IdSet{});
        for (EntityId id : known_player_ids(store)) members.insert(id);
        members.insert(pass.roster.begin(), pass.roster.end());
        t.scope_members = std::move(members);
    }

    // The attribution reads the owners' classes by entity from the store. A
    // copy of them drew a seed here; skipping it keeps the seeds of the
    // tables after.
    store::skip_hash_seeds(1);
    const RosterClassTable& class_by_name = pass.roster_classes.get(store);
    OwnerNameClasses* name_classes = kept_owner_name_classes(calc, pass, class_by_name);
    const auto mob_codes = MobCodeLookup::live(store);
    // The bosses are asked of the store for the few ids in view, rather than
    // copied whole: a boss comes every few minutes and stays for the session.
    // The copy drew a seed; skipping it keeps the seeds of the tables after.
    store::skip_hash_seeds(1);

    KeptActorKeys* kept_keys = kept_actor_keys(calc, pass, class_by_name);
    // A pass that keeps only the state reads the rows of the few fights that
    // add a key, a class or a skill of their own to its tables; the others'
    // damage comes from the kept sums.
    const bool fold = state_only && kept_keys && !t.train_set;
    if (fold) kept_keys->start_fold();
    const IdSet selected(pass.selection.target_ids.begin(), pass.selection.target_ids.end());
    pass.selected_order.assign(selected.begin(), selected.end());
    // One read lock for the store's look-ups of every fight below.
    ReadLock lock(store.mutex);
    for (EntityId target : selected) {
        auto entry = pass.scope.find(target);
        if (entry == pass.scope.end()) continue;
        const store::TargetFight& fight = entry->second;
        const bool non_player = !store::is_player_in(store.data, target) && !store.data.nicknames.contains(target);
        AccumulatedFight& accumulated = pass.accumulated.emplace_back();
        accumulated.target = target;
        accumulated.non_player = non_player;
        auto work_out_keys = [&] {
            const AttributionMap attribution = infer_summon_owners_by_class_locked(
                store.data, fight.actors, pass.names, pass.summon_owners, class_by_name, mob_codes, name_classes);
            ActorKeys keys;
            if (!room.keys.empty()) {
                keys = std::move(room.keys.back());
                room.keys.pop_back();
            }
            actor_keys(store.data, fight.actors, attribution, keys);
            return keys;
        };
        const FightKeys* kept = kept_keys ? kept_keys->keys_of(target, fight.actors, work_out_keys) : nullptr;
        if (kept) {
            accumulated.kept_keys = &kept->keys;
        } else {
            accumulated.keys = work_out_keys();
        }
        bool target_made = !pass.rdps;
        // A key's damage from kept sums, and its class and own skill where
        // its row has them.
        auto add_key = [&](EntityId key, auto amount, const RowSums& row) {
            const auto [damage, new_key] = t.damage.try_emplace_spare(room.damage_nodes, key);
            damage->second += amount;
            if (row.class_index != kNoClass) {
                // One look-up: a new entry or one without a class takes it.
                const auto [known, made] = t.class_from_hits.try_emplace_spare(room.class_nodes, key);
                if (made || known->second == kNoClass) known->second = row.class_index;
            }
            make_row_rest_tables(pass.owed_codes, row.own_code, key, new_key, target, target_made);
        };
        if (fold && kept) {
            if (kept_keys->fold_last()) {
                // Only its damage and the target's timeline table, owed.
                if (!target_made && !kept->sums.empty()) {
                    pass.owed_codes.targets.emplace_back(target, store::next_hash_seed());
                }
                continue;
            }
            for (const FightKeys::Replayed& replayed : kept->replayed) {
                const EntityId key = kept->keys[replayed.row].first;
                const RowSums& row = kept->rows[replayed.row];
                add_key(key, replayed.damage, row);
            }
            continue;
        }
        if (state_only && kept) {
            // The same steps from the kept sums, without reading the rows.
            for (size_t at = 0; at < kept->rows.size(); ++at) {
                const auto [key, boss] = kept->keys[at];
                const RowSums& row = kept->rows[at];
                if (t.train_set && !in_or_root_in(*t.train_set, key, pass.summon_owners)) continue;
                if (boss) continue;
                add_key(key, row.damage, row);
            }
            continue;
        }
        const FightKeys* events = state_only || !kept ? nullptr : kept_keys->with_events(target, fight.actors);
        const ActorKeys& keys = accumulated.kept_keys ? *accumulated.kept_keys : accumulated.keys;
        size_t at = 0;
        for (const auto& [actor, row] : fight.actors) {
            const auto [key, boss] = keys[at++];
            if (t.train_set && !in_or_root_in(*t.train_set, key, pass.summon_owners)) continue;
            if (boss) continue;
            if (!state_only && non_player) t.npc_damage.insert(key);
            const auto [damage, new_key] = t.damage.try_emplace_spare(room.damage_nodes, key);
            damage->second += row.damage;
            if (!state_only && heals(row)) {
                HealingSums& sums = t.healing[key];
                sums.self += as_i64(row.self_healing);
                sums.other += as_i64(row.other_healing);
                sums.raw += as_i64(row.heal_amount);
                sums.hits += row.heal_hits;
            }
            if (row.class_index != kNoClass) {
                const auto [known, made] = t.class_from_hits.try_emplace_spare(room.class_nodes, key);
                if (made || known->second == kNoClass) known->second = row.class_index;
            }
            if (state_only) {
                make_row_rest_tables(pass.owed_codes, has_own_code(row), key, new_key, target, target_made);
                continue;
            }
            auto& all = t.all_codes[key];
            HitTimeline& timeline = t.timelines[key];
            HitTimeline* per_target = pass.rdps ? &t.target_timelines[target][key] : nullptr;
            for (const auto& [code_key, skill] : row.skills) {
                all.insert(code_key.first);
                if (!code_key.second) t.own_codes[key].insert(code_key.first);
            }
            if (events) {
                append_events(*events, at - 1, timeline, per_target);
            } else {
                append_events(row, timeline, per_target);
            }
            if (timeline.empty()) t.timelines.erase(key);
        }
    }
    lock.unlock();

    if (fold) kept_keys->add_folded_damage(t.damage);
    if (kept_keys) kept_keys->end_pass();

    // Healing the same players did on the targets not shown: the kept sums
    // over all fights less the shown fights' rows (integer sums, so the
    // order they are taken in does not matter).
    if (!calc.fight_healing) {
        const store::SideHashSeeds side;
        calc.fight_healing = std::make_unique<FightHealingCache>();
    }
    // Only the view reads the kept healing rows: a pass that may end without
    // one leaves them to its completion (the fights changed since they were
    // last brought up are then read again, as a pass without the digest
    // reads them).
    pass.healing_owed = state_only;
    if (state_only) return;
    sync_healing_cache(calc, *calc.fight_healing, pass);
    add_healing_elsewhere(calc, pass);
}

void give_back_pass_room(DpsCalculator& calc, PassState& pass) noexcept {
    // Nothing is kept for the next pass: it asks the allocator again.
    if (calc.copy_every_fight) {
        pass.tables.damage.clear();
        pass.tables.class_from_hits.clear();
        pass.accumulated.clear();
        pass.owed_codes.all.clear();
        pass.owed_codes.own.clear();
        pass.owed_codes.own_keys.clear();
        pass.owed_codes.targets.clear();
        return;
    }
    PassRoom& room = calc.pass_room;
    pass.tables.damage.clear_into(room.damage_nodes);
    pass.tables.class_from_hits.clear_into(room.class_nodes);
    try {
        for (AccumulatedFight& fight : pass.accumulated) {
            fight.kept_keys = nullptr;
            fight.keys.clear();
            if (fight.keys.capacity() > 0) room.keys.push_back(std::move(fight.keys));
        }
    } catch (...) {
        // Only the kept room is lost.
    }
    pass.accumulated.clear();
    // The list of fights too: a long session's runs to thousands.
    if (pass.accumulated.capacity() > room.accumulated.capacity()) std::swap(pass.accumulated, room.accumulated);
    OwedCodeSets& owed = pass.owed_codes;
    owed.all.clear();
    owed.own.clear();
    owed.own_keys.clear();
    owed.targets.clear();
    if (owed.all.capacity() + owed.own.capacity() + owed.own_keys.capacity() + owed.targets.capacity() > 0) {
        take_owed_room(room, owed);
    }
}

void complete_accumulation(DpsCalculator& calc, PassState& pass) {
    if (!pass.accumulation_owed) return;
    pass.accumulation_owed = false;
    ScopeTables& t = pass.tables;
    // The code sets as a full accumulation made them, then dropped as the
    // display filter dropped them.
    for (const auto& [target, seed] : pass.owed_codes.targets) {
        t.target_timelines.try_emplace(target, store::DrawnSeed{seed});
    }
    for (const auto& [key, seed] : pass.owed_codes.all) t.all_codes.try_emplace(key, store::DrawnSeed{seed});
    for (const auto& [key, seed] : pass.owed_codes.own) t.own_codes.try_emplace(key, store::DrawnSeed{seed});
    erase_if(t.all_codes, [&](const auto& entry) { return !t.damage.contains(entry.first); });
    erase_if(t.own_codes, [&](const auto& entry) { return !t.damage.contains(entry.first); });
    for (const AccumulatedFight& accumulated : pass.accumulated) {
        const store::TargetFight& fight = pass.scope.find(accumulated.target)->second;
        const FightKeys* kept = kept_events(calc, pass, accumulated.target, fight.actors);
        const ActorKeys& keys = accumulated.kept_keys ? *accumulated.kept_keys : accumulated.keys;
        size_t at = 0;
        for (const auto& [actor, row] : fight.actors) {
            const auto [key, boss] = keys[at++];
            if (t.train_set && !in_or_root_in(*t.train_set, key, pass.summon_owners)) continue;
            if (boss) continue;
            add_row_rest(t, row, kept, at - 1, key, accumulated.target, accumulated.non_player, pass.rdps);
        }
    }
    if (pass.healing_owed) {
        pass.healing_owed = false;
        sync_healing_cache(calc, *calc.fight_healing, pass);
    }
    add_healing_elsewhere(calc, pass);
}

void filter_displayed_actors(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id) {
    store::StoreLock& store = *calc.store;
    ScopeTables& t = pass.tables;
    const std::optional<EntityId> local =
        local_player_id ? std::optional<EntityId>(static_cast<EntityId>(*local_player_id)) : std::nullopt;

    // The party's names, live party and flagged players are asked of the
    // store for the few actors in view, under one read lock, rather than
    // copied whole: the names grow with the session. The three copies drew a
    // seed each; skipping them keeps the seeds of the tables made later.
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    store::skip_hash_seeds(3);
    // As `collect_party_nicknames`: the bound party names, the names with a
    // class, the names of the entities whose region is known.
    std::optional<std::vector<std::string_view>> region_names;
    auto region_named = [&](std::string_view name) {
        if (!region_names) {
            region_names.emplace();
            for (const auto& [entity, held] : s.nicknames) {
                if (store::actor_region(s, entity)) region_names->push_back(held);
            }
        }
        return std::find(region_names->begin(), region_names->end(), name) != region_names->end();
    };
    auto party_named = [&](const std::string& name) {
        return s.bound_party_names.contains(name) || s.class_by_name.contains(name) || region_named(name);
    };
    auto no_party_names = [&] {
        if (!s.bound_party_names.empty() || !s.class_by_name.empty()) return false;
        region_named({});
        return region_names->empty();
    };
    auto flagged = [&](EntityId id) { return s.nicknames.contains(id) && store::actor_identity_flags(s, id); };

    auto shown = [&](EntityId actor) {
        const EntityId root = store::resolve_owner_chain(actor, pass.summon_owners);
        if (local && (actor == *local || root == *local)) return true;
        if (pass.roster.contains(actor) || pass.roster.contains(root)) return true;
        if (pass.world_boss) return true;
        if (flagged(actor) || flagged(root)) return false;
        if (s.live_party.contains(actor) || s.live_party.contains(root)) return true;
        if (pass.names.empty() || no_party_names()) return true;
        auto name = pass.names.find(actor);
        if (name == pass.names.end()) name = pass.names.find(root);
        if (name == pass.names.end()) return true;
        return party_named(name->second);
    };
    erase_if(t.damage, [&](const auto& entry) { return !shown(entry.first); });
    erase_if(t.class_from_hits, [&](const auto& entry) { return !t.damage.contains(entry.first); });
    erase_if(t.all_codes, [&](const auto& entry) { return !t.damage.contains(entry.first); });
    erase_if(t.own_codes, [&](const auto& entry) { return !t.damage.contains(entry.first); });
}

int64_t battle_time_of(const PassState& pass) {
    if (pass.mode == static_cast<uint8_t>(TargetMode::TrainTargets)) {
        std::optional<int64_t> first, last;
        for (const auto& [actor, timeline] : pass.tables.timelines) {
            for (const HitEvent& event : timeline) {
                if (!first || event.time_ms < *first) first = event.time_ms;
                if (!last || event.time_ms > *last) last = event.time_ms;
            }
        }
        return first ? std::max<int64_t>(common::saturating_sub<int64_t>(*last, *first), 0) : 0;
    }
    const EntityId primary = pass.selection.primary;
    if (primary != 0) {
        auto it = pass.scope.find(primary);
        if (it == pass.scope.end()) return 0;
        return std::max<int64_t>(common::saturating_sub<int64_t>(it->second.last_hit_ms, it->second.first_hit_ms), 0);
    }
    std::optional<int64_t> first, last;
    for (EntityId target : pass.selection.target_ids) {
        auto it = pass.scope.find(target);
        if (it == pass.scope.end()) continue;
        if (!first || it->second.first_hit_ms < *first) first = it->second.first_hit_ms;
        if (!last || it->second.last_hit_ms > *last) last = it->second.last_hit_ms;
    }
    return first ? std::max<int64_t>(common::saturating_sub<int64_t>(*last, *first), 0) : 0;
}

}  // namespace analysis
