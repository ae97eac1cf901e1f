#include "analysis/dps_calculator.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "analysis/actor_rows.h"
#include "analysis/auto_mode.h"
#include "analysis/boss_names.h"
#include "analysis/boss_targets.h"
#include "analysis/log_util.h"
#include "analysis/phantom_rows.h"
#include "analysis/rdps.h"
#include "analysis/scope_accumulation.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "common/clock.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "store/identities.h"
#include "store/local_player.h"

namespace analysis {
namespace {

constexpr std::string_view kDpsCalculatorLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;
using WriteLock = std::unique_lock<store::StoreMutex>;

int64_t state_generation(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    return static_cast<int64_t>(store.data.identity_generation);
}

int64_t damage_generation(store::StoreLock& store) {
    return static_cast<int64_t>(store.data.damage_generation.load(std::memory_order_acquire));
}

// The store's identity repairs, in this order under one write lock.
void repair_identities(store::StoreLock& store) {
    WriteLock lock(store.mutex);
    store::reanchor_own_character(store.data);
    store::fix_self_class(store.data);
    store::restore_owner_name(store.data);
}

void set_store_current_target(store::StoreLock& store, EntityId target) {
    WriteLock lock(store.mutex);
    store.data.current_target_id = target;
}

// Answers a refreshed copy of the last snapshot when neither the store nor,
// in automatic mode, the automatic inputs moved.
bool take_shortcut(DpsCalculator& calc, const PassState& pass, int64_t state_gen, DpsSnapshot& snapshot,
                   PassView view) {
    if (pass.damage_gen != calc.seen_damage_gen || state_gen != calc.seen_state_gen) {
        calc.seen_damage_gen = pass.damage_gen;
        calc.seen_state_gen = state_gen;
        return false;
    }
    if (calc.override_mode == 0) {
        const bool moved = pass.scan.seen != calc.other_seen ||
                           (pass.scan.seen && calc.other_seen && pass.scan.seen_ms != calc.other_seen_ms) ||
                           pass.scan.map_id != calc.last_map_id || pass.scan.map_entered != calc.last_map_entered;
        if (moved) {
            calc.seen_damage_gen = pass.damage_gen;
            calc.seen_state_gen = state_gen;
            return false;
        }
    }
    if (!calc.last_snapshot) return false;
    // An owed view is built now; a pass without a view refreshes the header.
    if (calc.view_owed && view == PassView::Build) return false;

    DpsSnapshot& last = *calc.last_snapshot;
    const bool pvp = last.target_mode == target_mode_name(static_cast<uint8_t>(TargetMode::PvpTargets));
    last.solo_auto = pass.solo && !pvp;
    last.pvp_activity_ms = pass.scan.seen && pvp ? std::optional<int64_t>(pass.scan.seen_ms) : std::nullopt;
    int32_t boss = 0;
    if (last.target_id >= 1) {
        boss = last.target_id;
    } else if (last.target_mode == target_mode_name(static_cast<uint8_t>(TargetMode::BossTargets)) &&
               calc.last_boss_id >= 1) {
        boss = calc.last_boss_id;
    }
    if (boss >= 1) {
        store::StoreLock& store = *calc.store;
        const auto id = static_cast<EntityId>(boss);
        last.boss_hp = store::current_hp_of(store, id);
        last.boss_max_hp = store::max_hp_of(store, id).value_or(0);
        last.boss_dead = store::is_dead(store, id);
        if (last.target_id == 0) last.target_id = boss;
    }
    snapshot = last;
    return true;
}

void start_snapshot(DpsCalculator& calc, const PassState& pass, DpsSnapshot& snapshot) {
    snapshot = DpsSnapshot{};
    snapshot.target_mode = std::string(target_mode_name(pass.mode));
    snapshot.solo_auto = pass.solo && pass.mode != static_cast<uint8_t>(TargetMode::PvpTargets);
    snapshot.rdps_approximate = pass.rdps;
    snapshot.local_player_id = store::local_player_id_copy(*calc.store);
}

// The store part of a reset that clears damage, under one write lock: the
// recorded fights go, the bosses still fighting stay with their codes and
// names.
void reset_store_combat_data(store::StoreLock& store) {
    WriteLock lock(store.mutex);
    store::DataStorage& s = store.data;

    std::vector<EntityId> live;
    for (EntityId boss : s.bosses) {
        auto state = s.battle_state.find(boss);
        if (state == s.battle_state.end() || state->second.first != 0) live.push_back(boss);
    }
    if (live.empty()) live.assign(s.bosses.begin(), s.bosses.end());
    std::sort(live.begin(), live.end());

    std::vector<EntityId> fighting;
    for (EntityId boss : live) {
        if (s.target_fights.contains(boss)) fighting.push_back(boss);
    }
    if (!fighting.empty()) {
        LOG_INFO(kDpsCalculatorLog, "[FLUSH] resetting DPS for {} live boss(es): {}", fighting.size(), id_list(fighting));
    }
    store::HashMap<EntityId, std::string> names;
    for (EntityId boss : live) {
        if (auto it = s.entity_names.find(boss); it != s.entity_names.end()) names.emplace(boss, it->second);
    }

    s.target_fights.clear();
    s.fights_by_actor.clear();
    s.fight_kills.clear();
    s.held_repull_hits.clear();
    s.repulls_waiting.clear();
    s.hit_ledger.clear();
    s.hit_ledger_len = 0;
    s.redirected_hits.clear();
    s.class_by_entity.clear();
    s.class_changes += 1;
    s.summon_owner.clear();
    s.summons.clear();
    s.summon_candidates.clear();
    s.held_spirit_links.clear();
    s.pending_spirit_skill.clear();
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
    s.pvp_hit_log.clear();
    s.dead.clear();
    s.battle_state.clear();
    s.live_party.clear();
    s.deaths.clear();
    s.death_time_ms.clear();
    s.max_hp.clear();
    s.current_hp.clear();
    s.hp_updated_ms.clear();
    s.hp_streaks.clear();
    s.boss_reset_candidates.clear();
    s.replay_ghosts.clear();
    s.incoming_hits.clear();
    s.current_target_id = 0;

    const store::HashSet<EntityId> kept(live.begin(), live.end());
    erase_if(s.bosses, [&](EntityId boss) { return !kept.contains(boss); });
    erase_if(s.boss_mob_codes, [&](const auto& entry) { return !kept.contains(entry.first); });
    erase_if(s.boss_registered_ms, [&](const auto& entry) { return !kept.contains(entry.first); });
    const int64_t wall_now = common::unix_time_ms();
    for (EntityId boss : s.bosses) s.boss_registered_ms[boss] = wall_now;

    std::vector<std::pair<EntityId, store::MobCode>> codes;
    for (EntityId boss : live) {
        if (auto it = s.mob_codes.find(boss); it != s.mob_codes.end()) codes.emplace_back(boss, it->second);
    }
    if (!codes.empty()) {
        std::string pairs = "[";
        for (size_t i = 0; i < codes.size(); ++i) {
            pairs += fmt::format("{}({}, {})", i ? ", " : "", codes[i].first, codes[i].second);
        }
        LOG_INFO(kDpsCalculatorLog, "[FLUSH] retaining {} live boss mob_code(s): {}]", codes.size(), pairs);
    }
    s.mob_codes.clear();
    for (const auto& [boss, code] : codes) s.mob_codes.emplace(boss, code);
    s.entity_names = std::move(names);

    // Readings held by name for a later bind belong to the fight too.
    s.combat_power_by_entity.clear();
    s.gear_score_by_entity.clear();
    s.combat_power_since_reset.clear();
    s.gear_score_since_reset.clear();
    s.spawn_times.clear();
    // Effects on entities and who cast them: the buff records of the fight.
    s.effects_by_entity.clear();
    s.effect_casters_by_target.clear();
    s.effect_sequence.fetch_add(1);
    s.damage_generation.fetch_add(1);
}

}  // namespace

std::unique_ptr<DpsCalculator> new_dps_calculator(std::shared_ptr<store::StoreLock> store,
                                                  std::shared_ptr<i18n::NameTables> language_tables,
                                                  std::shared_ptr<store::NpcNameTable> npc_names,
                                                  std::shared_ptr<capture::PingTracker> ping) {
    auto calculator = std::make_unique<DpsCalculator>();
    calculator->store = std::move(store);
    calculator->language_tables = std::move(language_tables);
    calculator->npc_names = std::move(npc_names);
    calculator->ping = std::move(ping);
    return calculator;
}

uint8_t effective_mode(const DpsCalculator& calc) {
    return calc.override_mode != 0 ? calc.override_mode : static_cast<uint8_t>(calc.chosen_mode & 0xFF);
}

int64_t map_entry_time(const store::DataStorage& s) {
    if (!s.current_map) return 0;
    if (s.map_visit && s.map_visit->map_id == *s.current_map) return s.map_visit->entered_at_ms;
    return s.last_arrival_ms;
}

OtherPlayerScan scan_other_players(store::StoreLock& store, bool region_known) {
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    OtherPlayerScan scan;
    if (s.current_map) {
        scan.map_id = *s.current_map;
        scan.map_entered = map_entry_time(s);
        if (store::map_location_kind(scan.map_id, region_known) == store::LocationKind::Pve) return scan;
    }
    const auto attackers = store::recent_attackers(s);
    for (auto it = attackers.rbegin(); it != attackers.rend(); ++it) {
        const auto [time_ms, attacker] = *it;
        const EntityId root = store::resolve_owner_chain(attacker, s.summon_owner);
        if (static_cast<int32_t>(root) < 1 || time_ms < scan.map_entered || s.mob_codes.contains(root) ||
            s.bosses.contains(root)) {
            continue;
        }
        if ((s.players.contains(root) || s.nicknames.contains(root)) && !store::is_party_member(s, root)) {
            scan.seen = true;
            scan.seen_ms = time_ms;
            break;
        }
    }
    return scan;
}

namespace {

// The scope's entries leave their memory to the next pass.
struct ScopeNodesBack {
    PassState& pass;
    DpsCalculator& calc;
    ~ScopeNodesBack() {
        // Nothing is kept for the next pass: the healing rows are read again.
        if (calc.copy_every_fight) {
            calc.fight_healing.reset();
            return;
        }
        pass.scope.clear_into(calc.scope_nodes);
        if (pass.digest) {
            calc.digest_room = std::move(pass.digest->fights);
            calc.digest_room.clear();
        }
    }
};

// The accumulation's memory is kept for the next pass.
struct PassRoomBack {
    PassState& pass;
    DpsCalculator& calc;
    ~PassRoomBack() { give_back_pass_room(calc, pass); }
};

// The store brought up to date before the pass reads it: the PvP focus, the
// generation, the identity repairs and the parked PvP hits.
void prepare_store(DpsCalculator& calc, store::StoreLock& store, PassState& pass) {
    pass.mode = effective_mode(calc);
    set_pvp_focus(store, pass.mode == static_cast<uint8_t>(TargetMode::PvpTargets));
    sync_store_generation(calc);
    repair_identities(store);
    replay_parked_pvp_hits(store);
    log_owner_state(calc);
    follow_owner_change(calc);
}

// The scope of the pass, through a digest of the fights.
void open_scope(DpsCalculator& calc, store::StoreLock& store, PassState& pass, PassView view) {
    // Made in place: moving a table would draw a hash seed.
    ScopeDigest& digest = pass.digest.emplace();
    digest.newest_stamp = calc.fight_healing ? calc.fight_healing->newest_stamp : 0;
    // A pass that may end without a view leaves the healing rows to its
    // completion: the changed fights' rows are not read.
    if (view == PassView::StateOnly && pass.mode != static_cast<uint8_t>(TargetMode::BossTargets)) {
        digest.newest_stamp = UINT64_MAX;
    }
    if (!calc.copy_every_fight) digest.fights = std::move(calc.digest_room);
    // The single-target modes open only the few fights they choose
    // among, the boss mode only the recent ones and the boss's window,
    // the automatic step the recent ones and the encounter's: the fights
    // are left out and copied as they are opened. Not while the PvP
    // focus filters the fights (the automatic mode in PvP).
    const auto mode = static_cast<TargetMode>(calc.override_mode);
    const bool automatic = calc.override_mode == 0 && pass.mode != static_cast<uint8_t>(TargetMode::PvpTargets);
    digest.leave_out = !calc.copy_every_fight &&
                       (mode == TargetMode::LastHitByMe || mode == TargetMode::MostRecent ||
                        mode == TargetMode::MostDamage || mode == TargetMode::BossTargets || automatic);
    // The automatic step replaces the fights: their healing rows are
    // not read.
    if (automatic) digest.newest_stamp = UINT64_MAX;
    if (digest.leave_out) {
        if (!calc.fight_notes) {
            const store::SideHashSeeds side;
            calc.fight_notes = std::make_unique<FightNotes>();
        }
        digest.notes = calc.fight_notes.get();
    }
    pass.scope = scope_entity_table(store, true, calc.copy_every_fight ? nullptr : &calc.scope_nodes, &digest);
    pass.fights_left_out = digest.leave_out;
}

void drop_digest(DpsCalculator& calc, PassState& pass) {
    if (!calc.copy_every_fight) {
        calc.digest_room = std::move(pass.digest->fights);
        calc.digest_room.clear();
    }
    pass.digest.reset();
    pass.fights_left_out = false;
}

// The targets the mode chooses, their fights copied and the snapshot's
// target header filled.
void select_targets(DpsCalculator& calc, store::StoreLock& store, PassState& pass, DpsSnapshot& snapshot) {
    resolve_target_scope(calc, pass.scope, pass.names, pass.summon_owners, pass.roster_classes,
                         calc.copy_every_fight ? nullptr : &calc.kept_trims);
    pass.selection =
        select_boss_targets(calc, pass.scope, pass.names, pass.summon_owners, pass.digest ? &*pass.digest : nullptr);
    if (pass.selection.primary != calc.current_target_id) {
        LOG_INFO(kDpsCalculatorLog, "[COMBAT_TARGET] previous={} next={} mode={} name={} targets={} damage_gen={}",
                 calc.current_target_id, pass.selection.primary, target_mode_name(pass.mode), pass.selection.name,
                 pass.selection.target_ids.size(), damage_generation(store));
    }
    copy_scope_fights(calc, pass, pass.selection.target_ids);
    fill_target_header(calc, pass, snapshot);
    pass.own = selected_target_ids(calc, pass.summon_owners);
    pass.roster = boss_roster_members(calc, pass.selection.primary, pass.names);
    limit_world_boss_engagement(calc, pass, snapshot);
}

// The rows, the rDPS credit and the snapshot, from the full accumulation.
void build_view(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    complete_accumulation(calc, pass);
    pass.battle_time = battle_time_of(pass);
    std::vector<EntityId> timeline_actors;
    timeline_actors.reserve(pass.tables.timelines.size());
    for (const auto& [actor, timeline] : pass.tables.timelines) timeline_actors.push_back(actor);
    build_actor_rows(calc, pass, snapshot.local_player_id);
    reconcile_roster(calc, pass);
    collect_pass_buff_records(calc, pass, timeline_actors);
    apply_phantom_merges(calc, pass, decide_phantom_merges(calc, pass));
    prune_rows(calc, pass);
    credit_rdps(calc, pass, snapshot);
    assemble_snapshot(calc, pass, snapshot);
}

}  // namespace

PassKind compute_dps_snapshot(DpsSnapshot& snapshot, DpsCalculator& calc, PassView view) {
    if (!calc.store) {
        snapshot = DpsSnapshot{};
        snapshot.target_mode = std::string(target_mode_name(effective_mode(calc)));
        return PassKind::Full;
    }
    store::StoreLock& store = *calc.store;
    PassState pass;
    ScopeNodesBack scope_nodes_back{pass, calc};
    PassRoomBack pass_room_back{pass, calc};

    prepare_store(calc, store, pass);
    const int64_t state_gen = state_generation(store);
    pass.damage_gen = damage_generation(store);
    pass.rdps = store::local_region_known(store);
    pass.scan = scan_other_players(store, pass.rdps);
    pass.solo = calc.override_mode == 0 && solo_test(calc);
    if (take_shortcut(calc, pass, state_gen, snapshot, view)) return PassKind::Shortcut;
    if (!calc.copy_every_fight) pass.roster_classes.use_cache(calc.roster_classes);

    open_scope(calc, store, pass, view);
    // The automatic step and the train scope change or replace the fights;
    // the step reads the digest first.
    if (calc.override_mode == static_cast<uint8_t>(TargetMode::TrainTargets)) drop_digest(calc, pass);
    if (calc.override_mode == 0 && !pass.fights_left_out) drop_digest(calc, pass);
    {
        ReadLock lock(store.mutex);
        if (calc.copy_every_fight) {
            pass.names = store::entity_nickname_copy(store.data);
        } else {
            pass.names.take(calc.names, store.data);
        }
    }
    pass.summon_owners = store::summon_owner_copy(store);
    if (calc.override_mode == 0) {
        run_automatic_step(calc, pass);
        // The encounter's fights are made in the spare nodes' memory, which
        // they give back at the end of the pass.
        if (pass.digest) drop_digest(calc, pass);
    }

    pass.mode = effective_mode(calc);
    set_pvp_focus(store, pass.mode == static_cast<uint8_t>(TargetMode::PvpTargets));
    start_snapshot(calc, pass, snapshot);
    select_targets(calc, store, pass, snapshot);

    // A pass that may end without a view first accumulates what the state
    // reads; it fills the rest only if it turns out to build the view.
    const bool may_skip_view = view == PassView::StateOnly && pass.mode != static_cast<uint8_t>(TargetMode::BossTargets);
    accumulate_scope(calc, pass, may_skip_view ? Accumulation::State : Accumulation::Full);
    // What the filter drops cannot move what such a pass leaves where it
    // waits; its seeds are skipped where it would have skipped them.
    if (may_skip_view && filter_can_wait(calc, pass, snapshot.local_player_id)) {
        store::skip_hash_seeds(3);
    } else {
        filter_displayed_actors(calc, pass, snapshot.local_player_id);
    }
    if (pass.tables.damage.empty()) {
        if (calc.view_owed && !pass.selection.target_ids.empty()) {
            LOG_WARN(kDpsCalculatorLog, "[VIEW_OWED] an empty view keeps the numbers of a pass that built none");
        }
        answer_empty_view(calc, pass, snapshot);
        calc.view_owed = false;
        return PassKind::Full;
    }
    if (may_skip_view && !has_unnamed_row(calc, pass)) {
        remember_row_classes(calc, pass);
        drop_stale_view_caches(calc);
        calc.last_snapshot = snapshot;
        calc.view_owed = true;
        return PassKind::StateOnly;
    }
    build_view(calc, pass, snapshot);
    calc.view_owed = false;
    return PassKind::Full;
}

const RosterClassTable& PassRosterClasses::get(store::StoreLock& store) {
    if (table_) {
        store::skip_hash_seeds(seeds_drawn_);
        return *table_;
    }
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    if (!cache_) {
        const uint64_t before = store::hash_seeds_drawn();
        own_ = store::roster_class_by_name_in(s);
        seeds_drawn_ = store::hash_seeds_drawn() - before;
        table_ = &*own_;
        return *table_;
    }
    RosterClassCache& cache = *cache_;
    RosterInputs inputs = roster_inputs(s);
    const bool side = store::side_hash_seeds_on();
    if (cache.table && cache.inputs == inputs && cache.side_seeds == side) {
        store::skip_hash_seeds(cache.seeds_drawn);
    } else {
        const uint64_t before = store::hash_seeds_drawn();
        cache.table = store::roster_class_by_name_in(s);
        cache.seeds_drawn = store::hash_seeds_drawn() - before;
        cache.inputs = std::move(inputs);
        cache.side_seeds = side;
    }
    seeds_drawn_ = cache.seeds_drawn;
    table_ = &*cache.table;
    return *table_;
}

void fill_target_header(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot) {
    store::StoreLock& store = *calc.store;
    const EntityId next = pass.selection.primary;
    const EntityId previous = calc.current_target_id;
    if (next != 0 && next != previous && static_cast<int32_t>(next) != calc.last_boss_id) {
        WriteLock lock(store.mutex);
        store::clear_deaths(store.data);
    }
    // Moving from one boss to another: the fight save task takes a snapshot
    // at once, so the earlier boss's fight is saved as it stood.
    if (pass.mode == static_cast<uint8_t>(TargetMode::BossTargets) && previous != 0 && next != 0 &&
        next != previous) {
        calc.snapshot_requested = true;
    }
    calc.current_target_id = next;
    if (static_cast<int32_t>(next) > 0) calc.last_boss_id = static_cast<int32_t>(next);
    snapshot.target_name = pass.selection.name;
    if (pass.mode == static_cast<uint8_t>(TargetMode::PvpTargets) && pass.scan.seen) {
        snapshot.pvp_activity_ms = pass.scan.seen_ms;
    }
    snapshot.target_id = static_cast<int32_t>(next);
    set_store_current_target(store, next);
    snapshot.all_target_ids.clear();
    snapshot.all_target_ids.reserve(pass.selection.target_ids.size());
    for (EntityId id : pass.selection.target_ids) snapshot.all_target_ids.push_back(static_cast<int32_t>(id));
    // Mostly sorted already (the named selections are).
    if (!std::is_sorted(snapshot.all_target_ids.begin(), snapshot.all_target_ids.end())) {
        std::sort(snapshot.all_target_ids.begin(), snapshot.all_target_ids.end());
    }
    if (static_cast<int32_t>(next) > 0) {
        snapshot.boss_max_hp = store::max_hp_of(store, next).value_or(0);
        snapshot.boss_hp = store::current_hp_of(store, next);
        snapshot.boss_dead = store::is_dead(store, next);
    } else if (pass.mode == static_cast<uint8_t>(TargetMode::BossTargets) && calc.last_boss_id > 0) {
        // After a boss fight the header keeps showing the last boss.
        const auto boss = static_cast<EntityId>(calc.last_boss_id);
        snapshot.target_id = calc.last_boss_id;
        snapshot.boss_dead = store::is_dead(store, boss);
        if (snapshot.target_name.empty() && calc.npc_names) {
            snapshot.target_name = fallback_boss_name(store, *calc.npc_names, boss);
        }
    }
}

void copy_scope_fights(DpsCalculator& calc, PassState& pass, const std::vector<EntityId>& targets) {
    // The targets asked for are the scope's: the selection's or all.
    if (!pass.fights_left_out) return;
    ReadLock lock(calc.store->mutex);
    const auto& fights = calc.store->data.target_fights;
    for (EntityId target : targets) {
        auto at = std::lower_bound(pass.fights_copied.begin(), pass.fights_copied.end(), target);
        if (at != pass.fights_copied.end() && *at == target) continue;
        // A fight gone from the store since stays out; the entry's memory
        // comes from, and goes back to, the spare nodes.
        if (auto fight = fights.find(target); fight != fights.end()) {
            auto [entry, made] = pass.scope.try_emplace_spare(calc.scope_nodes, target, fight->second);
            if (!made) entry->second = fight->second;
        }
        pass.fights_copied.insert(at, target);
    }
}

void copy_all_scope_fights(DpsCalculator& calc, PassState& pass) {
    if (!pass.fights_left_out || !pass.digest) return;
    copy_scope_fights(calc, pass, digest_targets(*pass.digest));
    pass.fights_left_out = false;
    pass.fights_copied.clear();
}

void credit_rdps(DpsCalculator& calc, PassState& pass, DpsSnapshot&) {
    RdpsIdentity identity;
    identity.store = calc.store.get();
    identity.summon_owners = &pass.summon_owners;
    identity.names = &static_cast<const NameTable&>(pass.names);
    identity.name_groups = &pass.rows.name_groups;
    identity.phantom_merge = &pass.rows.phantom_merges;
    identity.rdps_flag = pass.rdps;
    if (calc.timelines_seen) calc.timelines_seen(pass.rows.timelines, pass.tables.target_timelines);
    RdpsInputs inputs;
    inputs.row_hits = std::move(pass.rows.timelines);
    inputs.target_hits = std::move(pass.tables.target_timelines);
    inputs.selected_targets.insert(pass.selection.target_ids.begin(), pass.selection.target_ids.end());
    inputs.buffs = pass.buff_records;
    pass.credit = compute_rdps_credit(std::move(inputs), identity, loaded_rdps_catalogs()).credit;
}

namespace {

// What the calculator remembers of the encounters and bosses seen so far.
void forget_encounters(DpsCalculator& calc) {
    calc.encounter_start.reset();
    calc.encounter_boss_first_hit.reset();
    calc.encounter_since_max = 0;
    calc.auto_target_id = 0;
    calc.encounter_starts.clear();
    calc.boss_name_tables.clear();
    calc.engagement_starts.clear();
    calc.boss_encounter_start = 0;
    calc.boss_snapshots.clear();
    calc.excluded_targets.clear();
    calc.saved_boss_targets.clear();
    calc.saved_boss_stats.clear();
    calc.snapshot_marks.clear();
    calc.reported_stale_bosses.clear();
}

}  // namespace

void reset_combat_data(DpsCalculator& calc, bool clear_damage) {
    store::StoreLock& store = *calc.store;
    LOG_INFO(kDpsCalculatorLog, "[COMBAT_RESET] clear_damage={} target={} last_boss={} local={} damage_gen={}", clear_damage,
             calc.current_target_id, calc.last_boss_id, common::debug_optional_number(store::local_player_id_copy(store)),
             damage_generation(store));
    calc.current_target_id = 0;
    calc.last_boss_id = 0;
    calc.last_snapshot.reset();
    calc.view_owed = false;
    calc.seen_damage_gen = -1;
    calc.chosen_mode = static_cast<uint32_t>(TargetMode::AllTargets);
    calc.other_seen = false;
    calc.idle_watch.current = false;
    if (clear_damage) {
        forget_encounters(calc);
        reset_store_combat_data(store);
    }
    set_store_current_target(store, 0);
}

void sync_store_generation(DpsCalculator& calc) {
    uint64_t marker;
    {
        ReadLock lock(calc.store->mutex);
        marker = calc.store->data.store_generation;
    }
    if (marker == calc.store_generation) return;
    calc.store_generation = marker;
    reset_combat_data(calc, false);
    forget_encounters(calc);
    calc.snapshot_requested = false;
    clear_name_cache(calc.class_name_cache);
}

void clear_name_cache(store::HashMap<std::string, std::string>& cache) { cache.clear(); }

void reset_combat(DpsCalculator& calc) {
    LOG_INFO(kDpsCalculatorLog, "[COMBAT_RESET_SOURCE] source=reset_combat_command");
    reset_combat_data(calc, true);
}

void restart_target_only(DpsCalculator& calc, const std::optional<std::string>& reason) {
    LOG_INFO(kDpsCalculatorLog, "[COMBAT_RESET_SOURCE] source=frontend_soft_restart reason={}",
             common::debug_optional(reason));
    reset_combat_data(calc, false);
}

}  // namespace analysis
