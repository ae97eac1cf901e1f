/*
 * Builds one snapshot of the combat-assist panels from the store and the assist state, and writes
 * it as JSON. The requested panel decides which members are filled; without a panel all are, and
 * the seen lists are added. The target is chosen early because the buff, cooldown and stats steps
 * depend on it, and what was shown is noted in the seen lists before those are copied out. The
 * store's lock and the assist's lock are taken in short separate scopes and never held together
 * here, and helpers that lock for themselves are called outside those scopes.
 */
#include "assist/assist_snapshot.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "assist/abnormal_rows.h"
#include "assist/class_band_util.h"
#include "common/json_text.h"
#include "common/saturating.h"
#include "common/text.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/queries.h"
#include "store/registry.h"

namespace assist {
namespace {

namespace jt = common::json_text;
using store::EntityId;

constexpr const char* kAssistSnapshotLog = "movrix_dps_lib";
// This window is used twice: to pick a target from the hit log, and to find an entity for the
// target stats when neither the selection nor the target decides.
constexpr int64_t kRecentHitMs = 30'000;
constexpr int64_t kLastTargetMs = 120'000;
constexpr int64_t kDebugLineIntervalMs = 15'000;

// What a panel fills beyond the common members.
struct PanelNeeds {
    bool all = false;
    bool target = false;
    bool cooldowns = false;
    bool buffs = false;
    bool target_debuffs = false;
    bool target_buffs = false;
    bool target_cooldowns = false;
    bool target_stats = false;
    bool ally = false;
    bool bosses = false;
};

// An absent panel asks for everything, while an unknown panel name matches no line and leaves only
// the common members filled. The panels about a target also set `target`, since their data cannot
// be collected before `choose_target` has run.
PanelNeeds needs_of(const std::optional<std::string>& panel) {
    PanelNeeds n;
    if (!panel) {
        // The values are positional, so a member added to `PanelNeeds` needs one more `true` here
        // or it stays off in the full snapshot.
        n = PanelNeeds{true, true, true, true, true, true, true, true, true, true};
        return n;
    }
    const std::string_view p = *panel;
    if (p == "cooldown") n.cooldowns = true;
    if (p == "buff") n.buffs = true;
    if (p == "target") n.target = n.target_debuffs = true;
    if (p == "targetBuff") n.target = n.target_buffs = true;
    if (p == "targetCooldown") n.target = n.target_cooldowns = true;
    if (p == "targetStats") n.target = n.target_stats = true;
    if (p == "allyCooldown") n.ally = true;
    if (p == "bossCast") n.bosses = true;
    return n;
}

bool contains(const std::vector<EntityId>& ids, EntityId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

uint32_t band_of_class(store::ClassIndex c) {
    // The bands do not simply follow the class index: index 2 gives 14 and index 3 gives 13, and 5
    // and 6 are crossed likewise (17 and 16). An index of 9 or more means no known class and gives
    // 0.
    static constexpr uint32_t kBands[] = {11, 12, 14, 13, 15, 17, 16, 18, 19};
    return c < 9 ? kBands[c] : 0;
}

// A cooldown as an item of `kind` for `caster`.
AssistItem cooldown_item(const SkillCooldown& cd, AssistItemKind kind, int32_t caster, int64_t now_ms) {
    AssistItem item;
    item.skill_code = cd.skill;
    item.kind = kind;
    item.started_ms = cd.started_ms;
    item.duration_ms = cd.duration_ms;
    // `collect_cooldowns` still lists cooldowns that ended less than 5,000 ms ago, so the
    // difference can be negative. One that ended 2,000 ms ago is shown with 0 remaining.
    item.remaining_ms = std::max<int64_t>(common::saturating_sub<int64_t>(cd.end_ms(), now_ms), 0);
    item.charges = cd.charges;
    item.max_charges = cd.max_charges;
    item.caster_id = caster;
    return item;
}

// Several actors may be merged here, yet each item carries the one `caster` given; for the
// player's own list that is the local id, whichever of the actors the cooldown came from.
std::vector<AssistItem> cooldown_items(SharedCombatAssist& assist, std::span<const uint32_t> actors,
                                       AssistItemKind kind, int32_t caster, int64_t now_ms) {
    const auto cds = collect_cooldowns(assist, actors, now_ms);
    std::vector<AssistItem> items;
    items.reserve(cds.size());
    for (const auto& cd : cds) items.push_back(cooldown_item(cd, kind, caster, now_ms));
    return items;
}

// Instances that have an end and are not over.
void keep_running(std::vector<store::ActiveEffectView>& instances, int64_t now_ms) {
    // Toggles go as well, because the remaining time computed later is end minus now and would
    // mean nothing for them. An effect ending exactly at `now_ms` counts as over, so the remaining
    // time of those kept is above 0.
    std::erase_if(instances, [now_ms](const store::ActiveEffectView& v) {
        return v.is_toggle || v.effect.end_ms <= now_ms;
    });
}

std::vector<AssistItem> own_buff_items(store::StoreLock& store, const std::vector<EntityId>& local_ids,
                                       int64_t now_ms) {
    auto instances = store::collect_active_effects(store, local_ids);
    keep_running(instances, now_ms);
    std::vector<AssistItem> items;
    items.reserve(instances.size());
    for (const auto& v : instances) {
        AssistItem item;
        item.skill_code = v.effect.skill_code;
        item.kind = AssistItemKind::Buff;
        item.started_ms = v.effect.start_ms;
        item.duration_ms = std::max<int64_t>(common::saturating_sub<int64_t>(v.effect.end_ms, v.effect.start_ms), 0);
        item.remaining_ms = common::saturating_sub<int64_t>(v.effect.end_ms, now_ms);
        item.stack_count = v.effect.stacks;
        item.caster_id = static_cast<int32_t>(v.effect.caster_id);
        items.push_back(item);
    }
    // The same skill can be active several times, from different casters or on different local
    // entities, and only the longest is shown. This step leaves the list in code order, so the
    // ordering by time has to follow it.
    keep_longest_per_skill(items);
    if (items.size() >= 2) order_items_by_time(items);
    return items;
}

// Store fields the target choice reads in one go.
struct TargetFacts {
    int32_t current_target = 0;
    std::optional<EntityId> selected;
};

TargetFacts read_target_facts(store::StoreLock& store) {
    // One lock covers both reads, so the current target and the selection belong to the same
    // moment.
    std::shared_lock lock(store.mutex);
    return TargetFacts{static_cast<int32_t>(store.data.current_target_id), store.data.main_target};
}

// The target of the latest hit less than 30 s old; 0 when none.
int32_t latest_hit_target(const std::vector<store::HitLogEntry>& log, int64_t now_ms) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        // Entries without a positive target are passed over before their age is looked at, so they
        // neither supply a target nor end the search.
        if (it->target <= 0) continue;
        if (common::saturating_sub<int64_t>(now_ms, it->ts_ms) < kRecentHitMs) return it->target;
        // Older entries only get older.
        if (it->ts_ms <= now_ms) break;
    }
    return 0;
}

// Finds a candidate first: the store's current target, else the latest recent hit, else the last
// skill target. The player's selection is then weighed against it, and `selected_out` receives
// that selection for the stats step. The result is 0 when there is no target or when it would be
// one of the assist actors.
int32_t choose_target(store::StoreLock& store, SharedCombatAssist& assist, const std::vector<EntityId>& assist_actors,
                      bool pvp_mode, int64_t now_ms, std::optional<EntityId>& selected_out) {
    const TargetFacts facts = read_target_facts(store);
    int32_t cand = 0;
    if (facts.current_target > 0) {
        cand = facts.current_target;
    } else {
        cand = latest_hit_target(store::recent_hit_log(store), now_ms);
        if (cand <= 0) {
            cand = 0;
            LastSkillTarget last;
            {
                std::shared_lock lock(assist.mutex);
                last = assist.value.last_skill_target;
            }
            // A last skill target counts up to and including 120,000 ms of age, and only when one
            // of the assist actors used the skill on something else. A skill on oneself gives no
            // candidate.
            if (last.present && common::saturating_sub<int64_t>(now_ms, last.at_ms) <= kLastTargetMs) {
                if (contains(assist_actors, last.target)) {
                    cand = 0;
                } else if (contains(assist_actors, last.actor)) {
                    cand = static_cast<int32_t>(last.target);
                }
            }
        }
    }
    // The facts are read again because the search above ran without the store's lock. The
    // selection and the check against the current target use this later reading, so a candidate
    // that is no longer current loses the boss exception.
    const TargetFacts again = read_target_facts(store);
    selected_out = again.selected;
    int32_t t = 0;
    // For a boss that is the current target outside PvP, a selection of 0 does not clear the
    // target while the boss has HP. With candidate 500, no selection gives 500, a selection of 700
    // gives 700, and a selection of 0 gives 500, or 0 once the HP reads 0.
    const bool boss_exception = cand > 0 && !pvp_mode && cand == again.current_target &&
                                store::is_boss_entity(store, static_cast<EntityId>(cand));
    if (boss_exception) {
        const int64_t hp = store::current_hp_of(store, static_cast<EntityId>(cand));
        if (!again.selected) {
            t = cand;
        } else if (*again.selected != 0) {
            t = static_cast<int32_t>(*again.selected);
        } else {
            t = hp != 0 ? cand : 0;
        }
    } else {
        // Without the boss exception any selection wins, even 0, which means no target; the
        // candidate serves only when the store holds no selection.
        t = again.selected ? static_cast<int32_t>(*again.selected) : cand;
    }
    if (t > 0 && !contains(assist_actors, static_cast<EntityId>(t))) return t;
    return 0;
}

// The most recently active actor of the band that is not the local player,
// a boss or a mob; force members and roster names first.
std::optional<EntityId> choose_ally(store::StoreLock& store, SharedCombatAssist& assist,
                                    const std::vector<EntityId>& assist_actors, uint32_t band,
                                    const AssistSnapshotInputs& in) {
    // Both lookups are optional, and a missing one gives an empty set, so no actor is preferred
    // through it. They read the store, so they run before the assist's lock is taken.
    const auto force = in.force_members ? in.force_members(store) : store::HashSet<EntityId>{};
    const auto roster = in.roster_nicknames ? in.roster_nicknames(store) : store::HashSet<std::string>{};
    std::vector<ActorActivity> activity;
    {
        std::shared_lock lock(assist.mutex);
        activity.reserve(assist.value.cooldowns.size());
        for (const auto& [actor, table] : assist.value.cooldowns) {
            // The first cooldown sets `latest` outright and later ones raise it; an actor with an
            // empty table stays listed with 0.
            int64_t latest = 0;
            bool any = false;
            for (const auto& [code, cd] : table) {
                latest = any ? std::max(latest, cd.updated_ms) : cd.updated_ms;
                any = true;
            }
            activity.push_back(ActorActivity{latest, actor});
        }
    }
    sort_by_recent_activity(activity);
    std::vector<EntityId> kept;
    for (const auto& a : activity) {
        const EntityId actor = a.actor_id;
        if (contains(assist_actors, actor)) continue;
        if (store::is_boss_entity(store, actor) || store::mob_code_of(store, actor)) continue;
        const uint32_t one[] = {actor};
        // `collect_seen_skills` takes the assist's lock itself, which is why this loop works on
        // the copied activity list after that lock was released. An actor without any banded skill
        // gets band 0 and never matches, as the caller passes a band other than 0.
        if (class_band_of(collect_seen_skills(assist, one)) != band) continue;
        kept.push_back(actor);
    }
    if (kept.empty()) return std::nullopt;
    {
        std::shared_lock lock(store.mutex);
        // `kept` is ordered by recent activity, so the first match is the most recent ally in the
        // force or on the roster. Both count alike: a roster name ahead of a force member in the
        // list wins.
        for (EntityId actor : kept) {
            if (force.contains(actor)) return actor;
            const auto name = store.data.nicknames.find(actor);
            if (name != store.data.nicknames.end() && roster.contains(name->second)) return actor;
        }
    }
    // With no known member among them, the most recently active actor of the band is taken.
    return kept.front();
}

// Works through the bosses in stages: live ones, their current casts, their cooldowns, then the
// lists of seen skills and skill owners. The live list is copied out under the store's lock, and
// the assist state is read afterwards under its own.
void fill_bosses(store::StoreLock& store, SharedCombatAssist& assist, const AssistSnapshotInputs& in,
                 const std::vector<EntityId>& local_ids, int64_t now_ms, CombatAssistSnapshot& snap) {
    std::vector<EntityId> live;
    {
        std::shared_lock lock(store.mutex);
        const auto& s = store.data;
        for (EntityId boss : s.bosses) {
            if (static_cast<int32_t>(boss) <= 0) continue;
            const auto hp = s.current_hp.find(boss);
            // A boss whose HP is unknown counts as alive; only a recorded 0 rules it out.
            if (hp == s.current_hp.end() || hp->second != 0) live.push_back(boss);
        }
    }
    if (live.empty()) return;

    struct Cast {
        EntityId caster = 0;
        int64_t started_ms = 0;
        int64_t cast_ms = 0;
        uint32_t skill = 0;
        uint32_t target = 0;
    };
    std::vector<Cast> casts;
    std::vector<ActorActivity> active;
    {
        std::shared_lock lock(assist.mutex);
        const auto& state = assist.value;
        for (EntityId boss : live) {
            const auto cast = state.boss_casts.find(boss);
            if (cast == state.boss_casts.end()) continue;
            const BossCast& c = cast->second;
            // A cast stays listed for the grace time after its end. Its remaining time is then
            // held at 0 below instead of going negative.
            if (common::saturating_sub<int64_t>(now_ms, c.started_ms) <= c.cast_ms + kBossCastGraceMs) {
                casts.push_back(Cast{boss, c.started_ms, c.cast_ms, c.skill, c.target_id});
            }
        }
        size_t position = 0;
        while (auto a = first_cooldown_activity(state, live, position)) active.push_back(*a);
    }
    sort_casts_by_end(casts);
    snap.boss_casts.reserve(casts.size());
    for (const Cast& c : casts) {
        BossCastItem item;
        item.caster_id = static_cast<int32_t>(c.caster);
        item.mob_code = static_cast<int32_t>(store::mob_code_of(store, c.caster).value_or(0));
        item.skill_code = c.skill;
        item.target_id = static_cast<int32_t>(c.target);
        // A target id of 0 or less is never the player, whatever `local_ids` holds.
        item.target_is_me = item.target_id >= 1 && contains(local_ids, c.target);
        item.started_ms = c.started_ms;
        item.cast_ms = c.cast_ms;
        item.remaining_ms = std::max<int64_t>(common::saturating_sub<int64_t>(c.started_ms + c.cast_ms, now_ms), 0);
        snap.boss_casts.push_back(item);
    }

    // The most recently active boss comes first. This order carries over to the cooldown items
    // and, further down, decides which boss is named as a skill's owner.
    sort_by_recent_activity(active);
    std::vector<uint32_t> bosses;
    bosses.reserve(active.size());
    for (const auto& a : active) bosses.push_back(a.actor_id);
    auto cursor = boss_cooldown_items(bosses, now_ms, assist);
    while (auto item = next_boss_cooldown_item(cursor)) snap.boss_cooldowns.push_back(*item);

    // Seen boss skills: the casts' codes, then the seen skills of the bosses
    // with cooldowns, those not listed yet.
    const auto boss_seen = collect_seen_skills(assist, bosses);
    std::vector<uint32_t> fresh;
    {
        // The check needs only the read lock, so the write lock below is taken just for snapshots
        // that bring a new code. The codes are gathered in `fresh` because a shared lock cannot be
        // upgraded to an exclusive one in place.
        std::shared_lock lock(assist.mutex);
        for (const auto& cast : snap.boss_casts) {
            if (is_absent_from(assist.value, cast.skill_code)) fresh.push_back(cast.skill_code);
        }
        for (uint32_t code : boss_seen) {
            if (is_absent_from(assist.value, code)) fresh.push_back(code);
        }
    }
    if (!fresh.empty()) {
        std::unique_lock lock(assist.mutex);
        for (uint32_t code : fresh) note_seen_code(assist.value.seen_boss_skills, code);
    }

    // Owners: the first boss seen with a skill keeps it.
    if (!in.npc_names) return;
    for (EntityId boss : bosses) {
        const auto mob = store::mob_code_of(store, boss);
        if (!mob || static_cast<int32_t>(*mob) < 1) continue;
        std::string name = store::npc_name_of(*in.npc_names, *mob);
        // An empty name must not be stored: the owner map keeps its first entry for a code, so a
        // blank one would block the real name later.
        if (name.empty()) continue;
        const uint32_t one[] = {boss};
        const auto seen = collect_seen_skills(assist, one);
        std::vector<uint32_t> unmapped;
        {
            std::shared_lock lock(assist.mutex);
            UnmappedSkillCursor cursor{&assist.value, seen, snap.boss_casts, static_cast<int32_t>(boss)};
            while (auto code = next_unmapped_skill(cursor)) unmapped.push_back(*code);
        }
        if (unmapped.empty()) continue;
        std::unique_lock lock(assist.mutex);
        // The lock was released between the search and this write, so another thread may have
        // named a code meanwhile, and `unmapped` may repeat one. `try_emplace` leaves an existing
        // owner as it is in both cases.
        for (uint32_t code : unmapped) assist.value.boss_skill_owners.try_emplace(code, name);
    }
}

std::optional<TargetStats> choose_target_stats(store::StoreLock& store, const AssistSnapshotInputs& in,
                                               const std::optional<EntityId>& selected, int32_t target_id,
                                               const std::vector<EntityId>& local_ids, int64_t now_ms) {
    // A selection held by the store decides alone: when no stats can be built for it, the result
    // is none and neither the target nor the hit log is tried.
    if (selected) {
        return build_target_stats(store, static_cast<int32_t>(*selected), local_ids, in.gear_score, in.combat_power);
    }
    if (auto stats = build_target_stats(store, target_id, local_ids, in.gear_score, in.combat_power)) return stats;
    // Walks the hits from newest to oldest and takes the first target less than 30,000 ms old that
    // yields stats. Passing `local_ids` as excluded keeps the player's own entities from being
    // shown as the target.
    const auto log = store::recent_hit_log(store);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (common::saturating_sub<int64_t>(now_ms, it->ts_ms) >= kRecentHitMs) continue;
        if (auto stats = build_target_stats(store, it->target, local_ids, in.gear_score, in.combat_power)) {
            return stats;
        }
    }
    return std::nullopt;
}

std::string optional_text(const std::optional<int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

void write_debug_lines(store::StoreLock& store, const AssistSnapshotInputs& in, const CombatAssistSnapshot& snap,
                       const std::optional<EntityId>& selected, int64_t now_ms) {
    if (!in.debug_log_active) return;
    auto& last = assist_debug_line_ms();
    int64_t seen = last.load(std::memory_order_relaxed);
    // Lets one caller through per 15,000 ms even when several build snapshots at once. A failed
    // exchange reloads `seen` with the current value, so a thread that lost the race finds a fresh
    // time on the next pass and returns without logging.
    for (;;) {
        if (common::saturating_sub<int64_t>(now_ms, seen) < kDebugLineIntervalMs) return;
        if (last.compare_exchange_weak(seen, now_ms, std::memory_order_relaxed)) break;
    }
    const auto target = static_cast<EntityId>(snap.target_id);
    LOG_INFO(kAssistSnapshotLog,
             "[ASSIST_DATA] local={} target={} cooldowns={} buffs={} debuffs={} target_buffs={} tracked_debuffs={}",
             snap.local_id, snap.target_id, snap.cooldowns.size(), snap.buffs.size(), snap.target_debuffs.size(),
             snap.target_buffs.size(), in.tracked_debuffs.value_or(""));
    const auto& stats = snap.target_stats;
    LOG_INFO(kAssistSnapshotLog, "[TARGET_STATS] candidate={} known_player={} mob={} summon={} selected={} gs={} cp={}",
             snap.target_id, store::is_player(store, target), store::has_mob_code(store, target),
             store::summon_owner_of(store, target).has_value(), stats ? stats->entity_id : 0,
             optional_text(stats ? stats->gear_score : std::nullopt),
             optional_text(stats ? stats->combat_power : std::nullopt));
    LOG_INFO(kAssistSnapshotLog, "[TARGET_STATS_SOURCE] game_selected={}",
             selected ? "Some(" + std::to_string(static_cast<int32_t>(*selected)) + ")" : std::string("None"));
}

void append_codes(std::string& out, std::string_view key, const std::vector<uint32_t>& codes) {
    jt::append_string(out, key);
    out += ":[";
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ',';
        jt::append_uint(out, codes[i]);
    }
    out += ']';
}

}  // namespace

// Accepts a whole number from 11 to 19 with optional space around it and one leading plus: " +13 "
// gives 13. "13x", "-13", "20" and a number too large for 32 bits all give 0, which switches the
// ally panel off.
uint32_t parse_ally_band(const std::optional<std::string>& setting) {
    if (!setting) return 0;
    std::string_view text = common::trim_unicode_space(*setting);
    // `std::from_chars` does not accept a plus sign, so it is removed here. The digit check after
    // it turns away a second sign such as in "++13".
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    uint32_t band = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), band);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return band >= 11 && band <= 19 ? band : 0;
}

// A single value for the whole process, so the interval between debug lines is shared by all
// panels and threads. It starts at 0, which lets the first snapshot log under an ordinary
// wall-clock time.
std::atomic<int64_t>& assist_debug_line_ms() {
    static std::atomic<int64_t> last{0};
    return last;
}

CombatAssistSnapshot build_combat_assist(store::StoreLock& store, SharedCombatAssist& assist,
                                         const AssistSnapshotInputs& in) {
    // 1-2. Panel, time and switches.
    const PanelNeeds needs = needs_of(in.panel);
    // A time given by the caller is used as it is; the store's clock is held at 0 or above. Every
    // step below gets this one value, so all remaining times in a snapshot refer to the same
    // instant.
    const int64_t now_ms = in.now_ms ? *in.now_ms : std::max<int64_t>(store::store_now_ms(), 0);
    const bool player_assist = in.player_assist;
    const bool boss_assist = in.boss_assist && needs.bosses;
    CombatAssistSnapshot snap;
    snap.now_ms = now_ms;

    // Local player.
    const auto local = store::local_player_id_copy(store);
    snap.local_id = local ? static_cast<int32_t>(*local) : 0;
    std::vector<EntityId> local_ids;
    if (local && *local >= 1) local_ids = store::local_entity_ids(store);
    std::vector<EntityId> assist_actors;
    if (player_assist) {
        assist_actors = local_ids;
        // Actor 0 counts as the player's own: cooldowns and seen skills filed under it are merged
        // with those of the local entities, and `choose_target` will not return it.
        assist_actors.push_back(0);
    }

    // Class band.
    store::ClassIndex c = 9;
    {
        std::shared_lock lock(store.mutex);
        const auto& s = store.data;
        c = store::own_class_index(s);
        // Three sources are tried in turn: the player's own class index, the class recorded for
        // the local entity, and, when both leave the band at 0, the band most of the seen skills
        // fall into.
        if (c >= 9 && s.local_player_id) {
            const auto known = s.class_by_entity.find(static_cast<EntityId>(*s.local_player_id));
            if (known != s.class_by_entity.end()) c = known->second;
        }
    }
    snap.local_class_band = band_of_class(c);
    if (snap.local_class_band == 0) snap.local_class_band = class_band_of(collect_seen_skills(assist, assist_actors));

    // Target.
    std::optional<EntityId> selected;
    if (needs.target) snap.target_id = choose_target(store, assist, assist_actors, in.pvp_mode, now_ms, selected);
    const auto target = static_cast<EntityId>(snap.target_id);

    // 6-7. Own cooldowns and buffs.
    if (player_assist && needs.cooldowns) {
        snap.cooldowns = cooldown_items(assist, assist_actors, AssistItemKind::Cooldown, snap.local_id, now_ms);
    }
    if (player_assist && needs.buffs) snap.buffs = own_buff_items(store, local_ids, now_ms);

    // 8-9. The target's buffs, debuffs and cooldowns.
    if (player_assist && snap.target_id > 0 && (needs.target_buffs || needs.target_debuffs)) {
        // Collected once for both lists, since the full snapshot needs buffs and debuffs from the
        // same set of instances.
        auto instances = store::collect_active_effects(store, {target});
        keep_running(instances, now_ms);
        if (needs.target_buffs) {
            snap.target_buffs = collect_target_abnormals(instances, snap.target_id, now_ms, AbnormalKind::Buff);
        }
        if (needs.target_debuffs) {
            snap.target_debuffs = collect_target_abnormals(instances, snap.target_id, now_ms, AbnormalKind::Debuff);
        }
    }
    if (player_assist && needs.target_cooldowns && snap.target_id > 0) {
        const uint32_t one[] = {target};
        snap.target_cooldowns =
            cooldown_items(assist, one, AssistItemKind::TargetCooldown, snap.target_id, now_ms);
    }

    // Ally.
    const uint32_t band = parse_ally_band(in.ally_band);
    if (player_assist && needs.ally && band != 0) {
        if (const auto ally = choose_ally(store, assist, assist_actors, band, in)) {
            snap.ally_name = store::player_name_of(store, *ally);
            const uint32_t one[] = {*ally};
            snap.ally_cooldowns =
                cooldown_items(assist, one, AssistItemKind::AllyCooldown, static_cast<int32_t>(*ally), now_ms);
        }
    }

    // Bosses.
    if (boss_assist) fill_bosses(store, assist, in, local_ids, now_ms, snap);

    // Seen lists grow by what was shown.
    if (!snap.buffs.empty() || !snap.target_debuffs.empty() || !snap.target_buffs.empty() ||
        !snap.target_cooldowns.empty()) {
        // Taken only when at least one of the four lists has items, so a snapshot with nothing to
        // note does not shut out readers. It is released at the end of this block, before the
        // stats and debug steps query the store.
        std::unique_lock lock(assist.mutex);
        auto note = [](std::vector<uint32_t>& list, const std::vector<AssistItem>& items) {
            for (const auto& item : items) note_seen_code(list, item.skill_code);
        };
        note(assist.value.seen_buffs, snap.buffs);
        note(assist.value.seen_debuffs, snap.target_debuffs);
        note(assist.value.seen_target_buffs, snap.target_buffs);
        note(assist.value.seen_target_cooldowns, snap.target_cooldowns);
    }

    // Target stats.
    if (needs.target_stats) snap.target_stats = choose_target_stats(store, in, selected, snap.target_id, local_ids, now_ms);

    // Debug lines.
    write_debug_lines(store, in, snap, selected, now_ms);

    // 15-16. Abnormal ids and, without a panel, the seen lists.
    std::shared_lock lock(assist.mutex);
    const CombatAssistState& state = assist.value;
    // A panel gets abnormal ids only for the skills it shows and returns here, without the seen
    // lists. A skill in two lists is entered once, as `emplace` ignores the repeat.
    if (in.panel) {
        for (const auto* items : {&snap.buffs, &snap.target_buffs, &snap.target_debuffs}) {
            for (const auto& item : *items) {
                const auto id = state.skill_abnormals.find(item.skill_code);
                if (id != state.skill_abnormals.end()) snap.abnormal_ids.emplace(item.skill_code, id->second);
            }
        }
        return snap;
    }
    snap.abnormal_ids = state.skill_abnormals;
    snap.seen_boss_skills = state.seen_boss_skills;
    snap.boss_skill_owners = state.boss_skill_owners;
    snap.seen_buffs = state.seen_buffs;
    snap.seen_debuffs = state.seen_debuffs;
    snap.seen_target_buffs = state.seen_target_buffs;
    snap.seen_target_cooldowns = state.seen_target_cooldowns;
    if (band != 0) {
        for (const auto& [actor, codes] : state.seen_skills) {
            for (uint32_t code : codes) {
                // Keeps the codes of the chosen ally band: with band 13, an 8-digit code beginning
                // with 13 stays and one beginning with 14 does not.
                if (code >= kBandCodeFloor && code / kBandDivisor == band) snap.seen_ally_cooldowns.push_back(code);
            }
        }
        // Several actors can have seen the same skill. `std::unique` removes only neighbouring
        // repeats, so the list has to be sorted first.
        std::sort(snap.seen_ally_cooldowns.begin(), snap.seen_ally_cooldowns.end());
        snap.seen_ally_cooldowns.erase(std::unique(snap.seen_ally_cooldowns.begin(), snap.seen_ally_cooldowns.end()),
                                       snap.seen_ally_cooldowns.end());
    }
    // `collect_seen_skills` takes the read lock itself, and locking a shared mutex again on the
    // thread that already holds it is undefined, so the lock must be released first.
    lock.unlock();
    snap.seen_skills = collect_seen_skills(assist, assist_actors);
    return snap;
}

// Appends one compact JSON object to `out` without clearing it. The helpers write a key and its
// value but no separators, so each comma between members is added here. Every member is written
// whatever the panel was: lists that were not filled appear empty, and absent stats or an absent
// ally name appear as null.
void serialize_combat_assist(const CombatAssistSnapshot& s, std::string& out) {
    out += "{\"nowMs\":";
    jt::append_int(out, s.now_ms);
    out += ",\"localId\":";
    jt::append_int(out, s.local_id);
    out += ",\"targetId\":";
    jt::append_int(out, s.target_id);
    out += ',';
    serialize_target_stats(out, s.target_stats);
    out += ',';
    serialize_assist_items(out, "cooldowns", s.cooldowns);
    out += ',';
    serialize_assist_items(out, "buffs", s.buffs);
    out += ',';
    serialize_assist_items(out, "targetDebuffs", s.target_debuffs);
    out += ',';
    serialize_assist_items(out, "targetBuffs", s.target_buffs);
    out += ',';
    serialize_assist_items(out, "targetCooldowns", s.target_cooldowns);
    out += ',';
    serialize_boss_casts(out, s.boss_casts);
    out += ',';
    serialize_assist_items(out, "bossCooldowns", s.boss_cooldowns);
    out += ',';
    append_codes(out, "seenBossSkills", s.seen_boss_skills);
    out += ',';
    serialize_boss_skill_owners(out, s.boss_skill_owners);
    out += ',';
    serialize_abnormal_ids(out, s.abnormal_ids);
    out += ',';
    append_codes(out, "seenSkills", s.seen_skills);
    out += ',';
    append_codes(out, "seenBuffs", s.seen_buffs);
    out += ',';
    append_codes(out, "seenDebuffs", s.seen_debuffs);
    out += ',';
    append_codes(out, "seenTargetBuffs", s.seen_target_buffs);
    out += ',';
    append_codes(out, "seenTargetCooldowns", s.seen_target_cooldowns);
    out += ',';
    serialize_assist_items(out, "allyCooldowns", s.ally_cooldowns);
    out += ',';
    append_codes(out, "seenAllyCooldowns", s.seen_ally_cooldowns);
    out += ",\"allyName\":";
    if (s.ally_name) {
        jt::append_string(out, *s.ally_name);
    } else {
        jt::append_null(out);
    }
    out += ",\"localClassBand\":";
    jt::append_uint(out, s.local_class_band);
    out += '}';
}

}  // namespace assist
