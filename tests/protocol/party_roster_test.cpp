/*
 * Builds party roster messages byte by byte, feeds them to decode_party_roster and
 * handle_party_roster_frame, and checks the decoded fields or the store. Roster::bytes writes the
 * header, the sections its flags choose, the members and the tail, with one BitWriter passed
 * through the members in order. The refusal cases each change the accepted roster from
 * two_members. The last test wraps those same bytes in a frame and reads the outcome from the
 * store under its lock.
 */
#include "protocol/decoders/party_roster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "game_frames.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// Single-bit fields share bit bytes across the whole message: a byte is
// written where a bit is read with none left.
struct BitWriter {
    // Bits taken so far in the message. Members take three each, so two members use six bits and
    // share one byte; the ninth bit, the last of a third member, would start a second byte.
    int used = 0;
    // Returns a byte to append, or nothing; the bits themselves are always zero. Calls must come
    // in wire order, since the one that finds used at a multiple of 8 decides where the byte
    // lands.
    Bytes bit() {
        const bool fresh = used % 8 == 0;
        ++used;
        return fresh ? Bytes{0x00} : Bytes{};
    }
};

struct RosterMember {
    uint8_t flags = 0;
    uint8_t slot = 1;
    uint16_t server = 1001;
    std::string name = "Alpha";
    uint32_t job = 9;
    uint64_t hp = 500;
    uint64_t max_hp = 1000;
    uint32_t level = 60;
    uint32_t gear = 3000;
    int64_t power = 123'456;

    // The writer comes by reference because its count must carry over to the next member; a new
    // writer per member would put a bit byte into each.
    Bytes bytes(BitWriter& bits) const {
        Bytes out = join({{flags, slot}, le32(0), le16(server), {0, 0}, counted_text("x"), Bytes(8, 0), counted_text(name), le32(job),
                          varint(hp), varint(max_hp), Bytes(48, 0), bits.bit()});
        if (flags & 1) out = join({out, counted_text("note")});
        if (flags & 2) out = join({out, Bytes(4, 0)});
        // Elements of a braced list are evaluated left to right, so the two bits are taken in the
        // order they are written.
        out = join({out, le32(level), le32(7), le32(gear), bits.bit(), bits.bit()});
        // Two entries of different length: the one starting with 0 ends after its five bytes, the
        // one starting with 1 also has a varint.
        if (flags & 4) out = join({out, varint(2), {0}, Bytes(5, 0), {1}, Bytes(5, 0), varint(300)});
        return join({out, le64(static_cast<uint64_t>(power)), {0}});
    }
};

struct Roster {
    uint8_t h = 0;
    uint64_t party_id = 42;
    std::vector<RosterMember> members;
    Bytes tail = {0};

    Bytes bytes() const {
        BitWriter bits;
        Bytes out = join({{h}, le64(party_id), Bytes(16, 0)});
        if (h & 0x01) out = join({out, {1}, Bytes(8, 0), Bytes(4, 0)});
        if (h & 0x02) out = join({out, varint(1), {1}, Bytes(5, 0), counted_text("ab"), Bytes(4, 0)});
        if (h & 0x04) out = join({out, varint(0)});
        if (h & 0x08) out = join({out, varint(1), {0}, varint(300), counted_text("ab"), Bytes(4, 0), counted_text("cd"), Bytes(16, 0)});
        out = join({out, varint(members.size())});
        for (const auto& m : members) out = join({out, m.bytes(bits)});
        if (h & 0x10) out = join({out, varint(1), {1}, counted_text("ef"), Bytes(32, 0), varint(1), Bytes(8, 0)});
        return join({out, tail});
    }
};

// Alpha has no optional parts and Bravo, with flags 7 (1 + 2 + 4), has all three, so one message
// covers both shapes.
Roster two_members() {
    Roster r;
    RosterMember bravo;
    bravo.slot = 2;
    bravo.name = "Bravo";
    bravo.server = 2005;
    bravo.job = 29;
    bravo.flags = 7;
    r.members = {RosterMember{}, bravo};
    return r;
}

TEST(PartyRosterTest, ReadsMembersWithEverySection) {
    // 0x1F sets the bits 0x01 to 0x10 together, so the second pass writes five optional sections,
    // four before the members and one after.
    for (uint8_t h : {uint8_t{0}, uint8_t{0x1F}}) {
        Roster r = two_members();
        r.h = h;
        const Bytes payload = r.bytes();
        const auto roster = decode_party_roster(view(payload));
        // The cast prints a number; a uint8_t would be streamed as a character.
        ASSERT_TRUE(roster) << int(h);
        EXPECT_EQ(roster->party_id, 42u);
        ASSERT_EQ(roster->members.size(), 2u);
        EXPECT_EQ(roster->members[1].name, "Bravo");
        EXPECT_EQ(roster->members[1].server_id, 2005);
        EXPECT_EQ(roster->members[1].job_code, 29u);
        EXPECT_EQ(roster->members[0].max_hp, 1000);
        EXPECT_EQ(roster->members[0].combat_power, 123'456);
    }
    // No members: 25 bytes, a zero count and the final byte.
    const Bytes empty = Roster{}.bytes();
    ASSERT_EQ(empty.size(), 27u);
    ASSERT_TRUE(decode_party_roster(view(empty)));
    EXPECT_TRUE(decode_party_roster(view(empty))->members.empty());
}

TEST(PartyRosterTest, AnyBrokenRuleDropsTheMessage) {
    const std::pair<const char*, std::function<void(Roster&)>> cases[] = {
        {"seven members",
         [](Roster& r) {
             r.members.clear();
             for (int i = 0; i < 7; ++i) {
                 RosterMember m;
                 // i = 6 gives 6 % 6 + 1 = 1, so the slots stay within 1 to 6.
                 m.slot = static_cast<uint8_t>(i % 6 + 1);
                 m.name = "Name" + std::to_string(i);
                 r.members.push_back(m);
             }
         }},
        {"same name on another server", [](Roster& r) { r.members[1].name = "Alpha"; }},
        {"unknown server", [](Roster& r) { r.members[1].server = 3001; }},
        {"no final byte", [](Roster& r) { r.tail = {}; }},
        {"two final bytes", [](Roster& r) { r.tail = {0, 0}; }},
        {"slot 0", [](Roster& r) { r.members[0].slot = 0; }},
        {"flags 8", [](Roster& r) { r.members[0].flags = 8; }},
        {"job 4", [](Roster& r) { r.members[0].job = 4; }},
        {"hp above max", [](Roster& r) { r.members[0].hp = 1001; }},
        {"level 0", [](Roster& r) { r.members[0].level = 0; }},
        {"gear 10000", [](Roster& r) { r.members[0].gear = 10'000; }},
        {"negative power", [](Roster& r) { r.members[0].power = -1; }},
        {"space in name", [](Roster& r) { r.members[0].name = "Al pha"; }},
        {"33 characters", [](Roster& r) { r.members[0].name = std::string(33, 'a'); }},
        {"header flags 0x20", [](Roster& r) { r.h = 0x20; }},
    };
    for (const auto& [label, change] : cases) {
        // Starting again from the accepted roster keeps one case's change from causing the next
        // refusal.
        Roster r = two_members();
        change(r);
        const Bytes payload = r.bytes();
        EXPECT_FALSE(decode_party_roster(view(payload))) << label;
    }
    // Every cut of a valid message fails too.
    const Bytes whole = two_members().bytes();
    for (size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(decode_party_roster(view(whole).first(n))) << n;
    }
}

TEST(PartyRosterTest, FrameRecordsRosterAndStatsByName) {
    DecodeFixture fx;
    {
        std::unique_lock lock(fx.store->mutex);
        // Binds entity 100 to Alpha alone. HP is stored by entity id, so only this member can get
        // any.
        fx.store->data.nicknames[100] = "Alpha";
    }
    // A flag byte after the length is allowed.
    const Bytes frame = framed(join({{0xF3, 0x00, 0x92}, two_members().bytes()}));
    handle_party_roster_frame(*fx.processor, view(frame));

    std::shared_lock lock(fx.store->mutex);
    const auto& s = fx.store->data;
    ASSERT_FALSE(s.party_rosters.empty());
    EXPECT_EQ(s.party_rosters.back().key, 42u);
    EXPECT_EQ(s.party_rosters.back().nicknames, (std::vector<std::string>{"Alpha", "Bravo"}));
    // The unbound member still gets its name-keyed facts, but no HP.
    EXPECT_EQ(s.gear_score_by_name.at("Bravo"), 3000);
    EXPECT_EQ(s.party_combat_power_by_name.at("Bravo"), 123'456);
    // Bravo's job code 29 is stored as class 5.
    EXPECT_EQ(s.class_by_name.at("Bravo"), 5);
    EXPECT_TRUE(s.party_tag_by_name.contains("Bravo"));
    EXPECT_EQ(s.max_hp.at(100), 1000);
    EXPECT_EQ(s.max_hp.size(), 1u);
}

}  // namespace
}  // namespace protocol
