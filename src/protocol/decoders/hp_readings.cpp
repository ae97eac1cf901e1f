/*
 * Two frame handlers turn HP frames into store updates: each one checks the opcode, decodes the
 * payload after it, and records the maximum HP before the current HP. A missing store, a foreign
 * opcode or a body that does not decode ends the handler without any change. The 1B 92 handler
 * then passes its maximum to the boss fallback, which 00 8D readings do not reach.
 */
#include "protocol/decoders/hp_readings.h"

#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/decoders/small_readers.h"
#include "protocol/payload_readers.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kHpReadingsLog = "protocol::stream_processor";

// A set replay_now wins over the wall clock, so replayed readings are stamped with replay time.
int64_t reading_time(const StreamProcessor& processor) {
    return processor.replay_now ? *processor.replay_now : common::unix_time_ms();
}

}  // namespace

void handle_hp_mp_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x1B, 0x92, true);
    if (!store || !offset) return;
    const auto body = decode_hp_mp_body(frame.subspan(static_cast<size_t>(*offset)));
    if (!body) return;
    const auto hp = static_cast<int64_t>(body->current);
    const auto max_hp = static_cast<int64_t>(body->maximum);
    LOG_DEBUG(kHpReadingsLog, "[HP_MP] actor={} hp={} max={} boss={} known_player={}", body->entity, hp, max_hp,
              store::is_boss_entity(*store, body->entity), store::is_player(*store, body->entity));
    store::record_max_hp(*store, body->entity, max_hp);
    store::apply_hp_update(*store, body->entity, hp, reading_time(processor));
    hp_boss_fallback(processor, body->entity, max_hp);
}

void handle_remain_hp_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x00, 0x8D, true);
    if (!store || !offset) return;
    const auto reading = read_remain_hp(frame.subspan(static_cast<size_t>(*offset)));
    if (!reading) return;
    // Either value may be absent: a maximum on its own is still recorded, and the handler then
    // leaves before it touches the current HP.
    if (reading->max_hp) store::record_max_hp(*store, reading->entity, *reading->max_hp);
    if (!reading->hp) return;
    if (store::is_boss_entity(*store, reading->entity)) {
        LOG_TRACE(kHpReadingsLog, "[REMAIN_HP] npc={} hp={} source=framed-i64", reading->entity, *reading->hp);
    }
    store::apply_hp_update(*store, reading->entity, *reading->hp, reading_time(processor));
}

void hp_boss_fallback(StreamProcessor& processor, uint32_t entity, int64_t max_hp) {
    store::StoreLock* store = processor.store.get();
    // The threshold is tested before the store is searched, so small entities cost one comparison;
    // exactly 5,000,000 passes.
    if (!store || max_hp < kBossFallbackMaxHp) return;
    if (store::is_boss_entity(*store, entity) || store::mob_code_of(*store, entity) ||
        !store::has_combat_data(*store, entity)) {
        return;
    }
    LOG_INFO(kHpReadingsLog, "[HP_BOSS_FALLBACK] entity={} max_hp={} registered (no mob_code, has damage, hp>=5M)", entity,
             max_hp);
    store::evict_stale_bosses(*store, entity);
}

}  // namespace protocol
