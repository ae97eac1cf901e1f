/*
 * Checks the server table and the lookups that read it: by id, by code, by code within a region,
 * and the pairing of a region with an id. The first test pins the size and order of the shipped
 * rows, and the lookup tests then take fixed ids and codes from that same table. The last test
 * feeds small JSON documents straight to the parser, so it does not depend on the shipped data.
 */
#include "gamedata/game_servers.h"

#include <set>

#include <gtest/gtest.h>

namespace gamedata {
namespace {

TEST(GameServers, TableShapeAndOrder) {
    const ServerTable& table = server_table();
    // An ASSERT, because the fixed indexes below would read past the end of a shorter vector.
    ASSERT_EQ(table.rows.size(), 616u);
    EXPECT_EQ(table.rows[0].id, 1001);
    EXPECT_EQ(table.rows[17].id, 1018);
    // Row order is not plain id order: 1018 at index 17 is followed by 2001 at index 18, and 1019
    // comes only at index 36.
    EXPECT_EQ(table.rows[18].id, 2001);
    EXPECT_EQ(table.rows[36].id, 1019);
    EXPECT_EQ(table.rows[76].id, 1101);
    EXPECT_EQ(table.rows[326].id, 2019);
    EXPECT_EQ(table.rows.back().id, 2550);
    std::set<uint16_t> ids;
    for (const GameServer& server : table.rows) {
        ids.insert(server.id);
        EXPECT_EQ(server.faction, server.id < 2000 ? "Elyos" : "Asmodian") << server.id;
    }
    // The set drops duplicates, so a size equal to the row count proves that no id occurs twice.
    EXPECT_EQ(ids.size(), 616u);
    // Regional copies exist only for base rows 1..50.
    EXPECT_TRUE(ids.contains(1150));
    EXPECT_FALSE(ids.contains(1151));
}

TEST(GameServers, ById) {
    struct Case {
        uint16_t id;
        const char* name;  // nullptr: not in the table
        const char* code;
    };
    // Neither name nor code can be worked out from a related id. 1011 and 1311 share the code TAH
    // under different names, while 2121 and 2021 share a name under different codes.
    const Case cases[] = {
        {1001, "Siel", "SIE"},       {2018, "Baba", "BAB"},        {1054, "Tiere", "TIERE"},
        {1011, "Tahavatha", "TAH"},  {1311, "Tahabata", "TAH"},    {1115, "Kasika", "KAS"},
        {1015, "Kasaka", "KAS"},     {1543, "Ruthilis", "RUT"},    {1043, "Lutilis", "LU1"},
        {1250, "Hebran", "HEB"},     {2121, "Ishalgen", "ISH1"},   {2021, "Ishalgen", "HAL"},
        {2425, "Valdemar", "VAL"},   {2025, "Valdemar", "VA1"},    {2231, "Kashapa", "KAS1"},
        {2533, "Berk", "BER1"},      {2033, "Berk", "BE1"},        {2058, "Ignus", "IGN"},
        {1151, nullptr, nullptr},    {1059, nullptr, nullptr},     {3001, nullptr, nullptr},
        {2051 + 100, nullptr, nullptr}, {0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const GameServer* server = server_name_by_id(c.id);
        if (!c.name) {
            EXPECT_EQ(server, nullptr) << c.id;
            continue;
        }
        // Leaves the test at the first missing id, since the next two lines dereference the
        // pointer.
        ASSERT_NE(server, nullptr) << c.id;
        EXPECT_EQ(server->name, c.name) << c.id;
        EXPECT_EQ(server->code, c.code) << c.id;
    }
    EXPECT_EQ(server_name_by_id(1001)->faction, "Elyos");
    EXPECT_EQ(server_name_by_id(2301)->faction, "Asmodian");
}

TEST(GameServers, FirstIdByCode) {
    struct Case {
        std::string_view code;
        std::optional<uint16_t> id;
    };
    // Case is ignored, but blanks count and a partial code such as "SI" finds nothing. Where
    // several rows carry a code, one fixed id is expected: VAL gives 2056 although 2425 has it
    // too, and BER1 gives 2133 although 2533 has it too.
    const Case cases[] = {
        {"sie", 1001},  {"SIE", 1001},         {"ISH", 1019},         {"BER1", 2133},  {"ber1", 2133},
        {"RUT", 1143},  {"ISH1", 2121},        {"KAS1", 2131},        {"VAL", 2056},   {"TIERE", 1054},
        {" SIE", std::nullopt}, {"SIE ", std::nullopt}, {"", std::nullopt}, {"SI", std::nullopt},
        {"XYZ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(first_server_id_by_code(c.code), c.id) << c.code;
}

TEST(GameServers, IdByCodeWithinRegion) {
    struct Case {
        std::string_view code;
        std::string_view region;
        std::optional<uint16_t> id;
    };
    // The region decides which copy of a code is meant: SIE is 1001 for TW and KR but 1301 for EU,
    // and KAS is 1515 for AS. VAL is found in LA as 2425, while VA1, the code of 2025, is not. An
    // unknown or empty region gives no id.
    const Case cases[] = {
        {"sie", "eu", 1301},
        {" kas1 ", "AS", 2531},
        {"KAS", "AS", 1515},
        {"SIE", "TW", 1001},
        {"SIE", "KR", 1001},
        {"sie", " kr ", 1001},
        {" SIE", "TW", std::nullopt},  // this path does not trim
        {"ISH", "NAE", 1119},
        {"ISH1", "naw", 2221},
        {"VAL", "LA", 2425},
        {"VA1", "LA", std::nullopt},
        {"HEB", "NAE", 1150},
        {"URA", "NAE", std::nullopt},
        {"SIE", "NA", std::nullopt},
        {"SIE", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server_id_by_code(c.code, c.region), c.id) << c.code << " in " << c.region;
}

TEST(GameServers, Scopes) {
    struct Case {
        std::string_view region;
        uint16_t id;
        std::optional<ServerScope> scope;
    };
    // A scope exists only if the id lies in the region's own range, and it carries the region
    // trimmed and in upper case. For EU, 2350 is accepted and 1351 is not; for TW, 1001 is
    // accepted while 1019 and 1101 are not.
    const Case cases[] = {
        {"naw", 1207, ServerScope{"NAW", 1207}},
        {"EU", 1207, std::nullopt},
        {"KR", 2018, ServerScope{"KR", 2018}},
        {" tw", 1001, ServerScope{"TW", 1001}},
        {"TW", 1019, std::nullopt},
        {"EU", 1351, std::nullopt},
        {"EU", 2350, ServerScope{"EU", 2350}},
        {"AS", 1501, ServerScope{"AS", 1501}},
        {"LA", 2401, ServerScope{"LA", 2401}},
        {"NAE", 1001, std::nullopt},
        {"TW", 1101, std::nullopt},
        {"KR", 2058, std::nullopt},
        {"Mars", 1207, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(build_server_scope(c.region, c.id), c.scope) << c.region << " " << c.id;
}

TEST(GameServers, DocumentErrors) {
    // Shows that a minimal document is accepted, so the refusals below come from what each text
    // changes.
    const auto good = parse_server_table(R"({"servers": [{"id": 1001, "name": "Siel", "code": "SIE"}]})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->rows.size(), 1u);
    // One bad row refuses the whole document. 70000 does not fit 16 bits, 3001 fits but is still
    // refused, and so is a lower-case code. The last two row pairs repeat an id, and a code within
    // one group of ids (1101 and 1102); across groups a shared code is normal, as with 1015 and
    // 1115.
    const char* broken[] = {
        R"({"servers": {}})",
        R"({"servers": [{"id": 1001, "name": "Siel"}]})",
        R"({"servers": [{"id": 70000, "name": "Siel", "code": "SIE"}]})",
        R"({"servers": [{"id": -1, "name": "Siel", "code": "SIE"}]})",
        R"({"servers": [{"id": 3001, "name": "Siel", "code": "SIE"}]})",
        R"({"servers": [{"id": 1001, "name": "Siel", "code": "sie"}]})",
        R"({"servers": [{"id": 1001, "name": "Siel", "code": "SIE"}, {"id": 1001, "name": "X", "code": "X"}]})",
        R"({"servers": [{"id": 1101, "name": "A", "code": "A"}, {"id": 1102, "name": "B", "code": "A"}]})",
        R"({"servers": [1001]})",
    };
    for (const char* text : broken) EXPECT_FALSE(parse_server_table(text)) << text;
}

}  // namespace
}  // namespace gamedata
