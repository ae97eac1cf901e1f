/*
 * Checks the text of three JSON answers, for the party room, the character checklist and the
 * account resources, along with the dungeon names used in the first. Each answer is built from a
 * copy or snapshot of stored state, and missing values must become null, 0 or an empty object
 * while their keys remain. Most results are parsed again and compared by field.
 */
#include "character/checklist_answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gamedata/party_dungeons.h"

namespace character {
namespace {

using Json = nlohmann::json;

TEST(PartyDungeons, ReadableNames) {
    const std::pair<uint32_t, std::optional<std::string>> cases[] = {
        {600053, "Deus Research Base (Transcendence \u00B7 Hard \u00B7 Stage 1)"},
        {600123, "Cradle of Nihility (Conquest [Hard])"},
        {910044, "Depository of Fates (Challenge) (Extreme)"},
        {600004, "Krao Cave (Hard)"},
        {10, "Odyle Shard Cradle"},
        {11, std::nullopt},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(gamedata::party_dungeon_name(id), name) << id;
    // Badly typed data must not throw: a name that isn't text or an entry that isn't an object
    // gives no name, while an unusable stage or mode is left out and the plain name "N" remains.
    const Json odd = Json::parse(R"({"1":{"name":5},"2":{"name":"N","stage":-1,"mode":"Advanced"},"3":"x"})");
    EXPECT_EQ(gamedata::party_dungeon_name(odd, 1), std::nullopt);
    EXPECT_EQ(gamedata::party_dungeon_name(odd, 2), "N");
    EXPECT_EQ(gamedata::party_dungeon_name(odd, 3), std::nullopt);
}

TEST(PartyRoomAnswer, NullWithoutARoomAndTheFill) {
    store::StoreHandle store = store::new_data_storage();
    EXPECT_EQ(party_room_answer(copy_party_room(*store)), "null");

    store::PartyRoom room;
    room.title = "Run";
    room.dungeon_id = 600004;
    // The largest 64-bit value. The answer writes it as a string, because readers that hold JSON
    // numbers as doubles lose digits above 2^53.
    room.leader_key = 18'446'744'073'709'551'615ull;
    room.room_id = 9;
    room.max_members = 6;
    store::PartyRoomMember with_home;
    with_home.name = "Mate";
    with_home.home_server = 2001;
    with_home.online = true;
    with_home.presence = 1;
    store::PartyRoomMember strong = with_home;
    strong.name = "Strong";
    strong.combat_power = 120'000;
    // Shares the name "Mate" but has no home server. Stats are looked up by home server and name,
    // so the entry for 2001 must not be used and the gear score is 0.
    store::PartyRoomMember roaming = with_home;
    roaming.home_server.reset();
    roaming.current_server = 1001;
    room.members = {with_home, strong, roaming};
    store->data.party_room = room;
    store->data.party_room_members[{2001, "Mate"}] = store::RoomMemberStats{3500, 90'000};
    // Stats fill gaps only: the member's own combat power of 120,000 wins over 5, and the missing
    // gear score becomes 0.
    store->data.party_room_members[{2001, "Strong"}] = store::RoomMemberStats{std::nullopt, 5};

    const std::string text = party_room_answer(copy_party_room(*store));
    const Json answer = Json::parse(text);
    EXPECT_EQ(answer["leaderKey"], "18446744073709551615");
    EXPECT_EQ(answer["dungeonName"], "Krao Cave (Hard)");
    // Key order is checked in the raw text, as nlohmann::json sorts object keys when it parses.
    EXPECT_LT(text.find("\"dungeonId\""), text.find("\"dungeonName\""));
    const Json& m = answer["members"];
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["gearScore"], 3500);
    EXPECT_EQ(m[0]["combatPower"], 90'000);
    EXPECT_EQ(m[0]["ready"], true);
    EXPECT_EQ(m[0]["online"], 1);
    EXPECT_EQ(m[1]["combatPower"], 120'000);
    EXPECT_EQ(m[1]["gearScore"], 0);
    EXPECT_EQ(m[2]["gearScore"], 0);
    EXPECT_TRUE(m[2]["homeServer"].is_null());
    EXPECT_TRUE(m[2]["serverName"].is_string());  // from the current server
    EXPECT_EQ(m[0]["characterKey"], "0");
}

TEST(ChecklistAnswer, EmptyStoreAndResources) {
    store::ChecklistState checklist;
    const Json answer = Json::parse(character_checklist_answer(copy_checklist(checklist, 5), 5));
    EXPECT_EQ(answer["characters"], Json::array());
    EXPECT_EQ(answer["shared"], Json::object());
    EXPECT_TRUE(answer["activeKey"].is_null());
    EXPECT_EQ(answer["nowMs"], 5);
    EXPECT_EQ(answer["odyleRefillSeconds"], 10800);
    EXPECT_EQ(answer["odyleRefillAmount"], 15);
    EXPECT_TRUE(answer["catalog"].is_object());

    EXPECT_EQ(account_resources_answer({}), R"({"wallet":null,"odyle":null,"tickets":{}})");
    store::AccountResourcesSnapshot snapshot;
    snapshot.wallet = store::Wallet{12, std::nullopt};
    // A ticket named "odyle" is separate from the top-level "odyle" field, which stays null here.
    snapshot.tickets["odyle"] = store::ResourceReading{1, 2, 3, 4};
    EXPECT_EQ(account_resources_answer(snapshot),
              R"({"wallet":{"kina":12,"engravedKina":null},"odyle":null,)"
              R"("tickets":{"odyle":{"base":1,"bonus":2,"total":3,"cap":4}}})");
}

}  // namespace
}  // namespace character
