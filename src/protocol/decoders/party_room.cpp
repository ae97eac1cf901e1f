/*
 * Parses party rooms and single member updates, keeps the stored room current, and dispatches
 * whole frames of the related opcodes. Member rows vary in length, so the row parser works out
 * where each tail begins and moves a shared cursor from row to row; a room is accepted only if the
 * cursor ends exactly where it should. Store changes are made under the store's write lock. When
 * the player's own row is among them, the checklist is bound afterwards under its own mutex.
 */
#include "protocol/decoders/party_room.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "gamedata/game_servers.h"
#include "protocol/decoders/genus_pets.h"
#include "protocol/decoders/pet_collection.h"
#include "protocol/stream_processor.h"
#include "store/checklist.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr uint8_t kReady = 0x02;
constexpr uint8_t kHomeServer = 0x04;
constexpr uint8_t kCurrentServer = 0x08;
constexpr uint8_t kExtraBytes = 0x10;

// Little-endian reads at absolute offsets. The read methods do not check bounds, so has() or an
// equivalent length test must come first.
struct Reader {
    ByteView data;
    int64_t n;
    bool has(int64_t at, int64_t width) const { return at >= 0 && at + width <= n; }
    uint8_t u8(int64_t at) const { return data[static_cast<size_t>(at)]; }
    uint16_t u16(int64_t at) const { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); }
    uint32_t u32(int64_t at) const { return peek_u32_le(data, at); }
    uint64_t u64(int64_t at) const { return u32(at) | (static_cast<uint64_t>(u32(at + 4)) << 32); }
};

struct ChecklistBind {
    store::ServerId server = 0;
    std::string name;
    uint64_t key = 0;
};

// Both name and home server must match, since the same name may exist on another server. A member
// without a home server cannot match.
std::optional<ChecklistBind> own_member(const store::DataStorage& s, const PartyRoomMember& m) {
    if (!s.own_char_name || !s.local_server_id) return std::nullopt;
    if (m.name != *s.own_char_name || !m.home_server || *m.home_server != *s.local_server_id) return std::nullopt;
    return ChecklistBind{*m.home_server, m.name, m.member_id};
}

// Callers collect the bind while holding the store lock and call this after releasing it, so this
// code does not hold both locks at once.
void bind_checklist(store::StoreLock& store, const std::optional<ChecklistBind>& bind, int64_t now) {
    if (!bind) return;
    std::lock_guard lock(store.data.checklist.mutex);
    store::bind_checklist_character(store.data.checklist.value, bind->server, bind->name, "room", bind->key, now);
}

void sort_by_slot(std::vector<PartyRoomMember>& members) {
    // Stable, so rows that share a slot keep their earlier order.
    std::stable_sort(members.begin(), members.end(),
                     [](const PartyRoomMember& a, const PartyRoomMember& b) { return a.slot < b.slot; });
}

// Length varint at the frame's start: (value, width), or none when it ends
// past five bytes or past the frame.
std::optional<std::pair<uint64_t, int64_t>> frame_length(ByteView frame) {
    // Seven bits per byte, lowest first: 0x96 0x01 gives 22 + 128 = 150 with width 2.
    uint64_t value = 0;
    for (int64_t i = 0; i < 5 && i < static_cast<int64_t>(frame.size()); ++i) {
        const uint8_t b = frame[static_cast<size_t>(i)];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return std::make_pair(value, i + 1);
    }
    return std::nullopt;
}

void take_genus_pet_list(StreamProcessor& processor, ByteView payload, const GenusPetList& list) {
    // Without a parsable bundle the capture starts from empty bonuses, so the pets and souls from
    // the list are still held.
    store::LocalPlayerBonuses capture = parse_genus_pets_bundle(payload).value_or(store::LocalPlayerBonuses{});
    std::vector<store::OwnedPet> owned;
    owned.reserve(list.first.size());
    for (const auto& [pet, level] : list.first) owned.push_back(store::OwnedPet{pet, level});
    apply_owned_pets(capture, std::move(owned));
    capture.pet_souls = list.second;
    hold_pending_bonuses(processor, std::move(capture));
}

}  // namespace

// Reads one row at the cursor: flags, slot, member id, name, three numbers, then a tail whose size
// depends on the flags. Up to one extra byte may sit before the tail, and finding that gap is most
// of the work. The cursor moves only on success.
std::optional<PartyRoomMember> parse_party_room_member(ByteView payload, int64_t& cursor, bool is_last) {
    const Reader p{payload, static_cast<int64_t>(payload.size())};
    const int64_t b = cursor;
    if (!p.has(b, 11)) return std::nullopt;
    PartyRoomMember m;
    m.flags = p.u8(b);
    m.slot = p.u8(b + 1);
    m.member_id = p.u64(b + 2);
    const int64_t len = p.u8(b + 10);
    if (!p.has(b + 11, len)) return std::nullopt;
    const ByteView name = payload.subspan(static_cast<size_t>(b + 11), static_cast<size_t>(len));
    if (!is_valid_utf8(name)) return std::nullopt;
    m.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    const int64_t s = b + 11 + len;
    if (!p.has(s, 12)) return std::nullopt;
    m.class_code = p.u32(s);
    m.level = p.u32(s + 4);
    m.gear_score = p.u32(s + 8);

    const int64_t t0 = s + 12;
    const int64_t o = (m.flags & kCurrentServer) ? 2 : 0;
    const int64_t x = (m.flags & kExtraBytes) ? 8 : 0;
    // The byte after the server ids must be 1 to 4. The fixed 2 in the offset is the home server's
    // width, so this test applies only to rows that carry one.
    auto anchor_ok = [&](int64_t g) {
        return p.has(t0 + g + 2 + o, 1) && p.u8(t0 + g + 2 + o) >= 1 && p.u8(t0 + g + 2 + o) <= 4;
    };
    int64_t gap = -1;
    if (m.flags & kHomeServer) {
        // The top 16 bits of the member id repeat the home server, which confirms the gap: an id
        // of 0x03E9000000000001 expects 0x03E9 at the tail's start.
        const auto home = static_cast<uint16_t>(m.member_id >> 48);
        for (int64_t g = 0; g <= 1 && gap < 0; ++g) {
            if (anchor_ok(g) && p.u16(t0 + g) == home) gap = g;
        }
        // With no such match, a gap is taken only if exactly one of the two positions gives a
        // server in the table. Both or neither is ambiguous, and the row is refused.
        if (gap < 0) {
            auto known = [&](int64_t g) { return anchor_ok(g) && gamedata::server_name_by_id(p.u16(t0 + g)); };
            const bool zero = known(0), one = known(1);
            if (zero == one) return std::nullopt;
            gap = zero ? 0 : 1;
        }
    } else if (is_last) {
        // No home server and no following row, so the remaining length decides. The tail takes o +
        // x + 12 bytes and the room ends with two more, giving 14 without a gap and 15 with one.
        const int64_t left = p.n - t0;
        if (left == o + x + 14) {
            gap = 0;
        } else if (left == o + x + 15) {
            gap = 1;
        } else {
            return std::nullopt;
        }
    } else {
        // The next row should start right after this tail, and its second byte is its slot. The
        // gap that puts this row's slot plus one there is chosen, so rows without a home server
        // rely on consecutive slots.
        for (int64_t g = 0; g <= 1 && gap < 0; ++g) {
            const int64_t next_slot = t0 + g + o + x + 13;
            if (p.has(next_slot, 1) && p.u8(next_slot) == static_cast<uint8_t>(m.slot + 1)) gap = g;
        }
        if (gap < 0) return std::nullopt;
    }

    int64_t t = t0 + gap;
    // Home server, current server, anchor, combat power, one skipped byte, extra bytes, then
    // presence and status. With flags 0x0C that is 2 + 2 + 1 + 8 + 1 + 0 + 2 = 16.
    const int64_t tail = ((m.flags & kHomeServer) ? 2 : 0) + o + 1 + 8 + 1 + x + 2;
    if (!p.has(t, tail)) return std::nullopt;
    if (m.flags & kHomeServer) {
        m.home_server = p.u16(t);
        t += 2;
    }
    if (m.flags & kCurrentServer) {
        m.current_server = p.u16(t);
        t += 2;
    }
    t += 1;  // anchor
    m.combat_power = static_cast<int64_t>(p.u64(t));
    t += 8 + 1 + x;
    m.presence = p.u8(t);
    m.status = p.u8(t + 1);
    m.online = (m.flags & kReady) != 0;
    cursor = t + 2;
    return m;
}

// Reads the header, whose fields after the title shift by its length, then the rows. One bad row
// rejects the whole room, because the start of the next one would be unknown.
std::optional<PartyRoom> parse_party_room(ByteView payload) {
    const Reader p{payload, static_cast<int64_t>(payload.size())};
    if (p.n < 5) return std::nullopt;
    const int64_t title_len = p.u8(4);
    if (p.n < title_len + 5) return std::nullopt;
    const ByteView title = payload.subspan(5, static_cast<size_t>(title_len));
    // The header takes 24 bytes besides the title, so this one test covers the fixed reads below.
    if (!is_valid_utf8(title) || p.n < title_len + 24) return std::nullopt;
    PartyRoom room;
    room.room_id = p.u32(0);
    room.title.assign(reinterpret_cast<const char*>(title.data()), title.size());
    const int64_t t = title_len;
    room.max_members = p.u8(5 + t);
    room.dungeon_id = p.u32(6 + t);
    room.leader_key = p.u64(12 + t);
    room.state = p.u8(22 + t);
    const int rows = p.u8(23 + t);
    int64_t cursor = 24 + t;
    for (int r = 1; r <= rows; ++r) {
        auto member = parse_party_room_member(payload, cursor, r == rows);
        if (!member) return std::nullopt;
        // A row without a home server is still parsed to move the cursor, but left out of the
        // room, so members may hold fewer entries than the row count.
        if (member->home_server) room.members.push_back(std::move(*member));
    }
    // Exactly two bytes must remain. This strictness lets callers try the payload as a room first
    // and fall back to other layouts.
    if (cursor + 2 != p.n) return std::nullopt;
    sort_by_slot(room.members);
    return room;
}

// The same row format alone in a payload: it must carry a home server and end at the last byte,
// with no trailing bytes as in a room.
std::optional<PartyRoomMember> parse_single_party_member(ByteView payload) {
    int64_t cursor = 0;
    auto member = parse_party_room_member(payload, cursor, true);
    if (!member || !member->home_server || cursor != static_cast<int64_t>(payload.size())) return std::nullopt;
    return member;
}

void record_room_member_stats(store::DataStorage& s, const PartyRoomMember& m) {
    if (!m.home_server) return;
    auto& stats = s.party_room_members[std::make_pair(*m.home_server, m.name)];
    // Zero leaves an earlier value in place, so a row lacking a figure does not erase one already
    // known.
    if (m.gear_score != 0) stats.gear_score = m.gear_score;
    if (m.combat_power > 0) stats.combat_power = m.combat_power;
}

void store_party_room(store::StoreLock* store, const PartyRoom& room) {
    if (!store) return;
    const int64_t now = store::store_now_ms();
    std::optional<ChecklistBind> bind;
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        for (const auto& m : room.members) {
            // The first matching row is kept and the search stops; the bind is a copy, so it stays
            // valid after the lock is released.
            if ((bind = own_member(s, m))) break;
        }
        for (const auto& m : room.members) record_room_member_stats(s, m);
        s.party_room = room;
        s.party_room_ms = now;
        s.identity_generation += 1;
    }
    bind_checklist(*store, bind, now);
}

void update_party_room_member(store::StoreLock* store, const PartyRoomMember& member) {
    if (!store) return;
    std::optional<ChecklistBind> bind;
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        // Without a stored room the update is dropped whole, stats and checklist included.
        if (!s.party_room) return;
        bind = own_member(s, member);
        record_room_member_stats(s, member);
        auto& rows = s.party_room->members;
        // Matching on slot or id covers both a member who changed slot and a newcomer who took
        // one. If member A moves from slot 1 to slot 2, A's old row and the former slot 2 row both
        // go.
        std::erase_if(rows, [&](const PartyRoomMember& m) {
            return m.slot == member.slot || m.member_id == member.member_id;
        });
        rows.push_back(member);
        sort_by_slot(rows);
        s.identity_generation += 1;
    }
    bind_checklist(*store, bind, store::store_now_ms());
}

namespace {

// A whole frame of the family's opcodes, d its header width.
[[gnu::noinline]] bool dispatch_party_frame(StreamProcessor& processor, ByteView frame, int64_t d) {
    // Returns true when the frame was recognised and its payload accepted, even if there is no
    // store to write to. A payload that fails its parser or size check gives false.
    const uint8_t first = frame[static_cast<size_t>(d)];
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    const ByteView payload = frame.subspan(static_cast<size_t>(d + 2));
    const auto size = static_cast<int64_t>(payload.size());
    store::StoreLock* store = processor.store.get();

    if (second == 0x90) {
        if (first == 0x00) {
            const auto list = parse_genus_pet_list(payload);
            if (!list) return false;
            take_genus_pet_list(processor, payload, *list);
            return true;
        }
        if (first == 0x0D) {
            const auto pets = parse_pet_collection(payload);
            if (!pets) return false;
            handle_genus_pets_packet(processor, *pets);
            return true;
        }
        return false;
    }
    if (first == 0x0B && second == 0x61) {
        // Settling is a side effect only: the frame is still reported as not handled.
        if (store) store::settle_own_combat_power(*store);
        return false;
    }
    if (first == 0x56 && second == 0x36) {
        if (size != 16) return false;
        const auto v = static_cast<int64_t>(Reader{payload, size}.u64(8));
        // A value with the top bit set turns negative in the cast and is refused.
        if (v < 0) return false;
        if (store) store::set_pending_own_combat_power(*store, v);
        return true;
    }
    if (second != 0x97) return false;
    switch (first) {
        case 0x02: {
            const auto room = parse_party_room(payload);
            if (!room) return false;
            store_party_room(store, *room);
            return true;
        }
        case 0x0B: {
            const auto member = parse_single_party_member(payload);
            if (!member) return false;
            update_party_room_member(store, *member);
            return true;
        }
        case 0x16:
            // Eight bytes of member id and one byte that is nonzero when the member is online.
            if (size != 9) return false;
            if (store) store::set_room_member_online(*store, Reader{payload, size}.u64(0), payload[8] != 0);
            return true;
        case 0x1D:
            if (store) store::clear_party_room(*store);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool dispatch_party_family(StreamProcessor& processor, ByteView frame) {
    const auto n = static_cast<int64_t>(frame.size());
    const auto length = frame_length(frame);
    if (!length) return false;
    const auto [value, d] = *length;
    // The length value counts four bytes beyond what follows the varint: a 20-byte frame with a
    // 1-byte varint must state 23, as 23 + 1 = 20 + 4. The second test guarantees both opcode
    // bytes exist before they are read.
    if (value + static_cast<uint64_t>(d) != static_cast<uint64_t>(n) + 4 || n < d + 2) return false;
    // Every opcode of the family ends in one of these bytes; most frames
    // are turned away here.
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    if (second != 0x90 && second != 0x61 && second != 0x36 && second != 0x97) return false;
    return dispatch_party_frame(processor, frame, d);
}

}  // namespace protocol
