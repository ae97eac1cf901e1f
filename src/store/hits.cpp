// Hit recording: the fight records, the hit ledger and the heal log.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace store {

using namespace internal;

namespace {

// The hit's special codes below 32 as bits, code k in bit k: read once a hit
// for the event, the ledger and the row.
uint32_t special_bits_of(const HitPacket& p) {
    uint32_t bits = 0;
    for (uint8_t code : p.specials) {
        if (code < 32) bits |= 1u << code;
    }
    return bits;
}

// As spec_marks_of, from the five flags read as one word: each flag byte is
// 0 or 1, and the product moves byte k's bit to bit 32 + k. Its other terms
// land on bits of their own (8k - 7j differs for every pair), so none carries
// into those five.
uint8_t specialisation_marks_of(const HitPacket& p) {
    static_assert(sizeof(p.spec_flags) == 5 && sizeof(bool) == 1);
    uint64_t bytes = 0;
    std::memcpy(&bytes, p.spec_flags, sizeof(p.spec_flags));
    constexpr uint64_t kGather = (uint64_t{1} << 32) | (uint64_t{1} << 25) | (uint64_t{1} << 18) |
                                 (uint64_t{1} << 11) | (uint64_t{1} << 4);
    return static_cast<uint8_t>(((bytes * kGather) >> 32) & 0x1F);
}

// Inlined into the push, so the event is built straight into its packed
// slot rather than whole first.
[[gnu::always_inline]] inline replay::HitEvent hit_event_of(const HitPacket& p, uint32_t specials) {
    replay::HitEvent e;
    e.at_ms = p.at_ms;
    e.actor = p.actor_id;
    e.target = p.target_id;
    e.skill = p.skill_code;
    e.amount = static_cast<int64_t>(p.amount) + static_cast<int64_t>(p.multi_damage);
    e.damage_type = p.damage_type;
    e.dot = p.dot;
    e.multi_hits = p.multi_hits;
    e.multi_damage = p.multi_damage;
    e.heal = p.resource_kind == 1;
    e.resource_kind = p.resource_kind;
    e.critical = (specials & special_bit(HitSpecial::Critical)) != 0;
    e.owner_hint = p.owner_hint;
    std::copy(std::begin(p.spec_flags), std::end(p.spec_flags), std::begin(e.flags));
    return e;
}

// Filled in place: the ledger's slot is the only copy.
void fill_ledger_hit(LedgerHit& h, const HitPacket& p, EntityId attributed, uint32_t specials, uint8_t spec_marks) {
    static_assert(kLedgerSpecialCodeLimit < 16);
    h.special_codes = static_cast<uint16_t>(specials & ((1u << (kLedgerSpecialCodeLimit + 1)) - 1));
    h.seq = p.seq;
    h.at_ms = p.at_ms;
    h.amount = p.amount;
    h.skill_code = p.skill_code;
    h.damage_type = p.damage_type;
    h.multi_hits = p.multi_hits;
    h.multi_damage = p.multi_damage;
    h.regen = p.regen;
    h.owner_hint = p.owner_hint;
    h.dot = p.dot ? 1 : 0;
    h.spec_marks = spec_marks;
    h.resource_kind = p.resource_kind;
    h.source_actor = p.actor_id;
    h.attributed_actor = attributed;
}

std::string_view nickname_of(const DataStorage& s, EntityId entity) {
    const std::string* name = s.nicknames.get(entity);
    return name ? std::string_view(*name) : std::string_view();
}

// The credited actor: a damage-over-time tick of a summon goes to its owner
// when that owner is a known player; then a merged alias to its canonical id.
EntityId credited_actor(const DataStorage& s, const HitPacket& p) {
    EntityId actor = p.actor_id;
    if (p.dot) {
        EntityId root = hit_root(s, actor);
        if (root != actor && (s.hit_facts(root) & kFlagPlayer)) actor = root;
    }
    return hit_alias(s, actor);
}

// The roster class of the actor's nickname. The same few actors hit again
// and again: the answer is kept until a name or a roster class changes.
ClassIndex name_class_of(DataStorage& s, EntityId actor) {
    // Without roster classes the name is not hashed for a look-up.
    if (s.class_by_name.empty()) return kUnknownClass;
    auto& memo = s.name_classes;
    const uint64_t names = s.entities.roster_edits();
    const uint64_t classes = s.class_by_name.stamp();
    if (memo.names != names || memo.classes != classes) {
        memo.slots.fill({});
        memo.names = names;
        memo.classes = classes;
    }
    constexpr unsigned kShift = 32 - NameClasses::kSlotBits;
    auto& slot = memo.slots[(actor * 0x9E3779B1u) >> kShift];
    if (slot.held && slot.actor == actor) return slot.class_index;
    ClassIndex found = kUnknownClass;
    if (const std::string* name = s.nicknames.get(actor)) {
        if (auto c = s.class_by_name.find(*name); c != s.class_by_name.end()) found = c->second;
    }
    slot = {actor, found, true};
    return found;
}

void take_heal_path(DataStorage& s, const HitPacket& p, EntityId actor, int32_t total) {
    LOG_TRACE(kTarget, "[HEAL_PKT] actor={} target={} skill={} dot={} amount={} res={}", signed_id(actor),
              signed_id(p.target_id), p.skill_code, p.dot, total, p.resource_kind);
    if (total <= 0) return;
    for (const auto& [target, fight] : s.target_fights) {
        if (!fight.actors.contains(actor)) continue;
        if (ActorRow* row = s.target_fights.edit(target)->actors.edit_row(actor)) {
            row->heal_amount = saturating_step(row->heal_amount, total);
            row->heal_hits = saturating_step(row->heal_hits, 1);
            break;
        }
    }
    record_heal_event(s, actor, p.target_id, p.skill_code, static_cast<uint64_t>(total));
}

void update_fight_record(TargetFight& fight, const HitPacket& p, bool created, bool new_attempt, int32_t total) {
    if (created || new_attempt) {
        fight = TargetFight{};
        fight.first_hit_ms = p.at_ms;
        fight.last_hit_ms = p.at_ms;
        fight.last_seq = -1;
        fight.target_id = p.target_id;
    } else {
        fight.first_hit_ms = std::min(fight.first_hit_ms, p.at_ms);
    }
    fight.last_hit_ms = std::max(fight.last_hit_ms, p.at_ms);
    fight.damage = saturating_add(fight.damage, total);
    fight.last_seq = static_cast<int64_t>(p.seq);
}

void append_to_ledger(DataStorage& s, const HitPacket& p, EntityId actor, uint32_t specials, uint8_t spec_marks) {
    auto& ledger = s.hit_ledger[p.target_id];
    if (s.hit_ledger_len >= kHitLedgerLimit) {
        if (ledger.complete) {
            LOG_WARN(kTarget, "[IDENTITY_LEDGER_LIMIT] target={} late attribution repair disabled for incomplete ledger",
                     signed_id(p.target_id));
            ledger.complete = false;
        }
    } else {
        fill_ledger_hit(ledger.hits.emplace_back(), p, actor, specials, spec_marks);
        s.hit_ledger_len += 1;
        if (actor != p.actor_id) s.redirected_hits[{p.actor_id, actor}] += 1;
    }
    if (p.regen >= 1) record_heal_event(s, actor, actor, p.skill_code, static_cast<uint64_t>(p.regen));
}

}  // namespace

// With the row's other figures in skill_rows.cpp but defined here, beside
// record_hit, which inlines it: most hits carry the row's marks again.
void SkillStats::count_spec(uint8_t marks, int32_t amount, bool plain) {
    marks &= 0x1F;
    // The row's damage sum saturates at 32 bits, the spec sum does not.
    const bool fits = amount < 0 || static_cast<uint64_t>(damage) + static_cast<uint64_t>(amount) <= UINT32_MAX;
    const uint8_t same = same_marks();
    if (same != 0 && marks == same && plain && fits) return;
    if (same == 0 && hits == 0 && marks != 0 && plain && fits && !(extras_ && extras_->spec_.any())) {
        hit_samples.set_tag(marks);
        return;
    }
    keep_spec_apart();
    if (marks != 0) edit_extras().spec_.add_hit(marks, amount);
}

namespace {

// As add_hit_to_row, with the hit's special bits and specialisation marks read
// once.
void add_marked_hit(ActorRow& row, const HitPacket& p, uint32_t marks, uint8_t spec_marks) {
    SkillStats& st = row.skills.try_emplace(std::make_pair(p.skill_code, p.dot)).first->second;
    const int32_t total = hit_total(p);
    st.count_spec(spec_marks, p.amount, total == p.amount);
    st.hits = saturating_step(st.hits, 1);
    st.damage = saturating_step(st.damage, total);
    st.min_amount = std::min(st.min_amount, p.amount);
    st.max_amount = std::max(st.max_amount, p.amount);

    auto count = [&](uint32_t& counter, HitSpecial special) {
        if (marks & special_bit(special)) counter = saturating_step(counter, 1);
    };
    count(st.crit, HitSpecial::Critical);
    count(st.back, HitSpecial::Back);
    count(st.front, HitSpecial::Front);
    st.hit_samples.push_back(HitSample{p.at_ms, total, (marks & special_bit(HitSpecial::Critical)) != 0});

    // The marks counted apart, multi-hits and regeneration.
    constexpr uint32_t kRareMarks =
        special_bit(HitSpecial::Block) | special_bit(HitSpecial::Parry) | special_bit(HitSpecial::Perfect) |
        special_bit(HitSpecial::DefPerfect) | special_bit(HitSpecial::DoubleHit) | special_bit(HitSpecial::Endure) |
        special_bit(HitSpecial::Restore) | special_bit(HitSpecial::Powershard) | special_bit(HitSpecial::Smite);
    if ((marks & kRareMarks) == 0 && p.multi_hits <= 0 && p.regen == 0) return;
    SkillExtras& ex = st.edit_extras();
    count(ex.block, HitSpecial::Block);
    count(ex.parry, HitSpecial::Parry);
    count(ex.perfect, HitSpecial::Perfect);
    count(ex.def_perfect, HitSpecial::DefPerfect);
    count(ex.double_hit, HitSpecial::DoubleHit);
    count(ex.endure, HitSpecial::Endure);
    count(ex.restore, HitSpecial::Restore);
    count(ex.smite, HitSpecial::Smite);
    count(ex.powershard, HitSpecial::Powershard);

    if (p.multi_hits > 0) {
        ex.multi_hit_count = saturating_step(ex.multi_hit_count, 1);
        ex.multi_hit_damage = saturating_step(ex.multi_hit_damage, p.multi_damage);
        ex.multi_hit_hits = saturating_step(ex.multi_hit_hits, p.multi_hits);
    }
    ex.regen = saturating_add32(ex.regen, p.regen);

    if (p.regen > 0) {
        row.regen = saturating_add(row.regen, p.regen);
        row.heal_hits = saturating_step(row.heal_hits, 1);
    }
}

}  // namespace

int32_t hit_total(const HitPacket& p) { return saturating_add32(p.amount, p.multi_damage); }

uint64_t next_ledger_stamp() {
    // Ledgers are made in copies of a store as well, on any thread.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void remove_hit_ledger(DataStorage& s, EntityId target) {
    auto ledger = s.hit_ledger.find(target);
    if (ledger == s.hit_ledger.end()) return;
    uint64_t removed = ledger->second.hits.size();
    if (!s.redirected_hits.empty()) {
        for (const auto& hit : ledger->second.hits) {
            if (hit.source_actor != hit.attributed_actor) forget_redirected(s, hit.source_actor, hit.attributed_actor, 1);
        }
    }
    s.hit_ledger_len = removed > s.hit_ledger_len ? 0 : s.hit_ledger_len - removed;
    s.hit_ledger.erase(ledger);
}

namespace {

// The hits of a killed boss's new pull wait at most this long (by their own
// clock) or this many for a pass to take the kill; then they go ahead.
constexpr int64_t kRepullHoldMaxMs = 5'000;
constexpr size_t kRepullHoldLimit = 4'096;

void apply_hit(DataStorage& s, const HitPacket& p, uint32_t specials);

// Applies the held hits whose boss's kill a pass has taken (all of them
// when `all`), in their order; the others stay held.
void apply_held_hits(DataStorage& s, bool all) {
    std::vector<HitPacket> held = std::move(s.held_repull_hits);
    s.held_repull_hits.clear();
    for (HitPacket& p : held) {
        const auto kill = s.fight_kills.find(p.target_id);
        if (!all && kill != s.fight_kills.end() && !kill->second.taken) {
            s.held_repull_hits.push_back(std::move(p));
            continue;
        }
        apply_hit(s, p, special_bits_of(p));
    }
    if (s.held_repull_hits.empty()) s.repulls_waiting.clear();
}

// A hit on a boss whose kill no save pass has taken, starting its new pull
// or following such a start: held until a pass has taken the kill's fight,
// which the new pull would replace. Apart from the per-hit step, which
// mostly finds no kill kept.
[[gnu::noinline]] bool hold_for_kill_save(StoreLock& store, const HitPacket& p) {
    DataStorage& s = store.data;
    const auto kill = s.fight_kills.find(p.target_id);
    if (kill == s.fight_kills.end() || kill->second.taken) return false;
    const bool waiting = s.repulls_waiting.contains(p.target_id);
    if (!waiting) {
        const auto fight = s.target_fights.find(p.target_id);
        if (fight == s.target_fights.end() || fight->second.damage < 1) return false;
        if (!new_pull_of_kill(s, p, kill->second.at_ms)) return false;
    }
    if (!s.held_repull_hits.empty() && (s.held_repull_hits.size() >= kRepullHoldLimit ||
                                        saturating_sub(p.at_ms, s.held_repull_hits.front().at_ms) >= kRepullHoldMaxMs)) {
        LOG_WARN(kTarget, "[KILL_SAVE] no save pass took the kill of boss {} within {} held hits of its new pull: "
                 "the new pull goes ahead", signed_id(p.target_id), s.held_repull_hits.size());
        apply_held_hits(s, true);
        return false;
    }
    if (!waiting) {
        s.repulls_waiting.insert(p.target_id);
        LOG_INFO(kTarget, "[KILL_SAVE] boss {} pulled again {}ms after its kill: the new pull waits for a save pass",
                 signed_id(p.target_id), saturating_sub(p.at_ms, kill->second.at_ms));
        store.kill_save_request();
    }
    s.held_repull_hits.push_back(p);
    return true;
}

}  // namespace

// The steps defined beside it are inlined here: each runs once a hit and
// most end at their first test, so their calls' entries and exits were a
// good part of a hit's cost. The rare turns stay out of line (noinline).
[[gnu::flatten]] void record_hit(StoreLock& store, HitPacket packet, bool live) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    const HitPacket& p = packet;
    s.latest_hit_ms = std::max(s.latest_hit_ms, p.at_ms);
    // Hits are held only in the arena's mode with the local player known:
    // asked here first, so the other modes make no call for it.
    if (s.pvp_targets_mode && s.local_player_id && hold_pvp_hit(s, packet)) return;
    const uint32_t specials = special_bits_of(p);
    if (live) push_replay_event(s.replay_recorder, hit_event_of(p, specials));
    if (!s.fight_kills.empty() && store.kill_save_request && hold_for_kill_save(store, p)) return;
    apply_hit(s, p, specials);
}

std::vector<FightKillSeen> kills_not_taken(StoreLock& store) {
    ReadLock lock(store.mutex);
    std::vector<FightKillSeen> out;
    for (const auto& [boss, kill] : store.data.fight_kills) {
        if (!kill.taken) out.push_back({boss, kill.at_ms});
    }
    return out;
}

void take_kills(StoreLock& store, const std::vector<FightKillSeen>& kills) {
    if (kills.empty()) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    for (const FightKillSeen& seen : kills) {
        const auto kill = s.fight_kills.find(seen.boss);
        if (kill != s.fight_kills.end() && kill->second.at_ms == seen.at_ms) kill->second.taken = true;
    }
    if (!s.held_repull_hits.empty()) apply_held_hits(s, false);
}

void attach_kill_saves(StoreLock& store, std::function<void()> request_pass) {
    WriteLock lock(store.mutex);
    store.kill_save_request = std::move(request_pass);
    if (!store.kill_save_request && !store.data.held_repull_hits.empty()) apply_held_hits(store.data, true);
}

size_t held_repull_hits(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.held_repull_hits.size();
}

namespace {

[[gnu::always_inline]] inline void apply_hit(DataStorage& s, const HitPacket& p, uint32_t specials) {
    // The steps below ask the actor's and the target's facts again and again;
    // most hits are credited to their own actor.
    const EntityId target = p.target_id;
    s.note_hit(p.actor_id, target);
    const EntityId actor = credited_actor(s, p);
    if (actor != p.actor_id) s.note_hit(actor, target);
    const int32_t total = hit_total(p);

    if (p.resource_kind == 2) {
        LOG_TRACE(kTarget, "[MP_RESTORE] actor={} target={} skill={} amount={} — dropped", signed_id(actor),
                  signed_id(target), p.skill_code, total);
        return;
    }
    log_pvp_hit(s, p, actor);
    if (link_spirit_hit(s, p, actor)) return;
    if (record_mob_hit_on_player(s, p, actor)) return;
    classify_hit_actor(s, p, actor);
    if (is_friendly_hit(s, actor, target, p.skill_code, p.dot, p.resource_kind == 1)) {
        take_heal_path(s, p, actor, total);
        return;
    }
    check_damage_hit(s, p, actor);
    record_pvp_damage(s, p, actor);
    learn_class_from_hit(s, p, actor);

    const ClassIndex name_class = name_class_of(s, actor);

    attribute_spirit_skill(s, p, actor);
    // Found once for the new-attempt test and the update: the test changes
    // no fight, and a record just made holds no damage, so starts none.
    auto [fight_it, created] = s.target_fights.try_emplace(target);
    TargetFight& fight = fight_it->second;
    const bool new_attempt = !created && starts_new_attempt(s, p, fight);
    if (created && !s.confirmed_kills.empty()) renew_killed_target(s, p);
    // A fight made anew is no kill's.
    if ((created || new_attempt) && !s.fight_kills.empty()) s.fight_kills.erase(target);
    update_fight_record(fight, p, created, new_attempt, total);

    auto [row_it, new_row] = fight.actors.edit().try_emplace(actor);
    ActorRow& row = row_it->second;
    if (new_row) {
        row.actor_id = actor;
        note_actor_row(s, actor, target);
    }
    row.damage = saturating_add(row.damage, total);
    row.last_hit_ms = std::max(row.last_hit_ms, p.at_ms);
    // A class from the nickname always wins; the per-entity class only fills
    // an unknown one.
    if (name_class != kUnknownClass) {
        row.class_index = name_class;
    } else if (row.class_index == kUnknownClass) {
        const ClassIndex* known = s.class_by_entity.get(actor);
        row.class_index = known ? *known : kUnknownClass;
    }
    const uint8_t spec_marks = specialisation_marks_of(p);
    add_marked_hit(row, p, specials, spec_marks);

    append_to_ledger(s, p, actor, specials, spec_marks);
    LOG_TRACE(kTarget, "[PKT] actor={} nick='{}' skill={} dot={} dmg={} mh={} total={} target={} res={}",
              signed_id(actor), nickname_of(s, actor), p.skill_code, p.dot,
              p.amount, p.multi_damage, total, signed_id(target), p.resource_kind);
    // Changed only under the write lock: a plain store, not a locked add.
    s.damage_generation.store(s.damage_generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    infer_after_hit(s, p, actor);

    if (!s.held_nicknames.empty() && !s.nicknames.contains(actor)) {
        if (auto held = s.held_nicknames.extract(actor)) bind_nickname(s, actor, held.mapped(), false, false);
    }
}

}  // namespace

void add_hit_to_row(ActorRow& row, const HitPacket& p) { add_marked_hit(row, p, special_bits_of(p), spec_marks_of(p)); }

void record_heal_event(DataStorage& s, EntityId healer, EntityId target, SkillCode skill, uint64_t amount) {
    const int64_t now = store_now_ms();
    std::erase_if(s.pending_heals,
                  [&](const PendingHeal& h) { return saturating_sub(now, h.ts_ms) > kPendingHealMaxAgeMs; });
    if (s.pending_heals.size() >= kPendingHealLimit) s.pending_heals.pop_front();
    if (s.heal_log.size() >= kHealLogLimit) {
        s.heal_log.pop_front();
        for (auto& pending : s.pending_heals) {
            if (pending.heal_log_index > 0) pending.heal_log_index -= 1;
        }
    }
    s.heal_log.push_back(HealEvent{amount, 0, now, healer, target, skill});
    PendingHeal pending;
    pending.amount = static_cast<int64_t>(std::min<uint64_t>(amount, INT64_MAX));
    pending.ts_ms = now;
    pending.heal_log_index = s.heal_log.size() - 1;
    pending.healer = healer;
    pending.target = target;
    s.pending_heals.push_back(pending);
}

void record_dot_hit_event(StoreLock& store, const HitPacket& tick) {
    WriteLock lock(store.mutex);
    push_replay_event(store.data.replay_recorder, hit_event_of(tick, special_bits_of(tick)));
}

void push_replay_event_locked(StoreLock& store, replay::Event event) {
    WriteLock lock(store.mutex);
    push_replay_event(store.data.replay_recorder, std::move(event));
}

bool took_part_in_combat(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (s.target_fights.contains(entity)) return true;
    for (const auto& [target, fight] : s.target_fights) {
        if (fight.actors.contains(entity)) return true;
    }
    return false;
}

bool has_combat_data(StoreLock& store, EntityId target) {
    ReadLock lock(store.mutex);
    return store.data.target_fights.contains(target);
}

// The hits that mobs dealt to players, oldest first: the players seen in a
// fight, as (time, player).
std::vector<std::pair<int64_t, EntityId>> recent_attackers(const DataStorage& s) {
    std::vector<std::pair<int64_t, EntityId>> out;
    out.reserve(s.incoming_hits.size());
    for (const auto& hit : s.incoming_hits) out.emplace_back(hit.ts_ms, hit.player);
    return out;
}

std::vector<HitLogEntry> recent_hit_log(StoreLock& store) {
    std::vector<HitLogEntry> log;
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    const int64_t start_ms = hit_log_start_ms(s);
    log.reserve(s.target_fights.size());
    for (const auto& [target, fight] : s.target_fights) {
        if (fight.last_hit_ms < start_ms) continue;
        log.push_back(HitLogEntry{fight.last_hit_ms, signed_id(resolve_owner_chain(target, s.summon_owner)),
                                  fight.last_seq});
    }
    lock.unlock();
    std::sort(log.begin(), log.end(), [](const HitLogEntry& a, const HitLogEntry& b) {
        return a.ts_ms != b.ts_ms ? a.ts_ms < b.ts_ms : a.seq < b.seq;
    });
    return log;
}

}  // namespace store
