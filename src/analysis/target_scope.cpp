#include "analysis/target_scope.h"
#include "store/identities.h"

#include <algorithm>
#include <array>
#include <shared_mutex>

#include "analysis/boss_names.h"
#include "analysis/owner_tracking.h"
#include "analysis/roster_snapshots.h"
#include "store/queries.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

constexpr std::array<store::MobCode, 14> kTrainingDummies = {
    2090773, 2300229, 2300919, 2310229, 2310919, 2320229, 2320919,
    2400032, 2400035, 2400392, 2500075, 2500076, 2701376, 2702605,
};

constexpr std::string_view kAllTargetsName = "All Targets";

std::optional<EntityId> local_id(store::StoreLock& store) {
    auto id = store::local_player_id_copy(store);
    if (!id) return std::nullopt;
    return static_cast<EntityId>(static_cast<uint32_t>(*id));
}

bool in_set(const IdSet& set, EntityId id) { return set.contains(id); }

std::optional<store::MobCode> code_of(const MobCodeMap& codes, EntityId id) { return codes.find(id); }

TargetSelection single_target(DpsCalculator& calc, EntityId target) {
    TargetSelection selection;
    if (calc.npc_names) selection.name = fallback_boss_name(*calc.store, *calc.npc_names, target);
    selection.target_ids = {target};
    selection.primary = target;
    return selection;
}

// Ids in ascending order, as std::sort leaves them: a long session's
// selection holds thousands of fights, sorted on every pass, so a large one
// goes by its bytes (a pass for each byte whose values differ).
void sort_ids(std::vector<EntityId>& ids) {
    constexpr size_t kSmall = 256;
    if (ids.size() < kSmall) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    if (std::is_sorted(ids.begin(), ids.end())) return;
    std::vector<EntityId> spare(ids.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        std::array<size_t, 257> starts{};
        for (EntityId id : ids) ++starts[((id >> shift) & 0xFF) + 1];
        if (std::find(starts.begin(), starts.end(), ids.size()) != starts.end()) continue;
        for (size_t digit = 1; digit < starts.size(); ++digit) starts[digit] += starts[digit - 1];
        for (EntityId id : ids) spare[starts[(id >> shift) & 0xFF]++] = id;
        ids.swap(spare);
    }
}

TargetSelection named_selection(std::string_view name, std::vector<EntityId> ids) {
    sort_ids(ids);
    return TargetSelection{.name = std::string(name), .target_ids = std::move(ids), .primary = 0};
}

// The target with the greatest key; a later target in table order wins ties.
template <class Key>
std::optional<EntityId> greatest_target(const ScopeTable& scope, Key key) {
    std::optional<EntityId> best;
    int64_t best_key = 0;
    for (const auto& [target, record] : scope) {
        const int64_t k = key(record);
        if (!best || k >= best_key) {
            best = target;
            best_key = k;
        }
    }
    return best;
}

// Compares two of the digest's fights by their place in the table's walk
// (laid out only when a tie asks).
auto walk_order(const ScopeTable& scope, ScopeDigest& digest) {
    return [&scope, &digest](EntityId a, EntityId b) {
        return digest.order ? laid_out(digest).walk_place(a) < laid_out(digest).walk_place(b)
                            : scope.walk_place(a) < scope.walk_place(b);
    };
}

// The fight an own actor hit last, the first in table order on ties, found
// from the copy's last hits: only fights as new as the best so far are
// opened (no row of a fight is newer than the fight's last hit), their rows
// read in the store where the copy left them out.
std::optional<EntityId> last_hit_by(store::StoreLock& store, const ScopeTable& scope, ScopeDigest& digest,
                                    const IdSet& context, const OwnerMap& summon_owners) {
    std::optional<int64_t> best_time;
    std::vector<EntityId> tied;
    // The actors whose rows count: an actor without an owner is its own
    // root, so they are the context's and the summons' whose chain ends in
    // it. Where they are fewer than a fight's rows, their rows are looked up
    // instead of walking the fight's (a fight's rows are taken in any order:
    // only its newest counted row matters).
    std::vector<EntityId> counted;
    for (EntityId id : context) {
        if (context.contains(store::resolve_owner_chain(id, summon_owners))) counted.push_back(id);
    }
    for (const auto& [summon, owner] : summon_owners) {
        if (!context.contains(summon) && context.contains(store::resolve_owner_chain(summon, summon_owners))) {
            counted.push_back(summon);
        }
    }
    std::shared_lock<store::StoreMutex> lock(store.mutex, std::defer_lock);
    if (digest.leave_out) lock.lock();
    const auto& source = digest.leave_out ? store.data.target_fights.table() : scope;
    auto take = [&](EntityId target, int64_t row_last_hit_ms) {
        if (!best_time || row_last_hit_ms > *best_time) {
            best_time = row_last_hit_ms;
            tied.clear();
        }
        if (tied.empty() || tied.back() != target) tied.push_back(target);
    };
    // False once the fight (by its last hit) cannot hold the best row.
    auto open = [&](EntityId target, int64_t fight_last_hit_ms) {
        if (best_time && fight_last_hit_ms < *best_time) return false;
        auto record = source.find(target);
        if (record == source.end()) return true;
        const store::ActorTable& rows = record->second.actors;
        if (counted.size() < rows.size()) {
            for (EntityId actor : counted) {
                auto row = rows.find(actor);
                if (row == rows.end() || (best_time && row->second.last_hit_ms < *best_time)) continue;
                take(target, row->second.last_hit_ms);
            }
            return true;
        }
        for (const auto& [actor, row] : rows) {
            if (best_time && row.last_hit_ms < *best_time) continue;
            if (!context.contains(store::resolve_owner_chain(actor, summon_owners))) continue;
            take(target, row.last_hit_ms);
        }
        return true;
    };
    if (digest.noted_from) {
        // Newest first: the first fight older than the best ends the walk,
        // and every fight after it is older still.
        const auto& by_last_hit = digest.notes->by_last_hit;
        for (auto it = by_last_hit.rbegin(); it != by_last_hit.rend(); ++it) {
            if (!open(it->second, it->first)) break;
        }
    } else {
        // The walked notes run from the oldest fight to the newest: walked
        // back, the best time is found early.
        const auto& fights = digest.all();
        for (auto it = fights.rbegin(); it != fights.rend(); ++it) open(it->target, it->last_hit_ms);
    }
    if (tied.empty()) return std::nullopt;
    return *std::min_element(tied.begin(), tied.end(), walk_order(scope, digest));
}

// The fight with the greatest key, the later in table order on ties (as
// `greatest_target`), from the copy's notes.
template <class Key>
std::optional<EntityId> greatest_noted(const ScopeTable& scope, ScopeDigest& digest, Key key) {
    std::optional<int64_t> best;
    std::vector<EntityId> tied;
    for (const ScopeDigest::Fight& fight : digest.all()) {
        const int64_t k = key(fight);
        if (best && k < *best) continue;
        if (!best || k > *best) {
            best = k;
            tied.clear();
        }
        tied.push_back(fight.target);
    }
    if (tied.empty()) return std::nullopt;
    return *std::max_element(tied.begin(), tied.end(), walk_order(scope, digest));
}

// `greatest_noted` by last hit, read from the notes' order where kept.
std::optional<EntityId> newest_noted(const ScopeTable& scope, ScopeDigest& digest) {
    if (!digest.noted_from) return greatest_noted(scope, digest, [](const auto& f) { return f.last_hit_ms; });
    const auto& by_last_hit = digest.notes->by_last_hit;
    if (by_last_hit.empty()) return std::nullopt;
    std::vector<EntityId> tied;
    for (auto it = by_last_hit.lower_bound({by_last_hit.rbegin()->first, 0}); it != by_last_hit.end(); ++it) {
        tied.push_back(it->second);
    }
    return *std::max_element(tied.begin(), tied.end(), walk_order(scope, digest));
}

bool actor_in(const IdSet& set, EntityId actor, const OwnerMap& owners) {
    return set.contains(actor) || set.contains(store::resolve_owner_chain(actor, owners));
}

// The trim of the automatic and train modes, first plain, then through the
// fight's kept trim (KeptTrims), which must leave the same rows and figures.

// Whose damage counts on a fight: a row counts where the actor its damage is
// credited to, or the root of that actor's owner chain, is counted, or, where
// the boss's roster is admitted, in the roster.
struct TrimRule {
    const IdSet& counted;
    const IdSet& roster;
    bool roster_admits = false;
    const OwnerMap& summon_owners;

    bool counts(EntityId credited) const {
        const EntityId root = store::resolve_owner_chain(credited, summon_owners);
        if (in_set(counted, credited) || in_set(counted, root)) return true;
        return roster_admits && (roster.contains(credited) || roster.contains(root));
    }
};

// The actors whose rows do not count, in the rows' order (`keys`: each row's
// credited id, in the same order).
std::vector<EntityId> dropped_actors(const store::ActorTable& rows, const ActorKeys& keys, const TrimRule& rule) {
    std::vector<EntityId> dropped;
    size_t at = 0;
    for (const auto& [actor, row] : rows) {
        if (!rule.counts(keys[at++].first)) dropped.push_back(actor);
    }
    return dropped;
}

// Drops the rows that do not count; only the rows kept are copied where the
// rows are shared.
void drop_rows(store::ActorTable& rows, const ActorKeys& keys, const TrimRule& rule) {
    size_t at = 0;
    rows.erase_rows_if([&](const auto&) { return !rule.counts(keys[at++].first); });
}

int64_t rows_damage(const store::ActorTable& rows) {
    int64_t total = 0;
    for (const auto& [actor, row] : rows) total += row.damage;
    return total;
}

struct HitSpan {
    std::optional<int64_t> first, last;
};

HitSpan rows_hit_span(const store::ActorTable& rows) {
    HitSpan span;
    for (const auto& [actor, row] : rows) {
        for (const auto& [key, stats] : row.skills) {
            for (const store::HitSample& hit : stats.hit_samples.items()) {
                const int64_t t = hit.at_ms();
                if (!span.first || t < *span.first) span.first = t;
                if (!span.last || t > *span.last) span.last = t;
            }
        }
    }
    return span;
}

// The fight's damage and, where it dealt some, its hit span (`span()`, read
// only then). False where the fight has no row left and is to go.
template <class Span>
bool set_figures(store::TargetFight& record, int64_t total, Span span) {
    record.damage = total;
    if (total <= 0) return !record.actors.empty();
    const HitSpan hits = span();
    if (hits.first) {
        record.first_hit_ms = *hits.first;
        record.last_hit_ms = *hits.last;
    }
    return true;
}

// The plain trim of one fight: its rows cut to those that count, its damage
// and hit span read from the rows left. False where the fight is to go.
bool trim_fight(store::TargetFight& record, const ActorKeys& keys, const TrimRule& rule) {
    if (!dropped_actors(record.actors, keys, rule).empty()) drop_rows(record.actors, keys, rule);
    return set_figures(record, rows_damage(record.actors), [&] { return rows_hit_span(record.actors); });
}

// `trim_fight` through the fight's kept trim. The rows left are the kept
// ones (their stamp too, so the all-targets accumulation finds its keys
// kept) while the rows cut from keep their stamp and the sets and keys they
// were cut by hold (`held`), or while the same actors go again; the damage
// and the hit span are the kept ones while the rows left keep their stamp.
// Every fight of the session is trimmed each pass: an unchanged one costs a
// few comparisons.
bool trim_fight_kept(store::TargetFight& record, const ActorKeys& keys, const TrimRule& rule, bool dummy, bool held,
                     KeptTrim& trim) {
    const uint64_t from = record.actors.stamp();
    if (held && trim.from == from && trim.dummy == dummy && trim.roster_admits == rule.roster_admits) {
        if (!trim.dropped.empty()) record.actors = trim.rows;
    } else {
        std::vector<EntityId> dropping = dropped_actors(record.actors, keys, rule);
        if (trim.from == from && trim.dropped == dropping && !dropping.empty()) {
            record.actors = trim.rows;
        } else if (!dropping.empty()) {
            drop_rows(record.actors, keys, rule);
            trim.rows = record.actors;
        } else {
            trim.rows = {};
        }
        trim.from = from;
        trim.dummy = dummy;
        trim.roster_admits = rule.roster_admits;
        trim.dropped = std::move(dropping);
    }
    const uint64_t left = record.actors.stamp();
    if (trim.summed == 0 || trim.summed != left) {
        trim.summed = left;
        trim.damage = rows_damage(record.actors);
    }
    return set_figures(record, trim.damage, [&] {
        if (trim.spanned == 0 || trim.spanned != left) {
            const HitSpan span = rows_hit_span(record.actors);
            trim.spanned = left;
            trim.first = span.first;
            trim.last = span.last;
        }
        return HitSpan{trim.first, trim.last};
    });
}

// Whether the own side, the players and the boss's roster are those the kept
// trims were cut with; they are noted for the next pass.
bool sets_hold(KeptTrims& kept, const IdSet& own, const IdSet& wide, const IdSet& roster, EntityId boss) {
    auto sorted = [](const IdSet& set) {
        std::vector<EntityId> ids(set.begin(), set.end());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<EntityId> own_ids = sorted(own), wide_ids = sorted(wide), roster_ids = sorted(roster);
    const bool held = own_ids == kept.own && wide_ids == kept.wide && roster_ids == kept.roster && boss == kept.boss;
    kept.own = std::move(own_ids);
    kept.wide = std::move(wide_ids);
    kept.roster = std::move(roster_ids);
    kept.boss = boss;
    return held;
}

}  // namespace

bool is_training_dummy(store::MobCode code) {
    return std::find(kTrainingDummies.begin(), kTrainingDummies.end(), code) != kTrainingDummies.end();
}

bool is_world_boss_code(const DpsCalculator& calc, store::MobCode code) {
    return calc.npc_names && calc.npc_names->field_boss_codes.contains(code);
}

std::optional<IdSet> read_target_context(DpsCalculator& calc, const OwnerMap& summon_owners) {
    const auto local = local_id(*calc.store);
    if (!local) return std::nullopt;
    IdSet context{*local};
    for (const auto& [summon, owner] : summon_owners) {
        if (store::resolve_owner_chain(owner, summon_owners) == *local) context.insert(summon);
    }
    return context;
}

std::optional<IdSet> selected_target_ids(DpsCalculator& calc, const OwnerMap& summon_owners) {
    auto own = read_target_context(calc, summon_owners);
    if (!own) return std::nullopt;
    const auto local = local_id(*calc.store);
    if (!local) return std::nullopt;
    for (EntityId alias : store::aliases_of(*calc.store, *local)) own->insert(alias);
    if (auto candidate = own_character_candidate(*calc.store)) own->insert(*candidate);
    for (const auto& [summon, owner] : summon_owners) {
        if (own->contains(store::resolve_owner_chain(summon, summon_owners))) own->insert(summon);
    }
    return own;
}

std::optional<IdSet> pvp_own_side_ids(DpsCalculator& calc, const OwnerMap& summon_owners, const NameTable& names) {
    auto side = read_target_context(calc, summon_owners);
    if (!side) return std::nullopt;
    if (const auto local = local_id(*calc.store)) {
        for (EntityId alias : store::aliases_of(*calc.store, *local)) side->insert(alias);
    }
    if (auto candidate = own_character_candidate(*calc.store)) side->insert(*candidate);
    for (EntityId member : clone_store_id_list(*calc.store)) side->insert(member);
    const auto party = party_member_names(*calc.store);
    for (const auto& [entity, nickname] : names) {
        if (party.contains(nickname)) side->insert(entity);
    }
    const IdSet owners = *side;
    for (const auto& [summon, owner] : summon_owners) {
        if (owners.contains(store::resolve_owner_chain(owner, summon_owners))) side->insert(summon);
    }
    return side;
}

bool is_plain_entity(const store::DataStorage& s, EntityId id) {
    return !s.bosses.contains(id) && !s.mob_codes.contains(id) && !s.summons.contains(id) && !s.spirits.contains(id);
}

std::optional<EntityId> own_character_candidate(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    std::optional<EntityId> best;
    int64_t best_time = 0;
    for (const auto& [entity, time_ms] : s.self_aura_last_ms) {
        auto auras = s.self_auras.find(entity);
        if (auras == s.self_auras.end() || auras->second.size() < 6) continue;
        if (!is_plain_entity(s, entity) || !store::matches_own_character(s, entity)) continue;
        if (!best || time_ms >= best_time) {
            best = entity;
            best_time = time_ms;
        }
    }
    return best;
}

void resolve_target_scope(DpsCalculator& calc, ScopeTable& scope, const NameTable& names,
                          const OwnerMap& summon_owners) {
    PassRosterClasses roster_classes;
    resolve_target_scope(calc, scope, names, summon_owners, roster_classes);
}

void resolve_target_scope(DpsCalculator& calc, ScopeTable& scope, const NameTable& names,
                          const OwnerMap& summon_owners, PassRosterClasses& roster_classes, KeptTrims* kept) {
    constexpr auto kTrain = static_cast<uint8_t>(TargetMode::TrainTargets);
    bool train = false;
    if (calc.override_mode == kTrain) {
        train = true;
    } else if (calc.override_mode != 0) {
        if (kept) kept->by_target.clear();
        return;
    } else {
        const auto chosen = static_cast<uint8_t>(calc.chosen_mode & 0xFF);
        if (chosen == static_cast<uint8_t>(TargetMode::PvpTargets)) {
            if (kept) kept->by_target.clear();
            return;
        }
        train = chosen == kTrain;
    }
    if (kept) ++kept->pass;
    store::StoreLock& store = *calc.store;

    const IdSet own = selected_target_ids(calc, summon_owners).value_or(IdSet{});
    IdSet wide = own;
    for (EntityId id : known_player_ids(store)) wide.insert(id);
    const IdSet roster = boss_roster_members(calc, calc.auto_target_id, names);

    const auto class_by_entity = store::copy_entity_classes(store);
    const RosterClassTable& class_by_name = roster_classes.get(store);
    const auto mob_codes = MobCodeLookup::live(store);
    // The names and the roster classes stand for the whole pass: an owner's
    // name class is looked up once, not once per fight it hit.
    OwnerNameClasses name_classes;

    bool sets_held = false;
    if (kept) {
        sets_held = sets_hold(*kept, own, wide, roster, calc.auto_target_id);
        kept->keys.start_pass(store, names, summon_owners, class_by_name);
    }

    // Each fight's mob code and boss flag, in the scope's order, under one
    // read lock rather than one lock a look-up.
    struct TargetFacts {
        std::optional<store::MobCode> code;
        bool boss = false;
    };
    std::vector<TargetFacts> target_facts;
    target_facts.reserve(scope.size());
    {
        ReadLock lock(store.mutex);
        for (const auto& [target, record] : scope) {
            target_facts.push_back({mob_codes.find_locked(store.data, target), store.data.bosses.contains(target)});
        }
    }
    size_t fight_at = 0;
    size_t trims_taken = 0;
    for (auto it = scope.begin(); it != scope.end();) {
        const EntityId target = it->first;
        store::TargetFight& record = it->second;
        const TargetFacts& facts = target_facts[fight_at++];
        const auto& code = facts.code;
        const bool dummy = code && is_training_dummy(*code);
        if (!dummy && (train || (code && is_world_boss_code(calc, *code)))) {
            ++it;
            continue;
        }
        const TrimRule rule{.counted = dummy ? own : wide,
                            .roster = roster,
                            .roster_admits = !dummy && !roster.empty() && !(target != calc.auto_target_id && facts.boss),
                            .summon_owners = summon_owners};
        // Each actor's credited id, in the rows' order.
        auto work_out = [&] {
            const AttributionMap attribution = infer_summon_owners_by_class(
                store, record.actors, names, summon_owners, class_by_entity, class_by_name, mob_codes, &name_classes);
            ActorKeys keys;
            keys.reserve(record.actors.size());
            for (const auto& [actor, row] : record.actors) {
                auto mapped = attribution.find(actor);
                keys.emplace_back(mapped == attribution.end() ? actor : mapped->second, false);
            }
            return keys;
        };
        bool stays = false;
        if (!kept) {
            stays = trim_fight(record, work_out(), rule);
        } else {
            // The kept keys while the rows and what the attribution reads of
            // them stand.
            const uint64_t from = record.actors.stamp();
            bool worked_out = false;
            ActorKeys own_keys;
            const ActorKeys* keys = nullptr;
            if (const FightKeys* found = kept->keys.keys_of_unlocked(target, record.actors, [&] {
                    worked_out = true;
                    return work_out();
                })) {
                keys = &found->keys;
            }
            if (!keys) {
                own_keys = work_out();
                keys = &own_keys;
            }
            if (from == 0) {
                stays = trim_fight(record, *keys, rule);
            } else {
                KeptTrim& trim = kept->by_target[target];
                if (trim.pass != kept->pass) {
                    trim.pass = kept->pass;
                    ++trims_taken;
                }
                stays = trim_fight_kept(record, *keys, rule, dummy, sets_held && !worked_out, trim);
            }
        }
        if (stays) {
            ++it;
        } else {
            scope.erase(it++);
        }
    }
    if (kept) {
        kept->keys.end_pass();
        // Where the pass took every kept trim, none is to be forgotten.
        if (trims_taken != kept->by_target.size()) {
            erase_if(kept->by_target, [&](const auto& entry) { return entry.second.pass != kept->pass; });
        }
    }
}

bool all_targets_mode_ids(DpsCalculator& calc, const ScopeTable& scope, const OwnerMap& summon_owners) {
    if (calc.override_mode != 0 || (calc.chosen_mode & 0xFF) != static_cast<uint32_t>(TargetMode::AllTargets)) {
        return false;
    }
    const auto own = selected_target_ids(calc, summon_owners);
    if (!own || scope.empty()) return true;
    for (const auto& [target, record] : scope) {
        for (const auto& [actor, row] : record.actors) {
            if (row.damage > 0 && actor_in(*own, actor, summon_owners)) return false;
        }
    }
    return true;
}

TargetSelection select_mode_targets(DpsCalculator& calc, uint8_t mode, const ScopeTable& scope,
                                    const NameTable& names, const OwnerMap& summon_owners,
                                    const MobCodeMap& mob_codes, ScopeDigest* digest) {
    if (digest ? digest->all().empty() : scope.empty()) return {};
    store::StoreLock& store = *calc.store;
    auto most_recent = [&] {
        auto target = digest ? newest_noted(scope, *digest)
                             : greatest_target(scope, [](const store::TargetFight& r) { return r.last_hit_ms; });
        return target ? single_target(calc, *target) : TargetSelection{};
    };

    switch (static_cast<TargetMode>(mode)) {
        case TargetMode::MostDamage: {
            auto target = digest ? greatest_noted(scope, *digest, [](const auto& f) { return f.damage; })
                                 : greatest_target(scope, [](const store::TargetFight& r) { return r.damage; });
            return target ? single_target(calc, *target) : TargetSelection{};
        }
        case TargetMode::MostRecent:
            return most_recent();
        case TargetMode::LastHitByMe: {
            const auto context = read_target_context(calc, summon_owners);
            if (!context) return most_recent();
            if (digest) {
                auto target = last_hit_by(store, scope, *digest, *context, summon_owners);
                return target ? single_target(calc, *target) : TargetSelection{};
            }
            std::optional<EntityId> best;
            int64_t best_time = 0;
            // No row of a fight is newer than the fight's last hit: a fight
            // no newer than the best so far, and such a row, cannot win, and
            // a long session's many old fights cost one comparison each.
            for (const auto& [target, record] : scope) {
                if (best && record.last_hit_ms <= best_time) continue;
                for (const auto& [actor, row] : record.actors) {
                    if (best && row.last_hit_ms <= best_time) continue;
                    if (!context->contains(store::resolve_owner_chain(actor, summon_owners))) continue;
                    best = target;
                    best_time = row.last_hit_ms;
                }
            }
            return best ? single_target(calc, *best) : TargetSelection{};
        }
        case TargetMode::AllTargets: {
            if (all_targets_mode_ids(calc, scope, summon_owners)) return named_selection(kAllTargetsName, {});
            std::vector<EntityId> ids;
            ids.reserve(scope.size());
            if (calc.override_mode != 0) {
                for (const auto& [target, record] : scope) ids.push_back(target);
                return named_selection(kAllTargetsName, std::move(ids));
            }
            // One read lock for the look-ups of every fight.
            ReadLock lock(store.mutex);
            const store::DataStorage& s = store.data;
            for (const auto& [target, record] : scope) {
                if (record.damage <= 0 || s.bosses.contains(target)) continue;
                const auto code = mob_codes.find_locked(s, target);
                if (code && is_world_boss_code(calc, *code)) continue;
                const bool dummy = code && is_training_dummy(*code);
                if (store::is_player_in(s, target) ? (code && !dummy) : !dummy) ids.push_back(target);
            }
            lock.unlock();
            return named_selection(kAllTargetsName, std::move(ids));
        }
        case TargetMode::TrainTargets: {
            const IdSet own = selected_target_ids(calc, summon_owners).value_or(IdSet{});
            std::vector<EntityId> ids;
            for (const auto& [target, record] : scope) {
                const auto code = code_of(mob_codes, target);
                if (!code || !is_training_dummy(*code)) continue;
                const bool own_hit = std::any_of(record.actors.begin(), record.actors.end(), [&](const auto& entry) {
                    return entry.second.damage > 0 && actor_in(own, entry.first, summon_owners);
                });
                if (own_hit) ids.push_back(target);
            }
            return named_selection("Train", std::move(ids));
        }
        case TargetMode::PvpTargets: {
            const auto side = pvp_own_side_ids(calc, summon_owners, names);
            std::vector<EntityId> ids;
            for (const auto& [target, record] : scope) {
                const EntityId root = store::resolve_owner_chain(target, summon_owners);
                const bool candidate =
                    names.contains(root) || (store::is_player(store, root) && !mob_codes.contains(root));
                if (!candidate) continue;
                bool selected = !side;
                if (side) {
                    for (const auto& [actor, row] : record.actors) {
                        if (actor_in(*side, actor, summon_owners)) {
                            selected = true;
                            break;
                        }
                    }
                }
                if (selected) ids.push_back(target);
            }
            return named_selection("PvP", std::move(ids));
        }
        default:
            return {};
    }
}

}  // namespace analysis
