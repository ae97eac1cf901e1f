// The PvP team view. Sides come, in order of trust, from the arena match that
// names the local player, from the logged party that holds the local player,
// and for the other side from the logged party that fought it most recently
// and most directly. Every call rebuilds everything from the store.

#include "analysis/pvp_roster.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "analysis/combat_power.h"
#include "analysis/pvp_util.h"
#include "analysis/skill_codes.h"
#include "common/json_reader.h"
#include "store/buffs.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/position_state.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

// Below every index that intern hands out, so it must be tested for before a name index is used on
// a vector.
constexpr int32_t kNoName = -1;

// Ids from 0x80000000 up turn negative, 0xFFFFFFFF into -1 for example, and the tests for an id
// above zero then leave them out.
int32_t as_signed(EntityId id) { return static_cast<int32_t>(id); }

// Names of one call as small indexes, so that the per-event work compares
// integers.
class NameIndex {
public:
    // Indexes are handed out densely from 0, and a name seen before gets its old one. That is what
    // lets the later stages use plain vectors of size() entries, indexed by name.
    int32_t intern(std::string_view name) {
        if (auto it = index_.find(name); it != index_.end()) return it->second;
        const auto idx = static_cast<int32_t>(names_.size());
        names_.emplace_back(name);
        index_.emplace(std::string(name), idx);
        return idx;
    }
    // Looks up without adding, so it can be used after the per-name vectors have been sized.
    int32_t find(std::string_view name) const {
        auto it = index_.find(name);
        return it == index_.end() ? kNoName : it->second;
    }
    const std::string& name(int32_t idx) const { return names_[static_cast<size_t>(idx)]; }
    size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    store::HashMap<std::string, int32_t> index_;
};

// One logged hit after filtering, with summons and aliases already replaced by the player behind
// them. `marked` carries the log's heal flag.
struct FilteredEvent {
    int64_t ts_ms = 0;
    EntityId actor = 0;
    EntityId target = 0;
    int32_t actor_name = kNoName;  // of the resolved actor, in the copied nickname table
    int32_t target_name = kNoName;
    uint32_t amount = 0;
    bool marked = false;
};

// What the filter needs of one recorded id, looked up once per call.
struct IdFacts {
    EntityId root = 0;
    bool root_is_player = false;  // in the player set, without a mob code
    int32_t root_name = kNoName;
    const std::string* own_nick = nullptr;   // valid only under the first lock
    const std::string* root_nick = nullptr;
};

struct OpponentCandidate {
    bool present = false;
    bool involves = false;
    int64_t last_ms = 0;
};

// Involvement outranks time: a pair that involves the local player at 100 beats one that does not
// at 900. Equal pairs are not greater in either direction, and callers rely on that to settle
// ties.
bool pair_greater(bool involves_a, int64_t ms_a, bool involves_b, int64_t ms_b) {
    return involves_a != involves_b ? involves_a : ms_a > ms_b;
}

// Everything the roster is built from, read from the store under one read lock.
struct StoreRead {
    int64_t window_start = 0;
    std::optional<int64_t> start_mark;
    bool truncated = false;
    std::optional<store::PvpMatch> arena;
    std::vector<std::vector<int32_t>> groups;  // logged parties, then the own force
    // The own force's parties, when it counts (fresh and holding the own character).
    std::optional<std::vector<std::vector<int32_t>>> own_force;
    std::vector<FilteredEvent> events;
    std::optional<int64_t> local_id;
    std::optional<EntityId> secondary_id;
    store::HashMap<EntityId, int32_t> name_of_id;  // the copied nickname table
    store::HashMap<EntityId, store::ClassIndex> class_by_entity;
    store::HashMap<std::string, store::ClassIndex> class_by_name;
};

// Climbs from a summon to its owner first and applies the alias to the result, so a summon of an
// aliased id ends at the same player as the id itself.
EntityId resolve(const store::DataStorage& s, EntityId id) {
    const EntityId root = store::resolve_owner_chain(id, s.summon_owner);
    auto alias = s.self_aliases.find(root);
    return alias == s.self_aliases.end() ? root : alias->second;
}

const std::string* nick_of(const store::DataStorage& s, EntityId id) {
    auto it = s.nicknames.find(id);
    return it == s.nicknames.end() ? nullptr : &it->second;
}

// Copies what the seating stages need under one lock, so they can work without it. Every name that
// may be seated is interned here, from nicknames, arena teams, logged parties and the own force,
// because the per-name vectors are sized right after this returns.
void read_store(store::StoreLock& store, NameIndex& names, StoreRead& r) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (s.map_visit) r.start_mark = s.map_visit->entered_at_ms;
    // The later of entering the map and the match start counts: entered at 3000 with a match from
    // 4000 gives 4000. With neither known the window opens at 0 and takes in the whole log.
    r.window_start = std::max(r.start_mark.value_or(0), s.pvp_match ? s.pvp_match->start_ms : 0);
    r.truncated = s.pvp_hit_log_truncated;

    r.name_of_id.reserve(s.nicknames.size());
    for (const auto& [id, name] : s.nicknames) r.name_of_id.emplace(id, names.intern(name));

    store::HashMap<EntityId, IdFacts> facts;
    r.events.reserve(s.pvp_hit_log.size());
    // Each id is resolved once and then served from the map, since the same few ids come back in
    // many log entries. The nickname pointers point into the store and must not outlive the lock.
    auto facts_of = [&](EntityId id) -> const IdFacts& {
        auto [it, fresh] = facts.try_emplace(id);
        if (fresh) {
            IdFacts& f = it->second;
            f.root = resolve(s, id);
            f.root_is_player = s.players.contains(f.root) && !s.mob_codes.contains(f.root);
            f.own_nick = nick_of(s, id);
            f.root_nick = nick_of(s, f.root);
            if (auto n = r.name_of_id.find(f.root); n != r.name_of_id.end()) f.root_name = n->second;
        }
        return it->second;
    };
    auto name_matches = [](const IdFacts& f, const std::string& name) {
        return (f.own_nick && *f.own_nick == name) || (f.root_nick && *f.root_nick == name);
    };
    for (const auto& e : s.pvp_hit_log) {
        if (e.ts_ms < r.window_start) continue;
        const IdFacts& actor = facts_of(e.actor);
        const IdFacts& target = facts_of(e.target);
        // A name recorded with the hit must still be the nickname of the id or of its root.
        // Otherwise the id now goes by another name and the hit would be credited to the wrong
        // one. Hits without a recorded name skip the test.
        if (e.actor_name && !name_matches(actor, *e.actor_name)) continue;
        if (e.target_name && !name_matches(target, *e.target_name)) continue;
        // Both ends must resolve to a known player without a mob code, which keeps hits on or by
        // monsters out of the totals.
        if (!actor.root_is_player || !target.root_is_player) continue;
        r.events.push_back(
            FilteredEvent{e.ts_ms, actor.root, target.root, actor.root_name, target.root_name, e.amount, e.heal});
    }

    // A match that began before the current map was entered is left over from an earlier visit:
    // entered at 5000 with a match from 4000 gives no arena, while equal times keep it.
    if (s.pvp_match && !(r.start_mark && *r.start_mark > s.pvp_match->start_ms)) r.arena = s.pvp_match;
    if (r.arena) {
        for (const auto& team : r.arena->roster) {
            for (const auto& name : team) names.intern(name);
        }
    }

    for (const auto& entry : s.party_rosters) {
        if (entry.at_ms < r.window_start) continue;
        auto& group = r.groups.emplace_back();
        for (const auto& name : entry.nicknames) group.push_back(names.intern(name));
    }
    // The force is measured against the map entry alone, not the match start. Its members go in as
    // one last group, after the logged parties, and also party by party for the own-side listing.
    if (s.force_roster && (!r.start_mark || s.force_roster->info_at >= *r.start_mark) && store::own_force_roster(s)) {
        auto& parties = r.own_force.emplace();
        auto& all = r.groups.emplace_back();
        for (const auto& party : s.force_roster->parties) {
            auto& names_of_party = parties.emplace_back();
            for (const auto& member : party.members) {
                names_of_party.push_back(names.intern(member.name));
                all.push_back(names_of_party.back());
            }
        }
    }

    r.local_id = s.local_player_id;
    if (s.self_proxy_id) r.secondary_id = s.self_proxy_id;
    r.class_by_entity = s.class_by_entity;
    r.class_by_name = s.class_by_name;
}

// The three questions of the player test; the caller holds the read lock.
bool passes_player_test(const store::DataStorage& s, EntityId id) {
    // The caller asks this about the id as it stands, without resolving it, so an id that has an
    // owner fails even if that owner is a player.
    return (s.players.contains(id) || s.nicknames.contains(id)) && !s.mob_codes.contains(id) &&
           !s.summon_owner.contains(id);
}

}  // namespace

namespace {

using M = PvpTeamMember;
// Ties each written key to its field; `maxHp` and `perSecond` differ from the field names, so
// renaming a field must leave the keys alone.
constexpr common::json::Field<M> kMemberFields[] = {
    common::json::written<&M::id>("id"),
    common::json::written<&M::name>("name"),
    common::json::written<&M::job>("job"),
    common::json::written<&M::cp>("cp"),
    common::json::written<&M::gs>("gs"),
    common::json::written<&M::hp>("hp"),
    common::json::written<&M::max_hp>("maxHp"),
    common::json::written<&M::dead>("dead"),
    common::json::written<&M::total>("total"),
    common::json::written<&M::per_second>("perSecond"),
    common::json::written<&M::buffs>("buffs"),
    common::json::written<&M::debuffs>("debuffs"),
};

constexpr common::json::Field<PvpTeam> kTeamFields[] = {
    common::json::written<&PvpTeam::total>("total"),
    common::json::written<&PvpTeam::per_second>("perSecond"),
    common::json::written<&PvpTeam::members>("members"),
};

}  // namespace

void write_value(common::json::Writer& w, const PvpTeamMember& member) {
    common::json::write_object(w, member, kMemberFields);
}

void write_value(common::json::Writer& w, const PvpTeam& team) { common::json::write_object(w, team, kTeamFields); }

// Codes come in runs of four, but the class indexes do not rise with them, so this cannot become a
// division: 22 gives 6, 26 gives 4 and 30 gives 5. Class 8 has two runs, and the codes 41 to 44
// between them answer no class, as does anything outside the ranges.
uint8_t class_of_arena_job_code(uint32_t code) {
    if (code >= 5 && code <= 8) return 0;
    if (code >= 9 && code <= 12) return 1;
    if (code >= 13 && code <= 16) return 2;
    if (code >= 17 && code <= 20) return 3;
    if (code >= 21 && code <= 24) return 6;
    if (code >= 25 && code <= 28) return 4;
    if (code >= 29 && code <= 32) return 5;
    if (code >= 33 && code <= 36) return 7;
    if ((code >= 37 && code <= 40) || (code >= 45 && code <= 48)) return 8;
    return kNoClass;
}

namespace {

// What the query builds, stage by stage: the names, what was read from the
// store, and the roster (the names on the two sides, in the order seated).
struct RosterWork {
    // Shared by all stages in turn. `roster`, `arena_job` and the vectors made later are indexed
    // by name index, whereas `roster_order` lists just the seated names, in the order they were
    // first seated.
    NameIndex names;
    StoreRead r;
    PvpTeamSnapshot snap;
    // A flag and an id rather than an optional: GCC 12 cannot follow the
    // optional's engaged flag through the inlined helpers here.
    bool has_local = false;
    EntityId local = 0;
    int32_t local_name = kNoName;
    size_t n = 0;
    std::vector<int8_t> roster;  // -1 absent, 0 other side, 1 own side
    std::vector<int32_t> roster_order;
    std::vector<std::optional<uint32_t>> arena_job;

    // Seating a name again changes its side but not its position, so `roster_order` never holds a
    // name twice. The index must be a real one, not kNoName.
    void seat(int32_t idx, bool own) {
        if (roster[static_cast<size_t>(idx)] < 0) roster_order.push_back(idx);
        roster[static_cast<size_t>(idx)] = own ? 1 : 0;
    }
    // Leaves out heals, hits on oneself and hits where either end has no nickname, since the
    // tallies are kept by name.
    static bool usable(const FilteredEvent& e) {
        return !e.marked && e.actor != e.target && e.actor_name != kNoName && e.target_name != kNoName;
    }
};

// Fixes the number of names, so it has to run after read_store and before any seating. A name
// interned later would lie beyond the end of the per-name vectors.
void start_roster(RosterWork& w, int64_t now_ms) {
    w.snap.now_ms = now_ms;
    w.snap.truncated = w.r.truncated;
    w.has_local = w.r.local_id.has_value();
    // The store keeps the local id sign-extended; going through 32 unsigned bits gives back the
    // form the entity tables use.
    w.local = w.has_local ? static_cast<EntityId>(static_cast<uint32_t>(*w.r.local_id)) : 0;
    if (w.has_local) w.snap.local_id = as_signed(w.local);
    if (w.has_local) {
        // An empty nickname counts as no name, as it could match other empty entries.
        if (auto it = w.r.name_of_id.find(w.local); it != w.r.name_of_id.end() && !w.names.name(it->second).empty()) {
            w.local_name = it->second;
        }
    }
    w.n = w.names.size();
    w.roster.assign(w.n, -1);
    w.arena_job.assign(w.n, std::nullopt);
}

// Arena match: only a match naming the local player fixes the sides.
void seat_arena_teams(RosterWork& w) {
    if (!w.r.arena || w.local_name == kNoName) return;
    const store::PvpMatch& arena = *w.r.arena;
    const auto& teams = arena.roster;
    // A team without a recorded side gets a number of its own, 256 for team 0 and 257 for team 1,
    // so two such teams count as opposed rather than as allies.
    auto side_of = [&](size_t t) -> int { return t < arena.sides.size() ? arena.sides[t] : 256 + int(t); };
    std::optional<size_t> found;
    for (size_t t = 0; t < teams.size() && !found; ++t) {
        for (const auto& name : teams[t]) {
            if (w.names.find(name) == w.local_name) {
                found = t;
                break;
            }
        }
    }
    if (!found) return;
    w.snap.match_key = static_cast<uint32_t>(arena.key);
    w.snap.roster_confirmed = true;
    for (size_t t = 0; t < teams.size(); ++t) {
        for (size_t m = 0; m < teams[t].size(); ++m) {
            // The lookup finds every team name because read_store interned them when it kept the
            // match.
            const int32_t idx = w.names.find(teams[t][m]);
            // Sides are compared, not team numbers, so several teams that share the local player's
            // side are all seated as own.
            w.seat(idx, side_of(t) == side_of(*found));
            if (t < arena.job_codes.size() && m < arena.job_codes[t].size()) {
                w.arena_job[static_cast<size_t>(idx)] = arena.job_codes[t][m];
            }
        }
    }
}

// Own party from the party log, when no arena match seated anyone.
void seat_own_party(RosterWork& w) {
    if (!w.roster_order.empty() || !w.has_local || as_signed(w.local) <= 0 || w.local_name == kNoName) return;
    // The local player is seated before any party is looked for, so the own side has a member even
    // when no party was logged, and that member comes first in the seating order.
    w.seat(w.local_name, true);
    for (const auto& group : w.r.groups) {
        // The first group that holds the local name wins, and the own force is last in the list,
        // so it decides just when no logged party does. The roster counts as confirmed only if
        // such a group is found.
        if (std::find(group.begin(), group.end(), w.local_name) == group.end()) continue;
        w.snap.roster_confirmed = true;
        for (int32_t idx : group) w.seat(idx, true);
        break;
    }
}

// Candidate opponents: whoever traded hits with the roster, keeping the
// latest (involves the local player, time) pair.
std::vector<OpponentCandidate> opponent_candidates(const RosterWork& w) {
    std::vector<OpponentCandidate> candidates(w.n);
    if (w.roster_order.empty()) return candidates;
    for (const auto& e : w.r.events) {
        if (!RosterWork::usable(e)) continue;
        int32_t key = kNoName;
        // The unseated end of the hit becomes the candidate. When both ends are seated the target
        // is noted, which has no effect later, because groups with a seated member are passed
        // over.
        if (w.roster[static_cast<size_t>(e.actor_name)] >= 0) {
            key = e.target_name;
        } else if (w.roster[static_cast<size_t>(e.target_name)] >= 0) {
            key = e.actor_name;
        } else {
            continue;
        }
        const bool involves = w.has_local && (e.actor == w.local || e.target == w.local);
        OpponentCandidate& c = candidates[static_cast<size_t>(key)];
        // Events may come in any order: the stored pair gives way unless it is strictly better, so
        // the result is the best pair and not the last one read.
        if (!c.present || !pair_greater(c.involves, c.last_ms, involves, e.ts_ms)) {
            c = OpponentCandidate{true, involves, e.ts_ms};
        }
    }
    return candidates;
}

// Opponent group: the logged party ranked highest by (holds the secondary
// local id, involves the local player, time); the later one on a tie.
void seat_opponent_group(RosterWork& w, const std::vector<OpponentCandidate>& candidates) {
    int32_t secondary_name = kNoName;
    if (w.r.secondary_id) {
        if (auto it = w.r.name_of_id.find(*w.r.secondary_id); it != w.r.name_of_id.end()) secondary_name = it->second;
    }
    const std::vector<int32_t>* winner = nullptr;
    bool best_secondary = false;
    OpponentCandidate best;
    for (const auto& group : w.r.groups) {
        if (!w.roster_order.empty() && std::any_of(group.begin(), group.end(), [&](int32_t idx) {
                return w.roster[static_cast<size_t>(idx)] >= 0;
            })) {
            continue;
        }
        // A group ranks by its best member, so a single member who fought the local player lifts
        // the whole party.
        OpponentCandidate rank;
        for (int32_t idx : group) {
            const OpponentCandidate& c = candidates[static_cast<size_t>(idx)];
            if (c.present && (!rank.present || pair_greater(c.involves, c.last_ms, rank.involves, rank.last_ms))) {
                rank = c;
            }
        }
        // A party that never traded hits with the roster is no opponent, even if it holds the
        // secondary name.
        if (!rank.present) continue;
        const bool secondary =
            secondary_name != kNoName && std::find(group.begin(), group.end(), secondary_name) != group.end();
        // Holding the secondary name decides first, then involvement, then time. A group that
        // fought the local player at 500 keeps its lead over one that hit just a party member at
        // 900. On a full tie this is false and the later group takes over.
        const bool lower = winner && (secondary != best_secondary ? best_secondary
                                                                   : pair_greater(best.involves, best.last_ms,
                                                                                  rank.involves, rank.last_ms));
        if (!lower) {
            winner = &group;
            best_secondary = secondary;
            best = rank;
        }
    }
    if (winner) {
        for (int32_t idx : *winner) w.seat(idx, false);
    }
}

// The own force's parties as far as the roster holds them (no arena match).
void note_own_party_groups(RosterWork& w) {
    if (w.snap.match_key || !w.r.own_force) return;
    // Keeps the split into parties that the flat group loses. Names not seated on the own side are
    // dropped, and a party left empty is not listed.
    for (const auto& party : *w.r.own_force) {
        std::vector<std::string> own;
        for (int32_t idx : party) {
            if (w.roster[static_cast<size_t>(idx)] == 1) own.push_back(w.names.name(idx));
        }
        if (!own.empty()) w.snap.own_party_groups.push_back(std::move(own));
    }
}

// Side table: the roster plus every opponent of the local player's PvP
// records, on the other side.
std::vector<int8_t> side_table(const RosterWork& w, store::StoreLock& store) {
    // Works on a copy of the roster: the opponents added here make hits against them count, but
    // they get no seat and do not show up as members.
    std::vector<int8_t> sides = w.roster;
    store::HashSet<EntityId> others;
    {
        ReadLock lock(store.mutex);
        const auto& s = store.data;
        const int64_t since =
            std::max(s.map_visit ? s.map_visit->entered_at_ms : 0, s.pvp_match ? s.pvp_match->start_ms : 0);
        for (const auto& e : s.pvp_events) {
            if (e.ts_ms >= since) others.insert(e.other);
        }
    }
    for (EntityId other : others) {
        auto it = w.r.name_of_id.find(other);
        // Seated names keep their side, so a duel record against a party member cannot move that
        // member to the other team.
        if (it != w.r.name_of_id.end() && sides[static_cast<size_t>(it->second)] < 0) {
            sides[static_cast<size_t>(it->second)] = 0;
        }
    }
    return sides;
}

// Totals and activity: hits across the two sides only. Answers the active
// seconds the rates divide by.
double tally_totals(RosterWork& w, const std::vector<int8_t>& sides, std::vector<int64_t>& totals) {
    totals.assign(w.n, 0);
    std::vector<int64_t> activity;
    activity.reserve(w.r.events.size());
    for (const auto& e : w.r.events) {
        if (!RosterWork::usable(e)) continue;
        const int8_t actor_side = sides[static_cast<size_t>(e.actor_name)];
        const int8_t target_side = sides[static_cast<size_t>(e.target_name)];
        if (actor_side < 0 || target_side < 0 || actor_side == target_side) continue;
        if (w.roster[static_cast<size_t>(e.actor_name)] >= 0) totals[static_cast<size_t>(e.actor_name)] += e.amount;
        activity.push_back(e.ts_ms);
    }
    std::sort(activity.begin(), activity.end());
    for (size_t i = 1; i < activity.size(); ++i) {
        // Each pause between neighbouring hits adds at most the cap, so a long break does not
        // water down the rates. This needs the times sorted, or the differences could be negative.
        w.snap.active_ms += std::min(activity[i] - activity[i - 1], kGapCapMs);
    }
    // Up to 1000 ms the divisor stays 1.0, which also avoids dividing by zero when there were no
    // hits or just one. A total of 6000 in 300 ms gives 6000 per second, and 12500 ms gives a
    // divisor of 12.5.
    return w.snap.active_ms >= 1'001 ? static_cast<double>(w.snap.active_ms) / 1000.0 : 1.0;
}

// Entity ids: the local id for the local name; else the latest player id
// the events tie to the name; else the one player id the nickname table
// gives the name.
std::vector<EntityId> member_ids(const RosterWork& w, store::StoreLock& store) {
    const size_t n = w.n;
    std::vector<EntityId> ids(n, 0);
    struct Seen {
        EntityId id = 0;
        int64_t ms = 0;
    };
    std::vector<std::vector<Seen>> seen(n);  // per roster name: each id once, its latest time
    auto note = [&](int32_t name, EntityId id, int64_t ms) {
        // The local name is left out because its id is known from the store and must not be
        // guessed from events.
        if (name == kNoName || name == w.local_name || w.roster[static_cast<size_t>(name)] < 0) return;
        auto& list = seen[static_cast<size_t>(name)];
        for (Seen& s : list) {
            if (s.id == id) {
                s.ms = std::max(s.ms, ms);
                return;
            }
        }
        list.push_back(Seen{id, ms});
    };
    for (const auto& e : w.r.events) {
        note(e.actor_name, e.actor, e.ts_ms);
        note(e.target_name, e.target, e.ts_ms);
    }
    std::vector<int32_t> unresolved;
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    for (int32_t name : w.roster_order) {
        const auto idx = static_cast<size_t>(name);
        if (name == w.local_name) {
            // If the local id fails the player test the entry stays 0, and the nickname search
            // below is not tried for it.
            if (w.has_local && passes_player_test(s, w.local)) ids[idx] = w.local;
            continue;
        }
        auto& list = seen[idx];
        // Latest id first, so a player who came back under a new id is found under that one. At
        // equal times the larger signed id goes first, which keeps the choice independent of the
        // log's order.
        std::sort(list.begin(), list.end(), [](const Seen& a, const Seen& b) {
            return a.ms != b.ms ? a.ms > b.ms : as_signed(a.id) > as_signed(b.id);
        });
        for (const Seen& c : list) {
            if (passes_player_test(s, c.id)) {
                ids[idx] = c.id;
                break;
            }
        }
        if (ids[idx] == 0) unresolved.push_back(name);
    }
    if (!unresolved.empty()) {
        std::vector<uint32_t> count(n, 0);
        std::vector<EntityId> only(n, 0);
        // The count starts at 1 for a wanted name, so 0 means not wanted and 2 means exactly one
        // id was found. With two players of the same name it reaches 3 and the id stays 0, as
        // picking either would be a guess.
        for (int32_t name : unresolved) count[static_cast<size_t>(name)] = 1;  // mark as wanted
        for (const auto& [id, name] : w.r.name_of_id) {
            const auto idx = static_cast<size_t>(name);
            if (count[idx] == 0 || !passes_player_test(s, id)) continue;
            ++count[idx];
            only[idx] = id;
        }
        for (int32_t name : unresolved) {
            const auto idx = static_cast<size_t>(name);
            if (count[idx] == 2) ids[idx] = only[idx];
        }
    }
    return ids;
}

// The effects on the members that have an id.
std::vector<store::ActiveEffectView> member_effects(const RosterWork& w, store::StoreLock& store,
                                                    const std::vector<EntityId>& ids) {
    std::vector<EntityId> id_list;
    for (int32_t name : w.roster_order) {
        if (ids[static_cast<size_t>(name)] != 0) id_list.push_back(ids[static_cast<size_t>(name)]);
    }
    // Without any known id there is nothing to ask the store for.
    if (id_list.empty()) return {};
    return store::collect_active_effects(store, id_list);
}

// Members: HP, maximum HP and death under one read lock.
std::vector<PvpTeamMember> read_members(const RosterWork& w, store::StoreLock& store, const std::vector<EntityId>& ids,
                                        const std::vector<int64_t>& totals) {
    std::vector<PvpTeamMember> members;
    members.reserve(w.roster_order.size());
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    const int64_t since =
        std::max(s.map_visit ? s.map_visit->entered_at_ms : 0, s.pvp_match ? s.pvp_match->start_ms : 0);
    for (int32_t name : w.roster_order) {
        const auto idx = static_cast<size_t>(name);
        PvpTeamMember& m = members.emplace_back();
        const EntityId id = ids[idx];
        m.id = as_signed(id);
        m.name = w.names.name(name);
        m.total = totals[idx];
        // Without a usable id the member keeps its name and total and nothing else is looked up.
        if (m.id <= 0) continue;
        auto updated = s.hp_updated_ms.find(id);
        auto hp = s.current_hp.find(id);
        // Hit points last updated before the current map or match are stale and left unset, so a
        // member is not shown with health from an earlier fight. The maximum is taken whatever its
        // age.
        if (updated != s.hp_updated_ms.end() && updated->second >= since && hp != s.current_hp.end()) {
            m.hp = hp->second;
        }
        if (auto max = s.max_hp.find(id); max != s.max_hp.end()) m.max_hp = max->second;
        // A current reading of zero settles it. Otherwise the death mark must be dated inside the
        // window: with the window from 5000, a death at 4200 belongs to an earlier fight and does
        // not count.
        if (m.hp && *m.hp == 0) {
            m.dead = true;
        } else if (s.dead.contains(id)) {
            auto at = s.death_time_ms.find(id);
            m.dead = at != s.death_time_ms.end() && at->second >= since;
        }
    }
    return members;
}

// Class, combat power, gear score and effects (lookups that take their own
// locks), the rate, and the member's place on its team.
void place_members(RosterWork& w, store::StoreLock& store, std::vector<PvpTeamMember>& members,
                   const std::vector<EntityId>& ids, const std::vector<store::ActiveEffectView>& effects,
                   double active_seconds, int64_t now_ms) {
    // Runs without holding a lock, because the combat power and gear score lookups take the
    // store's lock themselves.
    for (size_t i = 0; i < members.size(); ++i) {
        PvpTeamMember& m = members[i];
        const auto idx = static_cast<size_t>(w.roster_order[i]);
        uint8_t class_index = kNoClass;
        // The class is sought in order of trust: the match's job code, then the class noted for
        // the name, then the one noted for the id. An unknown code or an entry without a class
        // falls through to the next source.
        if (w.arena_job[idx]) class_index = class_of_arena_job_code(*w.arena_job[idx]);
        if (class_index == kNoClass) {
            if (auto it = w.r.class_by_name.find(m.name); it != w.r.class_by_name.end() && it->second < kNoClass) {
                class_index = it->second;
            } else if (auto by_id = w.r.class_by_entity.find(ids[idx]);
                       m.id != 0 && by_id != w.r.class_by_entity.end() && by_id->second < kNoClass) {
                class_index = by_id->second;
            }
        }
        m.job = class_index < kNoClass ? std::string(class_job_name(class_index)) : std::string();
        if (m.id > 0) {
            const EntityId id = ids[idx];
            // A score of zero or less is left unset, so it reads as unknown rather than as a real
            // value.
            if (auto cp = lookup_combat_power(store, id); cp && *cp > 0) m.cp = cp;
            if (auto gs = lookup_gear_score(store, id); gs && *gs > 0) m.gs = gs;
            m.buffs = assist::collect_member_abnormals(effects, id, now_ms, assist::AbnormalKind::Buff);
            m.debuffs = assist::collect_member_abnormals(effects, id, now_ms, assist::AbnormalKind::Debuff);
        }
        m.per_second = static_cast<double>(m.total) / active_seconds;
        PvpTeam& team = w.roster[idx] == 1 ? w.snap.own : w.snap.opponents;
        // The total has to be added before the member is moved into the team on the next line.
        team.total += m.total;
        team.members.push_back(std::move(m));
    }
    // Both teams divide by the same active seconds as their members, so a team's rate is the sum
    // of its members' rates, up to rounding. Equal totals are ordered by name to keep rows from
    // changing places between calls.
    for (PvpTeam* team : {&w.snap.own, &w.snap.opponents}) {
        team->per_second = static_cast<double>(team->total) / active_seconds;
        std::sort(team->members.begin(), team->members.end(), [](const PvpTeamMember& a, const PvpTeamMember& b) {
            return a.total != b.total ? a.total > b.total : a.name < b.name;
        });
    }
}

}  // namespace

// The order of the stages matters: names are fixed after reading, the own side is seated before
// opponents are measured against it, and totals need both sides. Each stage that goes back to the
// store takes the lock anew, so ids, health and effects may be slightly newer than the events the
// totals come from.
PvpTeamSnapshot pvp_roster_query(store::StoreLock& store, int64_t now_ms) {
    RosterWork w;
    read_store(store, w.names, w.r);
    start_roster(w, now_ms);
    seat_arena_teams(w);
    seat_own_party(w);
    seat_opponent_group(w, opponent_candidates(w));
    note_own_party_groups(w);
    std::vector<int64_t> totals;
    const double active_seconds = tally_totals(w, side_table(w, store), totals);
    const std::vector<EntityId> ids = member_ids(w, store);
    const std::vector<store::ActiveEffectView> effects = member_effects(w, store, ids);
    std::vector<PvpTeamMember> members = read_members(w, store, ids, totals);
    place_members(w, store, members, ids, effects, active_seconds, now_ms);
    // The snapshot is a member of a local object, which a plain return would copy, so it is moved
    // out.
    return std::move(w.snap);
}

}  // namespace analysis
