// PvP matches and their records: the hit log between players, the events
// dealt and taken by the local side, and hostile "party members".

#include "store/pvp.h"

#include <algorithm>

#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/internal.h"
#include "store/registry.h"

namespace store {

using namespace internal;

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
        switch (code) {
            case 2: flags |= 0x0001; break;
            case 0: flags |= 0x0002; break;
            case 1: flags |= 0x0004; break;
            case 3: flags |= 0x0008; break;
            case 4: flags |= 0x0010; break;
            case 5: flags |= 0x0020; break;
            case 6: flags |= 0x0040; break;
            case 12: flags |= 0x0080; break;
            case 8: flags |= 0x0100; break;
            case 9: flags |= 0x0200; break;
            case 7: flags |= 0x0400; break;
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

PvpInputs copy_pvp_inputs(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    PvpInputs in;
    in.since_ms = hit_log_start_ms(s);
    for (const auto& event : s.pvp_events) {
        if (event.ts_ms >= in.since_ms) in.pvp_events.push_back(event);
    }
    for (const auto& death : s.death_log) {
        if (death.ts_ms >= in.since_ms) in.deaths.push_back(death);
    }
    in.local_player_id = s.local_player_id;
    if (s.local_player_id) {
        const auto local = static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id));
        if (const std::string* name = s.nicknames.get(local)) in.local_name = *name;
    }
    if (in.local_name.empty() && s.own_char_name) in.local_name = *s.own_char_name;
    in.pvp_opponent_names = s.pvp_opponent_names;
    in.nicknames = s.nicknames;
    in.class_by_entity = s.class_by_entity;
    in.class_by_name = s.class_by_name;
    in.dead = s.dead;
    return in;
}

void begin_pvp_match(StoreLock& store, int64_t start_ms, std::vector<std::vector<std::string>> roster, uint64_t key,
                     std::vector<uint8_t> sides, std::vector<std::vector<uint32_t>> job_codes) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.pvp_match && s.pvp_match->key == key) return;
    s.pvp_match = PvpMatch{start_ms, std::move(roster), key, std::move(sides), std::move(job_codes)};
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
    s.party_rosters.clear();
    s.bound_party_names.clear();
    s.live_party.clear();
    s.pvp_hit_log.clear();
    s.pvp_events.clear();
    s.pvp_opponent_names.clear();
    s.death_log.clear();
    s.force_roster.reset();
    s.pvp_hit_log_truncated = false;
}

}  // namespace store
