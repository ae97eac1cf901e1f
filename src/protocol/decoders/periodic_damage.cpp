/*
 * Reads periodic damage: 05 38 frames carry a target and an effect byte that selects either a
 * damage application, stored as a hit, or an NPC link, which may set observed_npc. Applications
 * also note skill, source and target in the processor's dot_* maps. 06 38 ticks store nothing;
 * they are traced, with the source map naming the player behind a tick on a mob. Varints are
 * checked before the position moves past them, and a malformed frame is dropped.
 */
#include "protocol/decoders/periodic_damage.h"

#include <vector>

#include "logging/logger.h"
#include "protocol/decoders/damage.h"
#include "protocol/payload_readers.h"
#include "protocol/stream_processor.h"
#include "store/buffs.h"
#include "store/hits.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kPeriodicDamageLog = "protocol::stream_processor";
constexpr int64_t kMaxSkillId = 299'999'999;
// A heal over time on this mob, while the caster's own buff is up, restores
// a resource instead of dealing damage.
constexpr int32_t kHealRawA = 160'466'011;
// Both heal codes are compared with the undivided wire value; 160'467'011 becomes skill 1'604'670
// after the division by 100.
constexpr int32_t kHealRawB = 160'467'011;
constexpr uint32_t kHealMobCode = 2'300'811;

// `pos` stands just after the effect byte. The order is actor, owner, a 4-byte skill code, damage
// and, for some 0x0A frames, a second skill code.
void periodic_application(StreamProcessor& processor, ByteView frame, int64_t pos, uint32_t target, uint8_t effect) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead actor = peek_varint(frame, pos);
    if (!actor.ok()) {
        LOG_TRACE(kPeriodicDamageLog, "DOT: bad actor varint");
        return;
    }
    pos += actor.length;
    const VarintRead owner = peek_varint(frame, pos);
    if (!owner.ok()) {
        LOG_TRACE(kPeriodicDamageLog, "DOT: bad unknown varint");
        return;
    }
    pos += owner.length;
    if (n - pos < 4) {
        LOG_TRACE(kPeriodicDamageLog, "DOT: packet too short for skill code");
        return;
    }
    // Read as signed, so a code with its top bit set turns negative and fails the lower bound. The
    // division drops the last two digits: 160'466'011 gives 1'604'660.
    const auto raw = static_cast<int32_t>(peek_u32_le(frame, pos));
    pos += 4;
    const int64_t skill_id = raw / 100;
    if (skill_id < 1 || skill_id > kMaxSkillId) {
        LOG_TRACE(kPeriodicDamageLog, "DOT: invalid skill code {}", skill_id);
        return;
    }
    const VarintRead damage = peek_varint(frame, pos);
    // The signed cast rejects zero as well as values above INT32_MAX, so the amount stored below
    // is at least 1.
    if (!damage.ok() || static_cast<int32_t>(damage.value) < 1) {
        LOG_TRACE(kPeriodicDamageLog, "[DOT-APP] bad dmg varint skill={} actor={} target={}", skill_id, actor.value, target);
        return;
    }
    pos += damage.length;
    LOG_TRACE(kPeriodicDamageLog, "[DOT-APP] skill={} actor={} target={} dmg={}", skill_id, actor.value, target, damage.value);

    store::HitPacket hit = new_hit_packet(processor);
    hit.dot = true;
    hit.target_id = target;
    hit.actor_id = actor.value;
    hit.owner_hint = owner.value;
    hit.skill_code = static_cast<uint32_t>(skill_id);
    hit.amount = static_cast<int32_t>(damage.value);

    store::StoreLock* store = processor.store.get();
    bool replayed_copy = false;
    // Exactly four remaining bytes after a 0x0A application are taken as a second skill code,
    // which is used undivided. The same damage is then recorded once more under that skill,
    // without an owner hint.
    if (effect == 0x0A && n - pos == 4) {
        const auto extra = static_cast<int32_t>(peek_u32_le(frame, pos));
        if (extra >= 1 && extra <= kMaxSkillId) {
            store::HitPacket copy = hit;
            copy.skill_code = static_cast<uint32_t>(extra);
            copy.owner_hint = 0;
            if (store && (raw == kHealRawA || raw == kHealRawB) &&
                store::mob_code_of(*store, target) == kHealMobCode) {
                // Only effects on this target are collected, and the owner's buff must be up at
                // the time of the hit. If it is, the copy is stored as a resource event and the
                // return skips both the dot_* maps and the main hit.
                const std::vector<store::ActiveEffectView> records = store::collect_active_effects(*store, {target});
                if (has_active_buff(records, owner.value, raw, target, hit.at_ms)) {
                    copy.resource_kind = 1;
                    store::record_dot_hit_event(*store, copy);
                    return;
                }
            }
            if (store) store::record_dot_hit_event(*store, copy);
            replayed_copy = true;
        }
    }

    // The owner takes precedence as source: actor 500 with owner 42 is filed under 42, with owner
    // 0 under 500. A newer application replaces the older entry for the same key or target.
    const uint32_t key = owner.value != 0 ? owner.value : actor.value;
    processor.dot_skill_by_actor[key] = static_cast<uint32_t>(skill_id);
    processor.dot_source_by_target[target] = key;
    processor.dot_target_by_actor[key] = target;

    // A self-inflicted effect without an owner is not recorded as the main hit, but the maps above
    // have already been updated and a copy may have been stored.
    if (actor.value == target && owner.value == 0) return;
    // The last argument is false when this frame already produced a copy.
    if (store) store::record_hit(*store, std::move(hit), !replayed_copy);
}

// Steps over two varints and four bytes to reach the link id. The target becomes observed_npc only
// if the link names a different id and both are positive as signed values.
void npc_link(StreamProcessor& processor, ByteView frame, int64_t pos, uint32_t target) {
    const auto n = static_cast<int64_t>(frame.size());
    for (int i = 0; i < 2; ++i) {
        const VarintRead ignored = peek_varint(frame, pos);
        if (!ignored.ok()) return;
        pos += ignored.length;
    }
    if (n - pos < 4) return;
    pos += 4;
    const VarintRead link = peek_varint(frame, pos);
    if (!link.ok()) return;
    if (link.value != target && static_cast<int32_t>(link.value) > 0 && static_cast<int32_t>(target) > 0) {
        processor.observed_npc = target;
        LOG_TRACE(kPeriodicDamageLog, "[NPC_OBS_LINK] target={} link_id={}", target, link.value);
    }
}

void periodic_frame(StreamProcessor& processor, ByteView frame, int64_t pos) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead target = peek_varint(frame, pos);
    if (!target.ok()) return;
    pos += target.length;
    if (pos >= n) return;
    const uint8_t effect = frame[static_cast<size_t>(pos)];
    pos += 1;
    if (effect == 0x02 || effect == 0x0A) {
        periodic_application(processor, frame, pos, target.value, effect);
    } else if (effect == 0x30) {
        npc_link(processor, frame, pos, target.value);
    } else {
        LOG_TRACE(kPeriodicDamageLog, "DOT: unrecognised effect_type=0x{:02X} target={}", effect, target.value);
    }
}

// The second varint decides the layout. At 100 or more it is a target id and a third varint holds
// the damage: 5000, 7000, 350 means 5000 hits 7000 for 350. Below 100 it is the damage itself:
// 5000, 42 means mob 5000 takes 42.
void tick_frame(const StreamProcessor& processor, ByteView frame, int64_t pos) {
    const VarintRead a = peek_varint(frame, pos);
    if (!a.ok() || static_cast<int32_t>(a.value) < 100) return;
    pos += a.length;
    const VarintRead b = peek_varint(frame, pos);
    if (!b.ok() || static_cast<int32_t>(b.value) < 1) return;
    pos += b.length;
    if (static_cast<int32_t>(b.value) >= 100) {
        if (a.value == b.value) return;
        const VarintRead c = peek_varint(frame, pos);
        if (!c.ok() || static_cast<int32_t>(c.value) < 1) return;
        LOG_TRACE(kPeriodicDamageLog, "[DOT-TICK] actor={} target={} dmg={}", a.value, b.value, c.value);
        return;
    }
    // The source comes from an earlier application on this mob; without one the trace shows player
    // 0.
    const auto source = processor.dot_source_by_target.find(a.value);
    const uint32_t player = source == processor.dot_source_by_target.end() ? 0 : source->second;
    LOG_TRACE(kPeriodicDamageLog, "[DOT-TICK-MOB] mob={} player={} dmg={}", a.value, player, b.value);
}

}  // namespace

void handle_periodic_damage_frame(StreamProcessor& processor, ByteView frame) {
    if (const auto offset = opcode_payload_offset(frame, 0x05, 0x38, false)) {
        periodic_frame(processor, frame, *offset);
    } else if (const auto tick = opcode_payload_offset(frame, 0x06, 0x38, false)) {
        tick_frame(processor, frame, *tick);
    }
}

}  // namespace protocol
