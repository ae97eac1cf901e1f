/*
 * Checks how decode_party_member_summary() turns 02 97 style payloads into facts about party
 * members. Payloads come in three shapes: a list of full rows, a compact roster with combat powers
 * behind a marker, and a room, which is stored as such and not read as a list. Facts go under the
 * entity when the name is already bound in nicknames, otherwise under the name. The names also
 * collect scores, from which the player's own name is inferred. Tests seed the store under an
 * exclusive lock, decode, then look at the result through read().
 */
#include "protocol/decoders/party_member_summary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "game_frames.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// One member as a list row. The defaults describe a valid member, so a test names just the fields
// it changes.
struct SummaryRow {
    std::string name;
    uint32_t job = 9;
    uint32_t level = 50;
    uint32_t gear = 3000;
    uint16_t sid = 1001;
    Bytes trailer;  // after the gear score

    // Member number, entity id, two bytes, server id, name, job, level, gear.
    Bytes bytes() const {
        return join({{1}, le32(77), {0, 0}, le16(sid), {static_cast<uint8_t>(name.size())}, text(name),
                     le32(job), le32(level), le32(gear), trailer});
    }
};

// The search for the combat power looks for the row's server id again; the value starts five bytes
// after that match, past the id and three more bytes.
Bytes summary_power_trailer(uint16_t sid, uint32_t power) { return join({le16(sid), {0, 0, 0}, le32(power)}); }

// The group id comes first, then the rows without a count, then four zero bytes.
Bytes list_of(uint32_t group, const std::vector<SummaryRow>& rows) {
    Bytes out = le32(group);
    for (const auto& r : rows) out = join({out, r.bytes()});
    return join({out, Bytes(4, 0)});
}

struct SummaryTest : ::testing::Test {
    DecodeFixture fx;

    void decode(const Bytes& payload) { decode_party_member_summary(*fx.processor, view(payload)); }

    // Runs f under the shared lock. The result is returned by value and made before the lock is
    // released, so callers can use it afterwards.
    template <typename F>
    auto read(F f) const {
        std::shared_lock lock(fx.store->mutex);
        return f(fx.store->data);
    }
};

TEST_F(SummaryTest, RowsGiveFactsByNameOrEntity) {
    {
        std::unique_lock lock(fx.store->mutex);
        // This entry is what binds Alpha to entity 100. The id 77 inside the row is not used for
        // it: the facts below are found under 100.
        fx.store->data.nicknames[100] = "Alpha";
    }
    SummaryRow alpha{"Alpha"};
    alpha.trailer = summary_power_trailer(1001, 150'000);
    SummaryRow bravo{"Bravo", 29, 60, 2500, 2005, summary_power_trailer(2005, 90'000)};
    // Alpha is listed twice on purpose. Job 9 gives class 1 and job 29 gives class 5.
    decode(list_of(0, {alpha, bravo, alpha}));

    read([](const store::DataStorage& s) {
        EXPECT_EQ(s.class_by_name.at("Alpha"), 1);
        EXPECT_EQ(s.class_by_name.at("Bravo"), 5);
        EXPECT_EQ(s.level_by_name.at("Bravo"), 60);
        EXPECT_EQ(s.party_combat_power_by_name.at("Alpha"), 150'000);
        // Bound: by entity; not bound: by name, tag held.
        EXPECT_EQ(s.gear_score_by_entity.at(100), 3000u);
        EXPECT_EQ(s.combat_power_by_entity.at(100), 150'000u);
        EXPECT_TRUE(s.server_tags.contains(100));
        EXPECT_EQ(s.gear_score_by_name.at("Bravo"), 2500);
        EXPECT_EQ(s.combat_power_by_name.at("Bravo"), 90'000);
        EXPECT_TRUE(s.pending_server_tags.contains("Bravo"));
        // The repeated row counts once.
        EXPECT_EQ(s.party_name_scores.at("Alpha"), 1);
        return 0;
    });
}

TEST_F(SummaryTest, RowEdges) {
    // A row at offset 2: its server id is the start of the payload.
    const Bytes early = join({le16(1001), {5}, text("Early"), le32(9), le32(50), le32(3000), Bytes(4, 0)});
    // The name's length byte is at offset 2, straight after the server id, with no group id,
    // member number or entity id in front.
    decode(early);
    EXPECT_TRUE(read([](const store::DataStorage& s) { return s.class_by_name.contains("Early"); }));

    // The trailer search passes a value below 10,000 and takes the next one.
    SummaryRow two_trailers{"Trail"};
    // The first 1001 at offset 0 points to offset 5, where 88 13 00 00 is 5,000 and too small. The
    // second at offset 2 points to offset 7, where 00 00 02 00 is 131,072.
    two_trailers.trailer = join({le16(1001), le16(1001), {0}, {0x88, 0x13, 0, 0}, {2, 0}, Bytes(4, 0)});
    decode(list_of(0, {two_trailers}));
    EXPECT_EQ(read([](const store::DataStorage& s) { return s.party_combat_power_by_name.at("Trail"); }), 131'072);

    // Legion entry, unclassed member, class rows outside 1..100.
    decode(list_of(0, {SummaryRow{"Legion", 3, 0}, SummaryRow{"Plain", 3, 50}, SummaryRow{"Zero", 9, 0}, SummaryRow{"Over", 9, 101}}));
    // Job 3 has no class. With level 0 the name is a legion, with level 50 a member whose level
    // and score are kept. Job 9 has a class, and there level 0 or 101 keeps the row from being
    // recorded.
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.legion_names.contains("Legion"));
        EXPECT_FALSE(s.class_by_name.contains("Legion"));
        EXPECT_FALSE(s.class_by_name.contains("Plain"));
        EXPECT_EQ(s.level_by_name.at("Plain"), 50);
        EXPECT_FALSE(s.class_by_name.contains("Zero"));
        EXPECT_FALSE(s.class_by_name.contains("Over"));
        EXPECT_TRUE(s.party_name_scores.contains("Plain"));
        EXPECT_FALSE(s.party_name_scores.contains("Zero"));
        return 0;
    });
}

// With region KR the row is still read and its class stored, but its gear score is left out.
TEST_F(SummaryTest, NoGearScoreInKorea) {
    {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.region = "KR";
    }
    decode(list_of(0, {SummaryRow{"Alpha"}}));
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.class_by_name.contains("Alpha"));
        EXPECT_FALSE(s.gear_score_by_name.contains("Alpha"));
        return 0;
    });
}

TEST_F(SummaryTest, RoomPayloadIsNoList) {
    // Room: id, title "R", max, dungeon, 2, leader, 2, state, no rows, 2.
    const Bytes room = join({le32(5), {1, 'R', 4}, le32(700), Bytes(12, 0), {1, 0}, Bytes(2, 0)});
    // The twelve zero bytes are two bytes, the leader's 64-bit key and two more; {1, 0} is state 1
    // and a row count of 0. The room is stored and the payload is not scanned for names as well.
    decode(room);
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.party_room.has_value());
        EXPECT_TRUE(s.party_name_scores.empty());
        return 0;
    });
}

TEST_F(SummaryTest, SelfNameInference) {
    // One name: weight 5, a lead of 5 over nobody.
    decode(list_of(0, {SummaryRow{"Alpha"}}));
    EXPECT_EQ(read([](const store::DataStorage& s) { return s.inferred_self_name; }), "Alpha");
}

TEST_F(SummaryTest, SelfNameFromTwoGroups) {
    decode(list_of(7, {SummaryRow{"Alpha"}, SummaryRow{"Bravo", 13}}));
    // Two names in one list are level with each other, so there is nothing to choose by.
    EXPECT_FALSE(read([](const store::DataStorage& s) { return s.inferred_self_name; }));
    decode(list_of(9, {SummaryRow{"Bravo", 13}, SummaryRow{"Carol", 17}}));
    // Bravo is the one name found in both groups, which puts it ahead of Alpha and Carol.
    EXPECT_EQ(read([](const store::DataStorage& s) { return s.inferred_self_name; }), "Bravo");
}

// A known own name stops the inference but not the counting: Alpha still gets the 5 points of a
// list with one name.
TEST_F(SummaryTest, OwnCharacterNameWins) {
    {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.own_char_name = "Zed";
    }
    decode(list_of(0, {SummaryRow{"Alpha"}}));
    read([](const store::DataStorage& s) {
        EXPECT_FALSE(s.inferred_self_name);
        EXPECT_EQ(s.party_name_scores.at("Alpha"), 5);
        return 0;
    });
}

// Alpha is the local player, so the names of this list count as the party. Bravo has no entity in
// nicknames and is therefore listed but not bound.
TEST_F(SummaryTest, ListWithLocalPlayerFillsPartyNames) {
    {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.nicknames[100] = "Alpha";
        fx.store->data.local_player_id = 100;
    }
    decode(list_of(0, {SummaryRow{"Alpha"}, SummaryRow{"Bravo", 13}}));
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.party_list_names.contains("Alpha"));
        EXPECT_TRUE(s.party_list_names.contains("Bravo"));
        EXPECT_TRUE(s.bound_party_names.contains("Alpha"));
        EXPECT_FALSE(s.bound_party_names.contains("Bravo"));
        return 0;
    });
}

// Compact form: group id, a title, then server id, name and a job byte per
// member; combat powers behind AF 0F 04.
Bytes compact(const Bytes& entries) {
    // The trailing FF bytes are filler that reads as neither a member nor a marker.
    return join({le32(3), {5}, text("Party"), entries, Bytes(20, 0xFF)});
}

Bytes compact_entry(const std::string& name, uint8_t job) {
    return join({le16(1001), {static_cast<uint8_t>(name.size())}, text(name), {job, 0xFF}});
}

TEST_F(SummaryTest, CompactRoster) {
    // The four bytes after the marker are 83,926,080 as a little-endian 32-bit value, which is too
    // large. The first three alone, 40 9C 00, are 40,000.
    decode(compact(join({compact_entry("Alpha", 2), compact_entry("Bravo", 41), compact_entry("Carol", 9),
                         {0xAF, 0x0F, 0x04, 0x40, 0x9C, 0x00, 0x05}})));
    // Job 2 keeps the name but gives no class, job 41 rejects the member altogether, and job 9
    // gives class 1.
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.party_name_scores.contains("Alpha"));
        EXPECT_FALSE(s.class_by_name.contains("Alpha"));
        EXPECT_FALSE(s.party_name_scores.contains("Bravo"));
        EXPECT_EQ(s.class_by_name.at("Carol"), 1);
        // 32 bits out of range, 24 bits in: 40,000 for the nearest name.
        EXPECT_EQ(s.combat_power_by_name.at("Carol"), 40'000);
        return 0;
    });
}

TEST_F(SummaryTest, CompactMarkerNameDistance) {
    // A name whose length byte lies 60 bytes before the marker is not found.
    const Bytes far = join({compact_entry("Alpha", 9), Bytes(52, 0xFF), {0xAF, 0x0F, 0x04}, le32(50'000)});
    // From the length byte on, Alpha's entry takes 1 + 5 + 2 = 8 bytes, and 52 filler bytes bring
    // the distance to 60.
    decode(compact(far));
    EXPECT_FALSE(read([](const store::DataStorage& s) { return s.combat_power_by_name.contains("Alpha"); }));
    // Two markers seven bytes apart are both read.
    const Bytes two = join({compact_entry("Bravo", 9), {0xAF, 0x0F, 0x04}, le32(60'000), {0xAF, 0x0F, 0x04},
                            le32(70'000)});
    // Marker and value take 3 + 4 = 7 bytes, so the second marker starts right behind the first
    // value. Both belong to Bravo, and the later 70,000 replaces 60,000.
    decode(compact(two));
    EXPECT_EQ(read([](const store::DataStorage& s) { return s.combat_power_by_name.at("Bravo"); }), 70'000);
}

TEST_F(SummaryTest, NothingFromNoise) {
    // Neither a short run of one byte nor a longer run of zeros may yield a name or a class.
    decode(Bytes(11, 0xE9));
    decode(Bytes(64, 0x00));
    read([](const store::DataStorage& s) {
        EXPECT_TRUE(s.party_name_scores.empty());
        EXPECT_TRUE(s.class_by_name.empty());
        return 0;
    });
}

}  // namespace
}  // namespace protocol
