/*
 * Reads the shared combat state and the store, and shapes the results into the lists, stats and
 * JSON pieces of the assist view. Cooldowns are pruned now and then, merged per skill, and copied
 * out under the lock, so callers work on snapshots. Helpers that take a plain CombatAssistState,
 * or a cursor holding one, do no locking; their caller must keep the state steady. The serializers
 * append a single object member each, without outer braces or a trailing comma.
 */
#include "assist/assist_items.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "assist/class_band_util.h"
#include "common/json_text.h"
#include "common/saturating.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/registry.h"

namespace assist {
namespace {

namespace jt = common::json_text;

// Both ends belong to the range, so the tally in class_band_of has nine places.
constexpr uint32_t kFirstBand = 11;
constexpr uint32_t kLastBand = 19;

// Negative once the cooldown has ended. Saturating keeps extreme times from wrapping round to the
// other sign.
int64_t remaining_at(const SkillCooldown& cd, int64_t now_ms) {
    return common::saturating_sub<int64_t>(cd.end_ms(), now_ms);
}

// Ended 5,000 ms or more before now.
bool long_finished(const SkillCooldown& cd, int64_t now_ms) {
    // With an end at 10,000 the entry is still listed at 14,999 (-4,999) and dropped at 15,000
    // (-5,000).
    return remaining_at(cd, now_ms) <= -kCooldownListGraceMs;
}

// A time before the last prune also counts as due; otherwise a clock set back would stop pruning
// until it had caught up again.
bool prune_due(const CombatAssistState& state, int64_t now_ms) {
    return now_ms < state.last_prune_ms || now_ms - state.last_prune_ms >= kCooldownPruneIntervalMs;
}

// Needs the exclusive lock. Actors whose table becomes empty are removed too, and the loop goes on
// from the iterator that erase returns, since the old one is no longer valid.
void prune(CombatAssistState& state, int64_t now_ms) {
    state.last_prune_ms = now_ms;
    for (auto actor = state.cooldowns.begin(); actor != state.cooldowns.end();) {
        std::erase_if(actor->second, [&](const auto& entry) { return long_finished(entry.second, now_ms); });
        actor = actor->second.empty() ? state.cooldowns.erase(actor) : std::next(actor);
    }
}

// Not a player as the store knows players (no player id, no nickname, no
// class), so it has no stats.
bool known_player_or_classed(store::StoreLock& store, uint32_t entity) {
    // One shared lock covers the three lookups, so they see the same moment. The caller must not
    // hold this mutex already.
    std::shared_lock lock(store.mutex);
    const store::DataStorage& s = store.data;
    return s.players.contains(entity) || s.nicknames.contains(entity) || s.class_by_entity.contains(entity);
}

}  // namespace

std::string_view assist_item_kind_text(AssistItemKind kind) {
    switch (kind) {
        case AssistItemKind::Cooldown: return "cooldown";
        case AssistItemKind::Buff: return "buff";
        case AssistItemKind::Target: return "target";
        case AssistItemKind::TargetBuff: return "targetBuff";
        case AssistItemKind::TargetCooldown: return "targetCooldown";
        case AssistItemKind::AllyCooldown: return "allyCooldown";
        case AssistItemKind::BossCooldown: return "bossCooldown";
    }
    // Reached only by a value outside the enum, as the switch names each kind.
    return "cooldown";
}

// ---------------------------------------------------------------------------
// Cooldowns.

std::vector<SkillCooldown> collect_cooldowns(SharedCombatAssist& assist, std::span<const uint32_t> actors,
                                             int64_t now_ms) {
    std::vector<SkillCooldown> merged;
    // Leaves before any lock is taken, so a call without actors never prunes.
    if (actors.empty()) return merged;
    bool due = false;
    {
        // The test runs under the shared lock first, so calls between two prunes do not shut other
        // readers out.
        std::shared_lock lock(assist.mutex);
        due = prune_due(assist.value, now_ms);
    }
    if (due) {
        // A read lock is never upgraded: another caller may have pruned in
        // between, so the test is repeated.
        std::unique_lock lock(assist.mutex);
        if (prune_due(assist.value, now_ms)) prune(assist.value, now_ms);
    }
    // Maps a skill to its place in merged. Entries are replaced in place and never moved during
    // the merge, so the places stay right until the sort.
    std::unordered_map<uint32_t, size_t> index;
    {
        std::shared_lock lock(assist.mutex);
        const CombatAssistState& state = assist.value;
        for (uint32_t actor : actors) {
            const auto table = state.cooldowns.find(actor);
            if (table == state.cooldowns.end()) continue;
            for (const auto& [code, cd] : table->second) {
                // Still needed after pruning, which runs only at intervals: an entry may have
                // passed the grace time since the last one.
                if (long_finished(cd, now_ms)) continue;
                const auto [at, added] = index.try_emplace(cd.skill, merged.size());
                if (added) {
                    // For a skill shared by several actors the newest update wins: 1,200 replaces
                    // 900. On a tie the entry found first stays.
                    merged.push_back(cd);
                } else if (cd.updated_ms > merged[at->second].updated_ms) {
                    merged[at->second] = cd;
                }
            }
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [now_ms](const SkillCooldown& a, const SkillCooldown& b) {
        // Ended cooldowns all count as 0, so one at -3,000 and one at -10 stand together at the
        // front, ordered by skill code.
        const int64_t left_a = std::max<int64_t>(remaining_at(a, now_ms), 0);
        const int64_t left_b = std::max<int64_t>(remaining_at(b, now_ms), 0);
        if (left_a != left_b) return left_a < left_b;
        return a.skill < b.skill;
    });
    return merged;
}

// Reads nothing yet; the cursor only keeps the address of the state, which must outlive it.
BossCooldownCursor boss_cooldown_items(std::vector<uint32_t> bosses, int64_t now_ms, SharedCombatAssist& assist) {
    BossCooldownCursor cursor;
    cursor.assist = &assist;
    cursor.bosses = std::move(bosses);
    cursor.now_ms = now_ms;
    return cursor;
}

std::optional<AssistItem> next_boss_cooldown_item(BossCooldownCursor& cursor) {
    if (!cursor.assist) cursor.assist = &combat_assist_state();
    // Loads one boss at a time and loops past those without cooldowns. As each boss is collected
    // alone, a skill that two bosses share gives two items, one per caster.
    while (cursor.next_pending >= cursor.pending.size()) {
        if (cursor.next_boss >= cursor.bosses.size()) return std::nullopt;
        cursor.current_boss = cursor.bosses[cursor.next_boss++];
        const uint32_t boss[] = {cursor.current_boss};
        // Uses the time stored in the cursor, so all items are measured against the same moment
        // however late they are fetched.
        cursor.pending = collect_cooldowns(*cursor.assist, boss, cursor.now_ms);
        cursor.next_pending = 0;
    }
    const SkillCooldown& cd = cursor.pending[cursor.next_pending++];
    AssistItem item;
    item.skill_code = cd.skill;
    item.kind = AssistItemKind::BossCooldown;
    item.started_ms = cd.started_ms;
    item.duration_ms = cd.duration_ms;
    // An ended cooldown still within the grace time is shown as 0, not as a negative time.
    item.remaining_ms = std::max<int64_t>(remaining_at(cd, cursor.now_ms), 0);
    item.charges = cd.charges;
    item.max_charges = cd.max_charges;
    item.caster_id = static_cast<int32_t>(cursor.current_boss);
    return item;
}

std::vector<uint32_t> collect_seen_skills(SharedCombatAssist& assist, std::span<const uint32_t> actors) {
    std::vector<uint32_t> skills;
    // Held for the whole walk, so the lists of all actors come from one state.
    std::shared_lock lock(assist.mutex);
    for (uint32_t actor : actors) {
        const auto seen = assist.value.seen_skills.find(actor);
        if (seen == assist.value.seen_skills.end()) continue;
        for (uint32_t code : seen->second) note_seen_code(skills, code);
    }
    return skills;
}

// Walks on from position and leaves it behind the actor it returns, so repeated calls visit each
// listed actor once. Actors without a cooldown table are skipped; nullopt means the list is used
// up.
std::optional<ActorActivity> first_cooldown_activity(const CombatAssistState& state,
                                                     std::span<const uint32_t> actors, size_t& position) {
    while (position < actors.size()) {
        const uint32_t actor = actors[position++];
        const auto table = state.cooldowns.find(actor);
        if (table == state.cooldowns.end()) continue;
        int64_t latest = 0;
        bool any = false;
        for (const auto& [code, cd] : table->second) {
            // The first entry is taken as it is; starting from 0 would hide a table with only
            // negative times. An empty table reports 0.
            latest = any ? std::max(latest, cd.updated_ms) : cd.updated_ms;
            any = true;
        }
        return ActorActivity{latest, actor};
    }
    return std::nullopt;
}

void sort_by_recent_activity(std::vector<ActorActivity>& activities) {
    std::stable_sort(activities.begin(), activities.end(), [](const ActorActivity& a, const ActorActivity& b) {
        if (a.updated_ms != b.updated_ms) return a.updated_ms > b.updated_ms;
        // Ties go to the larger id, compared as signed: 5 comes before 4'294'967'295, which counts
        // as -1.
        return static_cast<int32_t>(a.actor_id) > static_cast<int32_t>(b.actor_id);
    });
}

// ---------------------------------------------------------------------------
// Target stats and class band.

std::optional<TargetStats> build_target_stats(store::StoreLock& store, int32_t entity,
                                              std::span<const uint32_t> excluded, StatLookup gear_score,
                                              StatLookup combat_power) {
    // The cheap tests on the id come first, then the store lookups. Mobs and summons are refused
    // even if the store has a name or class for them.
    if (entity <= 0) return std::nullopt;
    const auto id = static_cast<uint32_t>(entity);
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) return std::nullopt;
    if (store::has_mob_code(store, id) || store::summon_owner_of(store, id)) return std::nullopt;
    if (!known_player_or_classed(store, id)) return std::nullopt;
    TargetStats stats;
    stats.entity_id = entity;
    auto name = store::player_name_of(store, id);
    // An entity without a name, or with an empty one, is shown by its id, such as "#123".
    stats.nickname = name && !name->empty() ? std::move(*name) : "#" + std::to_string(entity);
    // A missing lookup, an empty answer and a value of 0 or less all end as absent, so a stat that
    // is present is above zero.
    auto positive = [&](StatLookup lookup) -> std::optional<int64_t> {
        if (!lookup) return std::nullopt;
        const auto value = lookup(store, id);
        return value && *value > 0 ? value : std::nullopt;
    };
    stats.gear_score = positive(gear_score);
    stats.combat_power = positive(combat_power);
    return stats;
}

uint32_t class_band_of(std::span<const uint32_t> skills) {
    std::array<uint32_t, kLastBand - kFirstBand + 1> counts{};
    for (uint32_t code : skills) {
        if (code < kBandCodeFloor) continue;
        const uint32_t band = code / kBandDivisor;
        // The range test also guards the array: band 11 lands on index 0 and band 19 on index 8,
        // while others are ignored.
        if (band >= kFirstBand && band <= kLastBand) ++counts[band - kFirstBand];
    }
    uint32_t best = 0;
    uint32_t best_count = 0;
    for (uint32_t i = 0; i < counts.size(); ++i) {
        // Only a strictly higher count takes over, so the lower band wins a tie: three codes each
        // in bands 12 and 15 give 12. With no code in range the answer stays 0.
        if (counts[i] > best_count) {
            best_count = counts[i];
            best = kFirstBand + i;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Orderings.

void order_items_by_code(std::vector<AssistItem>& items) {
    // Puts the longest remaining time first within a skill; keep_longest_per_skill depends on
    // that.
    std::stable_sort(items.begin(), items.end(), [](const AssistItem& a, const AssistItem& b) {
        if (a.skill_code != b.skill_code) return a.skill_code < b.skill_code;
        return a.remaining_ms > b.remaining_ms;
    });
}

void keep_longest_per_skill(std::vector<AssistItem>& items) {
    if (items.size() < 2) return;
    order_items_by_code(items);
    // unique keeps the first of each run of equal codes: skill 7 with 2,000 and 5,000 is sorted to
    // 5,000, 2,000 and keeps 5,000. The list stays in code order, so a caller that wants time
    // order must sort again.
    items.erase(std::unique(items.begin(), items.end(),
                            [](const AssistItem& a, const AssistItem& b) { return a.skill_code == b.skill_code; }),
                items.end());
}

// The soonest to end comes first; the skill code settles ties, so equal times do not swap places
// between calls.
void order_items_by_time(std::vector<AssistItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const AssistItem& a, const AssistItem& b) {
        if (a.remaining_ms != b.remaining_ms) return a.remaining_ms < b.remaining_ms;
        return a.skill_code < b.skill_code;
    });
}

// ---------------------------------------------------------------------------
// JSON writers.

void serialize_assist_items(std::string& out, std::string_view key, const std::vector<AssistItem>& items) {
    // The caller picks the key, so several item lists can stand in the same object.
    jt::append_string(out, key);
    out += ":[";
    for (size_t i = 0; i < items.size(); ++i) {
        const AssistItem& item = items[i];
        if (i) out += ',';
        out += "{\"skillCode\":";
        jt::append_uint(out, item.skill_code);
        out += ",\"kind\":";
        jt::append_string(out, assist_item_kind_text(item.kind));
        out += ",\"startedMs\":";
        jt::append_int(out, item.started_ms);
        out += ",\"durationMs\":";
        jt::append_int(out, item.duration_ms);
        out += ",\"remainingMs\":";
        jt::append_int(out, item.remaining_ms);
        out += ",\"charges\":";
        jt::append_uint(out, item.charges);
        out += ",\"maxCharges\":";
        jt::append_uint(out, item.max_charges);
        out += ",\"stackCount\":";
        jt::append_optional_int(out, item.stack_count);
        out += ",\"casterId\":";
        jt::append_int(out, item.caster_id);
        out += '}';
    }
    out += ']';
}

void serialize_boss_casts(std::string& out, const std::vector<BossCastItem>& casts) {
    out += "\"bossCasts\":[";
    for (size_t i = 0; i < casts.size(); ++i) {
        const BossCastItem& cast = casts[i];
        // The comma goes before each entry but the first, so an empty list comes out as [].
        if (i) out += ',';
        out += "{\"casterId\":";
        jt::append_int(out, cast.caster_id);
        out += ",\"mobCode\":";
        jt::append_int(out, cast.mob_code);
        out += ",\"skillCode\":";
        jt::append_uint(out, cast.skill_code);
        out += ",\"targetId\":";
        jt::append_int(out, cast.target_id);
        out += ",\"targetIsMe\":";
        jt::append_bool(out, cast.target_is_me);
        out += ",\"startedMs\":";
        jt::append_int(out, cast.started_ms);
        out += ",\"castMs\":";
        jt::append_int(out, cast.cast_ms);
        out += ",\"remainingMs\":";
        jt::append_int(out, cast.remaining_ms);
        out += '}';
    }
    out += ']';
}

void serialize_boss_skill_owners(std::string& out, const std::map<uint32_t, std::string>& owners) {
    out += "\"bossSkillOwners\":{";
    bool first = true;
    // JSON keys must be strings, so the numeric code is put in quotes by hand: code 12 becomes
    // "12". The map's ascending order makes the same content give the same text.
    for (const auto& [code, owner] : owners) {
        if (!first) out += ',';
        first = false;
        out += '"';
        jt::append_uint(out, code);
        out += "\":";
        jt::append_string(out, owner);
    }
    out += '}';
}

void serialize_abnormal_ids(std::string& out, const std::map<uint32_t, uint32_t>& abnormal_ids) {
    out += "\"abnormalIds\":{";
    bool first = true;
    // Same shape as the owners object, but the values are bare numbers.
    for (const auto& [code, id] : abnormal_ids) {
        if (!first) out += ',';
        first = false;
        out += '"';
        jt::append_uint(out, code);
        out += "\":";
        jt::append_uint(out, id);
    }
    out += '}';
}

void serialize_target_stats(std::string& out, const std::optional<TargetStats>& stats) {
    out += "\"targetStats\":";
    // The key is written even without stats, with null as its value.
    if (!stats) {
        jt::append_null(out);
        return;
    }
    out += "{\"entityId\":";
    jt::append_int(out, stats->entity_id);
    out += ",\"nickname\":";
    jt::append_string(out, stats->nickname);
    out += ",\"gearScore\":";
    jt::append_optional_int(out, stats->gear_score);
    out += ",\"combatPower\":";
    jt::append_optional_int(out, stats->combat_power);
    out += '}';
}

// ---------------------------------------------------------------------------
// Boss-skill filters.

bool is_absent_from(const CombatAssistState& state, uint32_t code) {
    // A linear search of the seen list; the state is read without a lock.
    return std::find(state.seen_boss_skills.begin(), state.seen_boss_skills.end(), code) ==
           state.seen_boss_skills.end();
}

// Goes through the listed codes first, then the casts of the cursor's caster. Owners are looked up
// afresh at each step, so a skill mapped between two calls is passed over. Nothing is remembered
// about earlier answers: a code that is both listed and cast can come back twice. The cursor's
// state must not be null.
std::optional<uint32_t> next_unmapped_skill(UnmappedSkillCursor& cursor) {
    const auto& owners = cursor.state->boss_skill_owners;
    while (cursor.next_code < cursor.codes.size()) {
        const uint32_t code = cursor.codes[cursor.next_code++];
        if (!owners.contains(code)) return code;
    }
    while (cursor.next_cast < cursor.casts.size()) {
        const BossCastItem& cast = cursor.casts[cursor.next_cast++];
        if (cast.caster_id == cursor.caster && !owners.contains(cast.skill_code)) return cast.skill_code;
    }
    return std::nullopt;
}

}  // namespace assist
