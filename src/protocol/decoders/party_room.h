#pragma once
// Party family dispatch (00 90, 02 97, 0B 61, 0B 97, 0D 90, 16 97, 1D 97,
// 56 36), looked at before the main opcode match, and the party-recruitment
// room (02 97) with its single-row updates.

#include <optional>

#include "protocol/wire.h"
#include "store/data_storage.h"

namespace protocol {

struct StreamProcessor;

using store::PartyRoom;
using store::PartyRoomMember;

// Whether the frame was taken by the party family.
bool dispatch_party_family(StreamProcessor& processor, ByteView frame);

// The room payload of 02 97; none unless it ends exactly two bytes after its
// last row. Rows without a home server are read and dropped; the rest are
// sorted by slot (stable).
std::optional<PartyRoom> parse_party_room(ByteView payload);

// One row at `cursor`, which moves past it. The gap after the gear score
// (0 or 1 byte) is found by the home-server anchor, a known server, the next
// row's slot or, for the last row, the bytes left.
std::optional<PartyRoomMember> parse_party_room_member(ByteView payload, int64_t& cursor, bool is_last);

// 0B 97: one row with a home server that fills the payload.
std::optional<PartyRoomMember> parse_single_party_member(ByteView payload);

// Replaces the store's room.
void store_party_room(store::StoreLock* store, const PartyRoom& room);

// Replaces the rows of the member's slot or key, or adds it; nothing while no
// room is stored.
void update_party_room_member(store::StoreLock* store, const PartyRoomMember& member);

// Gear score and combat power by (home server, name); under the caller's
// write lock.
void record_room_member_stats(store::DataStorage& store, const PartyRoomMember& member);

}  // namespace protocol
