// Players and classes, the classification and PvP steps inside record_hit,
// and the side tests.

#include "common/saturating.h"
#include "store/classify.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "gamedata/arena_matching.h"
#include "gamedata/game_servers.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/decode_view.h"
#include "store/hits.h"
#include "store/local_player.h"
#include "store/registry.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/pvp.h"

namespace store {

using namespace internal;

namespace {

int64_t age_between(int64_t later, int64_t earlier) {
    return common::saturating_sub<int64_t>(later, earlier);
}

}  // namespace

bool hold_pvp_hit(DataStorage& s, HitPacket& p) {
    constexpr int64_t kHeldHitAgeMs = 2001;
    constexpr int64_t kActivityAgeMs = 120'000;
    if (!s.pvp_targets_mode || !s.local_player_id) return false;
    if (!is_local_player_entity(s, p.actor_id) && !is_local_player_entity(s, p.target_id)) {
        auto& held = s.pvp_pending_hits;
        while (!held.empty() && (held.size() >= kPvpPendingHitLimit ||
                                 age_between(s.latest_hit_ms, held.front().at_ms) >= kHeldHitAgeMs)) {
            held.pop_front();
        }
        if (!p.frame.empty()) p.raw.assign(p.frame.begin(), p.frame.end());
        p.frame = {};
        held.push_back(std::move(p));
        return true;
    }
    if (s.pvp_activity_ms.size() > kPvpPendingHitLimit) {
        erase_if(s.pvp_activity_ms, [&](const auto& entry) { return age_between(p.at_ms, entry.second) >= kActivityAgeMs; });
    }
    s.pvp_activity_ms[p.actor_id] = p.at_ms;
    s.pvp_activity_ms[p.target_id] = p.at_ms;
    return false;
}
// ---------------------------------------------------------------------------
// The PvP steps of record_hit: the hit log between players, the events dealt
// and taken by the local side, and hostile "party members". Kept beside
// record_hit's other steps, so that it inlines them.

namespace {

constexpr SkillCode kSpiritLinkFirst = 16'990'000;
constexpr SkillCode kSpiritLinkLast = 16'999'999;
constexpr SkillCode kShortDotCodeLimit = 1'000'000;

std::optional<std::string> nickname_copy(const DataStorage& s, EntityId entity) { return find_copy(s.nicknames, entity); }

bool has_spirit_mob_code(const DataStorage& s, EntityId entity) {
    const MobCode* code = s.mob_codes.get(entity);
    return code && is_spirit_mob_code(*code);
}

// The special codes of a hit as event flag bits.
uint16_t special_flags(const HitSpecials& specials) {
    uint16_t flags = 0;
    for (uint8_t code : specials) {
        switch (static_cast<HitSpecial>(code)) {
            case HitSpecial::Critical: flags |= 0x0001; break;
            case HitSpecial::Back: flags |= 0x0002; break;
            case HitSpecial::Front: flags |= 0x0004; break;
            case HitSpecial::Block: flags |= 0x0008; break;
            case HitSpecial::Parry: flags |= 0x0010; break;
            case HitSpecial::Perfect: flags |= 0x0020; break;
            case HitSpecial::DefPerfect: flags |= 0x0040; break;
            case HitSpecial::Smite: flags |= 0x0080; break;
            case HitSpecial::Endure: flags |= 0x0100; break;
            case HitSpecial::Restore: flags |= 0x0200; break;
            case HitSpecial::DoubleHit: flags |= 0x0400; break;
            default: break;
        }
    }
    return flags;
}

// The hostile test of a live-party actor's damage skill: apart from the
// per-hit step, which mostly ends before it.
[[gnu::noinline]] void drop_if_hostile(DataStorage& s, const HitPacket& p, EntityId root_actor) {
    const EntityId root_target = resolve_owner_chain(p.target_id, s.summon_owner);
    if (!is_friendly_entity(s, root_target)) return;
    if (is_local_side(s, root_actor) || is_party_member(s, root_actor)) return;
    s.live_party.erase(root_actor);
    LOG_INFO(kTarget, "[PVP_HOSTILE] entity={} hit party member {} with {} — dropped from live party",
             signed_id(root_actor), signed_id(p.target_id), p.skill_code);
}

void drop_hostile_party_member(DataStorage& s, const HitPacket& p, EntityId actor) {
    // Cheapest tests first; each is a plain question, so the order does not change the answer.
    if (s.live_party.empty()) return;
    const EntityId root_actor = hit_root(s, actor);
    if (!(s.hit_facts(root_actor) & kFlagLiveParty) || skill_family_kind(s, p.skill_code, p.dot) != 1) return;
    drop_if_hostile(s, p, root_actor);
}

// The event of a hit with exactly one local side: apart from the per-hit
// step, which mostly finds none or both local.
[[gnu::noinline]] void record_pvp_event_between(DataStorage& s, const HitPacket& p, EntityId actor, EntityId root_actor,
                                                EntityId root_target, bool actor_local) {
    const int32_t total = hit_total(p);
    if (total < 1) return;
    EntityId other = 0;
    uint8_t dealt = 0;
    if (actor_local) {
        if (is_npc_or_boss(s, p.target_id) && !has_spirit_mob_code(s, p.target_id)) return;
        if (!is_player_entity(s, root_target) || is_party_member(s, root_target)) return;
        if (s.live_party.erase(root_target) > 0) {
            LOG_INFO(kTarget, "[PVP_HOSTILE] entity={} took our {} — dropped from live party", signed_id(root_target),
                     p.skill_code);
        }
        other = root_target;
        dealt = 1;
    } else {
        if (is_npc_or_boss(s, actor) || is_npc_or_boss(s, root_actor)) return;
        if (is_npc_or_boss(s, p.actor_id) && !has_spirit_mob_code(s, p.actor_id)) return;
        if (is_party_member(s, root_actor)) return;
        other = is_player_entity(s, root_actor) ? root_actor : 0;
    }

    if (other != 0) {
        if (const std::string* name = s.nicknames.get(other)) s.pvp_opponent_names[other] = *name;
    }
    if (s.pvp_events.size() >= kPvpEventLimit) {
        s.pvp_events.erase(s.pvp_events.begin(), s.pvp_events.begin() + static_cast<std::ptrdiff_t>(kPvpEventTrim));
    }
    PvpEvent event;
    event.ts_ms = p.at_ms;
    event.other = other;
    event.skill = p.dot && p.skill_code < kShortDotCodeLimit ? p.skill_code * 100 : p.skill_code;
    event.amount = static_cast<uint32_t>(total);
    event.multi_hits = p.multi_hits;
    event.multi_damage = static_cast<uint32_t>(p.multi_damage);
    event.flags = special_flags(p.specials);
    event.dealt = dealt;
    event.dot = p.dot ? 1 : 0;
    s.pvp_events.push_back(event);
    LOG_TRACE(kTarget, "[PVP] {} other={} skill={} dot={} dmg={} flags={:#x}", dealt ? "dealt" : "taken",
              signed_id(other), event.skill, p.dot, total, event.flags);
}

// Only a hit with exactly one local side makes an event; the side test comes
// before the total, both being plain questions.
void record_pvp_event(DataStorage& s, const HitPacket& p, EntityId actor) {
    // Inline tests of ids: without owners or aliases in the store they need
    // no look-up at all.
    const EntityId root_actor = hit_root(s, actor);
    const EntityId root_target = hit_root(s, p.target_id);
    // An entity without an owner is its own root: asked once.
    const bool actor_local = hit_local_side(s, actor) || (root_actor != actor && hit_local_side(s, root_actor));
    const bool target_local =
        hit_local_side(s, p.target_id) || (root_target != p.target_id && hit_local_side(s, root_target));
    if (actor_local == target_local) return;
    // Our hit on a mob or a boss that has no owner makes no event: the target
    // is no player, so the tests of the event would end there.
    if (actor_local && root_target == p.target_id && (s.hit_facts(root_target) & (kHasMobCode | kFlagBoss))) return;
    record_pvp_event_between(s, p, actor, root_actor, root_target, actor_local);
}

}  // namespace

namespace {

// The rest of log_pvp_hit once the target is not a mob or the arena's
// activity is kept: apart from the per-hit step, which mostly ends before it.
[[gnu::noinline]] void log_player_hit(DataStorage& s, const HitPacket& p, EntityId actor, EntityId rt, bool rt_npc) {
    const int32_t total = hit_total(p);
    if (!s.pvp_targets_mode && total < 1) return;
    const EntityId ra = alias_of(s, resolve_owner_chain(actor, s.summon_owner));
    if (s.pvp_targets_mode) {
        s.pvp_activity_ms[ra] = p.at_ms;
        s.pvp_activity_ms[rt] = p.at_ms;
    }
    if (total < 1 || rt_npc || is_npc_or_boss(s, ra)) return;
    if (p.skill_code >= kSpiritLinkFirst && p.skill_code <= kSpiritLinkLast) return;
    if (s.pvp_hit_log.size() >= kPvpHitLogLimit) {
        s.pvp_hit_log.pop_front();
        s.pvp_hit_log_truncated = true;
    }
    PvpHitLogEntry entry;
    entry.ts_ms = p.at_ms;
    entry.actor = ra;
    entry.target = rt;
    entry.amount = static_cast<uint32_t>(total);
    entry.heal = p.resource_kind == 1 || skill_family_kind(s, p.skill_code, p.dot) == 0;
    entry.actor_name = nickname_copy(s, ra);
    entry.target_name = nickname_copy(s, rt);
    s.pvp_hit_log.push_back(std::move(entry));
}

}  // namespace

void log_pvp_hit(DataStorage& s, const HitPacket& p, EntityId actor) {
    // The target first: against mobs it answers at once, before the actor's
    // chain is followed. A target without an owner is its own root, and its
    // facts answer for its alias and whether it is a mob.
    const SeenEntity target = hit_seen(s, p.target_id);
    const EntityId rt = target.has(kHasOwner) ? alias_of(s, follow_owner_chain(p.target_id, s.summon_owner))
                                              : target.alias_or_self(s);
    const bool rt_npc = rt == p.target_id ? target.has(kHasMobCode | kFlagBoss) : is_npc_or_boss(s, rt);
    if (!s.pvp_targets_mode && rt_npc) return;
    log_player_hit(s, p, actor, rt, rt_npc);
}

void record_pvp_damage(DataStorage& s, const HitPacket& p, EntityId actor) {
    drop_hostile_party_member(s, p, actor);
    // With no local side known, no hit is dealt or taken by it.
    if (!s.local_player_id && !s.self_proxy_id) return;
    record_pvp_event(s, p, actor);
}

// ---------------------------------------------------------------------------
// Hit classification: the steps of record_hit that decide what the actor and
// the target are.

namespace {

constexpr int64_t kSpiritAttributionMs = 1000;
constexpr int64_t kIdleForNewAttemptMs = 30'001;

bool in_range(uint32_t code, uint32_t low, uint32_t high) { return code >= low && code <= high; }
bool in_range64(uint64_t code, uint64_t low, uint64_t high) { return code >= low && code <= high; }

bool is_npc_skill(SkillCode code) { return in_range(code, 1'000'000, 9'999'999); }

bool is_spirit_link(SkillCode code) { return in_range(code, 16'990'000, 16'999'999); }

bool is_installation_family(SkillCode code) {
    // Asked for every hit: most codes are outside the families' span.
    if (code < 14'170'000 || code > 17'159'999) return false;
    switch (code / 10'000 * 10'000) {
        case 14'170'000:
        case 14'180'000:
        case 15'200'000:
        case 15'280'000:
        case 15'390'000:
        case 17'150'000:
            return true;
        default:
            return false;
    }
}

EntityId root_of(const DataStorage& s, EntityId entity) { return resolve_owner_chain(entity, s.summon_owner); }

bool within(int64_t a, int64_t b, int64_t limit) {
    int64_t d = saturating_sub(a, b);
    return d > -limit && d < limit;
}

// Hands a spirit to the caster whose skill it used.
void attribute_spirit(DataStorage& s, EntityId spirit, EntityId owner, SkillCode skill) {
    s.pending_spirit_skill.erase(spirit);
    s.spirits.erase(spirit);
    s.summons.insert(spirit);
    s.players.erase(spirit);
    s.summon_owner[spirit] = owner;
    LOG_INFO(kTarget, "[SKILL_ATTR] entity={} → owner={} via skill={}", signed_id(spirit), signed_id(owner), skill);
}

// The class of a skill code as the hit classification reads it; 9 when the
// code names none.
ClassIndex class_of_hit_code(uint32_t code) {
    if (code == 11'340'000 || in_range(code, 17'400'000, 17'400'099)) return kUnknownClass;
    if (in_range(code, 100'510, 103'500) || in_range(code, 109'300, 109'362)) return 6;
    if (!in_range(code, 10'000'000, 19'999'999)) return kUnknownClass;
    const uint32_t sub = (code / 10'000) % 100;
    if (sub != 0) {
        switch (code / 1'000'000) {
            case 11: return 0;
            case 12: return 1;
            case 13: return 3;
            case 14: return 2;
            case 15: return 4;
            case 17: return 5;
            case 18: return 7;
            case 19: return 8;
            case 16:
                if (in_range(sub, 1, 8) || sub == 14 || sub == 15 || sub == 17 || sub == 19 || in_range(sub, 21, 26) ||
                    in_range(sub, 30, 32) || in_range(sub, 34, 37) || in_range(sub, 70, 80)) {
                    return 6;
                }
                return kUnknownClass;
            default:
                return kUnknownClass;
        }
    }
    if (in_range(code, 16'000'000, 16'999'999) && in_range((code / 100) % 100, 11, 13)) return 6;
    return kUnknownClass;
}

// Sorted and apart, so one binary search finds the only range that can hold a code.
constexpr std::pair<uint32_t, uint32_t> kNpcCodeRanges[] = {
    {1000, 1009},          {160011, 160019},      {161000, 161009},      {161100, 161109},
    {161200, 161209},      {161300, 161309},      {161511, 161514},      {161521, 161524},
    {161531, 161534},      {161541, 161544},      {161551, 161551},      {162500, 162509},
    {169900, 169999},      {16001100, 16001999},  {16100000, 16100999},  {16110000, 16110999},
    {16120000, 16120999},  {16130000, 16130999},  {16151100, 16154999},  {16155100, 16155199},
    {16250000, 16250999},  {16990000, 16999999}};

constexpr bool sorted_apart(std::span<const std::pair<uint32_t, uint32_t>> ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].first > ranges[i].second) return false;
        if (i > 0 && ranges[i].first <= ranges[i - 1].second) return false;
    }
    return true;
}
static_assert(sorted_apart(kNpcCodeRanges));

constexpr std::pair<uint32_t, uint32_t> kClassSkillRanges[] = {
    {100'000, 199'999}, {3'000'000, 3'999'999}, {11'000'000, 19'999'999}};

// The class skill ranges hold NPC codes only in these windows.
constexpr std::pair<uint32_t, uint32_t> kNpcWindows[] = {{160'011, 169'999}, {16'001'100, 16'999'999}};

constexpr bool windows_hold_class_range_npc_codes() {
    for (const auto& npc : kNpcCodeRanges) {
        for (const auto& cls : kClassSkillRanges) {
            if (npc.second < cls.first || npc.first > cls.second) continue;
            const uint32_t low = std::max(npc.first, cls.first);
            const uint32_t high = std::min(npc.second, cls.second);
            bool held = false;
            for (const auto& w : kNpcWindows) held = held || (low >= w.first && high <= w.second);
            if (!held) return false;
        }
    }
    return true;
}
static_assert(windows_hold_class_range_npc_codes());

// Asked for every hit: inlined there.
[[gnu::always_inline]] inline bool class_skill_code(SkillCode code) {
    if (!std::any_of(std::begin(kClassSkillRanges), std::end(kClassSkillRanges),
                     [&](const auto& r) { return in_range(code, r.first, r.second); })) {
        return false;
    }
    // Only codes in these two windows can be NPC codes.
    if (!in_range(code, kNpcWindows[0].first, kNpcWindows[0].second) &&
        !in_range(code, kNpcWindows[1].first, kNpcWindows[1].second)) {
        return true;
    }
    return !classify_npc_code(code);
}

}  // namespace

bool is_player_entity(const DataStorage& s, EntityId entity) {
    const uint32_t facts = s.facts(entity);
    return !(facts & (kHasMobCode | kFlagBoss)) && (facts & (kHasNickname | kFlagPlayer));
}

bool has_two_class_skills(const HashSet<SkillCode>* codes) {
    if (!codes) return false;
    size_t count = 0;
    for (SkillCode code : *codes) {
        if ((in_range(code, 3'000'000, 3'999'999) || in_range(code, 11'000'000, 19'999'999)) && !classify_npc_code(code)) {
            if (++count >= 2) return true;
        }
    }
    return false;
}

bool fight_has_actor(const TargetFight* fight, EntityId entity) { return fight && fight->actors.contains(entity); }

bool link_spirit_hit(DataStorage& s, const HitPacket& p, EntityId actor) {
    if (!is_spirit_link(p.skill_code) || p.dot) return false;
    const EntityId master = alias_of(s, p.target_id);
    if (s.has_any(master, kFlagPlayer | kHasNickname)) {
        bind_spirit_to_master(s, actor, master, "1699 link");
        return true;
    }
    LOG_INFO(kTarget, "[SPIRIT_NPC] entity={} names master {} (1699 link) before he is a known player — held",
             signed_id(actor), signed_id(master));
    s.held_spirit_links[actor] = master;
    return true;
}

bool record_mob_hit_on_player(DataStorage& s, const HitPacket& p, EntityId actor) {
    if (!is_npc_skill(p.skill_code)) return false;
    const uint32_t facts = s.facts(actor);
    if (facts & kHasOwner) return false;
    const int32_t total = hit_total(p);
    if (logging::debug_logging_active() && logging::trace_category_on(logging::TraceCategory::Npc)) {
        auto mob = find_copy(s.mob_codes, actor);
        auto name = s.nicknames.find(p.target_id);
        LOG_TRACE(kNpcTarget, "[NPC_HIT] e={} mob={} skill={} -> e={} name={} dmg={} dot={}", signed_id(actor),
                  mob ? fmt::format("Some({})", *mob) : std::string("None"), p.skill_code, signed_id(p.target_id),
                  name == s.nicknames.end() ? std::string("None") : fmt::format("Some({})", quote_text(name->second)),
                  total, p.dot);
    }
    if (!(facts & kHasMobCode)) return false;
    const EntityId player = root_of(s, p.target_id);
    if (s.players.empty() || !s.players.contains(player)) return true;
    if (total >= 1) push_bounded(s.incoming_hits, IncomingHit{p.at_ms, player, total}, kIncomingHitLimit);
    for (const auto& [target, fight] : s.target_fights) {
        if (!fight.actors.contains(player)) continue;
        ActorRow* row = s.target_fights.edit(target)->actors.edit_row(player);
        row->damage_received = saturating_step(row->damage_received, total);
        row->hits_received = saturating_step(row->hits_received, 1);
        break;
    }
    return true;
}

namespace {

// The rare turns of classify_hit_actor, out of line so that the per-hit path
// stays short.

// A summon that casts another class's skill is its own entity.
[[gnu::noinline]] bool unmerge_summon(DataStorage& s, EntityId actor, SkillCode skill) {
    ClassIndex cast = class_of_skill_code(skill);
    if (cast == 6 || cast == kUnknownClass) return false;
    const uint32_t* owner = s.summon_owner.get(actor);
    const std::optional<EntityId> previous = owner ? std::optional<EntityId>(*owner) : std::nullopt;
    s.forget(actor, kHasOwner | kFlagSummon | kFlagSpirit);
    s.held_spirit_links.erase(actor);
    LOG_INFO(kTarget, "[SUMMON_UNMERGE] entity={} cast {} (not an Elementalist skill) — no longer a summon of {}",
             signed_id(actor), skill, debug_id(previous));
    return true;
}

[[gnu::noinline]] void mark_installed_effect(DataStorage& s, EntityId actor, SkillCode skill) {
    if (s.installed_effects.insert(actor).second) {
        LOG_INFO(kTarget, "[INSTALL_EFFECT] entity={} hits with {} — an installed effect, not a player",
                 signed_id(actor), skill);
    }
}

[[gnu::noinline]] void adopt_player(DataStorage& s, EntityId actor) {
    if (!s.players.insert(actor).second) return;
    s.summon_owner.erase(actor);
    purge_friendly_combat(s);
    bind_held_spirits(s, actor);
    assign_self_buff_owner(s, actor, false);
}

[[gnu::noinline]] void mark_if_hostile(DataStorage& s, EntityId actor, EntityId target) {
    if (s.players.contains(root_of(s, actor)) && !is_friendly_entity(s, root_of(s, target))) {
        s.hostile_targets.insert(target);
    }
}

}  // namespace

void classify_hit_actor(DataStorage& s, const HitPacket& p, EntityId actor) {
    const SkillCode skill = p.skill_code;
    // The actor's facts, read once: below, only the unmerge (summon, spirit)
    // and the dot-only mark change them before they are asked.
    const uint32_t facts = s.hit_facts(actor);
    if (p.dot) {
        if (!(facts & kFlagPlayer)) s.dot_only_actors.insert(actor);
    } else {
        if (facts & kFlagDotOnly) s.dot_only_actors.erase(actor);
        // Only the dead revive: the living skip the death tables.
        if (facts & kFlagDead) revive_on_own_action(s, actor, p.at_ms);

        const bool class_skill = class_skill_code(skill);
        const bool installation = is_installation_family(skill);
        bool summon = (facts & kFlagSummon) != 0;
        bool spirit = (facts & kFlagSpirit) != 0;
        if (summon && !(facts & (kFlagKnownSpirit | kFlagSummonCandidate)) && !installation && class_skill &&
            unmerge_summon(s, actor, skill)) {
            summon = false;
            spirit = false;
        }

        const bool installed = installation && !(facts & (kHasNickname | kFlagPlayer));
        if (installed) mark_installed_effect(s, actor, skill);

        if (class_skill && !installed && !summon && !spirit) {
            if (!(facts & kFlagPlayer)) adopt_player(s, actor);
            // A pair already held adds nothing: the set and its size stay.
            if (!s.skill_codes_held.holds(actor, skill)) {
                auto& codes = s.skill_codes_by_entity[actor];
                const size_t before = codes.size();
                codes.insert(skill);
                s.skill_codes_held.note(actor, skill);
                if (before < 2 && codes.size() >= 2) infer_self_from_party(s, actor, p.target_id);
            }
            track_self_proxy(s, actor, p.target_id);
        }
    }
    // A target already marked hostile needs no more test: asked first, as
    // most hits are on one.
    if (!(s.hit_facts(p.target_id) & kFlagHostileTarget)) mark_if_hostile(s, actor, p.target_id);
}

void check_damage_hit(DataStorage& s, const HitPacket& p, EntityId) {
    const EntityId target = p.target_id;
    if (is_local_id(s, target) || is_local_id(s, hit_alias(s, target)) || s.self_proxy_id == target) return;
    // A boss, a mob or a summon is never the owner of the buff bar: the rule
    // would end at the same test after looking up the target's auras.
    if (s.hit_facts(target) & (kFlagBoss | kNotAPlayer)) return;
    assign_self_buff_owner(s, target, true);
}

void learn_class_from_hit(DataStorage& s, const HitPacket& p, EntityId actor) {
    // With the class known and no self proxy to decide, the hit teaches
    // nothing: answered before the mob tables, which hold every mob seen.
    const uint32_t facts = s.hit_facts(actor);
    if (!self_proxy_pending(s) && (facts & kHasClass)) return;
    if (facts & (kFlagBoss | kHasMobCode)) return;
    if (p.dot && (s.hit_facts(p.target_id) & (kFlagPlayer | kHasNickname))) return;
    // The tick's short code is read in the hundreds; the product wraps in 32 bits as the game's does.
    const uint32_t code = p.dot ? static_cast<uint32_t>(uint64_t{p.skill_code} * 100u) : p.skill_code;
    ClassIndex found = class_of_hit_code(code);
    if (found == kUnknownClass && p.dot) found = class_of_skill_code(p.skill_code);
    if (found == kUnknownClass) return;
    if (!(facts & kHasClass)) {
        const std::string* name = s.nicknames.get(actor);
        LOG_INFO(kTarget, "[JOB] actor={} nick='{}' job={} skill={}", signed_id(actor),
                 name ? log_text(*name) : std::string(), class_korean_name(found), p.skill_code);
        s.class_by_entity[actor] = found;
        s.class_changes += 1;
    }
    confirm_self_proxy(s);
}

namespace {

// The spirits waiting for the caster of `skill`, handed to `caster`. Apart
// from the per-hit step, which mostly finds none waiting.
[[gnu::noinline]] void claim_pending_spirits(DataStorage& s, SkillCode skill, EntityId caster, int64_t at_ms) {
    std::vector<EntityId> claimed;
    for (const auto& [spirit, pending] : s.pending_spirit_skill) {
        if (pending.first == skill && within(pending.second, at_ms, kSpiritAttributionMs)) claimed.push_back(spirit);
    }
    for (EntityId spirit : claimed) attribute_spirit(s, spirit, caster, skill);
}

// A spirit's hit: handed to the recent caster of its skill, else held for him.
[[gnu::noinline]] void attribute_spirit_hit(DataStorage& s, SkillCode skill, EntityId spirit, int64_t at_ms) {
    if (auto caster = s.last_caster_by_skill.find(skill);
        caster != s.last_caster_by_skill.end() && within(caster->second.second, at_ms, kSpiritAttributionMs)) {
        attribute_spirit(s, spirit, caster->second.first, skill);
        return;
    }
    s.pending_spirit_skill.try_emplace(spirit, skill, at_ms);
}

}  // namespace

void attribute_spirit_skill(DataStorage& s, const HitPacket& p, EntityId actor) {
    if (p.dot) return;
    // Both questions from one read of the actor's facts.
    const uint32_t facts = s.hit_facts(actor);
    if (facts & kHasNickname) {
        s.last_caster_places.at(s.last_caster_by_skill, p.skill_code) = {actor, p.at_ms};
        if (!s.pending_spirit_skill.empty()) claim_pending_spirits(s, p.skill_code, actor, p.at_ms);
        return;
    }
    if (facts & kFlagSpirit) attribute_spirit_hit(s, p.skill_code, actor, p.at_ms);
}

namespace {

// Back at full HP by a reading taken after its kill at `killed_ms`: the
// target stands again (an HP left from before the kill does not count).
bool stands_again_since(const DataStorage& s, EntityId target, int64_t killed_ms);

}  // namespace

bool new_pull_of_kill(const DataStorage& s, const HitPacket& p, int64_t killed_ms) {
    return p.at_ms > killed_ms && s.bosses.contains(p.target_id) && stands_again_since(s, p.target_id, killed_ms);
}

namespace {

void forget_kill(DataStorage& s, EntityId target) {
    s.dead.erase(target);
    s.death_time_ms.erase(target);
    s.confirmed_kills.erase(target);
}

bool stands_again_since(const DataStorage& s, EntityId target, int64_t killed_ms) {
    const int64_t max = find_copy(s.max_hp, target).value_or(0);
    const int64_t hp = find_copy(s.current_hp, target).value_or(-1);
    if (max <= 0 || hp < 0 || Wide(hp) * 100 < Wide(max) * 95) return false;
    const auto read = s.hp_updated_ms.find(target);
    return read != s.hp_updated_ms.end() && read->second > killed_ms;
}

void log_fought_again(const DataStorage& s, EntityId target, int64_t after_ms) {
    LOG_INFO(kTarget, "[FOUGHT_AGAIN_AFTER_KILL] target={} fought again {}ms after its kill (hp {}/{})",
             signed_id(target), after_ms, find_copy(s.current_hp, target).value_or(-1),
             find_copy(s.max_hp, target).value_or(0));
}

// A boss whose fight ended in its kill, hit again standing at full HP: a new
// pull of it, however soon after the kill. Its fight would otherwise take
// the new pull's damage on top of the kill's, more than the boss can take.
// Apart from the per-hit step, which mostly finds no kill kept.
[[gnu::noinline]] bool fought_again_after_kill(DataStorage& s, const HitPacket& p) {
    const EntityId target = p.target_id;
    const auto kill = s.fight_kills.find(target);
    if (kill == s.fight_kills.end()) return false;
    // A pull held for the kill's save stood again when it came; its HP may
    // have fallen since.
    const bool held = !s.repulls_waiting.empty() && s.repulls_waiting.erase(target) > 0;
    if (!held && !new_pull_of_kill(s, p, kill->second.at_ms)) return false;
    log_fought_again(s, target, saturating_sub(p.at_ms, kill->second.at_ms));
    remove_hit_ledger(s, target);
    if (target == s.current_target_id || s.current_target_id == 0) clear_deaths(s);
    forget_kill(s, target);
    return true;
}

}  // namespace

void renew_killed_target(DataStorage& s, const HitPacket& p) {
    const EntityId target = p.target_id;
    if (!s.confirmed_kills.contains(target)) return;
    const auto died = s.death_time_ms.find(target);
    if (died == s.death_time_ms.end() || p.at_ms <= died->second) return;
    if (!stands_again_since(s, target, died->second)) return;
    log_fought_again(s, target, saturating_sub(p.at_ms, died->second));
    forget_kill(s, target);
}

bool starts_new_attempt(DataStorage& s, const HitPacket& p, const TargetFight& fight) {
    const EntityId target = p.target_id;
    if (fight.damage < 1) return false;
    if (!s.fight_kills.empty() && fought_again_after_kill(s, p)) return true;
    const int64_t idle = saturating_sub(p.at_ms, fight.last_hit_ms);
    if (idle < kIdleForNewAttemptMs) return false;
    const int64_t max = find_copy(s.max_hp, target).value_or(0);
    const int64_t hp = find_copy(s.current_hp, target).value_or(-1);
    const bool unknown = max <= 0 || hp < 0;
    const bool full = !unknown && Wide(hp) * 100 >= Wide(max) * 95;
    const bool boss = s.bosses.contains(target);
    if (full || (unknown && !boss)) {
        LOG_INFO(kTarget, "[NEW_ATTEMPT] target={} reset after {}ms idle (hp {}/{})", signed_id(target), idle, hp, max);
        remove_hit_ledger(s, target);
        if (target == s.current_target_id || (s.current_target_id == 0 && boss)) clear_deaths(s);
        // Back at full HP and fought again: a kill of the last attempt (the
        // same id, respawned) no longer holds, or the new fight is never
        // taken for a live one.
        if (full) forget_kill(s, target);
        return true;
    }
    LOG_INFO(kTarget, "[NEW_ATTEMPT_SKIP] target={} idle {}ms but HP still depleted ({}/{}) — same attempt, not splitting",
             signed_id(target), idle, hp, max);
    return false;
}

uint64_t fight_kills_noted(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.fight_kills_noted;
}

bool killed_boss_standing_again(StoreLock& store) {
    ReadLock lock(store.mutex);
    const DataStorage& s = store.data;
    for (const auto& [boss, kill] : s.fight_kills) {
        if (s.bosses.contains(boss) && stands_again_since(s, boss, kill.at_ms)) return true;
    }
    return false;
}

namespace {

// Asked only when there is a line to write: most hits write none.
bool boss_log() { return logging::trace_category_on(logging::TraceCategory::Boss); }

// A player's hit on a boss: the other bosses the party left behind nearly
// dead are taken as killed. Apart from the per-hit step, which mostly hits
// no boss.
[[gnu::noinline]] void infer_left_bosses(DataStorage& s, const HitPacket& p) {
    const EntityId target = p.target_id;
    // Only the bosses not dead can be left behind, and the table keeps
    // them apart: the walk does not grow with every boss ever seen. The
    // deaths are marked after the walk, as each takes its boss out of
    // the set walked.
    std::vector<std::pair<EntityId, int64_t>> abandoned;
    for (uint32_t at = s.entities.next_live_boss(0); at != EntityTable::kNoRecord;
         at = s.entities.next_live_boss(at + 1)) {
        const EntityId boss = s.entities.at(at).id;
        if (boss == target) continue;
        auto fight = s.target_fights.find(boss);
        if (fight == s.target_fights.end() || fight->second.damage < 1) continue;
        if (saturating_sub(p.at_ms, fight->second.last_hit_ms) < kIdleForNewAttemptMs) continue;
        auto hp = s.current_hp.find(boss);
        auto max = s.max_hp.find(boss);
        if (hp == s.current_hp.end() || hp->second < 0 || max == s.max_hp.end() || max->second < 1) continue;
        if (Wide(hp->second) * 10 >= Wide(max->second)) continue;
        abandoned.emplace_back(boss, fight->second.last_hit_ms);
    }
    for (const auto& [boss, last_hit] : abandoned) {
        s.dead.insert(boss);
        s.death_time_ms.try_emplace(boss, last_hit);
        s.confirmed_kills.insert(boss);
        note_fight_kill(s, boss, last_hit);
        if (boss_log()) {
            LOG_INFO(kTarget, "[BOSS_KILL_INFERRED] entity={} confirmed dead: party moved on to boss {}",
                     signed_id(boss), signed_id(target));
        }
    }
}

}  // namespace

void infer_after_hit(DataStorage& s, const HitPacket& p, EntityId actor) {
    const EntityId target = p.target_id;
    if ((s.hit_facts(target) & kFlagBoss) && (s.hit_facts(hit_root(s, actor)) & kFlagPlayer)) infer_left_bosses(s, p);

    // Surfacing only adds to the live party: an actor already in it needs no test.
    const uint32_t facts = s.hit_facts(actor);
    if (facts & kFlagLiveParty) return;
    bool surfaced = false;
    if (s.local_player_id && is_local_id(s, actor)) {
        surfaced = true;
    } else {
        auto codes = s.skill_codes_by_entity.find(actor);
        auto fight = s.target_fights.find(target);
        surfaced = (facts & kFlagPlayer) && !(facts & (kFlagSummon | kHasOwner | kHasMobCode)) &&
                   !is_foreign_player(s, actor) && s.local_player_id &&
                   has_two_class_skills(codes == s.skill_codes_by_entity.end() ? nullptr : &codes->second) &&
                   fight_has_actor(fight == s.target_fights.end() ? nullptr : &fight->second,
                                   static_cast<EntityId>(*s.local_player_id));
    }
    if (surfaced && s.live_party.insert(actor).second && boss_log()) {
        LOG_INFO(kTarget, "[LIVE_PARTY] entity={} surfaced (shared boss target with local)", signed_id(actor));
    }
}


// ---------------------------------------------------------------------------
// Players and classes.

bool is_player(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return is_player_in(store.data, entity);
}

bool is_player_skill_user(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.players.contains(entity);
}

void record_class_by_name(StoreLock& store, std::string_view nickname, ClassIndex class_index, bool authoritative) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (nickname_is_ambiguous(s, nickname)) {
        if (auto it = s.class_by_name.find(nickname); it != s.class_by_name.end()) s.class_by_name.erase(it);
        return;
    }
    if (s.own_char_name && *s.own_char_name == nickname) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    if (!authoritative && s.class_locked_names.contains(nickname)) return;
    auto it = s.class_by_name.find(nickname);
    ClassIndex previous = it == s.class_by_name.end() ? kUnknownClass : it->second;
    if (it == s.class_by_name.end()) {
        s.class_by_name.emplace(std::string(nickname), class_index);
    } else if (previous != class_index) {
        s.class_by_name.edit().find(nickname)->second = class_index;
    }
    if (previous != class_index) s.identity_generation += 1;
    if (authoritative) s.class_locked_names.emplace(nickname);
    confirm_self_proxy(s);
}

void set_entity_class(StoreLock& store, EntityId entity, ClassIndex class_index) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity)) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    ClassIndex previous = find_copy(s.class_by_entity, entity).value_or(kUnknownClass);
    s.class_by_entity[entity] = class_index;
    s.class_changes += 1;
    if (previous != class_index) {
        s.identity_generation += 1;
        if (auto listed = s.fights_by_actor.find(entity); listed != s.fights_by_actor.end()) {
            auto& targets = listed->second;
            std::vector<EntityId> gone;
            for (EntityId target : targets) {
                auto fight = s.target_fights.find(target);
                ActorRow* row = fight != s.target_fights.end() && fight->second.actors.contains(entity)
                                    ? s.target_fights.edit(target)->actors.edit_row(entity)
                                    : nullptr;
                if (row) {
                    row->class_index = class_index;
                } else {
                    gone.push_back(target);
                }
            }
            for (EntityId target : gone) targets.erase(target);
        }
    }
    confirm_self_proxy(s);
}

ClassIndex own_class_index(const DataStorage& s) {
    if (!s.own_char_name || !s.own_identity) return kUnknownClass;
    if (s.own_identity->nickname != *s.own_char_name) return kUnknownClass;
    if (s.local_server_id && s.own_identity->server_id != *s.local_server_id) return kUnknownClass;
    return class_of_job_id(s.own_identity->job_id);
}

ClassIndex class_of_job_id(uint32_t job_id) {
    static constexpr ClassIndex kBlocks[] = {0, 1, 2, 3, 6, 4, 5, 7, 8};
    if (job_id >= 5 && job_id <= 40) return kBlocks[(job_id - 5) / 4];
    if (job_id >= 45 && job_id <= 48) return 8;
    return kUnknownClass;
}

std::string_view class_korean_name(ClassIndex c) {
    static constexpr std::string_view kNames[] = {"검성",   "수호성", "궁성",   "살성",  "마도성",
                                                  "치유성", "정령성", "호법성", "격투성"};
    return c < 9 ? kNames[c] : std::string_view("unknown");
}

std::string_view class_english_name(ClassIndex c) {
    static constexpr std::string_view kNames[] = {"Gladiator", "Templar",      "Ranger",  "Assassin", "Sorcerer",
                                                  "Cleric",    "Elementalist", "Chanter", "Brawler"};
    return c < 9 ? kNames[c] : std::string_view("unknown");
}


bool classify_npc_code(uint32_t code) {
    // The first range starting above the code; the one before it is the only candidate.
    const auto* after = std::upper_bound(std::begin(kNpcCodeRanges), std::end(kNpcCodeRanges), code,
                                         [](uint32_t c, const auto& range) { return c < range.first; });
    return after != std::begin(kNpcCodeRanges) && code <= std::prev(after)->second;
}

HashMap<std::string, ClassIndex> roster_class_by_name(StoreLock& store) {
    ReadLock lock(store.mutex);
    return roster_class_by_name_in(store.data);
}

HashMap<std::string, ClassIndex> roster_class_by_name_in(const DataStorage& s) {
    // `nickname_is_ambiguous` for every name at once: one walk over the
    // nicknames and the party room instead of one per name.
    struct Carriers {
        std::vector<ServerId> servers;
        size_t count = 0;
        bool some_without_server = false;
        void add_server(ServerId server) {
            if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(server);
        }
    };
    std::optional<SideHashSeeds> side(std::in_place);
    HashMap<std::string_view, Carriers> by_name;
    for (const auto& [name, class_index] : s.class_by_name) by_name.try_emplace(std::string_view(name));
    for (const auto& [key, stats] : s.party_room_members) {
        if (auto it = by_name.find(std::string_view(key.second)); it != by_name.end()) it->second.add_server(key.first);
    }
    for (const auto& [entity, name] : s.nicknames) {
        auto it = by_name.find(std::string_view(name));
        if (it == by_name.end()) continue;
        Carriers& carriers = it->second;
        ++carriers.count;
        if (auto server = server_id_of(s, entity)) {
            carriers.add_server(*server);
        } else {
            carriers.some_without_server = true;
        }
    }
    side.reset();
    HashMap<std::string, ClassIndex> out;
    for (const auto& [name, class_index] : s.class_by_name) {
        const Carriers& carriers = by_name.find(std::string_view(name))->second;
        const bool ambiguous =
            carriers.servers.size() >= 2 || (carriers.count >= 2 && carriers.some_without_server);
        if (!ambiguous) out.emplace(name, class_index);
    }
    return out;
}

HashMap<EntityId, ClassIndex> copy_entity_classes(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.class_by_entity;
}

// ---------------------------------------------------------------------------
// Friendly fire and sides.

void purge_friendly_combat(DataStorage& s) {
    std::vector<std::pair<EntityId, std::vector<EntityId>>> purges;
    for (const auto& [target, fight] : s.target_fights) {
        if (s.hostile_targets.contains(target)) continue;
        std::vector<EntityId> friendly;
        for (const auto& [actor, row] : fight.actors) {
            if (row.skills.empty()) continue;
            const EntityId hitter = actor;  // clang 14 cannot capture structured bindings
            const EntityId hit_target = target;
            bool all = std::all_of(row.skills.begin(), row.skills.end(), [&](const auto& entry) {
                return is_friendly_hit(s, hitter, hit_target, entry.first.first, entry.first.second, false);
            });
            if (all) friendly.push_back(actor);
        }
        if (!friendly.empty()) purges.emplace_back(target, std::move(friendly));
    }
    for (const auto& [target, actors] : purges) {
        TargetFight* fight = s.target_fights.edit(target);
        for (EntityId actor : actors) {
            auto& rows = fight->actors.edit();
            auto row = rows.find(actor);
            fight->damage = saturating_sub(fight->damage, row->second.damage);
            rows.erase(row);
        }
        if (fight->actors.empty()) {
            LOG_INFO(kTarget,
                     "[FRIENDLY_PURGE] target={} combat data dropped — every actor reclassified as friendly (residual "
                     "damage {})",
                     signed_id(target), fight->damage);
            s.target_fights.erase(target);
        }
    }
}

namespace {

// is_friendly_entity with the entity's facts read: is_friendly_hit asks
// more of the same target just after.
[[gnu::always_inline]] inline bool friendly_seen(const DataStorage& s, const SeenEntity& seen) {
    const EntityId entity = seen.id;
    if (is_local_id(s, entity)) return true;
    if (s.pvp_targets_mode || (s.current_map && gamedata::is_arena_map(*s.current_map))) {
        return is_party_member(s, entity);
    }
    // Without a party room nobody is a member of it.
    if (s.party_room && is_party_room_member(s, entity)) return true;
    // A nameless entity is never a foreign player: the name is fetched only
    // when one is held, and serves both tests.
    const std::string* name = seen.name(s);
    if (name && is_foreign_player(s, entity)) return false;
    if (seen.has(kFlagLiveParty)) return true;
    return name && s.bound_party_names.contains(*name);
}

}  // namespace

bool is_friendly_hit(const DataStorage& s, EntityId actor, EntityId target, SkillCode skill, bool dot, bool assume) {
    if (s.players.empty()) return false;
    const EntityId y = hit_root(s, actor);
    const uint32_t actor_facts = s.hit_facts(y);
    if (!(actor_facts & kFlagPlayer)) return false;
    if (assume) return true;
    // The target's facts serve its root too when it has no owner.
    const SeenEntity target_seen = hit_seen(s, target);
    const EntityId e = root_of_seen(s, target_seen);
    const SeenEntity root_seen = e == target ? target_seen : hit_seen(s, e);
    // A nameless root outside the live party is friendly only as ourselves:
    // every other friendly test asks for its name. Most hits are on one.
    if (!root_seen.has(kHasNickname | kFlagLiveParty) && !is_local_id(s, e)) {
        return root_seen.has(kFlagPlayer) && !target_seen.has(kFlagHostileTarget);
    }
    if (friendly_seen(s, root_seen)) {
        if (is_local_side(s, y) || is_party_member(s, y)) return true;
        const uint8_t kind = skill_family_kind(s, skill, dot);
        if (kind == 0) return true;
        return (actor_facts & kFlagLiveParty) && kind != 1;
    }
    if (!root_seen.has(kFlagPlayer)) return false;
    return !target_seen.has(kFlagHostileTarget);
}

bool is_friendly_entity(const DataStorage& s, EntityId entity) {
    return friendly_seen(s, seen_entity(s, entity));
}

bool is_local_side(const DataStorage& s, EntityId entity) { return local_side(s, entity); }

bool is_party_member(const DataStorage& s, EntityId entity) {
    const std::optional<int64_t> entered = current_map_entry_ms(s);
    auto name = s.nicknames.find(entity);
    if (entered && gamedata::is_arena_map(*s.current_map) && s.pvp_match && s.pvp_match->start_ms >= *entered &&
        s.local_player_id) {
        auto local_name = s.nicknames.find(static_cast<EntityId>(*s.local_player_id));
        if (local_name != s.nicknames.end()) {
            for (const auto& team : s.pvp_match->roster) {
                if (std::find(team.begin(), team.end(), local_name->second) == team.end()) continue;
                return name != s.nicknames.end() && std::find(team.begin(), team.end(), name->second) != team.end();
            }
        }
    }
    if (s.force_roster && (!entered || s.force_roster->info_at >= *entered) && own_force_roster(s)) {
        if (signed_id(entity) <= 0 || name == s.nicknames.end()) return false;
        auto tag = s.server_tags.find(entity);
        for (const auto& party : s.force_roster->parties) {
            for (const auto& member : party.members) {
                if (member.entity_id != entity || member.name != name->second) continue;
                if (tag != s.server_tags.end()) {
                    const gamedata::GameServer* server = gamedata::server_name_by_id(member.server_id);
                    if (!server || server->name != tag->second) continue;
                }
                return true;
            }
        }
        return false;
    }
    return name != s.nicknames.end() && s.bound_party_names.contains(name->second);
}

uint8_t skill_family_kind(const DataStorage& s, SkillCode skill, bool dot) {
    uint64_t code = skill;
    if (dot && code < 1'000'000) code *= 100;
    if (in_range64(code, 3'000'000, 3'999'999) || in_range64(code, 100'000, 199'999)) return 1;
    const uint64_t family = code / 10'000 * 10'000;
    if (family <= UINT32_MAX && s.damage_skill_families.contains(static_cast<uint32_t>(family))) return 1;
    if (s.heal_skill_families.empty()) return 2;
    if (family <= UINT32_MAX && s.heal_skill_families.contains(static_cast<uint32_t>(family))) return 0;
    return 2;
}

std::optional<ForceRoster> own_force_roster(const DataStorage& s) {
    if (!s.local_player_id || !s.force_roster) return std::nullopt;
    std::string_view own;
    if (s.own_char_name) {
        own = *s.own_char_name;
    } else if (auto name = s.nicknames.find(static_cast<EntityId>(*s.local_player_id)); name != s.nicknames.end()) {
        own = name->second;
    } else {
        return std::nullopt;
    }
    for (const auto& party : s.force_roster->parties) {
        for (const auto& member : party.members) {
            if (member.name == own && (!s.local_server_id || member.server_id == *s.local_server_id)) return s.force_roster;
        }
    }
    return std::nullopt;
}

HashSet<std::string> own_party_list_names(const DataStorage& s) {
    HashSet<std::string> names;
    const std::optional<int64_t> entered = current_map_entry_ms(s);
    if (!s.force_roster || (entered && s.force_roster->info_at < *entered) || !own_force_roster(s)) return names;
    for (const auto& party : s.force_roster->parties) {
        for (const auto& member : party.members) {
            if (!member.name.empty()) names.insert(member.name);
        }
    }
    return names;
}

}  // namespace store
