/*
 * Cleans up the damage rows of a pass so that damage from unnamed or secondary actors ends up with
 * a player or disappears. reconcile_roster names a row the roster identifies beyond doubt,
 * decide_phantom_merges only reads the rows and returns pairs, and apply_phantom_merges carries
 * those pairs out and folds leftover unnamed rows by class. prune_rows then drops rows that do not
 * stand for a player or lie outside the scope. The merge and prune steps consult
 * pass.buff_records, so collect_pass_buff_records has to run before them. The code tables keep
 * their per-id contents through the merges; only the rows change.
 */
#include "analysis/phantom_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "analysis/actor_rows.h"
#include "analysis/log_util.h"
#include "analysis/rdps.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "store/buffs.h"
#include "common/text_form.h"
#include "logging/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kPhantomRowsLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;
using WriteLock = std::unique_lock<store::StoreMutex>;
using CodeSet = store::HashSet<uint32_t>;

// Returns a reference, so a missing id needs a set that outlives the call; the shared static empty
// one serves for that.
const CodeSet& codes_of(const CodeSets& sets, EntityId id) {
    static const CodeSet empty;
    auto it = sets.find(id);
    return it == sets.end() ? empty : it->second;
}

bool player_code(uint32_t code) { return is_player_skill_code(code) && !is_summon_skill_code(code); }

size_t player_code_count(const CodeSet& codes) {
    return static_cast<size_t>(std::count_if(codes.begin(), codes.end(), player_code));
}

// An id without an entry gives 0, which fails the "at least 2" tests of the callers.
uint64_t min_own_count(const PassState& pass, EntityId id) {
    auto it = pass.rows.min_own_codes.find(id);
    return it == pass.rows.min_own_codes.end() ? 0 : it->second;
}

// Casting a double outside the int64_t range is undefined, so the limits are tested first. The
// bound is 2^63, which a double holds exactly while INT64_MAX it does not, hence >= and not >.
// Values in range lose their fraction: 1.9 becomes 1.
int64_t sat_amount(double amount) {
    if (std::isnan(amount)) return 0;
    if (amount >= 9.2233720368547758e18) return INT64_MAX;
    if (amount <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(amount);
}

int64_t row_amount(const PassState& pass, EntityId id) {
    auto it = pass.rows.rows.find(id);
    return it == pass.rows.rows.end() ? 0 : sat_amount(it->second.amount);
}

uint8_t row_summon_class(store::StoreLock& store, const PassState& pass, EntityId id) {
    const CodeSet& all = codes_of(pass.rows.all_codes, id);
    const std::vector<uint32_t> codes(all.begin(), all.end());
    return summon_class_of(codes, store::mob_code_of(store, id));
}

size_t overlap(const PassState& pass, EntityId a, EntityId b) {
    const CodeSet& x = codes_of(pass.rows.all_codes, a);
    const CodeSet& y = codes_of(pass.rows.all_codes, b);
    return static_cast<size_t>(std::count_if(x.begin(), x.end(), [&](uint32_t code) { return y.contains(code); }));
}

// The one row of `list` sharing the most skill codes with `x`; none on a tie
// or when nothing is shared.
std::optional<EntityId> best_overlap(const PassState& pass, EntityId x, const std::vector<EntityId>& list) {
    std::optional<EntityId> best;
    size_t best_count = 0;
    bool tied = false;
    for (EntityId id : list) {
        const size_t count = overlap(pass, x, id);
        if (count > best_count) {
            best = id;
            best_count = count;
            tied = false;
        } else if (count == best_count && count > 0) {
            // Only a tie at the current best matters: counts 5, 5, 6 pick the third row because
            // the higher count clears the flag, while 3, 5, 5 give none.
            tied = true;
        }
    }
    if (best_count == 0 || tied) return std::nullopt;
    return best;
}

// Matches the id both as the entity of a record and as its caster. Such a row is kept apart by the
// callers, since folding it would lose the actor that the buff belongs to.
bool carries_catalogued_buff(const PassState& pass, EntityId id) {
    return std::any_of(pass.buff_records.begin(), pass.buff_records.end(), [&](const store::BuffRecord& record) {
        return (static_cast<EntityId>(record.entity_id) == id || static_cast<EntityId>(record.caster_id) == id) &&
               is_catalogued_rdps_buff(record, pass.rdps);
    });
}

std::optional<EntityId> largest_amount_actor(const PassState& pass, const std::vector<EntityId>& ids) {
    std::optional<EntityId> best;
    int64_t best_amount = 0;
    for (EntityId id : ids) {
        const int64_t amount = row_amount(pass, id);
        // On equal amounts the later id in the list wins. The first id is taken whatever its
        // amount, so only an empty list gives no result.
        if (!best || amount >= best_amount) {
            best = id;
            best_amount = amount;
        }
    }
    return best;
}

}  // namespace

// One summon code among the own codes is enough, but a named row never qualifies.
bool casts_summon_skills(const PassState& pass, EntityId row) {
    if (pass.names.contains(row)) return false;
    const CodeSet& own = codes_of(pass.rows.own_codes, row);
    return std::any_of(own.begin(), own.end(), is_summon_skill_code);
}

bool is_installed_effect_actor(store::StoreLock& store, const PassState& pass, EntityId row) {
    if (pass.names.contains(row)) return false;
    {
        // The lock covers just this lookup; the code sets below belong to the pass.
        ReadLock lock(store.mutex);
        if (store.data.installed_effects.contains(row)) return true;
    }
    const CodeSet& own = codes_of(pass.rows.own_codes, row);
    // all_of is true for an empty set, so a row without own codes has to be excluded explicitly.
    return !own.empty() && std::all_of(own.begin(), own.end(), is_installed_effect_skill);
}

// Names an unnamed row by elimination within its class. The match is made only if exactly one
// roster name of the class is absent from the scope and exactly one unnamed row of the class
// exists.
void reconcile_roster(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    const RosterClassTable& roster = pass.roster_classes.get(store);
    if (roster.empty()) return;

    // The tables are made in this order whatever is filled, so that their
    // seeds stay; the roster's are filled only once an unnamed row can use
    // them: most passes have none, and the roster grows with the session.
    store::HashSet<std::string> names_in_scope;
    IdSet summoners;
    for (const auto& [summon, owner] : pass.summon_owners) summoners.insert(owner);
    store::HashMap<std::string, std::vector<std::string>> roster_by_class;
    store::HashMap<std::string, std::vector<EntityId>> unnamed_by_class;
    for (const auto& [id, row] : pass.rows.rows) {
        if (pass.names.contains(id) || pass.summon_owners.contains(id) || store::has_mob_code(store, id)) continue;
        const CodeSet& own = codes_of(pass.rows.own_codes, id);
        // An unnamed row needs a sign of being a player: it owns a summon, or it has at least two
        // player codes and also appears in npc_damage.
        if (!summoners.contains(id) && !(player_code_count(own) >= 2 && pass.tables.npc_damage.contains(id))) continue;
        std::string cls = row.job;
        if (cls.empty()) {
            // Without a job on the row, the first own code whose prefix maps to a class decides. A
            // row that still has no class is left out.
            for (uint32_t code : own) {
                if (uint8_t c = class_by_prefix(code); c != kNoClass) {
                    cls = std::string(class_job_name(c));
                    break;
                }
            }
        }
        if (cls.empty()) continue;
        unnamed_by_class[cls].push_back(id);
    }
    if (unnamed_by_class.empty()) return;
    pass.names.walk([&](EntityId id, const std::string& name) {
        // A name counts as present only if its actor dealt damage in this scope, so a player known
        // from earlier in the session can still be the missing one.
        if (pass.tables.damage.contains(id)) names_in_scope.insert(name);
    });
    for (const auto& [name, cls] : roster) roster_by_class[std::string(class_job_name(cls))].push_back(name);

    for (const auto& [cls, members] : roster_by_class) {
        std::vector<std::string> missing;
        for (const auto& name : members) {
            if (!names_in_scope.contains(name)) missing.push_back(name);
        }
        auto unnamed = unnamed_by_class.find(cls);
        // If a class lists A, B and C, and A and B are in scope, a single unnamed row of that
        // class becomes C. Two missing names or two unnamed rows would make it a guess, so the
        // class is skipped.
        if (missing.size() != 1 || unnamed == unnamed_by_class.end() || unnamed->second.size() != 1) continue;
        const EntityId entity = unnamed->second.front();
        const std::string& nickname = missing.front();
        LOG_INFO(kPhantomRowsLog, "[ROSTER_RECONCILE] class={} unnamed_entity={} -> '{}' (base_codes={} summoner={} npc_dmg={})",
                 cls, entity, log_text(nickname), codes_of(pass.rows.own_codes, entity).size(),
                 summoners.contains(entity), pass.tables.npc_damage.contains(entity));
        {
            // The name goes to three places: the store under the write lock, the pass names and
            // the row itself. The later stages read pass.names to tell whether a row is named, so
            // leaving that one out would let them treat the row as a phantom.
            WriteLock lock(store.mutex);
            store::bind_nickname(store.data, entity, nickname, false, false);
        }
        pass.names[entity] = nickname;
        pass.rows.rows.at(entity).nickname = nickname;
    }
}

void collect_pass_buff_records(DpsCalculator& calc, PassState& pass, const std::vector<EntityId>& timeline_actors) {
    // Asked for: the fight's actors, rows and targets, and every name the
    // session saw, since a buffer who dealt no damage here still takes rDPS
    // credit. The store looks only at the entities holding records, which
    // on a session without buffs are none.
    std::optional<std::vector<EntityId>> fight;
    // The names are tried first, and the sorted list is built only when an id misses there.
    // Sorting is what binary_search depends on; repeated ids do no harm.
    const auto asked = [&](EntityId id) {
        if (pass.names.contains(id)) return true;
        if (!fight) {
            fight.emplace(timeline_actors);
            for (const auto& [row, timeline] : pass.rows.timelines) fight->push_back(row);
            fight->insert(fight->end(), pass.selection.target_ids.begin(), pass.selection.target_ids.end());
            std::sort(fight->begin(), fight->end());
        }
        return std::binary_search(fight->begin(), fight->end(), id);
    };
    // Lists the ids that `asked` tests for one by one. The list is unsorted and may hold an id
    // more than once.
    const auto all_asked = [&] {
        std::vector<EntityId> ids = timeline_actors;
        for (const auto& [id, timeline] : pass.rows.timelines) ids.push_back(id);
        ids.insert(ids.end(), pass.selection.target_ids.begin(), pass.selection.target_ids.end());
        pass.names.walk([&](EntityId id, const std::string&) { ids.push_back(id); });
        return ids;
    };
    pass.buff_records = store::buff_records_of(*calc.store, asked, all_asked);
}

// Works in two steps: sort the rows into confirmed players by job and candidates, then look for
// one clear target per candidate. A candidate without one gets no pair and keeps its row.
MergePairs decide_phantom_merges(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    // The rows in the live party, read in place: the party's copy this once
    // was drew a seed, skipped so that later tables keep theirs.
    store::skip_hash_seeds(1);
    std::vector<EntityId> in_live_party;
    {
        ReadLock lock(store.mutex);
        for (const auto& [id, row] : pass.rows.rows) {
            if (store.data.live_party.contains(id)) in_live_party.push_back(id);
        }
    }
    const auto live_party_member = [&](EntityId id) {
        return std::find(in_live_party.begin(), in_live_party.end(), id) != in_live_party.end();
    };

    store::HashMap<std::string, std::vector<EntityId>> confirmed;
    std::vector<EntityId> candidates;
    for (const auto& [id, row] : pass.rows.rows) {
        const bool named = pass.names.contains(id);
        const size_t own = codes_of(pass.rows.own_codes, id).size();
        const bool listed = named && store::is_listed_entity(store, id);
        // Every row entered here also meets the test below that skips candidates, so a confirmed
        // player is never a candidate and cannot be chosen as its own target.
        if (named && !row.job.empty() && (listed || own >= 2)) confirmed[row.job].push_back(id);

        // A named row that is not listed and has at most one own code goes on and may still become
        // a candidate.
        if (named && (listed || own > 1)) continue;
        if (pass.summon_owners.contains(id)) continue;
        // Live party membership protects a row, unless its codes show that it is really a summon
        // or an installed effect.
        if (live_party_member(id) && !casts_summon_skills(pass, id) && !is_installed_effect_actor(store, pass, id)) {
            continue;
        }
        if (store::has_mob_code(store, id) || own < 2) {
            candidates.push_back(id);
            continue;
        }
        const bool player_like_codes = player_code_count(codes_of(pass.rows.own_codes, id)) >= 1;
        // A row with two or more own codes escapes only if it has a player code and no actor
        // folded into it had fewer than two. A row joined from sets of 5 and 1 codes has a minimum
        // of 1 and stays a candidate.
        if (!(player_like_codes && min_own_count(pass, id) >= 2)) candidates.push_back(id);
    }

    MergePairs pairs;
    for (EntityId x : candidates) {
        // A row recognised as a summon of some class is not merged here.
        if (row_summon_class(store, pass, x) != kNoClass) continue;
        const DpsRow& row = pass.rows.rows.at(x);
        const CodeSet& own = codes_of(pass.rows.own_codes, x);
        auto same = confirmed.find(row.job);
        const std::vector<EntityId> players =
            row.job.empty() || same == confirmed.end() ? std::vector<EntityId>{} : same->second;
        const size_t n = players.size();
        // With several players of the class there is no telling whose damage an NPC or world boss
        // row holds, so it gets no pair.
        if (n >= 2 && (pass.world_boss || store::has_mob_code(store, x) || store::is_npc_entity(store, x))) continue;

        std::optional<EntityId> target;
        if (n == 1) {
            target = players.front();
        } else if (n >= 2) {
            // Shared skill codes decide first; the weaker hints below are used only when the
            // overlap is tied or empty.
            target = best_overlap(pass, x, players);
            if (!target) {
                if (is_installed_effect_actor(store, pass, x)) {
                    // The one player of the class who hit a target this effect hit.
                    std::vector<EntityId> sharing;
                    copy_all_scope_fights(calc, pass);
                    for (const auto& [id, fight] : pass.scope) {
                        if (!fight.actors.contains(x)) continue;
                        for (EntityId p : players) {
                            if (fight.actors.contains(p) &&
                                std::find(sharing.begin(), sharing.end(), p) == sharing.end()) {
                                sharing.push_back(p);
                            }
                        }
                    }
                    // A player seen with the effect in several fights is listed once; two
                    // different players leave the choice open.
                    if (sharing.size() == 1) target = sharing.front();
                } else if (own.size() < 2) {
                    // A row with fewer than two own codes has little identity of its own and goes
                    // to the player with the largest amount, unless it carries a catalogued buff
                    // or casts summon skills. Rows with more codes stay unmerged.
                    if (!carries_catalogued_buff(pass, x) && !casts_summon_skills(pass, x)) {
                        target = largest_amount_actor(pass, players);
                    }
                }
            }
        } else {
            // No confirmed player has this job. A row with at least two own codes, one of them a
            // non-summon code from 10,000,000 up, looks like a player and skips the same-job
            // search unless it has a mob code.
            const bool player_like = own.size() >= 2 && std::any_of(own.begin(), own.end(), [](uint32_t code) {
                                         return code >= 10'000'000 && !is_summon_skill_code(code);
                                     });
            if (!row.job.empty() && (!player_like || store::has_mob_code(store, x))) {
                std::vector<EntityId> same_job;
                for (const auto& [id, other] : pass.rows.rows) {
                    if (id == x || pass.names.contains(id) || pass.summon_owners.contains(id) ||
                        store::has_mob_code(store, id) || other.job != row.job) {
                        continue;
                    }
                    if (codes_of(pass.rows.all_codes, id).size() < 2) continue;
                    const CodeSet& other_own = codes_of(pass.rows.own_codes, id);
                    if (std::any_of(other_own.begin(), other_own.end(),
                                    [](uint32_t code) { return !is_summon_skill_code(code); })) {
                        same_job.push_back(id);
                    }
                }
                // Only a single unnamed row of the same job is accepted; two or more fall through
                // to the overlap test.
                if (same_job.size() == 1) target = same_job.front();
            }
            if (!target) {
                // Last resort: the named row of whatever class that shares the most codes, again
                // with no result on a tie.
                std::vector<EntityId> named_rows;
                for (const auto& [id, other] : pass.rows.rows) {
                    if (id != x && pass.names.contains(id)) named_rows.push_back(id);
                }
                target = best_overlap(pass, x, named_rows);
            }
        }
        if (target) pairs.emplace_back(x, *target);
    }
    return pairs;
}

// Adds the amount and the per-skill details to the target, whose nickname and job stay as they
// are. pass.rows.total_damage needs no change because the damage only moves between rows.
void merge_dps_row(DpsRow& target, const DpsRow& source) {
    target.amount += source.amount;
    for (const auto& [code, entry] : source.details) {
        auto it = target.details.find(code);
        if (it == target.details.end()) {
            // The copied entry takes its code and value from the map key, whatever the source
            // entry held.
            DetailEntry copy = entry;
            copy.code = code;
            copy.value = code;
            target.details.emplace(code, std::move(copy));
            continue;
        }
        for (int i = 0; i < 11; ++i) it->second.counters[i] += entry.counters[i];  // unsigned: wraps
    }
}

void apply_phantom_merges(DpsCalculator& calc, PassState& pass, const MergePairs& pairs) {
    store::StoreLock& store = *calc.store;
    auto& rows = pass.rows.rows;
    auto& merged = pass.rows.phantom_merges;
    for (const auto& [phantom, target] : pairs) {
        // Recorded before the row lookup, so the mapping exists even if the phantom has no row.
        merged[phantom] = target;
        auto source = rows.find(phantom);
        if (source == rows.end()) continue;
        // Moved out first because the erase destroys the element, and its contents are needed for
        // the merge afterwards.
        const DpsRow row = std::move(source->second);
        rows.erase(source);
        auto into = rows.find(target);
        // The target may have no row, for instance after an earlier pair moved it away. A new one
        // is then made, with the id as nickname if no name is known.
        if (into == rows.end()) {
            auto name = pass.names.find(target);
            const std::string nickname =
                name == pass.names.end() ? fmt::format("{}", static_cast<int32_t>(target)) : name->second;
            into = rows.emplace(target, new_dps_row(static_cast<int32_t>(target), nickname,
                                                    cached_class_name(calc, nickname).value_or("")))
                       .first;
        }
        merge_dps_row(into->second, row);
    }

    // Unnamed rows of one class: the one with the most damage keeps them all.
    store::HashMap<std::string, std::vector<EntityId>> by_job;
    for (const auto& [id, row] : rows) {
        if (pass.names.contains(id) || pass.summon_owners.contains(id)) continue;
        const CodeSet& own = codes_of(pass.rows.own_codes, id);
        // Leaves out rows that look like real players: no mob code, two or more own codes with a
        // non-summon player code among them, and a minimum of at least two codes per folded actor.
        if (!store::has_mob_code(store, id) && own.size() >= 2) {
            auto first = std::find_if(own.begin(), own.end(), [](uint32_t code) {
                return !is_summon_skill_code(code) && code >= 200'000 && is_player_skill_code(code);
            });
            if (first != own.end() && min_own_count(pass, id) >= 2) continue;
        }
        if (row.job.empty() || carries_catalogued_buff(pass, id)) continue;
        by_job[row.job].push_back(id);
    }
    MergePairs folds;
    for (auto& [job, ids] : by_job) {
        if (ids.size() < 2) continue;
        // The amounts already include the merges above. With rows of 50, 300 and 120, the 300 row
        // is the keeper and takes in 120, then 50; equal amounts keep the order they were
        // collected in.
        std::stable_sort(ids.begin(), ids.end(),
                         [&](EntityId a, EntityId b) { return row_amount(pass, a) > row_amount(pass, b); });
        for (size_t i = 1; i < ids.size(); ++i) folds.emplace_back(ids[i], ids.front());
    }
    // The folds are collected beforehand because erasing rows while walking them would invalidate
    // the loop. A keeper is never itself folded, as each id sits in one job list.
    for (const auto& [phantom, keeper] : folds) {
        merged[phantom] = keeper;
        auto source = rows.find(phantom);
        if (source == rows.end()) continue;
        const DpsRow row = std::move(source->second);
        rows.erase(source);
        if (auto into = rows.find(keeper); into != rows.end()) merge_dps_row(into->second, row);
    }
}

// Collects the ids to drop in three rounds and erases them at the end, so that no loop changes the
// map it walks.
void prune_rows(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    auto& rows = pass.rows.rows;
    const IdSet own = read_target_context(calc, pass.summon_owners).value_or(IdSet{});
    std::vector<EntityId> removal;
    IdSet listed;
    auto remove = [&](EntityId id) {
        // An id marked by more than one round is listed once.
        if (listed.insert(id).second) removal.push_back(id);
    };
    for (const auto& [id, row] : rows) {
        // The ids of the own target context are spared in this round only; the PvP and scope
        // rounds below can still remove them.
        if (own.contains(id)) continue;
        // A row without a job goes even if it is named or phantom rows are shown.
        if (row.job.empty()) {
            remove(id);
            continue;
        }
        if (calc.show_phantom_entities || pass.names.contains(id)) continue;
        if (store::is_npc_entity(store, id) || casts_summon_skills(pass, id) ||
            is_installed_effect_actor(store, pass, id) || row_summon_class(store, pass, id) != kNoClass) {
            remove(id);
            continue;
        }
        const CodeSet& own_codes = codes_of(pass.rows.own_codes, id);
        const auto players = std::count_if(own_codes.begin(), own_codes.end(), [](uint32_t code) {
            return code > 999'999 && player_code(code);
        });
        // An unnamed row survives with at least two player codes above 999,999 or with a
        // catalogued buff; one such code alone is not enough.
        if (players > 1 || carries_catalogued_buff(pass, id)) continue;
        remove(id);
    }
    if (pass.mode == static_cast<uint8_t>(TargetMode::PvpTargets)) {
        // If the own side cannot be determined, this round removes nothing.
        if (const auto side = pvp_own_side_ids(calc, pass.summon_owners, pass.names)) {
            for (const auto& [id, row] : rows) {
                if (!side->contains(id)) remove(id);
            }
        }
    }
    // No member set means no restriction, whereas a set that is present but empty removes every
    // row.
    if (const auto& members = pass.tables.scope_members) {
        for (const auto& [id, row] : rows) {
            if (!members->contains(id)) remove(id);
        }
    }
    for (EntityId id : removal) {
        auto it = rows.find(id);
        if (it == rows.end()) continue;
        // The amount is subtracted while `it` is still valid, so the total keeps matching the rows
        // that remain.
        pass.rows.total_damage -= it->second.amount;
        rows.erase(it);
    }
}

}  // namespace analysis
