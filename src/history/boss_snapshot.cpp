/*
 * Folds skill rows and decides, pass by pass, which boss fights in the combat store become fight
 * records. snapshot_boss_fights drives the work: it copies the store's tables once, frees saved
 * bosses that came back, then takes the remaining targets one at a time through the gates, detail
 * building, party filter, phantom merge and assembly. What is remembered between passes sits in
 * the calculator: saved_boss_targets and saved_boss_stats keep a finished kill from being recorded
 * again, while snapshot_marks hold the figures last recorded for a boss not known to be dead.
 * settle_candidate writes them, so it has to follow each record made.
 */
#include "history/boss_snapshot.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis/target_details_builder.h"
#include "analysis/target_scope.h"
#include "common/clock.h"
#include "common/saturating.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/force_roster.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace history {
namespace {

constexpr std::string_view kBossSnapshotLog = "movrix_dps_lib::combat::dps_calculator";
using ReadLock = std::shared_lock<store::StoreMutex>;

// Relaxed access is enough, because no other data is published through this counter.
std::atomic<uint64_t> g_actor_lists{0};

int32_t signed_id(EntityId id) { return static_cast<int32_t>(id); }

// Asked before an actor list is built, since a list costs a copy of the nickname table and two
// store queries per actor.
bool trace_on() { return logging::enabled(logging::Level::Trace, kBossSnapshotLog); }

// Stored rows may carry short specialisation lists; a fold works on five.
constexpr size_t kSpecSlots = 5;

// Only grows the lists, with values that leave a sum, a maximum or a flag unchanged. Without it
// the slot loop in fold_skill_row would index past the end of a short list.
void pad_specs(SkillRow& row) {
    if (row.specs.size() < kSpecSlots) row.specs.resize(kSpecSlots, false);
    if (row.spec_hits.size() < kSpecSlots) row.spec_hits.resize(kSpecSlots, 0);
    if (row.spec_damage.size() < kSpecSlots) row.spec_damage.resize(kSpecSlots, 0);
    if (row.spec_min.size() < kSpecSlots) row.spec_min.resize(kSpecSlots, 0);
    if (row.spec_max.size() < kSpecSlots) row.spec_max.resize(kSpecSlots, 0);
}

// An incoming 0 means no minimum was seen and must not win: 120 with 0 stays 120, 120 with 80
// becomes 80.
int32_t folded_min(int32_t present, int32_t incoming) {
    return incoming > 0 && incoming < present ? incoming : present;
}

// Without a loaded name table the answer is false, so boss status then rests on the store's own
// flag.
bool npc_says_boss(const analysis::DpsCalculator& calc, store::MobCode code) {
    return calc.npc_names && store::npc_is_boss(*calc.npc_names, code);
}

// A target with no known mob code is not exempt and still has its adds merged.
bool exempt_code(const analysis::DpsCalculator& calc, std::optional<store::MobCode> code) {
    return code && analysis::is_world_boss_code(calc, *code);
}

// Removes the rows of boss entities, asking the store once per actor.
void retain_non_boss_rows(store::StoreLock& store, std::vector<SkillRow>& rows) {
    // Many rows share one actor, so the answer is cached for this call. The first row of an actor
    // inserts a placeholder and asks the store, and later rows reuse the result.
    store::HashMap<int32_t, bool> boss;
    std::erase_if(rows, [&](const SkillRow& row) {
        auto [it, fresh] = boss.try_emplace(row.actor_id, false);
        if (fresh) it->second = store::is_boss_entity(store, static_cast<EntityId>(row.actor_id));
        return it->second;
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Skill rows.

void fold_skill_row(SkillRow& present, const SkillRow& incoming) {
    // Each counter to be added up is listed here by member pointer. A counter added to SkillRow
    // but not to this list would silently keep the present row's value and lose the incoming one.
    int32_t SkillRow::*const summed[] = {
        &SkillRow::time,         &SkillRow::dmg,          &SkillRow::multi_hit_count,
        &SkillRow::multi_hit_damage, &SkillRow::multi_hit_hits, &SkillRow::crit,
        &SkillRow::parry,        &SkillRow::back,         &SkillRow::front,
        &SkillRow::block,        &SkillRow::perfect,      &SkillRow::def_perfect,
        &SkillRow::double_hit,   &SkillRow::endure,       &SkillRow::restore,
        &SkillRow::smite,        &SkillRow::powershard,   &SkillRow::regen,
    };
    // A sum that does not fit stops at the limit instead of wrapping: 2147483000 plus 1000 gives
    // 2147483647.
    for (auto field : summed) present.*field = common::saturating_add(present.*field, incoming.*field);
    present.min_dmg = folded_min(present.min_dmg, incoming.min_dmg);
    present.max_dmg = std::max(present.max_dmg, incoming.max_dmg);
    // The incoming row is const and may have short lists, so a copy is padded. Slots beyond the
    // fifth are not folded.
    SkillRow padded = incoming;
    pad_specs(padded);
    pad_specs(present);
    const SkillRow& in = padded;
    for (size_t i = 0; i < kSpecSlots; ++i) {
        present.specs[i] = present.specs[i] || in.specs[i];
        present.spec_hits[i] = common::saturating_add(present.spec_hits[i], in.spec_hits[i]);
        present.spec_damage[i] = common::saturating_add(present.spec_damage[i], in.spec_damage[i]);
        present.spec_min[i] = folded_min(present.spec_min[i], in.spec_min[i]);
        present.spec_max[i] = std::max(present.spec_max[i], in.spec_max[i]);
    }
}

// Actor id goes in the upper 32 bits and code in the lower, and the flag changes the pattern. The
// casts through uint32_t matter: a negative code widened directly would fill the upper half with
// ones and drown the actor id.
size_t SkillRowTable::KeyHash::operator()(const Key& k) const {
    const uint64_t a = static_cast<uint32_t>(std::get<0>(k));
    const uint64_t b = static_cast<uint32_t>(std::get<1>(k));
    return std::hash<uint64_t>{}((a << 32 | b) ^ (std::get<2>(k) ? 0x9e3779b97f4a7c15ull : 0));
}

void SkillRowTable::put(SkillRow row) {
    const Key key{row.actor_id, row.code, row.is_dot};
    // rows_.size() is the position the row is about to get, so for a new key the push_back must
    // follow with nothing added in between. The key is built first because the row is moved from
    // afterwards.
    const auto [it, fresh] = index_.try_emplace(key, rows_.size());
    if (fresh) {
        rows_.push_back(std::move(row));
    } else {
        rows_[it->second] = std::move(row);
    }
}

void SkillRowTable::fold(SkillRow row) {
    const Key key{row.actor_id, row.code, row.is_dot};
    // Same indexing as put, but a known key keeps its row and place and absorbs the new figures.
    // Whichever row arrives first therefore supplies the name, job and hit times.
    const auto [it, fresh] = index_.try_emplace(key, rows_.size());
    if (fresh) {
        rows_.push_back(std::move(row));
    } else {
        fold_skill_row(rows_[it->second], row);
    }
}

// Clearing the index along with the rows keeps it from pointing into a vector that has been moved
// away. The table is empty afterwards and can be filled again.
std::vector<SkillRow> SkillRowTable::take() {
    index_.clear();
    return std::move(rows_);
}

// ---------------------------------------------------------------------------
// The logs of each step of the pass.

std::string stage_actor_list(store::StoreLock& store, const std::vector<SkillRow>& rows) {
    g_actor_lists.fetch_add(1, std::memory_order_relaxed);
    std::vector<int32_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.actor_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    NameTable names;
    {
        // The lock covers the copy alone and is released before the queries below, which are
        // handed the store itself.
        ReadLock lock(store.mutex);
        names = store::entity_nickname_copy(store.data);
    }
    std::string out;
    for (int32_t id : ids) {
        const auto entity = static_cast<EntityId>(id);
        const auto name = names.find(entity);
        if (!out.empty()) out += ' ';
        // Actor 42 without a nickname, flagged as a boss and with a mob code, prints as
        // 42/''/b1/m1.
        fmt::format_to(std::back_inserter(out), "{}/'{}'/b{}/m{}", id, name == names.end() ? "" : name->second,
                       store::is_boss_entity(store, entity) ? 1 : 0, store::has_mob_code(store, entity) ? 1 : 0);
    }
    return out;
}

uint64_t stage_actor_list_count() { return g_actor_lists.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Candidates.

SnapshotPass begin_snapshot_pass(analysis::DpsCalculator& calc, bool force) {
    SnapshotPass pass;
    pass.force = force;
    analysis::sync_store_generation(calc);
    store::StoreLock& store = *calc.store;
    pass.mob_codes = store::mob_code_table_copy(store);
    pass.table = analysis::scope_entity_table(store, false);
    {
        ReadLock lock(store.mutex);
        pass.nicknames = store::entity_nickname_copy(store.data);
    }
    // Read once, so that the idle time of every candidate is measured against the same instant.
    pass.now_ms = common::unix_time_ms();
    return pass;
}

void release_revived_bosses(analysis::DpsCalculator& calc, const SnapshotPass& pass) {
    store::StoreLock& store = *calc.store;
    // Ids are collected first and erased afterwards, because erasing from saved_boss_targets while
    // looping over it would invalidate the iteration.
    std::vector<EntityId> revived;
    for (EntityId id : calc.saved_boss_targets) {
        const auto entry = pass.table.find(id);
        // A saved boss with no entry in the table has no figures to compare and stays saved.
        if (entry == pass.table.end()) continue;
        const auto stats = calc.saved_boss_stats.find(id);
        // A fight begun after the saved one ended is a new pull of the boss,
        // to be saved too, dead again or not.
        const bool new_pull = stats != calc.saved_boss_stats.end() &&
                              entry->second.first_hit_ms > stats->second.last_hit_ms;
        if (!new_pull && store::is_dead(store, id)) continue;
        // Being alive is not enough: identical first hit, last hit and damage mean nothing has
        // happened since the save, and freeing the boss would record the same fight twice. A saved
        // boss without stored figures counts as changed.
        const bool changed = stats == calc.saved_boss_stats.end() ||
                             stats->second != analysis::SavedBossStats{entry->second.first_hit_ms,
                                                                       entry->second.last_hit_ms,
                                                                       entry->second.damage};
        if (changed) revived.push_back(id);
    }
    for (EntityId id : revived) {
        calc.saved_boss_targets.erase(id);
        calc.saved_boss_stats.erase(id);
        LOG_INFO(kBossSnapshotLog, "[BOSS_UNSAVE] entity={} removed from saved_boss_targets (revived)", signed_id(id));
    }
}

std::vector<EntityId> choose_candidates(analysis::DpsCalculator& calc, const SnapshotPass& pass) {
    store::StoreLock& store = *calc.store;
    std::vector<EntityId> out;
    for (const auto& [target, entry] : pass.table) {
        if (calc.saved_boss_targets.contains(target)) continue;
        // A target with a nickname is left out before any boss test is made.
        if (pass.nicknames.contains(target)) continue;
        // A fresh spawn waits for its fight, unless it is a killed boss back
        // under its id and the fight held is the kill's, from before.
        if (store::is_recent_spawn(store, target)) {
            const auto spawned = store::spawn_time_of(store, target);
            // With a spawn at 90000, a last hit at 91000 belongs to the new life and waits. A last
            // hit at 80000 passes if the kill is confirmed. An unknown spawn time waits too.
            if (!spawned || entry.last_hit_ms >= *spawned || !store::is_confirmed_kill(store, target)) continue;
        }
        if (store::is_boss_entity(store, target)) {
            out.push_back(target);
            continue;
        }
        // The store's flag did not settle it, so the mob code decides: a boss by the name table,
        // or a training dummy. A target without a code cannot qualify here.
        const auto code = pass.mob_codes.find(target);
        if (code == pass.mob_codes.end()) continue;
        if (npc_says_boss(calc, code->second) || analysis::is_training_dummy(code->second)) out.push_back(target);
    }
    LOG_TRACE(kBossSnapshotLog, "snapshot_boss_fights: {} candidate targets", out.size());
    return out;
}

// Filters the table down to non-boss mobs fought alongside the boss. The table has to be the one
// candidate.entry came from, or the two hit windows would be measured from different starts.
std::vector<EntityId> boss_adds(analysis::DpsCalculator& calc, const SnapshotPass& pass, const ScopeTable& table,
                                const BossCandidate& candidate) {
    store::StoreLock& store = *calc.store;
    const store::TargetFight& boss = candidate.entry;
    std::vector<EntityId> adds;
    for (const auto& [target, entry] : table) {
        if (target == candidate.target) continue;
        if (store::is_boss_entity(store, target)) continue;
        const auto code = pass.mob_codes.find(target);
        if (code == pass.mob_codes.end()) continue;
        if (pass.nicknames.contains(target)) continue;
        if (npc_says_boss(calc, code->second)) continue;
        // Both ends are inclusive: for a boss fight from 1000 to 9000, an add first hit at 9000
        // overlaps and one first hit at 9001 does not.
        if (entry.last_hit_ms < boss.first_hit_ms || boss.last_hit_ms < entry.first_hit_ms) continue;
        // Overlap alone could bring in a mob fought elsewhere by others, so at least one attacker
        // must have hit both.
        const bool shared = std::any_of(entry.actors.begin(), entry.actors.end(),
                                        [&](const auto& actor) { return boss.actors.contains(actor.first); });
        if (shared) adds.push_back(target);
    }
    // The first add with a row the boss lacks gives that row its hit times,
    // so the adds go by id: the table's order follows its seed, which moves
    // with every table made before it.
    std::sort(adds.begin(), adds.end());
    return adds;
}

std::optional<BossCandidate> open_candidate(analysis::DpsCalculator& calc, const SnapshotPass& pass,
                                            EntityId target) {
    store::StoreLock& store = *calc.store;
    BossCandidate c;
    c.target = target;
    c.scope_start = analysis::target_details_scope(calc, target);

    ScopeTable bounded;
    // Points at the pass's table unless a scope start asks for a bounded one. The bounded table is
    // a local that must outlive every use of this pointer, including the call to boss_adds.
    const ScopeTable* table = &pass.table;
    if (c.scope_start) {
        bounded = store::target_damage_since(store, *c.scope_start, false, target);
        table = &bounded;
    }
    const auto found = table->find(target);
    // The target was chosen from the pass's table, so it can be absent once the table is bounded
    // at the scope start.
    if (found == table->end()) return std::nullopt;
    c.entry = found->second;

    c.duration_ms = std::max<int64_t>(0, c.entry.last_hit_ms - c.entry.first_hit_ms);
    // This gate and the damage gate hold for forced passes too.
    if (c.duration_ms < kMinFightDurationMs) return std::nullopt;
    if (c.entry.damage <= 0) return std::nullopt;

    c.dead = store::is_dead(store, target);
    const int64_t idle = pass.now_ms - c.entry.last_hit_ms;
    // Ten seconds without a hit end the fight even if no death was seen. A living boss with a
    // 12000 ms fight, idle for 3000 ms, is skipped as too short for a live record; once idle for
    // 10000 ms it passes as final.
    if (idle >= kFinalIdleMs) {
        c.final_flag = true;
    } else {
        c.final_flag = c.dead;
        if (!pass.force && !c.dead && c.duration_ms < kLiveRecordDurationMs) return std::nullopt;
    }
    // Skips a boss whose damage, attacker count and force generation all equal those of its last
    // record, so repeated passes do not emit duplicates. A dead boss goes through regardless,
    // because its final record must be made and the boss saved.
    if (!c.dead && !pass.force) {
        const analysis::SnapshotMark now{c.entry.damage, c.entry.actors.size(), store::force_generation(store)};
        if (const auto mark = calc.snapshot_marks.find(target); mark != calc.snapshot_marks.end() && mark->second == now)
            return std::nullopt;
    }

    // The skill rows have a scope start of their own, separate from the one that bounds the combat
    // entry.
    c.since = analysis::skill_details_scope_start(calc, target);
    analysis::build_target_details(c.details, calc, target, std::nullopt, c.since);
    if (trace_on()) {
        LOG_TRACE(kBossSnapshotLog, "[SNAP_FILTER] boss={} stage=raw actors=[{}]", signed_id(target),
                  stage_actor_list(store, c.details.skills));
    }

    if (calc.boss_adds_enabled && !exempt_code(calc, store::mob_code_of(store, target))) {
        const std::vector<EntityId> adds = boss_adds(calc, pass, *table, c);
        if (!adds.empty()) {
            // The boss's rows go in first, so they keep their order and identity fields, and the
            // adds only fold into them or append new rows.
            SkillRowTable rows;
            for (auto& row : c.details.skills) rows.put(std::move(row));
            // Adds are counted from the encounter start kept for the boss, if there is one, not
            // from the start of the boss's own rows.
            std::optional<int64_t> add_since;
            if (const auto it = calc.encounter_starts.find(target); it != calc.encounter_starts.end())
                add_since = it->second;
            for (EntityId add : adds) {
                analysis::TargetDetailsResponse add_details;
                analysis::build_target_details(add_details, calc, add, std::nullopt, add_since);
                for (auto& row : add_details.skills) rows.fold(std::move(row));
            }
            c.details.skills = rows.take();
        }
    }

    {
        ReadLock lock(store.mutex);
        c.nicknames = store::entity_nickname_copy(store.data);
    }
    c.owners = store::summon_owner_copy(store);

    // Runs after the merge so that boss actors among the adds' rows are dropped as well.
    retain_non_boss_rows(store, c.details.skills);
    if (trace_on()) {
        LOG_TRACE(kBossSnapshotLog, "[SNAP_FILTER] boss={} stage=after_boss_retain actors=[{}]", signed_id(target),
                  stage_actor_list(store, c.details.skills));
    }
    return c;
}

// ---------------------------------------------------------------------------
// The end of a candidate and the whole pass.

void settle_candidate(analysis::DpsCalculator& calc, const SnapshotPass& pass, const BossCandidate& candidate) {
    const EntityId target = candidate.target;
    if (candidate.final_flag && candidate.dead) {
        calc.saved_boss_targets.insert(target);
        // The figures come from the pass's table, not from candidate.entry, which may be bounded
        // at a scope start. release_revived_bosses compares them with that same unbounded table,
        // and bounded figures would look changed on the next pass.
        if (const auto entry = pass.table.find(target); entry != pass.table.end()) {
            calc.saved_boss_stats[target] = {entry->second.first_hit_ms, entry->second.last_hit_ms,
                                             entry->second.damage};
        }
        calc.snapshot_marks.erase(target);
    } else {
        // Here candidate.entry is right, since open_candidate compares the mark with the entry it
        // has just opened. A fight that went idle without a death also lands here, so it can be
        // recorded again if its figures move.
        calc.snapshot_marks[target] = {candidate.entry.damage, candidate.entry.actors.size(),
                                       store::force_generation(*calc.store)};
    }
    if (candidate.final_flag && calc.last_boss_id == static_cast<int32_t>(target)) {
        calc.last_boss_id = 0;
        // Clearing the current target writes to the store, so this takes the exclusive lock where
        // the reads elsewhere share it.
        std::unique_lock lock(calc.store->mutex);
        calc.store->data.current_target_id = 0;
    }
}

std::vector<FightRecord> snapshot_boss_fights(analysis::DpsCalculator& calc, bool force) {
    std::vector<FightRecord> records;
    if (!calc.store) return records;
    SnapshotPass pass = begin_snapshot_pass(calc, force);
    release_revived_bosses(calc, pass);
    // The candidates are a separate vector, so settle_candidate may change the saved set during
    // the loop. Revived bosses have to be released before this call, which skips everything still
    // saved.
    for (EntityId target : choose_candidates(calc, pass)) {
        std::optional<BossCandidate> candidate = open_candidate(calc, pass, target);
        // A gated candidate is not settled: its marks and saved state stay as they were, and a
        // later pass tries it again.
        if (!candidate) continue;
        filter_party(calc, *candidate);
        merge_phantoms(calc, *candidate);
        records.push_back(assemble_fight_record(calc, pass, *candidate));
        settle_candidate(calc, pass, *candidate);
    }
    return records;
}

}  // namespace history
