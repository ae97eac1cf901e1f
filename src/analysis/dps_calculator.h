#pragma once
// The combat processor: one `compute_dps_snapshot` call turns the combat
// store into the live meter view, keeping its own state between passes in
// `DpsCalculator`. Callers hold the calculator lock for the whole pass and no
// store lock; the pass takes store locks itself, one short lock per step.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/dps_snapshot.h"
#include "analysis/kept_actor_keys.h"
#include "analysis/world_boss_windows.h"
#include "analysis/name_caches.h"
#include "analysis/pass_tables.h"
#include "analysis/pvp_focus.h"
#include "analysis/summon_attribution.h"
#include "store/data_storage.h"
#include "store/target_windows.h"

namespace capture {
class PingTracker;
}
namespace i18n {
struct NameTables;
}

namespace analysis {

// The actors shown for one boss target, with the encounter and map visit
// they were shown in.
struct BossNameTableEntry {
    struct Actor {
        store::EntityId actor_id = 0;
        std::string nickname;
        std::optional<std::string> server_tag;
    };
    store::EntityId target_id = 0;
    std::optional<int64_t> encounter_start;
    uint32_t map_id = 0;
    int64_t map_entered = 0;
    std::vector<Actor> actors;
};

// The targets one pass selected: their name, ids and the primary target.
struct TargetSelection {
    std::string name;
    std::vector<store::EntityId> target_ids;
    store::EntityId primary = 0;
};

// A saved boss's figures over all its hits when it was saved.
struct SavedBossStats {
    int64_t first_hit_ms = 0;
    int64_t last_hit_ms = 0;
    int64_t total_damage = 0;
    bool operator==(const SavedBossStats&) const = default;
};

// What a boss's last unsaved fight record was built from.
struct SnapshotMark {
    int64_t total_damage = 0;
    uint64_t actor_count = 0;
    uint64_t force_generation = 0;
    bool operator==(const SnapshotMark&) const = default;
};

// What the kept fights' healing rows add up to for one actor.
struct HealingTotal {
    int64_t other = 0;
    int64_t raw = 0;
    int64_t hits = 0;
    int64_t rows = 0;
};
// The healing rows of every fight of the last pass's scope and their sums
// per actor, so a pass reads again only the fights whose rows changed.
// `signature` sums a mix of each kept fight's id and stamp: a scope whose
// sum and size match after the newer stamps are taken in holds the same
// fights as kept. Made, changed and dropped under `store::SideHashSeeds`:
// the cache leaves the seeds of the pass's own tables as they would be
// without it.
struct FightHealingCache {
    store::HashMap<store::EntityId, FightHealing> fights;
    store::HashMap<store::EntityId, HealingTotal> totals;
    uint64_t signature = 0;
    uint64_t newest_stamp = 0;
};

using RosterClassTable = store::HashMap<std::string, store::ClassIndex>;

// What the boss mode keeps of the fights idle too long to be the boss, so a
// pass looks again only at the fights that changed or went idle since the
// last pass: those not reported yet (each was dead when last looked at),
// sorted, and the newest hit the idleness was reckoned from. Followed only
// while `current`: a pass that chose otherwise, or a reset, drops it.
struct IdleFightWatch {
    bool current = false;
    int64_t newest = 0;
    std::vector<store::EntityId> unreported;
};

// The roster's classes by name as the last pass worked them out, with what
// they were worked out from.
struct RosterClassCache {
    RosterInputs inputs;
    std::optional<RosterClassTable> table;
    // The hash seeds working it out drew; a pass that takes it skips as many.
    // Worked out under side seeds, that count holds the side tables the work
    // makes of its own, which on the main sequence draw none: it is taken
    // only under the seeds it was worked out under.
    uint64_t seeds_drawn = 0;
    bool side_seeds = false;
};

// What the state-only passes found of each actor for the class-by-name
// cache, kept while the session's names, the roster's classes and the
// cache itself stand as they were found: a pass whose every actor would
// leave the cache as it is writes nothing (`remember_row_classes`). The
// owners are read again each pass; an actor's hits' class too where that
// could still write.
struct RowClassMemo {
    struct Actor {
        // The end of the actor's owner chain, and, for a root without a
        // name of its own, the end of the root's chain, which names it.
        store::EntityId root = 0;
        store::EntityId root_owner = 0;
        bool named = false;
        // No roster class and no cached class for the name: a class from
        // the actor's hits would be written.
        bool class_may_write = false;
    };
    bool current = false;
    uint64_t names_stamp = 0;
    RosterInputs roster;
    uint64_t cache_changes = 0;
    size_t cache_size = 0;
    // A plain table: kept across passes without drawing hash seeds.
    std::unordered_map<store::EntityId, Actor> actors;
};

// The keys already owed an own code set, asked once per accumulated row:
// one multiply and mostly one probe, where a sorted list took a binary
// search and a shift. Draws no seed; cleared by a new generation, not by
// writing every slot.
class OwedKeyMarks {
public:
    // True when `key` was not marked yet (it is now).
    bool mark(store::EntityId key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t at = slot_of(key, mask);; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.generation != generation_) {
                slot = {key, generation_};
                ++count_;
                return true;
            }
            if (slot.key == key) return false;
        }
    }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    void clear() {
        count_ = 0;
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
    }

private:
    struct Slot {
        store::EntityId key = 0;
        uint32_t generation = 0;
    };
    static size_t slot_of(store::EntityId key, size_t mask) {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const uint32_t was = generation_;
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        generation_ = 1;
        count_ = 0;
        for (const Slot& slot : old) {
            if (slot.generation == was) mark(slot.key);
        }
    }
    std::vector<Slot> slots_;
    uint32_t generation_ = 1;
    size_t count_ = 0;
};

struct AccumulatedFight {
    store::EntityId target = 0;
    bool non_player = false;
    // Per actor: the key its damage went to and whether that key is a boss;
    // the kept keys' instead where the fight's were kept (valid for the pass).
    std::vector<std::pair<store::EntityId, bool>> keys;
    const std::vector<std::pair<store::EntityId, bool>>* kept_keys = nullptr;
};

// The memory of the last pass's accumulation, taken again by the next one
// instead of asked of the allocator: the damage and class entries' nodes,
// the owed code sets' lists, the actors' key lists and the list of the
// fights accumulated. Holds no entry.
struct PassRoom {
    store::HashMap<store::EntityId, int64_t>::SpareNodes damage_nodes;
    store::HashMap<store::EntityId, uint8_t>::SpareNodes class_nodes;
    std::vector<std::pair<store::EntityId, uint64_t>> owed_all;
    std::vector<std::pair<store::EntityId, uint64_t>> owed_own;
    OwedKeyMarks owed_own_keys;
    std::vector<std::pair<store::EntityId, uint64_t>> owed_targets;
    std::vector<std::vector<std::pair<store::EntityId, bool>>> keys;
    std::vector<AccumulatedFight> accumulated;
};

// The attribution's classes of the owners' names, kept while the session's
// kept names and the kept roster classes stand as they were found.
struct OwnerNameMemo {
    bool current = false;
    uint64_t names_stamp = 0;
    RosterInputs roster;
    OwnerNameClasses classes;
};

// A set of ids in a plain open-addressed array: kept across passes without
// drawing hash seeds, and asked without a walk of the session's tables.
class PlainIdSet {
public:
    size_t size() const { return size_; }
    bool contains(store::EntityId id) const {
        if (slots_.empty()) return false;
        for (size_t at = first(id);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == id) return id != kEmpty || has_empty_;
            if (slots_[at] == kEmpty) return id == kEmpty && has_empty_;
        }
    }
    // Holds exactly the keys of `table`.
    template <class Table>
    void assign(const Table& table) {
        size_t capacity = 8;
        while (capacity < table.size() * 2) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        size_ = 0;
        has_empty_ = false;
        for (const auto& entry : table) insert(entry.first);
    }

private:
    static constexpr store::EntityId kEmpty = 0;
    size_t first(store::EntityId id) const {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ULL) >> 32) & (slots_.size() - 1);
    }
    void insert(store::EntityId id) {
        ++size_;
        if (id == kEmpty) {
            has_empty_ = true;
            return;
        }
        size_t at = first(id);
        while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = id;
    }
    std::vector<store::EntityId> slots_;
    size_t size_ = 0;
    bool has_empty_ = false;
};

// The actors the last state-only pass looked at, kept while the damage
// keys, the owners and the names stand: what `has_unnamed_row` and
// `remember_row_classes` found of them then holds now. Plain vectors: kept
// across passes without drawing hash seeds.
struct ActorsSeen {
    // Kept only over the session's kept names (their stamp says when they
    // change).
    bool current = false;
    uint64_t names_stamp = 0;
    // The damage keys, and the owners sorted.
    PlainIdSet keys;
    std::vector<std::pair<store::EntityId, store::EntityId>> owners;
    // No unnamed row, with the roots that only their mob code kept from
    // being one (asked again each pass: codes carry no stamp).
    bool none_unnamed = false;
    std::vector<store::EntityId> coded_roots;
    // Every actor's entry leaves the class cache as it stands while its
    // memo holds, but for the actors whose hits' class could still write.
    bool classes_kept = false;
    std::vector<store::EntityId> may_write;
};

// The automatic and train modes' fights trimmed to the actors that count,
// kept from pass to pass: each fight's actor keys (the attribution's, kept as
// the all-targets mode keeps them), the actors it dropped, read with the
// pass's own side, party and roster, the rows left and their hit span. While
// the rows cut from keep their stamp, the keys stand and the sets are the
// same, a pass takes the rows left (and their stamp) as they were.
struct KeptTrim {
    uint64_t from = 0;
    bool dummy = false;
    bool roster_admits = false;
    std::vector<store::EntityId> dropped;
    store::ActorTable rows;
    // The hit span of the rows left, by their stamp.
    uint64_t spanned = 0;
    std::optional<int64_t> first, last;
    // Their damage, by their stamp.
    uint64_t summed = 0;
    int64_t damage = 0;
    uint64_t pass = 0;
};
struct KeptTrims {
    KeptActorKeys keys;
    // The sets the kept fights' dropped actors were read with, sorted (a
    // table of the store's kind would draw a seed).
    std::vector<store::EntityId> own, wide, roster;
    store::EntityId boss = 0;
    // Of a fixed seed: it draws no hash seeds.
    absl::node_hash_map<store::EntityId, KeptTrim, store::FixedSeedHash> by_target;
    uint64_t pass = 0;
};

struct DpsCalculator {
    std::shared_ptr<store::StoreLock> store;
    std::shared_ptr<i18n::NameTables> language_tables;
    // The NPC names and the world-boss code set the decoders fill.
    std::shared_ptr<store::NpcNameTable> npc_names;
    std::shared_ptr<capture::PingTracker> ping;

    uint8_t override_mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
    uint32_t chosen_mode = static_cast<uint32_t>(TargetMode::AllTargets);
    int64_t seen_damage_gen = -1;
    int64_t seen_state_gen = -1;
    bool other_seen = false;
    int64_t other_seen_ms = 0;
    std::optional<int64_t> last_local_id;
    uint32_t last_map_id = 0;
    int64_t last_map_entered = 0;
    std::optional<int64_t> encounter_start;
    int64_t encounter_since_max = 0;
    int64_t boss_encounter_start = 0;
    // The first hit of the boss's fight when its encounter began: a later one
    // is a new pull of the boss under its id.
    std::optional<int64_t> encounter_boss_first_hit;
    store::EntityId auto_target_id = 0;
    store::HashMap<store::EntityId, int64_t> encounter_starts;
    store::HashMap<store::EntityId, int64_t> engagement_starts;
    store::EntityId current_target_id = 0;
    int32_t last_boss_id = 0;
    std::optional<DpsSnapshot> last_snapshot;
    store::HashMap<store::EntityId, DpsSnapshot> boss_snapshots;
    store::HashMap<store::EntityId, BossNameTableEntry> boss_name_tables;
    // Target ids the boss-fight finalisation keeps.
    store::HashSet<store::EntityId> excluded_targets;
    store::HashSet<store::EntityId> saved_boss_targets;
    store::HashMap<store::EntityId, SavedBossStats> saved_boss_stats;
    store::HashMap<store::EntityId, SnapshotMark> snapshot_marks;
    // Raised when the boss target changes; the fight save task takes it as
    // its snapshot's force flag.
    bool snapshot_requested = false;
    store::HashMap<std::string, std::string> class_name_cache;
    // Moved by every entry the rows add or change (`remember_class_name`).
    uint64_t class_cache_changes = 0;
    RowClassMemo row_classes;
    ActorsSeen actors_seen;
    store::HashSet<store::EntityId> reported_stale_bosses;
    uint8_t boss_adds_enabled = 1;
    uint8_t show_phantom_entities = 0;
    uint8_t pvp_view = 0;
    uint64_t store_generation = 0;
    // When the owner-state line was last written; read and set without the
    // store lock.
    std::atomic<int64_t> owner_state_logged_ms{0};
    std::optional<std::string> region;
    // The healing rows of each fight seen, kept while its rows keep their
    // stamp: most fights of a long session never change again.
    std::unique_ptr<FightHealingCache> fight_healing;
    // The memory of the last pass's scope entries, one per fight of the
    // session, taken again by the next pass instead of allocated anew.
    store::HashMap<store::EntityId, store::TargetFight>::SpareNodes scope_nodes;
    RosterClassCache roster_classes;
    NameAmbiguityCache ambiguous_names;
    KeptNames names;
    // The room of the last pass's notes of the fights, taken again.
    std::vector<ScopeDigest::Fight> digest_room;
    // The store's fights as the single-target, boss and automatic modes last
    // saw them.
    std::unique_ptr<FightNotes> fight_notes;
    IdleFightWatch idle_watch;
    // The all-targets mode's keys of each fight's actors.
    std::unique_ptr<KeptActorKeys> kept_actor_keys;
    // The world bosses' fights cut to their engagement.
    std::unique_ptr<WorldBossWindows> world_boss_windows;
    // The automatic mode's encounter: its fights begun before its start, as
    // the ledger rebuilt them.
    std::unique_ptr<store::KeptRebuilds> encounter_rebuilds;
    KeptTrims kept_trims;
    // Every pass copies every fight and works out everything afresh: none of
    // the state above that passes keep for the next one is read or kept (the
    // answers the kept state must match; src/analysis/README.md lists it).
    bool copy_every_fight = false;
    // Shown the rows' and the per-target timelines a pass that builds the
    // view hands to the rDPS credit (the tests compare them).
    std::function<void(const TimelineMap&, const store::HashMap<store::EntityId, TimelineMap>&)> timelines_seen;
    // The last pass that moved kept the state of a full pass but built no
    // view: `last_snapshot` holds only its header (mode, target, ids, boss
    // hit points), and the next pass that builds views runs in full even
    // when nothing moved.
    bool view_owed = false;
    // What the accumulation leaves for the next pass to fill again.
    PassRoom pass_room;
    OwnerNameMemo owner_names;
};

// A calculator in its initial state on these shared handles.
std::unique_ptr<DpsCalculator> new_dps_calculator(std::shared_ptr<store::StoreLock> store,
                                                  std::shared_ptr<i18n::NameTables> language_tables,
                                                  std::shared_ptr<store::NpcNameTable> npc_names,
                                                  std::shared_ptr<capture::PingTracker> ping);

enum class PassKind : uint8_t { Full, Shortcut, StateOnly };

// What a pass is run for. `StateOnly` (meterctl's feed, which throws the
// views away) leaves what the later passes, the commands and the fight save
// read exactly as a full pass would, but stops before the rows where the
// view can wait: not in boss mode (the boss snapshots and name tables), not
// on an empty view and not where the roster could bind a name to an unnamed
// row. It then answers the header only and owes the view (`view_owed`).
// Until it knows, it accumulates only what the state reads.
enum class PassView : uint8_t { Build, StateOnly };

// One pass: fills `snapshot` and answers whether it ran in full, answered a
// refreshed copy of the last snapshot, or kept the state only. Never fails.
PassKind compute_dps_snapshot(DpsSnapshot& snapshot, DpsCalculator& calc, PassView view = PassView::Build);

// `override_mode` when set, else the low byte of `chosen_mode`.
uint8_t effective_mode(const DpsCalculator& calc);

// What the other-player scan found: another player's hit since the current
// map was entered, with the map it looked at.
struct OtherPlayerScan {
    bool seen = false;
    int64_t seen_ms = 0;
    uint32_t map_id = 0;
    int64_t map_entered = 0;
};
OtherPlayerScan scan_other_players(store::StoreLock& store, bool region_known);

// The entry time of the current map: the latest visit's when it is for the
// current map, else the time the map was taken; 0 with no map.
int64_t map_entry_time(const store::OwnPosition& position);

// The roster's classes by name, worked out at the first stage that asks and
// shared by the later ones, or taken from the calculator's cache while its
// inputs hold. An ask answered without the work skips the hash seeds the
// work drew, so every table made after it keeps the seed it had when each
// stage worked the roster out itself. The stages look names up in it; the
// roster reconcile also groups it by class, where its order could only set
// which of two binds in one pass comes first.
class PassRosterClasses {
public:
    void use_cache(RosterClassCache& cache) { cache_ = &cache; }
    const RosterClassTable& get(store::StoreLock& store);

private:
    RosterClassCache* cache_ = nullptr;
    const RosterClassTable* table_ = nullptr;
    std::optional<RosterClassTable> own_;
    uint64_t seeds_drawn_ = 0;
};

// The code sets an accumulation of the state only did not make: per key,
// in the order a full accumulation makes them, the seed it drew for it.
struct OwedCodeSets {
    std::vector<std::pair<store::EntityId, uint64_t>> all;
    std::vector<std::pair<store::EntityId, uint64_t>> own;
    // The keys of `own`.
    OwedKeyMarks own_keys;
    // The per-target timeline tables, in the order a full accumulation
    // makes them (rDPS only).
    std::vector<std::pair<store::EntityId, uint64_t>> targets;
};


// Everything one full pass builds and hands from stage to stage.
struct PassState {
    uint8_t mode = 0;
    bool solo = false;
    bool rdps = false;
    OtherPlayerScan scan;
    int64_t damage_gen = 0;
    ScopeTable scope;
    // What the scope's copy saw, while the scope holds the store's fights
    // as copied (dropped where a stage changes or replaces them).
    std::optional<ScopeDigest> digest;
    // The scope's fights were left out; those copied since, sorted.
    bool fights_left_out = false;
    std::vector<store::EntityId> fights_copied;
    // The whole copies of the fights cut to a world boss's engagement.
    std::vector<std::pair<store::EntityId, store::TargetFight>> whole_before_limit;
    PassNames names;
    OwnerMap summon_owners;
    PassRosterClasses roster_classes;
    TargetSelection selection;
    // The own entity set and the boss roster members of the primary target,
    // taken once after the target selection.
    std::optional<IdSet> own;
    IdSet roster;
    bool world_boss = false;
    ScopeTables tables;
    // The selected targets in the accumulation's order, and per fight
    // accumulated the key each of its actors went to, in the actors' order:
    // what completing an accumulation that filled only the state reads.
    std::vector<store::EntityId> selected_order;
    std::vector<AccumulatedFight> accumulated;
    OwedCodeSets owed_codes;
    bool accumulation_owed = false;
    // The kept healing rows were not brought to the scope's fights: only the
    // view reads them, and the completion brings them up.
    bool healing_owed = false;
    RowTables rows;
    // Whether the actors, owners and names are those the last state-only
    // pass looked at (`calc.actors_seen`), once asked.
    std::optional<bool> actors_as_seen;
    // `has_unnamed_row`'s answer, once asked.
    std::optional<bool> unnamed_row;
    int64_t battle_time = 0;
    // The buff records of the pass's entities and the rDPS credit.
    std::vector<store::BuffRecord> buff_records;
    CreditTable credit;
};

// Where the scope's fights were left out: copies those of `targets` (or all
// of them) from the store, once each.
void copy_scope_fights(DpsCalculator& calc, PassState& pass, const std::vector<store::EntityId>& targets);
void copy_all_scope_fights(DpsCalculator& calc, PassState& pass);

// Stages of the pass kept in their own files, in pass order.
void log_owner_state(DpsCalculator& calc);
void follow_owner_change(DpsCalculator& calc);
bool solo_test(DpsCalculator& calc);
void fill_target_header(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);
void limit_world_boss_engagement(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);

void credit_rdps(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);
// The last stage: rates, shares, cp/gs, deaths, world-boss groups, the
// snapshot caches and `last_snapshot`.
void assemble_snapshot(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);
// What a pass answers when the selected targets have no damage.
void answer_empty_view(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);
// Drops the boss snapshots and name tables whose fights are gone, excluded
// or of another map visit; every pass that gets as far as the rows does it.
void drop_stale_view_caches(DpsCalculator& calc);

// Combat reset of the calculator view and, with `clear_damage`, of its
// caches and the store's combat data.
void reset_combat_data(DpsCalculator& calc, bool clear_damage);
// Resets the view when the store was started afresh since the last pass.
void sync_store_generation(DpsCalculator& calc);
void clear_name_cache(store::HashMap<std::string, std::string>& cache);

// Bodies of the page commands "reset_combat" (clears damage) and
// "restart_target_only" (view only); the caller holds the calculator lock.
void reset_combat(DpsCalculator& calc);
void restart_target_only(DpsCalculator& calc, const std::optional<std::string>& reason);

}  // namespace analysis
