// The last stage of a pass: rDPS credit into rows, rates and shares, combat
// power, gear score and deaths, the world-boss groups, the snapshot caches,
// and the empty view.

#include <cmath>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis/boss_names.h"
#include "analysis/combat_power.h"
#include "analysis/dps_calculator.h"
#include "analysis/log_util.h"
#include "analysis/skill_codes.h"
#include "analysis/world_boss_groups.h"
#include "common/text_form.h"
#include "logging/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kSnapshotAssemblyLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;

// Writes each credited actor's rDPS figures onto its row, first making a row where a buff giver
// has none. With no credit at all it returns at once, and the rows keep the rDPS fields they came
// with.
void credit_rows(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    if (pass.credit.empty()) return;
    double added = 0, reduced = 0;
    for (const auto& [actor, credit] : pass.credit) {
        added += credit.added;
        reduced += credit.reduced;
    }
    LOG_TRACE(kSnapshotAssemblyLog, "[RDPS] buffs={} beneficiaries={} added={} reduced={}", pass.buff_records.size(), pass.credit.size(),
              added, reduced);
    store::HashMap<EntityId, store::ClassIndex> classes;
    bool classes_read = false;
    for (const auto& [actor, credit] : pass.credit) {
        auto row = snapshot.map.find(actor);
        // A missing row is made only when rDPS is on, the actor gave a positive amount and its
        // name is known. An actor with nothing but a reduction gets no row, and its credit is
        // skipped below.
        if (row == snapshot.map.end() && credit.added > 0 && pass.rdps) {
            auto name = pass.names.find(actor);
            if (name != pass.names.end()) {
                // The class table is copied on the first row that needs it and reused for the
                // rest, so a pass where every credited actor already has a row makes no copy.
                if (!classes_read) {
                    classes = store::copy_entity_classes(*calc.store);
                    classes_read = true;
                }
                auto cls = classes.find(actor);
                std::string job = cls == classes.end() ? std::string() : std::string(class_job_name(cls->second));
                // An actor without a known class gets an empty job here, which fill_rates later
                // turns into "Unknown". The returned iterator replaces the end iterator, so the
                // two assignments below reach the new row.
                row = snapshot.map.emplace(actor, new_dps_row(static_cast<int32_t>(actor), name->second, job)).first;
            }
        }
        if (row == snapshot.map.end()) continue;
        row->second.rdps_added = credit.added;
        row->second.rdps_reduced = credit.reduced;
    }
    for (const auto& [id, row] : snapshot.map) {
        // Only credits of at least 1.0 in size, of either sign, are traced, so rows with none do
        // not fill the log.
        if (std::fabs(row.rdps_added) >= 1.0 || std::fabs(row.rdps_reduced) >= 1.0) {
            LOG_TRACE(kSnapshotAssemblyLog, "[RDPS_ROW] uid={} nick='{}' job={} added={} reduced={}", id,
                      log_text(row.nickname), row.job, row.rdps_added, row.rdps_reduced);
        }
    }
}

// Derives the per-second figures and shares from the raw sums. It must run after credit_rows,
// whose figures feed rdps, and after the scope filter, so that the healing total covers only the
// rows that stay. The damage total comes from the pass instead and does not shrink when rows are
// removed.
void fill_rates(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    store::StoreLock& store = *calc.store;
    // Fights of up to 1000 ms count as one full second, which keeps short ones from inflating the
    // rates and rules out division by zero. For example, 5000 damage in 400 ms gives 5000 per
    // second, while the same in 2500 ms gives 2000.
    const double divisor = static_cast<double>(pass.battle_time >= 1001 ? pass.battle_time : 1000);
    double healing_total = 0;
    for (const auto& [id, row] : snapshot.map) healing_total += row.other_healing + row.self_healing;
    // Both totals are raised to at least 1, so a pass without healing or damage yields shares of 0
    // rather than NaN.
    const double h = std::max(healing_total, 1.0);
    const double t = std::max(pass.rows.total_damage, 1.0);
    for (auto& [id, row] : snapshot.map) {
        if (row.job.empty()) row.job = "Unknown";
        row.actor_id = static_cast<int32_t>(id);
        double raw = row.amount - row.rdps_reduced + row.rdps_added;
        // The negated comparison catches NaN as well as negative values. An amount of 900 with 300
        // reduced and 50 added gives 650; with 1000 reduced and nothing added it would be -100 and
        // becomes 0.
        if (!(raw >= 0)) raw = 0;
        row.dps = row.amount / divisor * 1000;
        row.rdps = raw / divisor * 1000;
        row.healing = row.self_healing + row.other_healing;
        row.hps = row.healing / divisor * 1000;
        row.healing_percent = row.healing / h * 100;
        row.damage_contribution = row.amount / t * 100;
        NameAmbiguityCache* ambiguity = calc.copy_every_fight ? nullptr : &calc.ambiguous_names;
        // When a lookup finds nothing, the row keeps the value it already had.
        if (auto cp = lookup_combat_power_in_pass(store, id, ambiguity)) row.cp = *cp;
        if (auto gs = lookup_gear_score(store, id)) row.gs = *gs;
        row.deaths = store::death_count_of(store, id);
    }
    snapshot.battle_time = pass.battle_time;
}

// Stores the finished snapshot under its boss for later views. Stale entries go first, and only
// the boss mode with a positive target id adds new ones.
void update_caches(DpsCalculator& calc, const PassState& pass, const DpsSnapshot& snapshot) {
    store::StoreLock& store = *calc.store;
    drop_stale_view_caches(calc);
    const bool boss_mode = pass.mode == static_cast<uint8_t>(TargetMode::BossTargets);
    if (boss_mode && snapshot.target_id > 0) {
        calc.boss_snapshots.insert_or_assign(static_cast<EntityId>(snapshot.target_id), snapshot);
    }
    // The name table is stricter than the snapshot cache: it also needs override mode 0 and a
    // target that is no world boss. It records the current map id and entry, which
    // drop_stale_view_caches compares later to discard it after a map change.
    if (boss_mode && calc.override_mode == 0 && snapshot.target_id > 0 && !snapshot.world_boss) {
        BossNameTableEntry table;
        table.target_id = static_cast<EntityId>(snapshot.target_id);
        table.encounter_start = calc.encounter_start;
        table.map_id = calc.last_map_id;
        table.map_entered = calc.last_map_entered;
        for (const auto& [id, row] : snapshot.map) {
            table.actors.push_back({id, row.nickname, store::server_tag_of(store, id)});
        }
        calc.boss_name_tables.insert_or_assign(table.target_id, std::move(table));
    }
}

}  // namespace

void drop_stale_view_caches(DpsCalculator& calc) {
    store::StoreLock& store = *calc.store;
    // A cached boss view lives as long as the store has combat data for the target and the target
    // is not excluded.
    erase_if(calc.boss_snapshots, [&](const auto& entry) {
        return !store::has_combat_data(store, entry.first) || calc.excluded_targets.contains(entry.first);
    });
    erase_if(calc.boss_name_tables, [&](const auto& entry) {
        return !store::has_combat_data(store, entry.first) || entry.second.map_id != calc.last_map_id ||
               entry.second.map_entered != calc.last_map_entered;
    });
}

// The order of the steps matters: credit may add rows, the scope filter then removes outsiders,
// the rates need the final rows, and the caches and last_snapshot copy the result with its groups.
// The rows are moved out of the pass, so pass.rows.rows must not be read afterwards; the total
// beside them stays usable.
void assemble_snapshot(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    snapshot.map = std::move(pass.rows.rows);
    credit_rows(calc, pass, snapshot);
    if (const auto& members = pass.tables.scope_members) {
        // Filtering after credit_rows also drops rows that were just made for buff givers outside
        // the scope. Without a member set, all rows stay.
        std::erase_if(snapshot.map, [&](const auto& entry) { return !members->contains(entry.first); });
    }
    fill_rates(calc, pass, snapshot);
    if (snapshot.world_boss) snapshot.world_boss_groups = build_world_boss_groups(*calc.store, snapshot.map);
    update_caches(calc, pass, snapshot);
    calc.last_snapshot = snapshot;
}

// Chooses what to show when the pass has no rows of its own: the previous numbers, or the bare
// snapshot. Each path leaves last_snapshot equal to the snapshot returned, so the next pass starts
// from what was shown.
void answer_empty_view(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    store::StoreLock& store = *calc.store;
    auto& last = calc.last_snapshot;
    if (pass.selection.target_ids.empty()) {
        const auto boss = static_cast<EntityId>(calc.last_boss_id);
        if (pass.mode == static_cast<uint8_t>(TargetMode::BossTargets) && calc.last_boss_id > 0 &&
            store::is_dead(store, boss)) {
            // The killed boss stays on screen with its last numbers.
            const std::string label = calc.npc_names ? fallback_boss_name(store, *calc.npc_names, boss) : "";
            // The old view is reused only if it has the same target mode and at least one row. It
            // is changed in place and then copied out, so the dead flag and the target id carry
            // over to later passes.
            if (last && last->target_mode == snapshot.target_mode && !last->map.empty()) {
                last->boss_dead = true;
                last->target_id = calc.last_boss_id;
                if (last->target_name.empty()) last->target_name = label;
                snapshot = *last;
                return;
            }
        }
        // Logged only when a view with rows is about to be replaced. Once an empty snapshot has
        // been stored, further empty passes stay silent.
        if (last && !last->map.empty()) {
            LOG_INFO(kSnapshotAssemblyLog, "[COMBAT_DISPLAY_EMPTY] reason=no_selected_targets last_boss={} local={} damage_gen={}",
                     calc.last_boss_id, common::debug_optional_number(snapshot.local_player_id), pass.damage_gen);
        }
        last = snapshot;
        return;
    }
    // The view keeps the last numbers while the new targets have none.
    if (last && last->target_mode == snapshot.target_mode) {
        // Only the target's identity is taken from the new snapshot; rows, battle time and boss
        // health remain those of the last one.
        last->target_name = snapshot.target_name;
        last->target_mode = snapshot.target_mode;
        last->target_id = snapshot.target_id;
        snapshot = *last;
        return;
    }
    // With no earlier view, or one from another mode, the new snapshot is stored as it is, so
    // numbers from one mode do not appear under another.
    last = snapshot;
}

}  // namespace analysis
