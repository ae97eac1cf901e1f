/*
 * Turns buff frames into changes of the store's effects, auras and positions. handle_buff_frame
 * checks the two opcode bytes and hands the payload to a strict decoder, which builds a complete
 * update or removal before anything is stored. A decoded update goes through apply_update, which
 * sorts its entries into passives, endings and tracked effects. When strict decoding gives
 * nothing, a fallback reader for the same opcode takes what it can from the raw frame at fixed
 * offsets and writes to the store itself. Both paths take the skill code as the abnormal id
 * divided by 10.
 */
#include "protocol/decoders/abnormal_update.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "assist/combat_assist.h"
#include "common/clock.h"
#include "gamedata/passive_abnormals.h"
#include "logging/logger.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/position_events.h"
#include "protocol/payload_readers.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/buffs.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kAbnormalUpdateLog = "protocol::stream_processor";
constexpr uint32_t kEntryMinBytes = 23;
// The shortest removal entry: one flags byte, a one-byte slot and the one byte that is skipped,
// with no optional field.
constexpr uint32_t kRemovalEntryMinBytes = 3;
constexpr int64_t kPermanentMs = assist::kPermanentDurationMs;
// The fallback readers treat a caster outside 1..kMaxCasterId as unknown and pass 0 instead.
constexpr uint32_t kMaxCasterId = 9'999'999;

// The finite test must stay beside the range test: a comparison with NaN is false, so NaN would
// pass the limit alone.
std::optional<float> read_coordinate(PayloadCursor& c) {
    auto v = c.read_f32_le();
    if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxCoordinate) return std::nullopt;
    return v;
}

// Reads one entry and leaves the cursor on the next. Five flag bits announce optional fields, and
// each sits at its own place between the fixed ones: 0x01 the caster after the eight skipped
// bytes, 0x02 four bytes after the level, 0x04 a varint after the state, then 0x08 four bytes and
// 0x10 three coordinates. Fields that aren't kept must still be consumed in this order, or
// everything after them is misread.
std::optional<AbnormalEntry> read_entry(PayloadCursor& c, bool is_heartbeat) {
    AbnormalEntry e;
    auto flags = c.read_u8();
    // Only the five low bits have a known layout. A higher bit could add bytes this reader can't
    // account for, so the entry is refused.
    if (!flags || *flags > 31) return std::nullopt;
    auto slot = read_varint(c, 15);
    if (!slot || *slot == 0) return std::nullopt;
    auto id = c.read_u32_le();
    if (!id || static_cast<int32_t>(*id) < 1) return std::nullopt;
    auto duration = c.read_i64_le();
    // -1 stands for permanent and is the one negative duration let through; apply_update replaces
    // it.
    if (!duration || *duration < -1) return std::nullopt;
    if (!c.skip(8)) return std::nullopt;
    if (*flags & 0x01) {
        auto caster = read_varint(c, 7);
        if (!caster) return std::nullopt;
        e.caster = *caster;
    }
    auto level = c.read_u8();
    if (!level) return std::nullopt;
    if ((*flags & 0x02) && !c.skip(4)) return std::nullopt;
    auto state = c.read_u8();
    // Bit 0 marks the effect as ended. Heartbeats may also carry bit 1, which is accepted but not
    // kept.
    if (!state || *state > (is_heartbeat ? 3 : 1)) return std::nullopt;
    if ((*flags & 0x04) && !read_varint(c, 15)) return std::nullopt;
    if ((*flags & 0x08) && !c.skip(4)) return std::nullopt;
    if (*flags & 0x10) {
        auto x = read_coordinate(c);
        // Each read depends on the one before, so after a failure the remaining reads are skipped
        // and testing z alone covers all three.
        auto y = x ? read_coordinate(c) : std::nullopt;
        auto z = y ? read_coordinate(c) : std::nullopt;
        if (!z) return std::nullopt;
        e.has_position = true;
        e.x = *x;
        e.y = *y;
        e.z = *z;
    }
    e.slot = *slot;
    e.abnormal_id = *id;
    e.duration_ms = *duration;
    e.ended = (*state & 0x01) != 0;
    e.effect_level = *level;
    return e;
}

// While replay_now is set, it replaces the clock, so strictly decoded frames get the replay's
// time.
int64_t frame_time(const StreamProcessor& processor) {
    return processor.replay_now ? *processor.replay_now : common::current_time_ms();
}

bool is_passive(store::StoreLock& store, uint32_t abnormal_id) {
    const auto server = store::store_server_id(store);
    return gamedata::is_passive_abnormal(abnormal_id, server.has_value(), server.value_or(0));
}

bool npc_logging_on() {
    return logging::debug_logging_active() && logging::trace_category_on(logging::TraceCategory::Npc);
}

// The signed test turns away 0, which the fallback uses for an unknown caster, and ids with the
// top bit set, before the store is asked.
bool is_mob(store::StoreLock& store, uint32_t entity) {
    return static_cast<int32_t>(entity) >= 1 && store::mob_code_of(store, entity).has_value();
}

// An abnormal the assist follows: listed in the effect catalogue, or put on
// by a known skill or by a skill of a known family.
bool is_tracked(const StreamProcessor& processor, uint32_t abnormal_id) {
    // Id 123456781 gives skill 12345678; clearing its last four digits gives the family code
    // 12340000.
    const uint32_t skill = abnormal_id / 10;
    return assist::effect_catalogue_has_id(abnormal_id) || is_valid_skill_code(processor, skill) ||
           is_valid_skill_code(processor, skill / 10'000 * 10'000);
}

// Applies the entries in wire order. The order of the tests matters: passives leave first and
// never become slot effects, and endings are handled before the tracking test, so a slot is
// cleared even when its abnormal isn't tracked.
void apply_update(StreamProcessor& processor, store::StoreLock& store, const AbnormalUpdate& update,
                  bool is_heartbeat, int64_t t) {
    auto& assist_state = assist::combat_assist_state();
    for (const AbnormalEntry& e : update.entries) {
        // The position is taken as the entity's own only when it cast the effect on itself; with
        // another caster the entry doesn't move anyone.
        if (e.caster == update.entity && !e.ended && e.has_position) {
            apply_position_event(store, PositionEvent{PositionEvent::Kind::Move, 0, update.entity, e.x, e.y, e.z}, t);
        }
        const uint32_t skill = e.abnormal_id / 10;
        const int64_t duration = e.duration_ms == -1 ? kPermanentMs : e.duration_ms;
        if (is_passive(store, e.abnormal_id)) {
            // An ended passive changes nothing here; the aura is recorded only from entries that
            // are still running.
            if (!e.ended) store::record_self_aura(store, update.entity, skill, e.caster, t, duration);
            continue;
        }
        if (e.ended) {
            store::remove_effects(store, update.entity, {e.slot}, t);
            continue;
        }
        if (!is_tracked(processor, e.abnormal_id)) continue;
        assist::remember_skill_abnormal(assist_state, skill, e.abnormal_id);
        // A heartbeat writes straight to the store, while a fresh apply goes through the assist.
        if (is_heartbeat) {
            store::apply_effect(store, update.entity, e.slot, skill, e.caster, t, duration);
        } else {
            assist::apply_abnormal_to_assist(store, update.entity, e.slot, skill, e.caster, t, duration);
        }
        // Both setters use the entity and slot of the apply above, so they have to come after it.
        store::set_effect_abnormal_id(store, update.entity, e.slot, e.abnormal_id);
        store::set_effect_level(store, update.entity, e.slot, e.abnormal_id, e.effect_level);
    }
}

// --- Lenient readers for frames the strict decoders reject ---

std::string hex_from_opcode(ByteView frame, int64_t opcode_at) {
    return hex_dump(frame, opcode_at, static_cast<int64_t>(frame.size()));
}

// Reads a single effect without checking flags or the frame's end. After the entity come two type
// bytes and the slot, then at r the id, at r + 4 the low half of the duration and at r + 20 the
// caster. That matches the strict layout, where id, eight-byte duration and eight skipped bytes
// also add up to 20.
void fallback_apply(store::StoreLock& store, ByteView frame, int64_t p) {
    static constexpr std::string_view kTag = "BUFF_APPLY";
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead entity_read = peek_varint(frame, p);
    if (!entity_read.ok() || entity_read.value < 1) {
        // p is just past the two-byte opcode, so p - 2 makes the dump begin with the opcode.
        LOG_TRACE(kAbnormalUpdateLog, "[{}] bad_entity raw=[{}]", kTag, hex_from_opcode(frame, p - 2));
        return;
    }
    const uint32_t entity = entity_read.value;
    const int64_t q = p + entity_read.length;
    if (q + 2 >= n) {
        LOG_TRACE(kAbnormalUpdateLog, "[{}] entity={} too_short", kTag, entity);
        return;
    }
    const uint8_t type1 = frame[static_cast<size_t>(q)];
    const uint8_t type2 = frame[static_cast<size_t>(q + 1)];
    const VarintRead slot_read = peek_varint(frame, q + 2);
    if (!slot_read.ok()) {
        LOG_TRACE(kAbnormalUpdateLog, "[{}] entity={} bad_slot", kTag, entity);
        return;
    }
    const uint8_t slot = frame[static_cast<size_t>(q + 2)];
    const int64_t r = q + 2 + slot_read.length;
    // Id and duration need four bytes each. The caster lies beyond this check, so its read may
    // fail, and the effect is then applied with caster 0.
    if (n - r < 8) {
        LOG_TRACE(kAbnormalUpdateLog, "[{}] entity={} no_buff_id", kTag, entity);
        return;
    }
    const uint32_t id = peek_u32_le(frame, r);
    const uint32_t duration = peek_u32_le(frame, r + 4);
    const uint32_t skill = id / 10;
    const VarintRead caster_read = peek_varint(frame, r + 20);
    const uint32_t caster =
        caster_read.ok() && caster_read.value >= 1 && caster_read.value <= kMaxCasterId ? caster_read.value : 0;
    // An id below 10 would give skill 0. Such an id, or a duration under 100 ms, is taken as a
    // sign that the offsets don't fit this frame.
    if (id < 10 || duration < 100) {
        LOG_TRACE(kAbnormalUpdateLog, "[{}] entity={} implausible buff_id={} dur={}ms", kTag, entity, id, duration);
        return;
    }
    LOG_TRACE(kAbnormalUpdateLog, "[{}] entity={} type={:02X}/{:02X} slot=0x{:02X} skill={} caster={} dur={}ms", kTag, entity,
              type1, type2, slot, skill, caster, duration);
    if (npc_logging_on() && (is_mob(store, entity) || is_mob(store, caster))) {
        LOG_TRACE(kNpcEventsTarget, "[NPC_BUFF] on=[{}] by=[{}] skill={} buff_id={} slot=0x{:02X} dur={}ms",
                  describe_entity(&store, entity), describe_entity(&store, caster), skill, id, slot, duration);
    }
    const int64_t now = common::current_time_ms();
    if (is_passive(store, id)) {
        store::record_self_aura(store, entity, skill, caster, now, duration);
        return;
    }
    assist::remember_skill_abnormal(assist::combat_assist_state(), skill, id);
    assist::apply_abnormal_to_assist(store, entity, slot, skill, caster, now, duration);
    store::set_effect_abnormal_id(store, entity, slot, id);

    // The stack count follows the caster, so its place is unknown unless the caster's length could
    // be read.
    if (!caster_read.ok()) return;
    const int64_t after_caster = r + 20 + caster_read.length;
    const VarintRead stacks = peek_varint(frame, after_caster);
    // The count is stored only if it stays below 2^31 and at least four more bytes follow it;
    // otherwise the effect stays applied without one.
    if (!stacks.ok() || stacks.value >= 0x8000'0000u || n - (after_caster + stacks.length) < 4) return;
    store::set_effect_stacks(store, entity, slot, skill, stacks.value);
    LOG_TRACE(kAbnormalUpdateLog, "[BUFF_STACK] entity={} skill={} slot=0x{:02X} stacks={}", entity, skill, slot, stacks.value);
}

// Finds the effect by trial: it lists offsets where the id could start, then tests the values at
// each. Unlike the apply fallback, it needs a known skill code, since a wrong offset can still
// yield numbers that look reasonable.
void fallback_heartbeat(StreamProcessor& processor, store::StoreLock& store, ByteView frame, int64_t p) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead entity_read = peek_varint(frame, p);
    if (!entity_read.ok() || entity_read.value < 1) {
        LOG_TRACE(kAbnormalUpdateLog, "[BUFF_HEARTBEAT] bad_entity raw=[{}]", hex_from_opcode(frame, p - 2));
        return;
    }
    const uint32_t entity = entity_read.value;
    const int64_t b = p + entity_read.length + 2;

    struct Candidate {
        int64_t at = 0;
        uint8_t slot = 0;
    };
    // Four places are enough: one for b, one after a varint at b, and two for the extra offsets.
    Candidate candidates[4];
    int count = 0;
    // The first entry for an offset wins, so the slot found with it is kept. With b = 5 and a slot
    // byte of 7 there, offset 6 is added with slot 7, and the later try of b + 1 with slot 0 is
    // dropped.
    auto add = [&](int64_t at, uint8_t slot) {
        for (int i = 0; i < count; ++i) {
            if (candidates[i].at == at) return;
        }
        candidates[count++] = Candidate{at, slot};
    };
    add(b, 0);
    if (const VarintRead v = peek_varint(frame, b); v.ok() && v.value >= 1 && n - (b + v.length) >= 4) {
        add(b + v.length, frame[static_cast<size_t>(b)]);
    }
    for (int64_t extra : {int64_t{1}, int64_t{2}}) {
        if (n - (b + extra) >= 4) add(b + extra, 0);
    }

    // The first candidate with a plausible caster ends the search. One without is held as a
    // reserve, the earliest of them, and is replaced if a later candidate has a caster.
    std::optional<Candidate> chosen;
    uint32_t chosen_skill = 0, chosen_duration = 0, chosen_caster = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t c = candidates[i].at;
        // 24 bytes cover the id at 0, the duration at 4 and the first bytes of the caster at 20.
        if (n - c < 24) continue;
        const uint32_t id = peek_u32_le(frame, c);
        if (id < 10) continue;
        const uint32_t skill = id / 10;
        // The family test is limited to ids from 100,000,000, which means skill codes of at least
        // eight digits.
        if (!is_valid_skill_code(processor, skill) &&
            !(id >= 100'000'000 && is_valid_skill_code(processor, skill / 10'000 * 10'000))) {
            continue;
        }
        const uint32_t duration = peek_u32_le(frame, c + 4);
        // Accepts 100 ms up to one hour; this weeds out values read at a wrong offset.
        if (duration < 100 || duration > 3'600'000) continue;
        const VarintRead caster = peek_varint(frame, c + 20);
        if (caster.ok() && caster.value >= 1 && caster.value <= kMaxCasterId) {
            chosen = candidates[i];
            chosen_skill = skill;
            chosen_duration = duration;
            chosen_caster = caster.value;
            break;
        }
        if (!chosen) {
            chosen = candidates[i];
            chosen_skill = skill;
            chosen_duration = duration;
            chosen_caster = 0;
        }
    }
    if (!chosen) {
        LOG_TRACE(kAbnormalUpdateLog, "[BUFF_HEARTBEAT] entity={} unresolved raw=[{}]", entity, hex_from_opcode(frame, p - 2));
        return;
    }
    LOG_TRACE(kAbnormalUpdateLog, "[BUFF_REFRESH] entity={} slot=0x{:02X} skill={} caster={} dur={}ms raw=[{}]", entity,
              chosen->slot, chosen_skill, chosen_caster, chosen_duration, hex_from_opcode(frame, p - 2));
    store::apply_effect(store, entity, chosen->slot, chosen_skill, chosen_caster, common::current_time_ms(),
                        chosen_duration);
}

// Reads a count byte and then pairs of slot and r, stepping over one zero byte after the count and
// after each pair. For example 02 00 11 01 00 12 01 gives slots 0x11 and 0x12. A frame that ends
// early yields the slots read so far.
void fallback_removal(store::StoreLock& store, ByteView frame, int64_t p) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead entity_read = peek_varint(frame, p);
    if (!entity_read.ok()) {
        LOG_TRACE(kAbnormalUpdateLog, "[BUFF_REMOVE] bad_entity raw=[{}]", hex_from_opcode(frame, p - 2));
        return;
    }
    const uint32_t entity = entity_read.value;
    int64_t at = p + entity_read.length;
    if (at >= n) {
        LOG_TRACE(kAbnormalUpdateLog, "[BUFF_REMOVE] entity={} no_count", entity);
        return;
    }
    const uint8_t count = frame[static_cast<size_t>(at++)];
    if (at < n && frame[static_cast<size_t>(at)] == 0) ++at;
    std::vector<uint32_t> slots;
    std::string described;
    for (uint32_t i = 0; i < count && at < n; ++i) {
        const uint8_t slot = frame[static_cast<size_t>(at)];
        const uint8_t r = at + 1 < n ? frame[static_cast<size_t>(at + 1)] : 0;
        // If the last pair lacks its second byte, at + 2 would pass the end, so it is held at n.
        at = std::min(at + 2, n);
        if (at < n && frame[static_cast<size_t>(at)] == 0) ++at;
        slots.push_back(slot);
        if (!described.empty()) described += ' ';
        described += fmt::format("0x{:02X}(r{})", slot, r);
    }
    LOG_TRACE(kAbnormalUpdateLog, "[BUFF_REMOVE] entity={} slots=[{}]", entity, described);
    if (npc_logging_on() && is_mob(store, entity)) {
        LOG_TRACE(kNpcEventsTarget, "[NPC_BUFF_END] {} slots=[{}]", describe_entity(&store, entity), described);
    }
    if (!slots.empty()) store::remove_effects(store, entity, slots, common::current_time_ms());
}

}  // namespace

// A heartbeat carries no count and holds exactly one entry; an apply states how many follow. One
// bad entry discards the whole update, including the entries already read.
std::optional<AbnormalUpdate> decode_abnormal_update(ByteView payload, bool is_heartbeat) {
    if (payload.empty()) return std::nullopt;
    PayloadCursor c(payload);
    auto entity = read_varint(c, 7);
    if (!entity || *entity == 0) return std::nullopt;
    uint32_t count = 1;
    if (!is_heartbeat) {
        const CountRead read = cursor_read_count(c, kEntryMinBytes);
        if (!read.ok) return std::nullopt;
        count = read.count;
    }
    AbnormalUpdate update;
    update.entity = *entity;
    update.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = read_entry(c, is_heartbeat);
        if (!entry) return std::nullopt;
        update.entries.push_back(*entry);
    }
    // Left-over bytes mean the fields were probably split wrongly, so the result is dropped and
    // the caller falls back.
    if (!c.at_end()) return std::nullopt;
    return update;
}

// Only the slots are kept. The optional fields behind flags 0x01, 0x02 and 0x04 are read just to
// reach the next entry.
std::optional<AbnormalRemoval> decode_abnormal_removal(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    PayloadCursor c(payload);
    auto entity = read_varint(c, 7);
    if (!entity || *entity == 0) return std::nullopt;
    const CountRead read = cursor_read_count(c, kRemovalEntryMinBytes);
    if (!read.ok) return std::nullopt;
    AbnormalRemoval removal;
    removal.entity = *entity;
    removal.slots.reserve(read.count);
    for (uint32_t i = 0; i < read.count; ++i) {
        auto flags = c.read_u8();
        if (!flags || *flags > 7) return std::nullopt;
        auto slot = read_varint(c, 15);
        if (!slot || *slot == 0 || !c.skip(1)) return std::nullopt;
        if ((*flags & 0x01) && !read_varint(c, 15)) return std::nullopt;
        if ((*flags & 0x02) && !c.skip(4)) return std::nullopt;
        if ((*flags & 0x04) && !c.skip(4)) return std::nullopt;
        removal.slots.push_back(*slot);
    }
    if (!c.at_end()) return std::nullopt;
    return removal;
}

// Does nothing without a store, for a frame too short to hold the opcode, or for another opcode.
// An empty payload is refused by the strict decoders and so still reaches a fallback, which logs
// it.
void handle_buff_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const int d = frame_header_length(frame);
    const auto n = static_cast<int64_t>(frame.size());
    if (!store || d < 1 || d + 2 > n) return;
    const uint8_t first = frame[static_cast<size_t>(d)];
    if (frame[static_cast<size_t>(d + 1)] != 0x38) return;
    if (first != 0x2A && first != 0x2B && first != 0x2C) return;
    const int64_t p = d + 2;
    const ByteView payload = frame.subspan(static_cast<size_t>(p));
    const int64_t t = frame_time(processor);
    if (first == 0x2C) {
        if (auto removal = decode_abnormal_removal(payload)) {
            store::remove_effects(*store, removal->entity, removal->slots, t);
        } else {
            fallback_removal(*store, frame, p);
        }
        return;
    }
    const bool is_heartbeat = first == 0x2B;
    if (auto update = decode_abnormal_update(payload, is_heartbeat)) {
        apply_update(processor, *store, *update, is_heartbeat, t);
    } else if (is_heartbeat) {
        fallback_heartbeat(processor, *store, frame, p);
    } else {
        fallback_apply(*store, frame, p);
    }
}

}  // namespace protocol
