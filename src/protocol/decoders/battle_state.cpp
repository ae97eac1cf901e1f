/*
 * Turns battle toggles, death events and boss death packets into combat and death changes in the
 * store. Leaving combat counts as a death unless the entity is a player or the store reports HP
 * that speaks against it. The toggle and the death event share one order: give the boss a code if
 * it lacks one, finalize it under that code, then apply the toggle. A dead boss that still has no
 * code after a toggle is held in the store until a boss death packet supplies one. Malformed
 * frames are dropped before the store changes.
 */
#include "protocol/decoders/battle_state.h"

#include <string_view>

#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kBattleStateLog = "protocol::stream_processor";

// Uses the replay's time when one is set, so replayed frames are not stamped with the present.
int64_t event_time(const StreamProcessor& processor) {
    return processor.replay_now ? *processor.replay_now : common::unix_time_ms();
}

// A boss whose mob code the NPC table marks as a boss gets that code as its
// registered boss code, unless it already has one.
void register_kill(StreamProcessor& processor, store::StoreLock& store, uint32_t entity, std::string_view tag,
                   std::string_view tail) {
    // Both tests must hold to stop here: a known boss without a registered code goes on and gets
    // one from its mob code.
    if (store::is_boss_entity(store, entity) && store::registered_boss_code_of(store, entity)) return;
    const auto mob_code = store::mob_code_of(store, entity);
    if (!mob_code || !is_boss_code(processor, *mob_code)) return;
    LOG_INFO(kBattleStateLog, "{} entity={} mob_code={} {}", tag, entity, *mob_code, tail);
    store::evict_stale_bosses(store, entity);
    store::register_boss_code(store, entity, *mob_code);
}

// A boss's registered code, else its mob code; none for other entities.
std::optional<uint32_t> boss_code_of(store::StoreLock& store, uint32_t entity) {
    if (!store::is_boss_entity(store, entity)) return std::nullopt;
    auto code = store::registered_boss_code_of(store, entity);
    if (!code) code = store::mob_code_of(store, entity);
    // The signed cast rejects 0 and also codes from 0x80000000 up, which turn negative.
    if (!code || static_cast<int32_t>(*code) < 1) return std::nullopt;
    return code;
}

}  // namespace

void handle_battle_state_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x21, 0x8D, true);
    if (!store || !offset) return;
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead entity_read = peek_varint(frame, *offset);
    if (!entity_read.ok()) return;
    const uint32_t entity = entity_read.value;
    if (entity < 1 || entity > kMaxEntityId) return;
    const int64_t s = *offset + entity_read.length;
    if (s + 2 > n) return;
    const uint8_t s0 = frame[static_cast<size_t>(s)];
    const uint8_t s1 = frame[static_cast<size_t>(s + 1)];
    if (s0 > 1 || s1 > 1) return;
    // The length must match exactly: the two status bytes end the frame when s0 is 0, and 8 more
    // bytes follow when it is 1. With s = 5 the frame is 7 or 15 bytes long.
    if (n != s + 2 + (s0 == 1 ? 8 : 0)) return;

    const int64_t now = event_time(processor);
    // Stored ahead of the branches, so the state is kept even for players and for entities whose
    // death is not accepted below.
    store::set_battle_state(*store, entity, s1, now);
    if (s1 == 1) {
        LOG_TRACE(kBattleStateLog, "[BATTLE_TOGGLE] entity={} \u2192 in combat (0x8D21 status=1)", entity);
        // Entering combat shows that the entity lives, so a death recorded for it earlier is taken
        // back.
        store::undo_boss_death(*store, entity);
        return;
    }
    LOG_TRACE(kBattleStateLog, "[BATTLE_TOGGLE] entity={} \u2192 out of combat (0x8D21 status=0)", entity);
    if (store::is_player(*store, entity)) return;

    // A value here contradicts a death, so none of the kill steps below may run. Without one,
    // leaving combat is itself taken as the kill.
    if (const auto hp = store::is_alive_below_damage_cap(*store, entity)) {
        if (store::is_boss_entity(*store, entity)) {
            LOG_INFO(kBattleStateLog,
                     "[DEATH_UNCORROBORATED] entity={} left combat while HP={} \u2014 0x8D21 not confirmed by zero HP, "
                     "ignored (0x3641 remains the fallback)",
                     entity, *hp);
        } else {
            LOG_TRACE(kBattleStateLog, "[DEATH_UNCORROBORATED] entity={} left combat while HP={} \u2014 not a death", entity,
                      *hp);
        }
        return;
    }

    // Runs before the boss test so that a code registered here is already there for boss_code_of.
    register_kill(processor, *store, entity, "[KILL_BOSS_INSTANT]", "registered at instant kill");
    if (store::is_boss_entity(*store, entity)) {
        if (const auto code = boss_code_of(*store, entity)) {
            store::finalize_boss(*store, *code);
        } else {
            // The spawn was missed: a later boss death packet may name it.
            store::hold_codeless_dead_boss(*store, entity);
        }
    }
    store::apply_battle_toggle(*store, entity, now, false);
}

// Reads three varints, the entity, one that is skipped and a kind, and acts on kind 3 alone. The
// event states the death outright, so there is no HP test as for the toggle, and the kill is
// confirmed at the end.
void handle_death_event_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x41, 0x36, false);
    if (!store || !offset) return;
    int64_t pos = *offset;
    const VarintRead entity = peek_varint(frame, pos);
    if (!entity.ok()) return;
    pos += entity.length;
    const VarintRead skipped = peek_varint(frame, pos);
    if (!skipped.ok()) return;
    pos += skipped.length;
    const VarintRead kind = peek_varint(frame, pos);
    if (!kind.ok() || kind.value != 3) return;

    const uint32_t e = entity.value;
    LOG_TRACE(kBattleStateLog, "Death event: entity {} killed in combat", e);
    register_kill(processor, *store, e, "[KILL_BOSS]", "registered at kill time");
    if (const auto code = boss_code_of(*store, e)) store::finalize_boss(*store, *code);
    store::apply_battle_toggle(*store, e, event_time(processor), true);
    store::confirm_kill(*store, e);
}

void handle_death_packet_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x2E, 0x57, false);
    if (!store || !offset || static_cast<int64_t>(frame.size()) - *offset < 4) return;
    const uint32_t mob_code = peek_u32_le(frame, *offset);
    // Tested before the held boss is taken, so a packet about an ordinary mob does not use up the
    // held entity.
    if (!is_boss_code(processor, mob_code)) return;
    const auto entity = store::take_codeless_dead_boss(*store);
    // The held entity may have got a code in the meantime; that code then stands.
    if (!entity || store::registered_boss_code_of(*store, *entity)) return;
    LOG_INFO(kBattleStateLog,
             "[KILL_BOSS_DEATHPKT] entity={} mob_code={} recovered from 0x572E death packet (spawn was missed)",
             *entity, mob_code);
    store::evict_stale_bosses(*store, *entity);
    store::register_boss_code(*store, *entity, mob_code);
    store::set_mob_code(*store, *entity, mob_code);
    store::finalize_boss(*store, mob_code);
}

}  // namespace protocol
