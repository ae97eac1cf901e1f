/*
 * Checks the parser for party rooms and the dispatcher for the party messages around it. RoomRow
 * and Room write payloads field by field; parse_party_room() is tested on these alone, above all
 * on how it finds its way past an unannounced gap byte in a row. PartyFamilyTest then sends whole
 * frames through dispatch_party_family() and compares its return value, accepted or refused, with
 * the state of the store. Messages build on each other there: single rows and readiness changes
 * act on a room stored before, and soul gains on a pet list held before.
 */
#include "protocol/decoders/party_room.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "game_frames.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// A member row with a layout that depends on flags: 0x04 adds the home server, 0x08 the current
// server and 0x10 eight more bytes. 0x02 adds nothing to what is written here.
struct RoomRow {
    uint8_t flags = 0x04 | 0x02;
    uint8_t slot = 1;
    uint16_t home = 1001;
    uint64_t low_key = 11;
    std::string name = "Alpha";
    uint32_t job = 9, level = 50, gear = 3000;
    // Zero bytes between the gear score and what follows. No field announces them, so the parser
    // has to work out whether one is there.
    int gap = 0;
    uint16_t current = 1002;
    uint8_t anchor = 1;
    int64_t power = 150'000;
    uint8_t online = 1, status = 3;
    // The home server as written, when it should differ from the key's.
    std::optional<uint16_t> written_home;

    // The home server fills the top 16 bits, so the key names a server even when the row does not
    // write one. low_key has to fit in the 48 bits below.
    uint64_t key() const { return (static_cast<uint64_t>(home) << 48) | low_key; }

    Bytes bytes() const {
        Bytes out = join({{flags, slot}, le64(key()), {static_cast<uint8_t>(name.size())}, Bytes(name.begin(), name.end()),
                          le32(job), le32(level), le32(gear), Bytes(static_cast<size_t>(gap), 0x00)});
        if (flags & 0x04) out = join({out, le16(written_home.value_or(home))});
        if (flags & 0x08) out = join({out, le16(current)});
        out = join({out, {anchor}, le64(static_cast<uint64_t>(power)), {0}});
        if (flags & 0x10) out = join({out, Bytes(8, 0)});
        return join({out, {online, status}});
    }
};

// The row count is written as one byte in front of the rows. The tail is kept apart so that tests
// can make it too long or too short.
struct Room {
    uint32_t id = 5;
    std::string title = "Run";
    std::vector<RoomRow> rows;
    Bytes tail = {0, 0};

    Bytes bytes() const {
        Bytes out = join({le32(id), {static_cast<uint8_t>(title.size())}, Bytes(title.begin(), title.end()), {4},
                          le32(700), {0, 0}, le64(99), {0, 0}, {1}, {static_cast<uint8_t>(rows.size())}});
        for (const auto& r : rows) out = join({out, r.bytes()});
        return join({out, tail});
    }
};

// Give different low_key values for different members, as the key identifies a member across
// messages.
RoomRow row(uint8_t slot, const std::string& name, uint64_t low_key) {
    RoomRow r;
    r.slot = slot;
    r.name = name;
    r.low_key = low_key;
    return r;
}

std::vector<std::string> names(const PartyRoom& room) {
    std::vector<std::string> out;
    for (const auto& m : room.members) out.push_back(m.name);
    return out;
}

TEST(PartyRoomTest, ReadsRoomAndRows) {
    Room room;
    RoomRow second = row(2, "Bravo", 12);
    // The row still has to be read to its exact end, or Carol behind it could not be found.
    second.flags = 0x08 | 0x10;  // no home server: read, then dropped
    RoomRow third = row(3, "Carol", 13);
    third.flags = 0x02 | 0x04 | 0x08 | 0x10;
    third.gap = 1;
    room.rows = {row(1, "Alpha", 11), second, third};
    const Bytes payload = room.bytes();
    const auto parsed = parse_party_room(view(payload));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->title, "Run");
    EXPECT_EQ(parsed->room_id, 5u);
    EXPECT_EQ(parsed->dungeon_id, 700u);
    EXPECT_EQ(parsed->leader_key, 99u);
    EXPECT_EQ(parsed->max_members, 4);
    EXPECT_EQ(parsed->state, 1);
    // Bravo is gone although the row count said three, and Carol is now the second member.
    ASSERT_EQ(names(*parsed), (std::vector<std::string>{"Alpha", "Carol"}));
    const auto& carol = parsed->members[1];
    EXPECT_EQ(carol.home_server, 1001);
    EXPECT_EQ(carol.current_server, 1002);
    EXPECT_EQ(carol.combat_power, 150'000);
    EXPECT_EQ(carol.gear_score, 3000u);
    EXPECT_EQ(carol.member_id, third.key());
    EXPECT_EQ(carol.presence, 1);
    EXPECT_EQ(carol.status, 3);
    EXPECT_TRUE(carol.online);  // ready

    // Two bytes must be left after the last row: three or one make the whole room invalid.
    Room extra = room;
    extra.tail = {0, 0, 0};
    EXPECT_FALSE(parse_party_room(view(extra.bytes())));
    extra.tail = {0};
    EXPECT_FALSE(parse_party_room(view(extra.bytes())));
}

TEST(PartyRoomTest, RowsSortedBySlotKeepingWireOrder) {
    Room room;
    // Alpha and Ace share slot 1. Alpha was written first and stays first, so the sort has to be
    // stable.
    room.rows = {row(3, "Carol", 13), row(1, "Alpha", 11), row(2, "Bravo", 12), row(1, "Ace", 14)};
    const auto parsed = parse_party_room(view(room.bytes()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(names(*parsed), (std::vector<std::string>{"Alpha", "Ace", "Bravo", "Carol"}));
}

TEST(PartyRoomTest, GapRules) {
    struct Case {
        const char* label;
        RoomRow first;
        RoomRow last;
        bool ok;
    };
    // Takes the row by value, so the shared rows a and b stay unchanged from case to case.
    auto with = [](RoomRow r, auto change) {
        change(r);
        return r;
    };
    const RoomRow a = row(1, "Alpha", 11), b = row(2, "Bravo", 12);
    // With a home server written, the row fits if that server is the key's or a known one and the
    // anchor byte is in range: 1 passes, 5 does not. Without one, the next row's slot decides:
    // after slot 1, slot 2 is found and slot 4 is not. The last row has no successor, so the
    // remaining length decides, and one gap byte is allowed but not two.
    const Case cases[] = {
        {"anchor, no gap", a, b, true},
        {"anchor after a gap byte", with(a, [](RoomRow& r) { r.gap = 1; }), b, true},
        {"anchor byte out of range", with(a, [](RoomRow& r) { r.anchor = 5; }), b, false},
        // The key names another server; the written one is known.
        {"known server", with(a, [](RoomRow& r) { r.written_home = 1003; }), b, true},
        {"unknown server", with(a, [](RoomRow& r) { r.written_home = 3001; }), b, false},
        {"next slot", with(a, [](RoomRow& r) { r.flags = 0; }), b, true},
        {"next slot after a gap", with(a, [](RoomRow& r) { r.flags = 0x08, r.gap = 1; }), b, true},
        {"next slot missing", with(a, [](RoomRow& r) { r.flags = 0; }), with(b, [](RoomRow& r) { r.slot = 4; }), false},
        {"last row by length", a, with(b, [](RoomRow& r) { r.flags = 0x10, r.gap = 1; }), true},
        {"last row two bytes over", a, with(b, [](RoomRow& r) { r.flags = 0, r.gap = 2; }), false},
    };
    for (const auto& c : cases) {
        Room room;
        room.rows = {c.first, c.last};
        // This asks just whether the room was parsed. Rows without a home server are dropped from
        // the members, yet their case still counts as a success.
        EXPECT_EQ(parse_party_room(view(room.bytes())).has_value(), c.ok) << c.label;
    }
}

struct PartyFamilyTest : ::testing::Test {
    DecodeFixture fx;

    // Returns whether the message was accepted, which does not mean that the store changed: a
    // single row without a room is accepted and changes nothing.
    bool dispatch(uint8_t first, uint8_t second, const Bytes& payload) {
        const Bytes frame = framed(join({{first, second}, payload}));
        return dispatch_party_family(*fx.processor, view(frame));
    }

    // Returns a copy made under the lock, so each call shows the state at that moment.
    std::optional<PartyRoom> room() const {
        std::shared_lock lock(fx.store->mutex);
        return fx.store->data.party_room;
    }
};

TEST_F(PartyFamilyTest, RoomAndSingleRows) {
    Room r;
    r.rows = {row(1, "Alpha", 11), row(2, "Bravo", 12), row(3, "Carol", 13)};
    // A single row before any room changes nothing.
    EXPECT_TRUE(dispatch(0x0B, 0x97, row(2, "Dave", 20).bytes()));
    EXPECT_FALSE(room());

    ASSERT_TRUE(dispatch(0x02, 0x97, r.bytes()));
    ASSERT_TRUE(room());
    {
        std::shared_lock lock(fx.store->mutex);
        // Member stats are kept under home server and name, not under the key. The scope releases
        // the lock before the next message changes the store.
        const auto& stats = fx.store->data.party_room_members.at({1001, "Bravo"});
        EXPECT_EQ(stats.gear_score, 3000u);
        EXPECT_EQ(stats.combat_power, 150'000);
    }

    // Slot 2 is replaced, and Carol's key, now in slot 2's row, leaves slot 3.
    EXPECT_TRUE(dispatch(0x0B, 0x97, row(2, "Carol", 13).bytes()));
    // Three members become two: Bravo lost slot 2 to the new row, and Carol's old row went away
    // because a key may appear once.
    EXPECT_EQ(names(*room()), (std::vector<std::string>{"Alpha", "Carol"}));

    RoomRow no_home = row(3, "Erin", 30);
    // A room drops such a row and goes on, but as a single message it is refused. So is a complete
    // row with one byte too many.
    no_home.flags = 0;
    EXPECT_FALSE(dispatch(0x0B, 0x97, no_home.bytes()));
    EXPECT_FALSE(dispatch(0x0B, 0x97, join({row(3, "Erin", 30).bytes(), {0}})));
    EXPECT_EQ(room()->members.size(), 2u);

    // Readiness by key: 9 bytes only.
    const uint64_t alpha = row(1, "Alpha", 11).key();
    // Eight key bytes and two more make ten, so the message is refused and Alpha stays online.
    // With nine bytes the last one, 0, sets her offline.
    EXPECT_FALSE(dispatch(0x16, 0x97, join({le64(alpha), {0, 0}})));
    EXPECT_TRUE(room()->members[0].online);
    EXPECT_TRUE(dispatch(0x16, 0x97, join({le64(alpha), {0}})));
    EXPECT_FALSE(room()->members[0].online);

    EXPECT_TRUE(dispatch(0x1D, 0x97, {1, 2, 3}));
    // 1D 97 removes the stored room.
    EXPECT_FALSE(room());
}

// A room row counts as the own character when both name and home server match. Its key is then
// added to the active checklist character as a persistent id.
TEST_F(PartyFamilyTest, OwnRowBindsTheChecklistCharacter) {
    {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.own_char_name = "Alpha";
        fx.store->data.local_server_id = 1001;
    }
    {
        // The checklist has a mutex of its own, separate from the store's.
        std::lock_guard lock(fx.store->data.checklist.mutex);
        auto& checklist = fx.store->data.checklist.value;
        auto& active = checklist.characters["alpha-1001"];
        active.nickname = "Alpha";
        active.server_id = 1001;
        active.seen_at_ms = 1;
        checklist.active_key = "alpha-1001";
    }
    auto ids = [&] {
        std::lock_guard lock(fx.store->data.checklist.mutex);
        return fx.store->data.checklist.value.characters["alpha-1001"].persistent_ids;
    };
    // Same name, another home server: not the own character.
    RoomRow other = row(1, "Alpha", 11);
    // This changes the key as well, since the server is part of it.
    other.home = 1002;
    Room r;
    r.rows = {other};
    ASSERT_TRUE(dispatch(0x02, 0x97, r.bytes()));
    EXPECT_TRUE(ids().empty());

    r.rows = {row(1, "Alpha", 11)};
    ASSERT_TRUE(dispatch(0x02, 0x97, r.bytes()));
    // The key is 1001 shifted left by 48 plus 11, so the id reads room:281756451687366667. The
    // first room left nothing behind.
    EXPECT_EQ(ids(), (std::vector<std::string>{"room:" + std::to_string(row(1, "Alpha", 11).key())}));
}

TEST_F(PartyFamilyTest, OwnCombatPowerAndFrameChecks) {
    // The second 64-bit value is the combat power. All bits set is refused, and so is a payload of
    // 17 bytes in place of 16.
    EXPECT_FALSE(dispatch(0x56, 0x36, join({le64(0), le64(~uint64_t{0})})));
    EXPECT_FALSE(dispatch(0x56, 0x36, join({le64(0), le64(5), {0}})));
    EXPECT_TRUE(dispatch(0x56, 0x36, join({le64(0), le64(180'000)})));
    {
        std::shared_lock lock(fx.store->mutex);
        // No own character is known yet, so the value is held as pending, with the power as the
        // first part.
        ASSERT_TRUE(fx.store->data.pending_own_combat_power);
        EXPECT_EQ(fx.store->data.pending_own_combat_power->first, 180'000u);
    }
    EXPECT_FALSE(dispatch(0x0B, 0x61, {0, 0, 0}));

    // The length must match the frame; the flag byte is not skipped here.
    Bytes frame = framed(join({{0x1D, 0x97}, {1}}));
    // Added after framing, so the frame is one byte longer than its prefix says.
    frame.push_back(0);
    EXPECT_FALSE(dispatch_party_family(*fx.processor, view(frame)));
    EXPECT_FALSE(dispatch_party_family(*fx.processor, view(framed({0xF3, 0x1D, 0x97}))));
    // Five bytes with the continuation bit set make a length prefix that is too long to read.
    EXPECT_FALSE(dispatch_party_family(*fx.processor, view(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x01})));
}

TEST_F(PartyFamilyTest, PetMessagesAreRouted) {
    // One pet, 1000, held with the value 2, followed by one soul entry: 1001 with 9.
    const Bytes list = join({le32(0), varint(1), le32(1000), le32(1000), le32(2), varint(1), le32(1001), le32(9), {0},
                             Bytes(2, 0)});
    EXPECT_TRUE(dispatch(0x00, 0x90, list));
    // No own character yet: the list is held as the login capture, its pets
    // and souls set from the list.
    {
        std::shared_lock lock(fx.store->mutex);
        ASSERT_TRUE(fx.store->data.pending_login_bonuses);
        const auto& held = fx.store->data.pending_login_bonuses->second;
        EXPECT_EQ(held.owned_pets, (std::vector<store::OwnedPet>{{1000, 2}}));
        EXPECT_EQ(held.pet_count, 1u);
        EXPECT_EQ(held.pet_souls, (std::map<uint32_t, uint32_t>{{1001, 9}}));
    }
    EXPECT_FALSE(dispatch(0x00, 0x90, join({le32(999), Bytes(8, 0)})));
    // Has the same shape as the refused message at the end, but 1200 is accepted as a pet id and
    // 1501 is not.
    EXPECT_TRUE(dispatch(0x0D, 0x90, join({{1}, le32(1200), le32(3)})));
    {
        // Soul gains during login reach the held capture.
        std::shared_lock lock(fx.store->mutex);
        const auto& held = fx.store->data.pending_login_bonuses->second;
        // The gain is added to the held capture: 1200 becomes a farming pet and gets 3 souls.
        EXPECT_EQ(held.farming_pet_ids, (std::vector<uint32_t>{1200}));
        EXPECT_EQ(held.pet_souls->at(1200), 3u);
    }
    EXPECT_FALSE(dispatch(0x0D, 0x90, join({{1}, le32(1501), le32(3)})));
}

}  // namespace
}  // namespace protocol
