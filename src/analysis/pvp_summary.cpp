/*
 * Turns a copied list of PvP hits and deaths into one summary and writes it as JSON.
 * `pvp_snapshot_tick` copies the store's inputs, runs the team query and hands both to
 * `build_pvp_summary`, which makes one pass over the hits to fill a dealt and a taken accumulator.
 * Deaths are then matched against the dealt hit times to find kills, and `build_pvp_side` turns
 * each accumulator into sorted rows. Gear score and combat power come last, from the live store,
 * because the pure build step has only the copy to work with. `serialize_pvp_summary` needs
 * nothing but the finished summary.
 */
#include "analysis/pvp_summary.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "analysis/combat_power.h"
#include "analysis/pvp_util.h"
#include "analysis/skill_codes.h"
#include "analysis/snapshot_json.h"
#include "analysis/target_details_builder.h"
#include "common/json_text.h"
#include "i18n/lookup.h"
#include "store/identities.h"
#include "store/pvp.h"

namespace analysis {
namespace {

// A dealt hit stamped up to this long after the death still counts towards the kill, so the two
// events need not arrive in strict order.
constexpr int64_t kKillAfterDeathMs = 1'000;
// Longest allowed time from the latest counted hit to the death, inclusive.
constexpr int64_t kKillWindowMs = 15'000;

// Returns an empty string both without a table and for an unknown code, so callers test only for
// empty.
std::string table_name(const i18n::SkillNameTable* names, uint32_t code) {
    if (!names) return {};
    return i18n::skill_name(*names, static_cast<int32_t>(code)).value_or(std::string());
}

// Running sums for one opponent in one direction. `first_ms` of 0 means no hit has been recorded
// yet.
struct OpponentAccumulator {
    PvpStatsTable stats;
    int64_t total = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    int32_t hits = 0;
    int32_t crit = 0;
};

// Everything gathered for one direction. Each hit is added to the totals, to the side-wide skill
// table and to its opponent's own table, so the three agree.
struct Direction {
    int64_t total = 0;
    int32_t hits = 0;
    int32_t crit = 0;
    PvpStatsTable stats;
    std::unordered_map<uint32_t, OpponentAccumulator> opponents;
};

// Indexes above 8 name no class and give an empty string.
std::string class_name_of(uint8_t index) {
    return index <= 8 ? std::string(class_job_name(index)) : std::string();
}

// Stable, so rows with equal damage keep the order of the ordered stats table and the output does
// not shuffle between calls.
void sort_rows(std::vector<PvpSkillRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PvpSkillRow& a, const PvpSkillRow& b) { return a.stats.dmg > b.stats.dmg; });
}

// The class of an opponent's own skills. On the dealt side the opponent's
// table holds the local player's skills, so the caller passes the taken
// side's table of the same opponent instead.
std::string class_from_skills(const PvpStatsTable* own_hits) {
    // Null means the opponent has no hits on the local player to judge by.
    if (!own_hits) return {};
    // The table is ordered by skill code, so the lowest code with a known class prefix decides.
    for (const auto& [key, stats] : *own_hits) {
        const uint8_t found = class_by_prefix(key.first);
        if (found != kNoClass) return class_name_of(found);
    }
    return {};
}

// Resolves the name before the class, because the second class lookup goes by `o.name`.
PvpOpponent build_pvp_opponent(uint32_t id, const OpponentAccumulator& acc, const store::PvpInputs& view,
                               const i18n::SkillNameTable* names,
                               const std::unordered_map<uint32_t, uint32_t>& kills,
                               const PvpStatsTable* own_hits) {
    PvpOpponent o;
    o.id = id;
    o.total = acc.total;
    o.first_ms = acc.first_ms;
    o.last_ms = acc.last_ms;
    o.hits = acc.hits;
    o.crit = acc.crit;
    if (id != 0) {
        // An empty nickname falls through to the remembered name; id 0 gets no name at all.
        if (auto it = view.nicknames.find(id); it != view.nicknames.end() && !it->second.empty()) {
            o.name = it->second;
        } else if (auto remembered = view.pvp_opponent_names.find(id); remembered != view.pvp_opponent_names.end()) {
            o.name = remembered->second;
        }
    }
    // The class tied to the entity wins, then the one tied to the name, and the skills used are
    // the last resort.
    if (auto it = view.class_by_entity.find(id); it != view.class_by_entity.end() && it->second <= 8) {
        o.job = class_name_of(it->second);
    } else if (auto by_name = view.class_by_name.find(o.name); by_name != view.class_by_name.end() && by_name->second <= 8) {
        o.job = class_name_of(by_name->second);
    } else {
        o.job = class_from_skills(own_hits);
    }
    o.skills = build_pvp_skill_rows(acc.stats, names);
    sort_rows(o.skills);
    o.dead = id != 0 && view.dead.contains(id);
    if (auto it = kills.find(id); it != kills.end()) o.kills = it->second;
    return o;
}

// `active_seconds` must be above zero, as it is the divisor for the rate. `other` matters only
// when `dealt` is set.
PvpSide build_pvp_side(const Direction& dir, const Direction* other, const store::PvpInputs& view,
                       const i18n::SkillNameTable* names, double active_seconds,
                       const std::unordered_map<uint32_t, uint32_t>& kills, bool dealt) {
    PvpSide side;
    side.total = dir.total;
    side.hits = dir.hits;
    side.crit = dir.crit;
    side.per_second = static_cast<double>(dir.total) / active_seconds;
    side.opponents.reserve(dir.opponents.size());
    for (const auto& [id, acc] : dir.opponents) {
        // On the taken side this table already holds the opponent's skills. On the dealt side it
        // is swapped for the entry in `other`, or null if that opponent never hit back.
        const PvpStatsTable* own_hits = &acc.stats;
        if (dealt) {
            own_hits = nullptr;
            if (other) {
                if (auto it = other->opponents.find(id); it != other->opponents.end()) own_hits = &it->second.stats;
            }
        }
        side.opponents.push_back(build_pvp_opponent(id, acc, view, names, kills, own_hits));
    }
    // The opponents come out of an unordered map, so ties on total are broken by id to give one
    // fixed order.
    std::stable_sort(side.opponents.begin(), side.opponents.end(),
                     [](const PvpOpponent& a, const PvpOpponent& b) {
                         if (a.total != b.total) return a.total > b.total;
                         return a.id < b.id;
                     });
    side.skills = build_pvp_skill_rows(dir.stats, names);
    sort_rows(side.skills);
    return side;
}

}  // namespace

// The full amount goes into `dmg`, while the minimum and maximum track the hit without its
// multi-hit part. An amount of 1000 with 300 multi-hit damage adds 1000 to `dmg` but offers 700 as
// minimum and maximum.
void apply_hit_to_stats(PvpHitStats& stats, const store::PvpEvent& hit) {
    const auto amount = static_cast<int32_t>(hit.amount);
    const auto multi_count = static_cast<int32_t>(hit.multi_hits);
    const auto extra_damage = static_cast<int32_t>(hit.multi_damage);
    // Widened and clamped: a multi-hit larger than the amount must not wrap.
    const int64_t wide = static_cast<int64_t>(amount) - extra_damage;
    const auto base = static_cast<int32_t>(
        std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // Must run before `hits` is raised: the first hit sets both bounds, otherwise the minimum
    // would stay at its initial 0.
    if (stats.hits == 0 || base < stats.min_dmg) stats.min_dmg = base;
    if (stats.hits == 0 || base > stats.max_dmg) stats.max_dmg = base;
    stats.hits += 1;
    stats.dmg += amount;
    // Flag bit n feeds `counters[n]`; bits from `kPvpFlagCount` upwards are ignored.
    for (int bit = 0; bit < kPvpFlagCount; ++bit) {
        if (hit.flags & (1u << bit)) stats.counters[bit] += 1;
    }
    if (multi_count > 0) {
        stats.multi_hit_hits += multi_count;
        stats.multi_hit_damage += extra_damage;
    }
    // `build_pvp_summary` keys its tables by this same flag, so the hits in one entry agree on it.
    stats.is_dot = hit.dot != 0;
}

// Folds variants of a skill into one row, in order of first appearance; callers sort the result.
std::vector<PvpSkillRow> build_pvp_skill_rows(const PvpStatsTable& table, const i18n::SkillNameTable* names) {
    std::vector<PvpSkillRow> rows;
    std::unordered_map<uint64_t, size_t> index;
    for (const auto& [key, stats] : table) {
        uint32_t code = key.first;
        if (code >= 10'000'000) {
            // Clears the last four digits: 12'345'678 becomes 12'340'000. The variant is folded
            // only if that base has a name and the variant has none or the same one, so a variant
            // with its own name keeps its row.
            const uint32_t base = code - code % 10'000;
            const std::string base_name = table_name(names, base);
            if (!base_name.empty()) {
                const std::string own = table_name(names, code);
                if (own.empty() || own == base_name) code = base;
            }
        }
        // Widened before the shift so the top bit of the code survives. The low bit keeps DoT and
        // direct hits of one skill in separate rows.
        const uint64_t row_key = (static_cast<uint64_t>(code) << 1) | (key.second ? 1u : 0u);
        // Stores the position the new row is about to take. A position stays valid when `rows`
        // grows, where a pointer might not.
        auto [it, inserted] = index.try_emplace(row_key, rows.size());
        if (inserted) {
            PvpSkillRow row;
            row.code = code;
            row.name = skill_display_name(names, static_cast<int32_t>(code));
            row.job = class_name_of(class_of_skill_code(code));
            row.stats = stats;
            rows.push_back(std::move(row));
            continue;
        }
        PvpHitStats& into = rows[it->second].stats;
        into.hits += stats.hits;
        into.dmg += stats.dmg;
        into.multi_hit_damage += stats.multi_hit_damage;
        for (int bit = 0; bit < kPvpFlagCount; ++bit) into.counters[bit] += stats.counters[bit];
        into.multi_hit_hits += stats.multi_hit_hits;
        // Plain min and max are enough because the row began as a copy of real stats, not as
        // zeros.
        into.min_dmg = std::min(into.min_dmg, stats.min_dmg);
        into.max_dmg = std::max(into.max_dmg, stats.max_dmg);
    }
    return rows;
}

// Reads only its arguments. Without events the times, totals and opponent lists stay empty, but
// local deaths are still counted.
PvpSummary build_pvp_summary(const store::PvpInputs& view, PvpTeamSnapshot teams,
                             const i18n::SkillNameTable* names) {
    PvpSummary s;
    s.local_id = view.local_player_id ? static_cast<uint32_t>(*view.local_player_id) : 0;
    s.local_name = view.local_name;
    s.teams = std::move(teams);
    s.generation = view.pvp_events.size();

    Direction dealt;
    Direction taken;
    std::unordered_map<uint32_t, std::vector<int64_t>> outgoing_times;
    if (!view.pvp_events.empty()) {
        std::vector<int64_t> times;
        times.reserve(view.pvp_events.size());
        // Sorted in a separate list, since the gaps below need time order and the events are not
        // assumed to have it.
        for (const auto& hit : view.pvp_events) times.push_back(hit.ts_ms);
        std::sort(times.begin(), times.end());
        s.first_ms = times.front();
        s.last_ms = times.back();
        // Each gap counts for at most `kGapCapMs`, so a long pause adds only the cap. A single hit
        // gives an active time of 0.
        for (size_t i = 1; i < times.size(); ++i) s.active_ms += std::min(times[i] - times[i - 1], kGapCapMs);

        for (const auto& hit : view.pvp_events) {
            Direction& dir = hit.dealt ? dealt : taken;
            const auto amount = static_cast<int32_t>(hit.amount);
            // Bit 0 is the crit flag, the same bit that feeds `counters[0]`.
            const bool crit = hit.flags & 1u;
            dir.total += amount;
            dir.hits += 1;
            dir.crit += crit;
            apply_hit_to_stats(dir.stats[{hit.skill, hit.dot != 0}], hit);
            OpponentAccumulator& acc = dir.opponents[hit.other];
            acc.hits += 1;
            acc.total += amount;
            acc.crit += crit;
            // Compares instead of taking the first hit seen, so the order of the events does not
            // matter.
            if (acc.first_ms == 0 || acc.first_ms > hit.ts_ms) acc.first_ms = hit.ts_ms;
            if (hit.ts_ms > acc.last_ms) acc.last_ms = hit.ts_ms;
            apply_hit_to_stats(acc.stats[{hit.skill, hit.dot != 0}], hit);
            // Only dealt hits can earn a kill, so taken ones are left out.
            if (hit.dealt) outgoing_times[hit.other].push_back(hit.ts_ms);
        }
    }

    std::unordered_map<uint32_t, uint32_t> kills;
    // The binary search below needs each list in ascending order.
    for (auto& [id, list] : outgoing_times) std::sort(list.begin(), list.end());
    for (const auto& death : view.deaths) {
        if (death.is_local) {
            s.deaths += 1;
            continue;
        }
        auto it = outgoing_times.find(death.entity);
        if (it == outgoing_times.end()) continue;
        const auto& list = it->second;
        // Finds the first hit too late to count; the one before it is the latest candidate. If
        // none precedes it, every hit came too late.
        auto after = std::upper_bound(list.begin(), list.end(), death.ts_ms + kKillAfterDeathMs);
        if (after == list.begin()) continue;
        const int64_t latest = *std::prev(after);
        // For a death at 50'000, hits up to 51'000 are considered. A latest hit at 35'000 counts,
        // one at 34'999 does not, and one after the death gives a negative difference and counts.
        if (death.ts_ms - latest <= kKillWindowMs) {
            kills[death.entity] += 1;
            s.kills += 1;
        }
    }

    // At least one second, which avoids dividing by zero after a single hit and keeps short bursts
    // from inflating the rate: 400 ms is treated as 1.0 s.
    const double active_seconds = static_cast<double>(std::max<int64_t>(s.active_ms, 1'000)) / 1'000.0;
    // Gets `taken` as well, so an opponent's class can be read from the skills they used.
    s.dealt = build_pvp_side(dealt, &taken, view, names, active_seconds, kills, true);
    // Gets an empty kill map, so opponents on this side show 0 kills.
    s.taken = build_pvp_side(taken, nullptr, view, names, active_seconds, {}, false);
    return s;
}

PvpSummary pvp_snapshot_tick(store::StoreLock& store, const i18n::SkillNameTable* names) {
    const store::PvpInputs view = store::copy_pvp_inputs(store);
    PvpSummary s = build_pvp_summary(view, pvp_roster_query(store, store::store_now_ms()), names);
    // Iterates over pointers so the sides inside `s` are changed in place, not copies.
    for (PvpSide* side : {&s.dealt, &s.taken}) {
        for (auto& o : side->opponents) {
            // Skips id 0 and ids that turn negative as signed 32-bit values.
            if (static_cast<int32_t>(o.id) <= 0) continue;
            const auto name = store::player_name_of(store, o.id);
            // The store may have changed since the copy. If the id now has no name or a different
            // one, its scores could belong to another player and are left absent.
            if (!name || *name != o.name) continue;
            // Values below 1 count as unknown and leave the field unset.
            if (auto gs = lookup_gear_score(store, o.id); gs && *gs >= 1) o.gs = gs;
            if (auto cp = lookup_combat_power(store, o.id); cp && *cp >= 1) o.cp = cp;
        }
    }
    return s;
}

namespace {

using namespace common::json_text;

// Indexed like `counters`, so the order must follow the flag bits; moving an entry would put
// counts under the wrong key.
constexpr std::string_view kCounterKeys[kPvpFlagCount] = {"crit",       "back",  "front",  "block", "parry", "perfect",
                                                          "defPerfect", "smite", "endure", "regen", "double"};

// `append_key` is used for the first member and `append_member` for the later ones; keep that
// split when adding a field.
void write_skill(std::string& out, const PvpSkillRow& row) {
    out += '{';
    append_key(out, "code");
    append_int(out, static_cast<int32_t>(row.code));
    append_member(out, "name");
    append_string(out, row.name);
    append_member(out, "job");
    append_string(out, row.job);
    append_member(out, "isDot");
    append_bool(out, row.stats.is_dot);
    append_member(out, "hits");
    append_int(out, row.stats.hits);
    append_member(out, "dmg");
    append_int(out, row.stats.dmg);
    append_member(out, "minDmg");
    append_int(out, row.stats.min_dmg);
    append_member(out, "maxDmg");
    append_int(out, row.stats.max_dmg);
    for (int bit = 0; bit < kPvpFlagCount; ++bit) {
        append_member(out, kCounterKeys[bit]);
        append_int(out, row.stats.counters[bit]);
    }
    append_member(out, "multiHitHits");
    append_int(out, row.stats.multi_hit_hits);
    append_member(out, "multiHitDamage");
    append_int(out, row.stats.multi_hit_damage);
    out += '}';
}

// Writes the comma before every element but the first, so an empty list gives a bare pair of
// brackets.
void write_skills(std::string& out, const std::vector<PvpSkillRow>& rows) {
    out += '[';
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        write_skill(out, rows[i]);
    }
    out += ']';
}

// `name` and `job` are written even when unresolved, as empty strings, while `gs` and `cp` go
// through the optional writer.
void write_opponent(std::string& out, const PvpOpponent& o) {
    out += '{';
    append_key(out, "id");
    append_int(out, static_cast<int32_t>(o.id));
    append_member(out, "name");
    append_string(out, o.name);
    append_member(out, "job");
    append_string(out, o.job);
    append_member(out, "total");
    append_int(out, o.total);
    append_member(out, "gs");
    append_optional_int(out, o.gs);
    append_member(out, "cp");
    append_optional_int(out, o.cp);
    append_member(out, "hits");
    append_int(out, o.hits);
    append_member(out, "crit");
    append_int(out, o.crit);
    append_member(out, "firstMs");
    append_int(out, o.first_ms);
    append_member(out, "lastMs");
    append_int(out, o.last_ms);
    append_member(out, "dead");
    append_bool(out, o.dead);
    append_member(out, "kills");
    append_uint(out, o.kills);
    append_member(out, "skills");
    write_skills(out, o.skills);
    out += '}';
}

// The opponents carry their own skill rows; the list at the end holds the same hits merged over
// the whole side.
void write_side(std::string& out, const PvpSide& side) {
    out += '{';
    append_key(out, "total");
    append_int(out, side.total);
    append_member(out, "hits");
    append_int(out, side.hits);
    append_member(out, "crit");
    append_int(out, side.crit);
    append_member(out, "perSecond");
    append_double(out, side.per_second);
    append_member(out, "opponents");
    out += '[';
    for (size_t i = 0; i < side.opponents.size(); ++i) {
        if (i) out += ',';
        write_opponent(out, side.opponents[i]);
    }
    out += ']';
    append_member(out, "skills");
    write_skills(out, side.skills);
    out += '}';
}

}  // namespace

// Appends to `out` without clearing it, so a caller reusing a buffer must empty it first.
void serialize_pvp_summary(const PvpSummary& s, std::string& out) {
    out += '{';
    append_key(out, "localId");
    append_int(out, static_cast<int32_t>(s.local_id));
    append_member(out, "localName");
    append_string(out, s.local_name);
    append_member(out, "generation");
    append_uint(out, s.generation);
    append_member(out, "firstMs");
    append_int(out, s.first_ms);
    append_member(out, "lastMs");
    append_int(out, s.last_ms);
    append_member(out, "activeMs");
    append_int(out, s.active_ms);
    append_member(out, "kills");
    append_uint(out, s.kills);
    append_member(out, "deaths");
    append_uint(out, s.deaths);
    append_member(out, "dealt");
    write_side(out, s.dealt);
    append_member(out, "taken");
    write_side(out, s.taken);
    append_member(out, "teams");
    serialize_pvp_team_snapshot(s.teams, out);
    out += '}';
}

}  // namespace analysis
