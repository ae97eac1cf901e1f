/*
 * Skill texts that differ only in their numbers share one translation, and these tests follow a
 * text through that scheme. skill_text_template takes the numbers out and leaves {n1}, {n2} and so
 * on, which gives the catalogue key. fill_skill_text puts numbers back into a text, in whatever
 * order its placeholders stand. render_skill_text is checked on whole JSON fields, with counters
 * for hits and misses, and the last test covers which language has a catalogue and how one is
 * built from JSON.
 */
#include "i18n/skill_text.h"

#include <gtest/gtest.h>

namespace i18n {
namespace {

using common::json::Json;

TEST(SkillText, TemplatesAndNumbers) {
    struct Case {
        const char* text;
        // The text with its numbers replaced, counted from 1 from left to right.
        const char* key;
        // The numbers as they were written, separators included, so that they can be put back
        // unchanged.
        std::vector<std::string> numbers;
    };
    // A number takes in one separator at most, and only with digits after it: "1,234,567" splits
    // into "1,234" and "567", and the full stop in "Lasts 3." stays in the text. Digits inside a
    // closed placeholder such as {se:1225001111:...} are left alone, but {Se:1} and the unclosed
    // {ab:12 do not count as placeholders and lose theirs.
    const Case cases[] = {
        {"Deals 1,234-1,500 damage to a target afflicted with Stagger within 5m.",
         "Deals {n1}-{n2} damage to a target afflicted with Stagger within {n3}m.", {"1,234", "1,500", "5"}},
        {"-3s [Ruinous Blow] cooldown", "-{n1}s [Ruinous Blow] cooldown", {"3"}},
        {"1.5.2", "{n1}.{n2}", {"1.5", "2"}},
        {"1,234,567", "{n1},{n2}", {"1,234", "567"}},
        {"Lasts 3.", "Lasts {n1}.", {"3"}},
        {"Adds {se:1225001111:effect_value02:divide100} and 7",
         "Adds {se:1225001111:effect_value02:divide100} and {n1}", {"7"}},
        {"{5} {} {Se:1} {abc}", "{{n1}} {} {Se:{n2}} {abc}", {"5", "1"}},
        {"{ab:12", "{ab:{n1}", {"12"}},
        {"Stärke 10 für 2,5s", "Stärke {n1} für {n2}s", {"10", "2,5"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> numbers;
        EXPECT_EQ(skill_text_template(c.text, numbers), c.key) << c.text;
        EXPECT_EQ(numbers, c.numbers) << c.text;
    }
}

TEST(SkillText, FillsPlaceholders) {
    const std::vector<std::string> numbers{"1,234", "1,500", "5"};
    // A translation may reorder the numbers and use one twice.
    EXPECT_EQ(fill_skill_text("{n3}m: {n1}-{n2}, {n1}", numbers), "5m: 1,234-1,500, 1,234");
    // With three numbers, {n4} and {n0} name none, the long index fits no number and the last
    // brace is not closed. They stay as they are.
    EXPECT_EQ(fill_skill_text("{n4} {n0} {n99999999999} {n1", numbers), "{n4} {n0} {n99999999999} {n1");
    // The inner {n2} is filled, while the outer "{n" has a brace where its digits should be and
    // remains as text.
    EXPECT_EQ(fill_skill_text("{n{n2}} {abe:1220000022:value02:divide100}", numbers),
              "{n1,500} {abe:1220000022:value02:divide100}");
}

TEST(SkillText, RendersThroughTheCatalogue) {
    // The German sentence begins with {n3}, so the numbers have to go back by index and not by
    // position.
    const SkillTextCatalog catalog{
        {"Adds {n1} additional strikes", "Fügt {n1} zusätzliche Schläge hinzu"},
        {"Deals {n1}-{n2} damage to up to {n3} enemies within {n4}m, increases Enmity and restores {n5} MP.",
         "Fügt bis zu {n3} Gegnern innerhalb von {n4}m {n1}-{n2} Schaden zu, erhöht die Bedrohung und stellt {n5} "
         "MP wieder her."},
        {"Keen Strike", "Keen Strike"},
    };
    SkillTextCounters counters;
    Json skill = {{"name", "Keen Strike"},
                  {"description", "Deals 120-140 damage to up to 6 enemies within 8m, increases Enmity and "
                                  "restores 35 MP."},
                  {"extra", "Adds 2 additional strikes"}};
    render_skill_text(skill, "description", catalog, counters);
    EXPECT_EQ(skill["description"], "Fügt bis zu 6 Gegnern innerhalb von 8m 120-140 Schaden zu, erhöht die Bedrohung "
                                    "und stellt 35 MP wieder her.");
    render_skill_text(skill, "extra", catalog, counters);
    EXPECT_EQ(skill["extra"], "Fügt 2 zusätzliche Schläge hinzu");
    render_skill_text(skill, "name", catalog, counters);
    // The name counts as translated although its translation is the same text: finding the key is
    // what counts.
    EXPECT_EQ(counters.translated, 3u);
    EXPECT_EQ(counters.untranslated, 0u);

    // Blank, missing, non-string and non-object: untouched and not counted.
    Json odd = {{"blank", " \u3000 "}, {"number", 5}, {"spaced", " Keen Strike"}};
    // The ideographic space U+3000 is blank too, so that field is passed over like an empty one.
    for (const char* field : {"blank", "number", "missing"}) render_skill_text(odd, field, catalog, counters);
    Json not_object = "Keen Strike";
    render_skill_text(not_object, "name", catalog, counters);
    EXPECT_EQ(counters.untranslated, 0u);
    // A leading blank is part of the key: not found.
    render_skill_text(odd, "spaced", catalog, counters);
    EXPECT_EQ(odd["spaced"], " Keen Strike");
    // A miss leaves the text as it was and raises this counter.
    EXPECT_EQ(counters.untranslated, 1u);
    EXPECT_EQ(counters.translated, 3u);
}

TEST(SkillText, CatalogueChoiceAndBuilding) {
    // Letter case is ignored here, unlike in normalize_language.
    EXPECT_EQ(skill_text_language("De"), "de");
    EXPECT_EQ(skill_text_language("ZH-HANS"), "zh-Hans");
    EXPECT_EQ(skill_text_language("zh-hant"), "zh-Hant");
    // The Chinese codes a setting may hold reach the script catalogues.
    EXPECT_EQ(skill_text_language("zh-CN"), "zh-Hans");
    EXPECT_EQ(skill_text_language("zh-TW"), "zh-Hant");
    EXPECT_EQ(skill_text_language("ZH-cn"), "zh-Hans");
    // Codes without a catalogue give nothing and not a fallback. A script or region is matched
    // whole, so "zh-Hans-TW" and "zh-CN-x" fail.
    for (const char* none : {"en", "ko", "pt-BR", "de_DE", "zh", "", "zh-Hans-TW", "zh-HK", "zh-CN-x"}) {
        EXPECT_FALSE(skill_text_language(none)) << none;
    }
    auto catalog = build_skill_text_catalog(
        R"({"_comment": "x", "language": "de", "templates": {"Keen Strike": "Scharfer Schlag", "odd": 5}})");
    ASSERT_TRUE(catalog);
    // The entry with the number is left out, and the rest of the catalogue still loads.
    EXPECT_EQ(*catalog, (SkillTextCatalog{{"Keen Strike", "Scharfer Schlag"}}));
    // Without a "templates" object there is no catalogue at all, whether the JSON is broken or
    // merely shaped differently.
    for (const char* bad : {"", "[]", R"({"templates": []})", R"({"other": {}})", "{"}) {
        EXPECT_FALSE(build_skill_text_catalog(bad)) << bad;
    }
    // No catalogue ships: every locale takes the direct path.
    EXPECT_FALSE(skill_text_document("de"));
    EXPECT_FALSE(skill_text_document("en"));
}

}  // namespace
}  // namespace i18n
