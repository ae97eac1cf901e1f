/*
 * Decodes a cast frame and hands it to two consumers, the combat assist and the replay. A frame
 * that is cut short, or whose skill code or cast time is implausible, reaches neither. The assist
 * takes the casts relevant to it whatever the position says, while the replay also needs four
 * usable floats.
 */
#include "protocol/decoders/boss_casts.h"

#include <cmath>

#include "assist/combat_assist.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/payload_readers.h"
#include "protocol/stream_processor.h"
#include "store/hits.h"

namespace protocol {
namespace {

constexpr const char* kBossCastsLog = "protocol::stream_processor";

// Both ranges include their ends: seven-digit skill codes, and casts of 0.1 to 60 seconds.
bool plausible(uint32_t skill, uint32_t cast_ms) {
    return skill >= 1'000'000 && skill <= 9'999'999 && cast_ms >= 100 && cast_ms <= 60'000;
}

}  // namespace

void handle_cast_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto p = opcode_payload_offset(frame, 0x09, 0x38, true);
    if (!store || !p) return;
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead caster = peek_varint(frame, *p);
    if (!caster.ok() || static_cast<int32_t>(caster.value) < 1) return;
    const int64_t flags_at = *p + caster.length;
    // Seven bytes: the flags, four of skill code and two that are not read. The target varint
    // starts right after them.
    if (n - flags_at < 7) return;
    const uint8_t flags = frame[static_cast<size_t>(flags_at)];
    const uint32_t skill = peek_u32_le(frame, flags_at + 1);
    const VarintRead target = peek_varint(frame, flags_at + 7);
    if (!target.ok()) return;
    PayloadCursor c(frame, static_cast<uint64_t>(flags_at + 7 + target.length));
    if (c.remaining() < 17) return;  // the position and at least one byte of the cast time
    float values[4];
    bool valid = true;
    // A bad float does not end the loop, because the cast time is read from where the cursor
    // stands after all four.
    for (float& v : values) {
        v = *c.read_f32_le();
        valid = valid && std::isfinite(v) && std::fabs(v) <= kMaxCoordinate;
    }
    const VarintRead cast = peek_varint(frame, static_cast<int64_t>(c.pos));
    if (!cast.ok()) return;

    if (!plausible(skill, cast.value)) {
        LOG_TRACE(kBossCastsLog, "[BOSS_CAST] rejected caster={} flags={:02X} code={} cast={}ms", caster.value, flags, skill,
                  cast.value);
        return;
    }
    LOG_DEBUG(kBossCastsLog, "[BOSS_CAST] caster={} code={} target={} cast={}ms flags={:02X}", caster.value, skill,
              static_cast<int32_t>(target.value), cast.value, flags);
    // A target with the top bit set becomes 0 for the assist but stays signed for the replay:
    // 0xFFFFFFFF gives 0 and -1.
    const uint32_t target_id = static_cast<int32_t>(target.value) < 0 ? 0 : target.value;
    if (is_assist_relevant(store, caster.value, target.value)) {
        assist::record_boss_cast(assist::combat_assist_state(), caster.value, skill, target_id, cast.value,
                                 common::current_time_ms());
    }
    if (valid) {
        // The replay event follows the replay's clock when one is set; the assist gets the current
        // time in either case.
        const int64_t at_ms = processor.replay_now ? *processor.replay_now : common::current_time_ms();
        store::push_replay_event_locked(
            *store, replay::CastEvent{at_ms, static_cast<int32_t>(caster.value), static_cast<int32_t>(target.value), skill,
                                      static_cast<int64_t>(cast.value), {values[1], values[2], values[3]}, values[0]});
    }
}

}  // namespace protocol
