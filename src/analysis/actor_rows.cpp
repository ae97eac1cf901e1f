#include "analysis/actor_rows.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis/skill_codes.h"
#include "common/text_form.h"
#include "common/unicode_text.h"
#include "gamedata/game_servers.h"
#include "gamedata/region.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

constexpr std::string_view kUnknownJob = "Unknown";

const std::string* nickname_of(const NameTable& names, EntityId id) {
    auto it = names.find(id);
    return it == names.end() ? nullptr : &it->second;
}

// The store's tables a row needs, read once.
struct RowIdentity {
    store::HashMap<std::string, std::string> tag_by_name;
    std::optional<store::ServerId> own_server;
    std::optional<std::string> region;
};

RowIdentity row_identity(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    return RowIdentity{store.data.party_tag_by_name, store.data.local_server_id, store.data.region};
}

uint16_t row_server_id(store::StoreLock& store, const RowIdentity& identity, const std::string& key, EntityId row_id,
                       std::optional<int64_t> local_player_id) {
    std::optional<std::string> tag;
    if (auto it = identity.tag_by_name.find(key); it != identity.tag_by_name.end() && !it->second.empty()) {
        tag = it->second;
    } else if (auto entity_tag = store::server_tag_of(store, row_id); entity_tag && !entity_tag->empty()) {
        tag = std::move(entity_tag);
    }
    if (tag) {
        const std::string region = row_server_region(identity.own_server, identity.region);
        return gamedata::server_id_by_code(common::trim_white_space(*tag), region).value_or(0);
    }
    if (local_player_id && static_cast<EntityId>(*local_player_id) == row_id) return identity.own_server.value_or(0);
    return 0;
}

}  // namespace

std::string actor_identity_entry(EntityId id, const NameTable& names, const OwnerMap& summon_owners) {
    if (const std::string* name = nickname_of(names, id)) return *name;
    if (const std::string* name = nickname_of(names, store::resolve_owner_chain(id, summon_owners))) return *name;
    return fmt::format("{}", static_cast<int32_t>(id));
}

store::HashMap<std::string, EntityId> group_actors_by_name(const store::HashMap<EntityId, int64_t>& damage,
                                                           const NameTable& names, const OwnerMap& summon_owners) {
    // Display key -> members in the order met, with their summed damage:
    // sorted by key instead of hashed, so a pass allocates one list. The
    // table of groups this once was drew a seed; later tables keep theirs.
    store::skip_hash_seeds(1);
    struct Met {
        std::string key;
        size_t seen;
        EntityId root;
        int64_t amount;
    };
    std::vector<Met> met;
    met.reserve(damage.size());
    for (const auto& [actor, amount] : damage) {
        const EntityId root = store::resolve_owner_chain(actor, summon_owners);
        if (static_cast<int32_t>(root) <= 0) continue;
        met.push_back(Met{actor_identity_entry(root, names, summon_owners), met.size(), root, amount});
    }
    std::sort(met.begin(), met.end(), [](const Met& a, const Met& b) {
        if (const int order = a.key.compare(b.key); order != 0) return order < 0;
        return a.seen < b.seen;
    });

    store::HashMap<std::string, EntityId> representatives;
    for (size_t first = 0; first < met.size();) {
        size_t last = first + 1;
        while (last < met.size() && met[last].key == met[first].key) ++last;
        // A root met again adds to its first place.
        size_t members = first;
        for (size_t i = first; i < last; ++i) {
            size_t same = first;
            while (same < members && met[same].root != met[i].root) ++same;
            if (same < members) {
                met[same].amount += met[i].amount;
            } else {
                if (members != i) met[members] = std::move(met[i]);
                ++members;
            }
        }
        const std::string& key = met[first].key;
        std::optional<EntityId> chosen;
        for (size_t i = first; i < members; ++i) {
            const std::string* name = nickname_of(names, met[i].root);
            if (name && *name == key) {
                chosen = met[i].root;
                break;
            }
        }
        if (!chosen) {
            int64_t best = 0;
            for (size_t i = first; i < members; ++i) {
                if (!chosen || met[i].amount >= best) {
                    chosen = met[i].root;
                    best = met[i].amount;
                }
            }
        }
        representatives.emplace(key, *chosen);
        first = last;
    }
    return representatives;
}

std::string class_cache_key(std::string_view nickname) {
    return common::unicode_lower(common::trim_white_space(nickname));
}

namespace {

std::optional<std::string> cached_class_by_key(const DpsCalculator& calc, const std::string& key) {
    if (key.empty()) return std::nullopt;
    auto it = calc.class_name_cache.find(key);
    if (it == calc.class_name_cache.end() || it->second == kUnknownJob) return std::nullopt;
    return it->second;
}

void remember_class_by_key(DpsCalculator& calc, const std::string& key, std::string_view job) {
    if (key.empty() || job == kUnknownJob) return;
    auto it = calc.class_name_cache.find(key);
    if (it == calc.class_name_cache.end()) {
        calc.class_name_cache.emplace(key, std::string(job));
        ++calc.class_cache_changes;
    } else if (it->second != job) {
        it->second = std::string(job);
        ++calc.class_cache_changes;
    }
}

// The row an actor's damage goes to: the root of its owner chain, the
// root's display key and the row of that key's name group. The class
// cache's key of the name is lowered once, when first asked for.
struct RowOfActor {
    EntityId root = 0;
    std::string key;
    EntityId row_id = 0;
    std::optional<std::string> lowered;

    const std::string& class_key() {
        if (!lowered) lowered = class_cache_key(key);
        return *lowered;
    }
};

// None for an actor whose owner chain ends at no valid id.
std::optional<RowOfActor> row_of_actor(EntityId actor, const PassState& pass,
                                       const store::HashMap<std::string, EntityId>& groups) {
    const EntityId root = store::resolve_owner_chain(actor, pass.summon_owners);
    if (static_cast<int32_t>(root) <= 0) return std::nullopt;
    RowOfActor row{root, actor_identity_entry(root, pass.names, pass.summon_owners), root, std::nullopt};
    if (auto group = groups.find(row.key); group != groups.end()) row.row_id = group->second;
    return row;
}

}  // namespace

std::optional<std::string> cached_class_name(const DpsCalculator& calc, std::string_view nickname) {
    return cached_class_by_key(calc, class_cache_key(nickname));
}

void remember_class_name(DpsCalculator& calc, std::string_view nickname, std::string_view job) {
    remember_class_by_key(calc, class_cache_key(nickname), job);
}

std::string row_server_region(std::optional<store::ServerId> own_server, const std::optional<std::string>& region) {
    if (own_server && gamedata::is_global_server_id(*own_server)) {
        if (auto block = gamedata::global_region_of_server(*own_server)) return std::string(*block);
    }
    if (region) return *region;
    return "TW";
}

namespace {

// What an actor's write would do to the class cache as it stands: none when
// it leaves the cache as it is (an actor outside every row, a name without a
// cache key, a roster class the cache holds already, a cached class); else
// the actor's row as found, with whether its hits' class would be written.
// Empty when its roster class would be written.
std::optional<RowClassMemo::Actor> class_write_of(const DpsCalculator& calc, EntityId actor, const PassState& pass,
                                                  const RosterClassTable& roster_classes) {
    RowClassMemo::Actor found;
    found.root = store::resolve_owner_chain(actor, pass.summon_owners);
    found.named = true;
    if (static_cast<int32_t>(found.root) <= 0) return found;
    const NameTable& names = pass.names;
    found.named = names.contains(found.root);
    if (!found.named) found.root_owner = store::resolve_owner_chain(found.root, pass.summon_owners);
    const std::string key = actor_identity_entry(found.root, names, pass.summon_owners);
    const std::string lowered = class_cache_key(key);
    if (lowered.empty()) return found;
    if (auto roster = roster_classes.find(key); roster != roster_classes.end()) {
        const std::string_view job = class_job_name(roster->second);
        if (job == kUnknownJob) return found;
        auto held = calc.class_name_cache.find(lowered);
        if (held != calc.class_name_cache.end() && held->second == job) return found;
        return std::nullopt;
    }
    found.class_may_write = !cached_class_by_key(calc, lowered).has_value();
    return found;
}

// Whether the pass's damage keys, owners and names are those the last look
// found. A pass that finds otherwise takes them as seen, with nothing found
// of them yet. Asked once a pass.
bool actors_as_seen(DpsCalculator& calc, PassState& pass) {
    if (pass.actors_as_seen) return *pass.actors_as_seen;
    ActorsSeen& seen = calc.actors_seen;
    // Kept only over the session's kept names; a pass that bound a name
    // reads its own copy.
    const bool keep = !calc.copy_every_fight && calc.names.table && calc.names.stamp &&
                      &static_cast<const NameTable&>(pass.names) == &*calc.names.table;
    const auto& damage = pass.tables.damage;
    bool same = keep && seen.current && seen.names_stamp == *calc.names.stamp && seen.keys.size() == damage.size() &&
                seen.owners.size() == pass.summon_owners.size();
    // As many keys, each held: the same keys.
    if (same) {
        for (const auto& [actor, amount] : damage) {
            if (!seen.keys.contains(actor)) {
                same = false;
                break;
            }
        }
    }
    if (same) {
        for (const auto& [summon, owner] : pass.summon_owners) {
            if (!std::binary_search(seen.owners.begin(), seen.owners.end(), std::pair(summon, owner))) {
                same = false;
                break;
            }
        }
    }
    if (!same) {
        seen.current = keep;
        seen.none_unnamed = false;
        seen.coded_roots.clear();
        seen.classes_kept = false;
        seen.may_write.clear();
        if (keep) {
            seen.names_stamp = *calc.names.stamp;
            seen.keys.assign(damage);
            seen.owners.clear();
            for (const auto& [summon, owner] : pass.summon_owners) seen.owners.emplace_back(summon, owner);
            std::sort(seen.owners.begin(), seen.owners.end());
        }
    }
    // Brought to this pass: a later ask in it finds what this pass found.
    pass.actors_as_seen = keep;
    return same;
}

// Whether writing the rows' classes would leave the cache as it is. When
// no actor's write changes the cache as it stands, none does in any order,
// since each reads the cache only as the ones before left it.
bool row_classes_kept(DpsCalculator& calc, PassState& pass, const RosterClassTable& roster_classes) {
    RowClassMemo& memo = calc.row_classes;
    ActorsSeen& seen = calc.actors_seen;
    // Kept only over the session's kept names and the kept roster classes:
    // their stamps say when they change. A pass that bound a name reads its
    // own copy.
    const bool keep = !calc.copy_every_fight && calc.names.table && calc.names.stamp &&
                      &static_cast<const NameTable&>(pass.names) == &*calc.names.table && calc.roster_classes.table &&
                      &roster_classes == &*calc.roster_classes.table;
    if (!keep || !memo.current || memo.names_stamp != *calc.names.stamp || memo.roster != calc.roster_classes.inputs ||
        memo.cache_changes != calc.class_cache_changes || memo.cache_size != calc.class_name_cache.size()) {
        memo.actors.clear();
        seen.classes_kept = false;
        memo.current = keep;
        if (keep) {
            memo.names_stamp = *calc.names.stamp;
            memo.roster = calc.roster_classes.inputs;
            memo.cache_changes = calc.class_cache_changes;
            memo.cache_size = calc.class_name_cache.size();
        }
    }
    // The actors of a long session come and go; the table is made afresh
    // rather than let grow.
    constexpr size_t kMostActors = 4096;
    if (memo.actors.size() > kMostActors) {
        memo.actors.clear();
        seen.classes_kept = false;
    }

    const ScopeTables& t = pass.tables;
    auto hits_class_writes = [&](EntityId actor) {
        auto cls = t.class_from_hits.find(actor);
        return cls != t.class_from_hits.end() && cls->second != kNoClass && class_job_name(cls->second) != kUnknownJob;
    };
    // The same actors under the same owners and names as a pass that found
    // every entry kept, with the memo's inputs standing: each entry is found
    // as then, and only the hits' classes can have moved.
    if (actors_as_seen(calc, pass) && memo.current && seen.classes_kept) {
        return std::none_of(seen.may_write.begin(), seen.may_write.end(), hits_class_writes);
    }
    seen.classes_kept = false;
    std::vector<EntityId> may_write;
    for (const auto& [actor, amount] : t.damage) {
        const RowClassMemo::Actor* found = nullptr;
        std::optional<RowClassMemo::Actor> fresh;
        if (auto it = memo.actors.find(actor); it != memo.actors.end()) {
            const RowClassMemo::Actor& seen = it->second;
            if (store::resolve_owner_chain(actor, pass.summon_owners) == seen.root &&
                (seen.named || store::resolve_owner_chain(seen.root, pass.summon_owners) == seen.root_owner)) {
                found = &seen;
            }
        }
        if (!found) {
            fresh = class_write_of(calc, actor, pass, roster_classes);
            if (!fresh) return false;
            found = &*fresh;
            if (memo.current) memo.actors.insert_or_assign(actor, *fresh);
        }
        if (found->class_may_write) {
            if (hits_class_writes(actor)) return false;
            may_write.push_back(actor);
        }
    }
    if (memo.current && seen.current) {
        seen.classes_kept = true;
        seen.may_write = std::move(may_write);
    }
    return true;
}

}  // namespace

void remember_row_classes(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    const ScopeTables& t = pass.tables;
    // The seeds the rows draw before the roster's: on a grouped pass the
    // name groups' (a skip and the table); after it the rows' own table's.
    // A world boss's rows draw none before the roster.
    if (!pass.world_boss) store::skip_hash_seeds(2);
    const RosterClassTable& roster_classes = pass.roster_classes.get(store);
    if (!pass.world_boss) store::skip_hash_seeds(1);
    if (row_classes_kept(calc, pass, roster_classes)) return;

    // Written as the rows write them. A row has its class once the cache
    // holds one for its name: a write never leaves the name without one
    // (no job name reads "Unknown"), so that stands in for a row's "has its
    // class yet" whether rows are grouped by name or, on a world boss, one
    // per owner root.
    for (const auto& [actor, amount] : t.damage) {
        const EntityId root = store::resolve_owner_chain(actor, pass.summon_owners);
        if (static_cast<int32_t>(root) <= 0) continue;
        const std::string key = actor_identity_entry(root, pass.names, pass.summon_owners);
        if (auto roster = roster_classes.find(key); roster != roster_classes.end()) {
            remember_class_by_key(calc, class_cache_key(key), class_job_name(roster->second));
            continue;
        }
        auto cls = t.class_from_hits.find(actor);
        if (cls == t.class_from_hits.end() || cls->second == kNoClass) continue;
        const std::string lowered = class_cache_key(key);
        if (!cached_class_by_key(calc, lowered)) remember_class_by_key(calc, lowered, class_job_name(cls->second));
    }
}

namespace {

bool unnamed_row_in(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    ActorsSeen& seen = calc.actors_seen;
    const bool as_seen = actors_as_seen(calc, pass);
    // The same actors under the same owners and names as a pass that found
    // none: only a mob code can have gone since.
    if (as_seen && seen.none_unnamed && seen.coded_roots.empty()) return false;
    ReadLock lock(store.mutex);
    const auto& mob_codes = store.data.mob_codes;
    if (as_seen && seen.none_unnamed) {
        const bool code_gone = std::any_of(seen.coded_roots.begin(), seen.coded_roots.end(),
                                           [&](EntityId root) { return !mob_codes.contains(root); });
        if (!code_gone) return false;
        seen.none_unnamed = false;
        seen.coded_roots.clear();
        return true;
    }
    std::vector<EntityId> coded;
    for (const auto& [actor, amount] : pass.tables.damage) {
        const EntityId root = store::resolve_owner_chain(actor, pass.summon_owners);
        if (static_cast<int32_t>(root) <= 0 || pass.names.contains(root) || pass.summon_owners.contains(root)) continue;
        if (!mob_codes.contains(root)) return true;
        coded.push_back(root);
    }
    if (seen.current) {
        seen.none_unnamed = true;
        seen.coded_roots = std::move(coded);
    }
    return false;
}

}  // namespace

bool has_unnamed_row(DpsCalculator& calc, PassState& pass) {
    if (!pass.unnamed_row) pass.unnamed_row = unnamed_row_in(calc, pass);
    return *pass.unnamed_row;
}

bool filter_can_wait(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id) {
    if (!local_player_id || !pass.tables.damage.contains(static_cast<EntityId>(*local_player_id))) return false;
    bool waits = !has_unnamed_row(calc, pass);
    if (waits) {
        // The roster's classes only as kept: working them out here would
        // draw their seeds before the filter's.
        store::StoreLock& store = *calc.store;
        ReadLock lock(store.mutex);
        waits = !calc.copy_every_fight && calc.roster_classes.table &&
                calc.roster_classes.inputs == roster_inputs(store.data);
    }
    if (waits) waits = row_classes_kept(calc, pass, *calc.roster_classes.table);
    // The filter runs: the actors are asked again as it leaves them.
    if (!waits) {
        pass.actors_as_seen.reset();
        pass.unnamed_row.reset();
    }
    return waits;
}

void build_actor_rows(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id) {
    store::StoreLock& store = *calc.store;
    ScopeTables& t = pass.tables;
    RowTables& out = pass.rows;
    out = RowTables{};
    if (!pass.world_boss) out.name_groups = group_actors_by_name(t.damage, pass.names, pass.summon_owners);
    const auto& groups = out.name_groups;
    const RosterClassTable& roster_classes = pass.roster_classes.get(store);
    const RowIdentity identity = row_identity(store);

    for (const auto& [actor, amount] : t.damage) {
        auto of = row_of_actor(actor, pass, groups);
        if (!of) continue;
        const std::string& key = of->key;
        const EntityId row_id = of->row_id;
        auto key_of_class = [&]() -> const std::string& { return of->class_key(); };

        if (auto timeline = t.timelines.find(actor); timeline != t.timelines.end()) {
            HitTimeline& into = out.timelines[row_id];
            if (into.empty()) {
                into = std::move(timeline->second);
            } else {
                into.append(std::move(timeline->second));
            }
            t.timelines.erase(timeline);
        }
        out.total_damage += static_cast<double>(amount);

        auto row_it = out.rows.find(row_id);
        if (row_it == out.rows.end()) {
            row_it = out.rows
                         .emplace(row_id, new_dps_row(static_cast<int32_t>(row_id), key,
                                                      cached_class_by_key(calc, key_of_class()).value_or("")))
                         .first;
        } else if (row_it->second.nickname != key) {
            row_it->second.nickname = key;
        }
        DpsRow& row = row_it->second;
        row.amount += static_cast<double>(amount);
        if (auto sums = t.healing.find(actor); sums != t.healing.end()) {
            row.other_healing += static_cast<double>(sums->second.other);
            row.self_healing += static_cast<double>(sums->second.self);
            row.healing_raw += static_cast<double>(sums->second.raw);
            row.heal_hits = static_cast<int32_t>(static_cast<uint32_t>(row.heal_hits) + sums->second.hits);
        }

        if (auto roster = roster_classes.find(key); roster != roster_classes.end()) {
            row.job = std::string(class_job_name(roster->second));
            remember_class_by_key(calc, key_of_class(), row.job);
        } else if (row.job.empty()) {
            auto cls = t.class_from_hits.find(actor);
            if (cls != t.class_from_hits.end() && cls->second != kNoClass) {
                row.job = std::string(class_job_name(cls->second));
                remember_class_by_key(calc, key_of_class(), row.job);
            }
        }
        row.server_id = row_server_id(store, identity, key, row_id, local_player_id);

        if (auto all = t.all_codes.find(actor); all != t.all_codes.end()) {
            out.all_codes[row_id].insert(all->second.begin(), all->second.end());
        }
        if (auto own = t.own_codes.find(actor); own != t.own_codes.end()) {
            out.own_codes[row_id].insert(own->second.begin(), own->second.end());
            auto [min, fresh] = out.min_own_codes.emplace(row_id, UINT64_MAX);
            min->second = std::min<uint64_t>(min->second, own->second.size());
        }
    }
}

}  // namespace analysis
