// Windowed copies of the fight tables for the combat analysis: what happened
// at or after a start time, rebuilt from the hit ledger where a fight began
// earlier, with heals and damage received redistributed from the store's logs.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/local_player.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace store {

using namespace internal;

namespace {

constexpr int64_t kRecentFightWindowMs = 120'000;

EntityId canonical(const DataStorage& s, EntityId entity) {
    const EntityId* alias = s.self_aliases.get(entity);
    return alias ? *alias : entity;
}

// In PvP target mode a row actor keeps its target when it, or the root owner
// of its summon, is the local side or a party member.
bool actor_on_local_side(const DataStorage& s, EntityId actor) {
    const EntityId root = canonical(s, resolve_owner_chain(actor, s.summon_owner));
    const bool proxy_actor = s.self_proxy_id && *s.self_proxy_id == actor;
    const bool proxy_root = s.self_proxy_id && *s.self_proxy_id == root;
    if (s.local_player_id) {
        const auto local = static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id));
        auto aliased_to_local = [&](EntityId e) {
            const EntityId* alias = s.self_aliases.get(e);
            return alias && *alias == local;
        };
        if (actor == local || aliased_to_local(actor) || proxy_actor || root == local || aliased_to_local(root) ||
            proxy_root) {
            return true;
        }
        return is_party_member(s, root);
    }
    return proxy_actor || proxy_root || is_party_member(s, root);
}

bool kept_in_pvp_mode(const DataStorage& s, EntityId target, const TargetFight& fight) {
    if (is_local_player_entity(s, target)) return true;
    for (const auto& [actor, row] : fight.actors) {
        if (actor_on_local_side(s, actor)) return true;
    }
    return false;
}

// The whole fight lies in the window: the rows as they are, with the figures
// that the log phases rebuild set to zero.
TargetFight whole_window_copy(const TargetFight& live) {
    TargetFight copy = live;
    // Rows with none of those figures are handed out as they are, shared
    // with their stamp: a copy would hold the same rows. A table never
    // changed (stamp 0) is made as before: making its rows draws a seed.
    auto holds_figures = [](const auto& entry) {
        const ActorRow& row = entry.second;
        return row.heal_amount != 0 || row.regen != 0 || row.self_healing != 0 || row.other_healing != 0 ||
               row.damage_received != 0 || row.heal_hits != 0 || row.hits_received != 0;
    };
    if (copy.actors.stamp() != 0 && std::none_of(copy.actors.begin(), copy.actors.end(), holds_figures)) return copy;
    for (auto& [actor, row] : copy.actors.edit()) {
        row.heal_amount = 0;
        row.regen = 0;
        row.self_healing = 0;
        row.other_healing = 0;
        row.damage_received = 0;
        row.heal_hits = 0;
        row.hits_received = 0;
    }
    return copy;
}

ClassIndex entity_class(const DataStorage& s, EntityId entity) {
    const ClassIndex* known = s.class_by_entity.get(entity);
    return known ? *known : kUnknownClass;
}

// The fight began before the window: only the ledger's hits in the window.
// Absent when the ledger is missing, incomplete or has no hit in the window.
std::optional<TargetFight> rebuild_from_ledger(const DataStorage& s, EntityId target, const TargetFight& live,
                                               int64_t start_ms) {
    auto ledger = s.hit_ledger.find(target);
    if (ledger == s.hit_ledger.end() || !ledger->second.complete) return std::nullopt;
    TargetFight fight;
    fight.first_hit_ms = INT64_MAX;
    fight.last_hit_ms = 0;
    fight.last_seq = live.last_seq;
    fight.target_id = target;
    bool any = false;
    for (const LedgerHit& hit : ledger->second.hits) {
        if (hit.at_ms < start_ms) continue;
        any = true;
        const EntityId actor = canonical(s, hit.attributed_actor);
        const HitPacket packet = packet_of(hit, target);
        const int64_t amount = hit_total(packet);
        fight.damage = saturating_add(fight.damage, amount);
        fight.first_hit_ms = std::min(fight.first_hit_ms, hit.at_ms);
        fight.last_hit_ms = std::max(fight.last_hit_ms, hit.at_ms);
        auto [it, created] = fight.actors.edit().try_emplace(actor);
        ActorRow& row = it->second;
        if (created) row.actor_id = actor;
        ClassIndex live_class = kUnknownClass;
        if (auto live_row = live.actors.find(actor); live_row != live.actors.end()) {
            live_class = live_row->second.class_index;
        }
        row.class_index = live_class != kUnknownClass ? live_class : entity_class(s, actor);
        row.damage = saturating_add(row.damage, amount);
        row.last_hit_ms = std::max(row.last_hit_ms, hit.at_ms);
        add_hit_to_row(row, packet);
    }
    if (!any) return std::nullopt;
    return fight;
}

// A fight rebuilt from its ledger as `rebuild_from_ledger` makes it, kept
// with what it was read with. Its rows sit in plain containers, which draw
// no hash seeds: the table handed out is made anew by each call, drawing
// its seed where the rebuild would.
struct RebuiltFight {
    uint64_t stamp = 0;
    int64_t start_ms = 0;
    size_t read = 0;  // ledger hits read, in the window or not
    uint64_t call = 0;
    int64_t damage = 0;
    int64_t first_hit_ms = INT64_MAX;
    int64_t last_hit_ms = 0;
    std::vector<ActorRow> rows;  // in the order the rebuild makes them
    std::unordered_map<EntityId, size_t> place;
    // Each attributed id read, and the id it was folded to then.
    std::unordered_map<EntityId, EntityId> canonical;
};

// The hits read still stand as read: the same ledger and attributions (the
// stamp), the same window, the same aliases.
bool still_holds(const DataStorage& s, const RebuiltFight& fight, const HitLedger& ledger, int64_t start_ms) {
    if (fight.stamp != ledger.stamp || fight.start_ms != start_ms || fight.read > ledger.hits.size()) return false;
    for (const auto& [attributed, folded] : fight.canonical) {
        if (canonical(s, attributed) != folded) return false;
    }
    return true;
}

}  // namespace

// A fight that lies whole in the window as `whole_window_copy` made it,
// kept with the stamp of the rows it was made from: while they keep it, a
// call hands out this copy's rows (shared, so a change by the caller copies
// them first) instead of copying every row and skill row again.
struct WholeCopy {
    uint64_t stamp = 0;
    uint64_t call = 0;
    TargetFight fight;
};

struct KeptRebuilds::Fights {
    // Tables of a fixed seed: they draw no hash seeds, and a look-up,
    // one for every fight of the window on every call, probes one array.
    absl::node_hash_map<EntityId, RebuiltFight, FixedSeedHash> by_target;
    absl::node_hash_map<EntityId, WholeCopy, FixedSeedHash> whole;
    uint64_t call = 0;
    // The entries the call took, each counted once: where they are all of
    // them, none is to be forgotten.
    size_t rebuilt_taken = 0;
    size_t whole_taken = 0;
};

KeptRebuilds::KeptRebuilds() : fights(std::make_unique<Fights>()) {}
KeptRebuilds::~KeptRebuilds() = default;
size_t KeptRebuilds::size() const { return fights->by_target.size(); }

namespace {

// `rebuild_from_ledger` from the kept fight and the ledger's hits appended
// since it was read; the kept fight made anew when what it was read with
// changed.
std::optional<TargetFight> rebuild_kept(const DataStorage& s, EntityId target, const TargetFight& live,
                                        int64_t start_ms, KeptRebuilds::Fights& kept) {
    auto ledger = s.hit_ledger.find(target);
    if (ledger == s.hit_ledger.end() || !ledger->second.complete) return std::nullopt;
    const LedgerHits& hits = ledger->second.hits;
    RebuiltFight& fight = kept.by_target[target];
    if (fight.call != kept.call) ++kept.rebuilt_taken;
    if (!still_holds(s, fight, ledger->second, start_ms)) {
        fight = RebuiltFight{};
        fight.stamp = ledger->second.stamp;
        fight.start_ms = start_ms;
    }
    fight.call = kept.call;
    for (auto it = hits.from(fight.read); it != hits.end(); ++it) {
        const LedgerHit& hit = *it;
        if (hit.at_ms < start_ms) continue;
        auto [alias, met] = fight.canonical.try_emplace(hit.attributed_actor);
        if (met) alias->second = canonical(s, hit.attributed_actor);
        const EntityId actor = alias->second;
        const HitPacket packet = packet_of(hit, target);
        const int64_t amount = hit_total(packet);
        fight.damage = saturating_add(fight.damage, amount);
        fight.first_hit_ms = std::min(fight.first_hit_ms, hit.at_ms);
        fight.last_hit_ms = std::max(fight.last_hit_ms, hit.at_ms);
        auto [place, made] = fight.place.try_emplace(actor, fight.rows.size());
        if (made) fight.rows.emplace_back().actor_id = actor;
        ActorRow& row = fight.rows[place->second];
        row.damage = saturating_add(row.damage, amount);
        row.last_hit_ms = std::max(row.last_hit_ms, hit.at_ms);
        add_hit_to_row(row, packet);
    }
    fight.read = hits.size();
    if (fight.rows.empty()) return std::nullopt;

    TargetFight out;
    out.damage = fight.damage;
    out.first_hit_ms = fight.first_hit_ms;
    out.last_hit_ms = fight.last_hit_ms;
    out.last_seq = live.last_seq;
    out.target_id = target;
    auto& rows = out.actors.edit();
    for (const ActorRow& kept_row : fight.rows) {
        ActorRow& row = rows.try_emplace(kept_row.actor_id, kept_row).first->second;
        // The rebuild sets the class at each hit from the tables as they
        // stand: its last hit's is the one it keeps.
        ClassIndex live_class = kUnknownClass;
        if (auto live_row = live.actors.find(row.actor_id); live_row != live.actors.end()) {
            live_class = live_row->second.class_index;
        }
        row.class_index = live_class != kUnknownClass ? live_class : entity_class(s, row.actor_id);
    }
    return out;
}

// `whole_window_copy` of `live`, its rows those of the kept copy while
// the live rows keep their stamp. A table never changed (stamp 0) holds no
// rows yet, and making its copy's draws a seed: it is copied as before.
TargetFight whole_copy_kept(EntityId target, const TargetFight& live, KeptRebuilds::Fights& kept) {
    const uint64_t stamp = live.actors.stamp();
    if (stamp == 0) return whole_window_copy(live);
    WholeCopy& entry = kept.whole[target];
    if (entry.call != kept.call) ++kept.whole_taken;
    entry.call = kept.call;
    if (entry.stamp != stamp) {
        entry.fight = whole_window_copy(live);
        entry.stamp = stamp;
    }
    // The live record but for its rows, which are the kept copy's.
    TargetFight out;
    out.actors = entry.fight.actors;
    out.damage = live.damage;
    out.first_hit_ms = live.first_hit_ms;
    out.last_hit_ms = live.last_hit_ms;
    out.last_seq = live.last_seq;
    out.target_id = live.target_id;
    return out;
}

ActorRow* first_row_of(HashMap<EntityId, TargetFight>& result, EntityId entity) {
    for (auto& [target, fight] : result) {
        if (ActorRow* row = fight.actors.edit_row(entity)) return row;
    }
    return nullptr;
}

void add_heals(const DataStorage& s, HashMap<EntityId, TargetFight>& result, int64_t start_ms) {
    if (result.empty()) return;
    for (const HealEvent& heal : s.heal_log) {
        if (heal.ts_ms < start_ms) continue;
        const EntityId healer = canonical(s, heal.healer);
        ActorRow* row = first_row_of(result, healer);
        if (!row) {
            TargetFight& first = result.begin()->second;
            auto [it, created] = first.actors.edit().try_emplace(healer);
            row = &it->second;
            if (created) row->actor_id = healer;
        }
        if (row->class_index == kUnknownClass) row->class_index = entity_class(s, healer);
        row->heal_hits = saturating_step(row->heal_hits, 1);
        const int64_t amount = static_cast<int64_t>(std::min<uint64_t>(heal.amount, INT64_MAX));
        const int64_t effective = static_cast<int64_t>(std::min<uint64_t>(heal.eff, INT64_MAX));
        if (healer == canonical(s, heal.target)) {
            row->regen = saturating_add(row->regen, amount);
            row->self_healing = saturating_step(row->self_healing, effective);
        } else {
            row->heal_amount = saturating_step(row->heal_amount, amount);
            row->other_healing = saturating_step(row->other_healing, effective);
        }
    }
}

void add_received(const DataStorage& s, HashMap<EntityId, TargetFight>& result, EntityId entity, int64_t amount) {
    ActorRow* row = first_row_of(result, canonical(s, entity));
    if (!row) return;
    row->damage_received = saturating_step(row->damage_received, amount);
    row->hits_received = saturating_step(row->hits_received, 1);
}

void add_damage_received(const DataStorage& s, HashMap<EntityId, TargetFight>& result, int64_t start_ms) {
    if (result.empty()) return;
    for (const IncomingHit& hit : s.incoming_hits) {
        if (hit.ts_ms >= start_ms) add_received(s, result, hit.player, hit.amount);
    }
    if (!s.local_player_id) return;
    const auto local = static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id));
    for (const PvpEvent& event : s.pvp_events) {
        if (event.ts_ms >= start_ms && event.dealt == 0) {
            add_received(s, result, local, static_cast<int32_t>(event.amount));
        }
    }
}

// A fight as it stands since `start_ms`, into `result`: whole when it began
// since, rebuilt from the ledger when it began before.
void take_since(const DataStorage& s, HashMap<EntityId, TargetFight>& result, EntityId id, const TargetFight& fight,
                int64_t start_ms, KeptRebuilds::Fights* kept = nullptr,
                HashMap<EntityId, TargetFight>::SpareNodes* spare = nullptr) {
    if (fight.last_hit_ms < start_ms) return;
    if (s.pvp_targets_mode && !kept_in_pvp_mode(s, id, fight)) return;
    auto place = [&](TargetFight taken) {
        if (spare) {
            result.try_emplace_spare(*spare, id, std::move(taken));
        } else {
            result.emplace(id, std::move(taken));
        }
    };
    if (fight.first_hit_ms >= start_ms) {
        place(kept ? whole_copy_kept(id, fight, *kept) : whole_window_copy(fight));
    } else if (auto rebuilt = kept ? rebuild_kept(s, id, fight, start_ms, *kept)
                                   : rebuild_from_ledger(s, id, fight, start_ms)) {
        place(std::move(*rebuilt));
    }
}

// The ids by their place, as std::sort leaves pairs of distinct places: by
// bytes where they are many (an encounter of a long session holds
// thousands of fights, placed on every pass).
void sort_by_place(std::vector<std::pair<size_t, EntityId>>& placed) {
    constexpr size_t kSmall = 256;
    if (placed.size() < kSmall) {
        std::sort(placed.begin(), placed.end());
        return;
    }
    size_t most = 0;
    for (const auto& [place, id] : placed) most = std::max(most, place);
    std::vector<std::pair<size_t, EntityId>> spare(placed.size());
    for (unsigned shift = 0; shift < 64 && (most >> shift) != 0; shift += 8) {
        std::array<size_t, 257> starts{};
        for (const auto& entry : placed) ++starts[((entry.first >> shift) & 0xFF) + 1];
        for (size_t digit = 1; digit < starts.size(); ++digit) starts[digit] += starts[digit - 1];
        for (const auto& entry : placed) spare[starts[(entry.first >> shift) & 0xFF]++] = entry;
        placed.swap(spare);
    }
}

// Folds values into one 64-bit digest, order and all.
struct Digest {
    uint64_t value = 0x6a09e667f3bcc909ULL;
    void add(uint64_t x) { value = mix64(value ^ (x + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2))); }
    void add(int64_t x) { add(static_cast<uint64_t>(x)); }
};

}  // namespace

int64_t recent_damage_of(const HashMap<EntityId, TargetFight>& fights, EntityId actor) {
    if (fights.empty()) return 0;
    int64_t latest = INT64_MIN;
    for (const auto& [target, fight] : fights) latest = std::max(latest, fight.last_hit_ms);
    int64_t sum = 0;
    for (const auto& [target, fight] : fights) {
        if (fight.actors.empty() || saturating_sub(latest, fight.last_hit_ms) > kRecentFightWindowMs) continue;
        if (auto row = fight.actors.find(actor); row != fight.actors.end()) sum = saturating_add(sum, row->second.damage);
    }
    return sum;
}

HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms, bool one_target,
                                                   EntityId target) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    HashMap<EntityId, TargetFight> result;
    auto take = [&](EntityId id, const TargetFight& fight) { take_since(s, result, id, fight, start_ms); };
    if (one_target) {
        // One fight asked for: found, not searched for among every fight.
        if (auto fight = s.target_fights.find(target); fight != s.target_fights.end()) take(target, fight->second);
    } else {
        for (const auto& [id, fight] : s.target_fights) take(id, fight);
    }
    add_heals(s, result, start_ms);
    add_damage_received(s, result, start_ms);
    return result;
}

HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms,
                                                   const std::vector<EntityId>& among, KeptRebuilds* kept,
                                                   HashMap<EntityId, TargetFight>::SpareNodes* spare) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    HashMap<EntityId, TargetFight> result;
    const FightTable& fights = s.target_fights;
    std::vector<std::pair<size_t, EntityId>> placed;
    placed.reserve(among.size());
    for (EntityId id : among) {
        if (const size_t place = fights.walk_place(id); place != SIZE_MAX) placed.emplace_back(place, id);
    }
    sort_by_place(placed);
    KeptRebuilds::Fights* rebuilt = kept ? kept->fights.get() : nullptr;
    if (rebuilt) {
        ++rebuilt->call;
        rebuilt->rebuilt_taken = 0;
        rebuilt->whole_taken = 0;
    }
    for (const auto& [place, id] : placed) take_since(s, result, id, fights.at(id), start_ms, rebuilt, spare);
    if (rebuilt) {
        if (rebuilt->rebuilt_taken != rebuilt->by_target.size()) {
            erase_if(rebuilt->by_target, [&](const auto& entry) { return entry.second.call != rebuilt->call; });
        }
        if (rebuilt->whole_taken != rebuilt->whole.size()) {
            erase_if(rebuilt->whole, [&](const auto& entry) { return entry.second.call != rebuilt->call; });
        }
    }
    add_heals(s, result, start_ms);
    add_damage_received(s, result, start_ms);
    return result;
}

uint64_t target_window_inputs(StoreLock& store, int64_t start_ms, EntityId target) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (s.pvp_targets_mode) return 0;
    Digest d;
    d.add(start_ms);
    bool taken = false;
    if (auto found = s.target_fights.find(target); found != s.target_fights.end()) {
        const TargetFight& fight = found->second;
        if (fight.actors.stamp() == 0) return 0;
        // The rows by their stamp, the rest of the record as it is.
        d.add(fight.actors.stamp());
        d.add(fight.damage);
        d.add(fight.first_hit_ms);
        d.add(fight.last_hit_ms);
        d.add(fight.last_seq);
        d.add(uint64_t{fight.target_id});
        if (fight.last_hit_ms >= start_ms) {
            if (fight.first_hit_ms < start_ms) return 0;
            taken = true;
        }
    }
    d.add(uint64_t{taken});
    // An empty window takes no heal and no damage received.
    if (!taken) return d.value | 1;
    // What the logs add since the start, with the ids and classes they are
    // read with.
    for (const HealEvent& heal : s.heal_log) {
        if (heal.ts_ms < start_ms) continue;
        const EntityId healer = canonical(s, heal.healer);
        d.add(uint64_t{healer});
        d.add(uint64_t{entity_class(s, healer)});
        d.add(uint64_t{canonical(s, heal.target)});
        d.add(heal.amount);
        d.add(heal.eff);
    }
    d.add(uint64_t{0x4845414c});
    for (const IncomingHit& hit : s.incoming_hits) {
        if (hit.ts_ms < start_ms) continue;
        d.add(uint64_t{canonical(s, hit.player)});
        d.add(hit.amount);
    }
    d.add(uint64_t{0x52454356});
    if (s.local_player_id) {
        d.add(uint64_t{canonical(s, static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id)))});
        for (const PvpEvent& event : s.pvp_events) {
            if (event.ts_ms >= start_ms && event.dealt == 0) d.add(uint64_t{event.amount});
        }
    }
    return d.value | 1;
}

}  // namespace store
