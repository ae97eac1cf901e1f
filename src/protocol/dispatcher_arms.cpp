/*
 * Checks four kinds of frame against a strict layout and, when one fits, applies what it says to
 * the store. Each arm compares the opcode, then has a parser turn the bytes into a small value; a
 * mismatch gives an empty result and the arm returns before any store work. A processor may have
 * no store, so the arms test the pointer first and still set their flags in the dispatch state.
 * Those flags steer other steps: the compact fallback has to run after the damage step, and the
 * parent record before the NPC creation row.
 */
#include "protocol/dispatcher_arms.h"

#include <mutex>
#include <string>

#include "common/text_form.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/nickname_scans.h"
#include "protocol/decoders/small_readers.h"
#include "protocol/stream_processor.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kDispatcherArmsLog = "protocol::opcode_dispatch";

// Compare-and-set of the game-selected main target under the write lock; a
// change raises the store's change counter.
void set_selected_main_target(store::StoreLock& store, uint32_t id) {
    std::unique_lock lock(store.mutex);
    store::DataStorage& s = store.data;
    // Selecting the same target again leaves the counter alone, so a repeat does not count as a
    // change.
    if (s.main_target == id) return;
    s.main_target = id;
    s.identity_generation += 1;
}

// The hit as the damage constructor leaves it: the replay time when set,
// else now; specials Block for kind bit 0, then Parry for bit 1.
void record_compact_hit(StreamProcessor& processor, store::StoreLock& store, const CompactHit& compact) {
    store::HitPacket hit = new_hit_packet(processor);
    hit.actor_id = compact.actor;
    hit.target_id = compact.target;
    hit.skill_code = normalize_skill_code(processor, compact.skill);
    if (compact.kind & 0x01) hit.specials.push_back(store::HitSpecial::Block);
    if (compact.kind & 0x02) hit.specials.push_back(store::HitSpecial::Parry);
    store::record_hit(store, std::move(hit), true);
}

// Unsigned LEB128 of at most ten bytes whose tenth byte is 0 or 1.
bool skip_long_varint(PayloadCursor& cursor) {
    for (int i = 0; i < 10; ++i) {
        const auto byte = cursor.read_u8();
        if (!byte) return false;
        // Nine bytes carry 63 bits, which leaves room for one bit in the tenth; the test also
        // refuses a continuation bit there.
        if (i == 9) return *byte <= 1;
        if (!(*byte & 0x80)) return true;
    }
    return false;
}

// One bit reader per message: a byte yields eight bits; the bits are not used.
struct ByteBitPool {
    int left = 0;
    bool take(PayloadCursor& cursor) {
        if (left == 0) {
            if (!cursor.read_u8()) return false;
            left = 8;
        }
        --left;
        return true;
    }
};

// A clear flag counts as success, so a chain of these calls stops only at a field that is present
// and cannot be skipped.
bool skip_if(PayloadCursor& cursor, bool condition, int64_t count) { return !condition || cursor.skip(count); }

// The flag byte is only peeked at, so the first skip of 6 or 2 bytes includes it. For 0x23, bits
// 0, 1 and 5 are set: 6 + 4 + 8 = 18 bytes, plus whatever the two bit takes read. With values of
// 64 and up refused, the test for 32 or more is a test of bit 5.
bool skip_sub_record(PayloadCursor& cursor, ByteBitPool& bits) {
    const auto g = cursor.peek_u8();
    if (!g || *g >= 64 || cursor.remaining() < 2) return false;
    if (!cursor.skip((*g & 0x01) ? 6 : 2)) return false;
    if (!skip_if(cursor, bit(*g, 1), 4) || !skip_if(cursor, bit(*g, 2), 4) || !skip_if(cursor, bit(*g, 3), 8) ||
        !skip_if(cursor, bit(*g, 4), 8)) {
        return false;
    }
    if (!bits.take(cursor)) return false;
    if (!skip_if(cursor, *g >= 32, 8)) return false;
    return bits.take(cursor);
}

}  // namespace

std::optional<uint32_t> parse_main_target_selection(ByteView payload) {
    // Four bytes are the least that fit: three zeros and a one-byte varint. The payload 00 00 00
    // E8 07 gives 104 + 7 * 128 = 1000.
    if (payload.size() < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 0) return std::nullopt;
    PayloadCursor cursor(payload, 3);
    const auto id = read_varint(cursor, 15);
    if (!id || !cursor.at_end() || (*id & 0x8000'0000U)) return std::nullopt;
    return id;
}

std::optional<SummonLink> parse_summon_link(ByteView frame, int64_t payload_offset) {
    const auto n = static_cast<int64_t>(frame.size());
    const VarintRead summon = peek_varint(frame, payload_offset);
    // The signed comparison also turns away ids with bit 31 set, which become negative.
    if (!summon.ok() || static_cast<int32_t>(summon.value) < 100) return std::nullopt;
    // Four bytes between the two ids are stepped over unread. With the payload at 3 and a two-byte
    // summon id, the owner is read at 3 + 2 + 4 = 9.
    int64_t pos = payload_offset + summon.length + 4;
    if (pos > n) return std::nullopt;
    const VarintRead owner = peek_varint(frame, pos);
    if (!owner.ok() || static_cast<int32_t>(owner.value) < 100 || owner.value == summon.value) return std::nullopt;
    SummonLink link{summon.value, owner.value, 0, 0};
    pos += owner.length;
    const VarintRead skipped = peek_varint(frame, pos);
    // Both ids are settled by now, so from here on a failure costs only the name, and the link
    // goes back with name length 0.
    if (!skipped.ok()) return link;
    pos += skipped.length;
    if (pos >= n) return link;
    const int64_t length = frame[static_cast<size_t>(pos)];
    // The length byte sits at `pos` and the name starts one further on. With `pos` 12 and length
    // 5, the name covers offsets 13 to 17 and the frame needs at least 18 bytes.
    if (length < 1 || length > 36 || pos + 1 + length > n) return link;
    link.name_offset = pos + 1;
    link.name_length = length;
    return link;
}

// Walks the whole record in wire order just to reach the owner and to prove that the layout fits.
// Two flag words say which optional fields are present: `b` governs those before the entry list,
// `a` those after it, although `a` is read first. A wrong width anywhere misplaces all that
// follows, so sizes and order must change together.
std::optional<NpcParentRecord> parse_npc_parent_record(ByteView payload) {
    PayloadCursor cursor(payload);
    ByteBitPool bits;
    const auto entity_read = read_varint(cursor, 7);
    if (!entity_read) return std::nullopt;
    uint32_t entity = *entity_read;
    const auto a_flags = cursor.read_u16_le();
    if (!a_flags) return std::nullopt;
    const uint32_t a = *a_flags;
    const FlaggedU32 code = read_flagged_u32(cursor);
    if (!code.ok || entity == 0 || code.value < 2'000'000 || code.value > 2'999'999) return std::nullopt;

    const auto b_flags = cursor.read_u16_le();
    if (!b_flags || !cursor.skip(18)) return std::nullopt;
    const uint32_t b = *b_flags;
    static constexpr int64_t kBSkips[6] = {12, 4, 2, 12, 12, 4};
    for (int i = 0; i < 6; ++i) {
        // Each set bit adds its own width: bits 0 and 2 together skip 12 + 2 = 14 bytes.
        if (!skip_if(cursor, bit(b, i), kBSkips[i])) return std::nullopt;
    }
    if (!cursor.skip(1) || !skip_long_varint(cursor) || !skip_long_varint(cursor)) return std::nullopt;
    if (!cursor.skip(bit(b, 6) ? 53 : 52)) return std::nullopt;
    if (!skip_if(cursor, bit(b, 7), 4) || !skip_if(cursor, bit(b, 8), 1) || !skip_if(cursor, bit(b, 9), 1)) {
        return std::nullopt;
    }
    if (bit(b, 10) && !cursor_skip_varint(cursor)) return std::nullopt;
    if (!skip_if(cursor, bit(b, 11), 4) || !skip_if(cursor, bit(b, 12), 4) || !skip_if(cursor, bit(b, 13), 1) ||
        !skip_if(cursor, bit(b, 14), 4) || !skip_if(cursor, bit(b, 15), 4)) {
        return std::nullopt;
    }

    // 23 is the least an entry takes without optional fields and bit takes: flag byte, one varint
    // byte, 20 bytes and 1 byte.
    const CountRead entries = cursor_read_count(cursor, 23);
    if (!entries.ok) return std::nullopt;
    for (uint32_t i = 0; i < entries.count; ++i) {
        const auto f = cursor.read_u8();
        if (!f || *f >= 32 || cursor.at_end()) return std::nullopt;
        if (!read_varint(cursor, 0x7F) || !cursor.skip(20)) return std::nullopt;
        if (bit(*f, 0) && !read_varint(cursor, 0x7F)) return std::nullopt;
        if (!cursor.skip(1) || !skip_if(cursor, bit(*f, 1), 5) || !bits.take(cursor)) return std::nullopt;
        if (bit(*f, 2) && !cursor_skip_varint(cursor)) return std::nullopt;
        // Flags are below 32 here, so 16 or more means that bit 4 is set.
        if (!skip_if(cursor, bit(*f, 3), 4) || !skip_if(cursor, *f >= 16, 12)) return std::nullopt;
    }

    for (int i = 0; i < 3; ++i) {
        if (!skip_if(cursor, bit(a, i), 1)) return std::nullopt;
    }
    if (bit(a, 3) && !bits.take(cursor)) return std::nullopt;
    int32_t owner = 0;
    if (bit(a, 4)) {
        const auto raw = cursor.read_u32_le();
        if (!raw) return std::nullopt;
        owner = static_cast<int32_t>(*raw);
        if (owner < 0) return std::nullopt;
    }
    // The entity is known to be nonzero, so an absent owner, held as 0, passes this test.
    if (static_cast<uint32_t>(owner) == entity) return std::nullopt;

    if (bit(a, 5) && !read_flagged_u32(cursor).ok) return std::nullopt;
    if (bit(a, 6)) {
        if (!cursor.skip(8) || !cursor_read_string(cursor) || !cursor.skip(17) || !cursor_read_string(cursor)) {
            return std::nullopt;
        }
    }
    if (!skip_counted(cursor, 6) || !cursor.skip(4)) return std::nullopt;
    if (!skip_if(cursor, bit(a, 8), 4)) return std::nullopt;
    if (bit(a, 9) && !skip_sub_record(cursor, bits)) return std::nullopt;
    if (!skip_if(cursor, bit(a, 10), 9) || !skip_if(cursor, bit(a, 11), 8) || !skip_if(cursor, bit(a, 12), 4) ||
        !skip_if(cursor, bit(a, 13), 4)) {
        return std::nullopt;
    }
    if (!skip_counted(cursor, 4)) return std::nullopt;
    if (!skip_if(cursor, bit(a, 14), 8) || !skip_if(cursor, bit(a, 15), 4)) return std::nullopt;
    // Leftover bytes mean the flags were misread or this is another layout, so the owner found on
    // the way is dropped too.
    if (!cursor.at_end()) return std::nullopt;
    return NpcParentRecord{entity, code.value, owner};
}

void select_main_target_arm(DispatchState& state) {
    if (!state.whole || !state.is(0x34, 0x38)) return;
    const auto id = parse_main_target_selection(state.payload());
    if (!id) return;
    store::StoreLock* store = state.processor.store.get();
    std::optional<std::string> name;
    // The lock taken for the selection is released before the name is looked up. Without a store
    // the selection is still logged, with no name.
    if (store) {
        set_selected_main_target(*store, *id);
        name = store::player_name_of(*store, *id);
    }
    LOG_INFO(kDispatcherArmsLog, "[GAME_TARGET_SELECTED] actor={} name={}", *id, common::debug_optional(name));
}

void compact_damage_fallback_arm(DispatchState& state) {
    if (state.damage_handled || !state.whole || !state.is(0x04, 0x38)) return;
    const auto hit = read_compact_hit(state.payload());
    if (!hit) return;
    if (store::StoreLock* store = state.processor.store.get()) record_compact_hit(state.processor, *store, *hit);
    // Set even when there was no store to record the hit in, because the frame was understood.
    state.damage_handled = true;
}

void summon_link_arm(DispatchState& state) {
    if (!state.is(0x04, 0x8D)) return;
    const auto link = parse_summon_link(state.frame, state.payload_offset());
    if (!link) return;
    if (store::StoreLock* store = state.processor.store.get()) {
        // The link is made either way; an entity the store does not hold as a summon takes the
        // forced path.
        if (store::is_summon_entity(*store, link->summon)) {
            store::link_summon(*store, link->owner, link->summon);
        } else {
            store::force_link(*store, link->owner, link->summon);
        }
    }
    // The offset counts from the start of the frame, not of the payload, so the whole frame is
    // passed along. The name belongs to the owner, not to the summon.
    if (link->name_length > 0) {
        bind_name_from_packet(state.processor, state.frame, link->owner, link->name_offset, link->name_length);
    }
}

void npc_parent_record_arm(DispatchState& state) {
    if (!state.is(0x41, 0x36)) return;
    const auto record = parse_npc_parent_record(state.payload());
    if (!record) return;
    // Set before the early returns below: once the record parses, the NPC creation row leaves this
    // 41 36 frame alone, whether the entity gets linked, unlinked or skipped.
    state.npc_parent_handled = true;
    store::StoreLock* store = state.processor.store.get();
    // A record without an owner is still news: it ends any link the entity had.
    if (record->owner == 0) {
        if (store) store::unlink_summon(*store, record->entity);
        return;
    }
    if (store) {
        // An entity that already has a player name is not turned into a mob.
        if (store::player_name_of(*store, record->entity)) return;
        store::append_mob(*store, record->entity, record->npc_code, false);
        store::link_summon_owner(*store, record->entity, static_cast<uint32_t>(record->owner));
    }
    LOG_DEBUG(kDispatcherArmsLog, "[NPC_PARENT] entity={} npc={} owner={}", record->entity, record->npc_code, record->owner);
}

}  // namespace protocol
