/*
 * Names for skills, buffs and NPCs are loaded per language, and these tests cover that load
 * together with the reading of id keys and language codes. load_language_tables writes skill and
 * buff names into a NameTables and hands NPC names to a callback, which the tests store in an
 * optional. One NameTables goes through several loads in a row, so what an earlier load left
 * behind is part of what is checked. The first table test uses small files written to a fresh
 * folder, the second the files in data/.
 */
#include "i18n/lookup.h"

#include <gtest/gtest.h>

#include <set>

#include "common/file_read.h"
#include "common/json.h"
#include "logging/startup_fixture.h"
#include "test_paths.h"

namespace i18n {
namespace {

using namespace startup_test;

TEST(NameKeys, DecimalAndBuffIds) {
    EXPECT_EQ(read_decimal_id("+5"), 5);
    EXPECT_EQ(read_decimal_id("-7"), -7);
    // The lowest 32-bit value is accepted, while 2147483648, one above the highest, is refused
    // below. Blanks, trailing letters and a sign without digits are refused too.
    EXPECT_EQ(read_decimal_id("-2147483648"), INT32_MIN);
    for (const char* bad : {"", "+", "-", " 5", "5a", "2147483648", "0x5"}) EXPECT_FALSE(read_decimal_id(bad)) << bad;

    // Buff ids are hexadecimal with or without a prefix: 1a is 1 x 16 + 10 = 26. A doubled prefix
    // passes when it begins with 0x, but 0X0x is refused below.
    for (const char* key : {"1a", "0x1a", "0X1A", "0x0x1a", "+1a", "0x0X1a"}) EXPECT_EQ(read_buff_id(key), 26u) << key;
    EXPECT_EQ(read_buff_id("0xFFFFFFFF"), 0xFFFFFFFFu);
    // 100000000 has nine hex digits and is one more than 0xFFFFFFFF, so it does not fit.
    for (const char* bad : {"", "0x", "-1", "0X0x1a", "100000000", "1g"}) EXPECT_FALSE(read_buff_id(bad)) << bad;
}

TEST(NameKeys, Language) {
    EXPECT_EQ(normalize_language("ko"), "ko");
    EXPECT_EQ(normalize_language("zh-Hant"), "zh-Hant");
    // Letter case counts here: "EN" reaches "en" just as an unknown code does, and "zh-hans" is
    // not taken for "zh-Hans".
    for (const char* other : {"", "EN", "zh", "zh-hans", "pt-BR", "zh-HK"}) EXPECT_EQ(normalize_language(other), "en");
    EXPECT_EQ(normalize_language("zh-CN"), "zh-Hans");
    EXPECT_EQ(normalize_language("zh-TW"), "zh-Hant");
}

TEST(LanguageTables, LoadsTheLanguageFallsBackToEnglishAndKeepsTablesOfBadFiles) {
    auto ref = fresh_folder("lookup");
    write_file(ref / "i18n" / "skills" / "en.json", R"({"1": "Slash", "x": "skipped"})");
    write_file(ref / "i18n" / "skills" / "ko.json", R"({"1": "베기"})");
    write_file(ref / "buff_names_en.json", R"({"0x1a": "Haste", "zz": "skipped"})");
    // There is no Korean NPC or buff file, so the "ko" load has to fall back to the English ones.
    // The entries cover an object, a bare name, a number and an object without a name.
    write_file(ref / "i18n" / "npcs" / "en.json",
               R"({"2100003": {"name": "Neikel", "isBoss": true}, "5": "Rat", "6": 3, "7": {"isBoss": 1}})");
    LogCapture log(ref);

    NameTables tables;
    std::optional<NpcNames> npcs;
    auto sink = [&](NpcNames names) { npcs = std::move(names); };

    load_language_tables(tables, sink, ref, "ko");
    EXPECT_EQ(tables.skill_names->names.at(1), "베기");
    EXPECT_EQ(tables.buff_names->names, (std::unordered_map<uint32_t, std::string>{{26, "Haste"}}));
    ASSERT_TRUE(npcs);  // English fallback
    // Of the four entries "6" is left out, its value being neither a text nor an object.
    EXPECT_EQ(npcs->size(), 3u);
    EXPECT_EQ(npcs->at(2100003).name, "Neikel");
    EXPECT_TRUE(npcs->at(2100003).is_boss);
    EXPECT_EQ(npcs->at(5).name, "Rat");
    // An entry without a name is kept with an empty one, and an isBoss of 1 is not taken for true.
    EXPECT_EQ(npcs->at(7).name, "");
    EXPECT_FALSE(npcs->at(7).is_boss);
    EXPECT_EQ(log.matching("Loaded skills (ko) from ").size(), 1u);
    EXPECT_EQ(log.matching("Loaded NPCs").size(), 0u) << "no line for the fallback";

    // A language file with a non-string value: the table keeps its names, the
    // line is still written.
    write_file(ref / "i18n" / "skills" / "ru.json", R"({"1": 5})");
    load_language_tables(tables, sink, ref, "ru");
    // The Korean name from the first load is still there, because the Russian file gave no usable
    // table to replace it.
    EXPECT_EQ(tables.skill_names->names.at(1), "베기");
    EXPECT_EQ(log.matching("Loaded skills (ru) from ").size(), 1u);

    // An unknown language reads English.
    load_language_tables(tables, sink, ref, "xx");
    EXPECT_EQ(tables.skill_names->names.at(1), "Slash");
    // The English load replaces the table as a whole, and the key "x" is skipped because it is not
    // a number.
    EXPECT_EQ(tables.skill_names->names.size(), 1u);
}

// The name files that ship in data/: skill names from the party-buff
// catalogue, the field-boss names, and every dungeon boss flagged.
TEST(LanguageTables, ShippedFilesAgreeWithTheCatalogues) {
    const auto data = std::filesystem::path(test_paths::folder_dir()) / ".." / ".." / "data";
    auto read_json = [&](const char* name) {
        auto text = common::read_file_bounded(data / name, 64u << 20);
        EXPECT_TRUE(text) << name;
        // An unreadable file has already failed the check above; "{}" merely lets the parse go on.
        return common::json::Json::parse(text.value_or("{}"));
    };
    NameTables tables;
    std::optional<NpcNames> npcs;
    auto sink = [&](NpcNames names) { npcs = std::move(names); };
    load_language_tables(tables, sink, data, "en");
    EXPECT_EQ(skill_name(*tables.skill_names, 12780000), "Fury");
    ASSERT_TRUE(npcs);
    EXPECT_EQ(npcs->at(2600068).name, "Argo, the Spirit King");
    // A field boss has a name but does not carry the boss flag.
    EXPECT_FALSE(npcs->at(2600068).is_boss);

    // The value is copied out, since the parsed document is a temporary that ends with this
    // statement.
    const auto buffs = read_json("rdps_party_buffs.json")["buffs"];
    // Equal sizes together with the loop below mean that the table has no names beyond the
    // catalogue's.
    EXPECT_EQ(tables.skill_names->names.size(), buffs.size());
    for (const auto& [id, buff] : buffs.items()) {
        EXPECT_EQ(skill_name(*tables.skill_names, std::stoi(id)), buff["name"].get<std::string>()) << id;
    }
    std::set<int32_t> catalogue_bosses, flagged;
    const auto dungeons = read_json("dungeon_catalogue.json");
    for (const auto& [code, row] : dungeons["bosses"].items()) {
        catalogue_bosses.insert(std::stoi(code));
    }
    for (const auto& [code, npc] : *npcs) {
        if (npc.is_boss) flagged.insert(code);
    }
    // Comparing sets catches both a dungeon boss without the flag and a flagged NPC that the
    // catalogue lacks.
    EXPECT_EQ(flagged, catalogue_bosses);
    // A boss may be listed without a name: the flag has to load all the same.
    EXPECT_TRUE(npcs->at(*catalogue_bosses.begin()).name.empty());

    load_language_tables(tables, sink, data, "ko");
    EXPECT_EQ(skill_name(*tables.skill_names, 12780000), "격앙");
    for (const auto& [id, buff] : buffs.items()) {
        EXPECT_EQ(skill_name(*tables.skill_names, std::stoi(id)), buff["skillNameKo"].get<std::string>()) << id;
    }
    // Lookup is by the exact id: 12780057 does not borrow the name of 12780000.
    EXPECT_FALSE(skill_name(*tables.skill_names, 12780057));
}

}  // namespace
}  // namespace i18n
