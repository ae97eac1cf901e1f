/*
 * Checks how localize_skill_specs answers for a locale, with the fetch and the shipped catalogue
 * replaced by in-memory fakes. The locale is cleaned first. If the catalogue callback yields a
 * usable dictionary, the English document is fetched and its strings are rendered through the
 * templates; otherwise the locale's own document is fetched and its untranslated strings are
 * filled from English. The locales recorded in FakeFetch::asked show which path ran: English
 * alone, or the locale and then English. Without a usable English document the locale's text comes
 * back unchanged.
 */
#include "app/skill_specs_command.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "i18n/skill_text.h"
#include "logging/startup_fixture.h"

namespace app {
namespace {

using common::json::Json;
using namespace startup_test;

// Documents by locale; a missing one fails as the fetch does.
struct FakeFetch {
    std::map<std::string, std::string> documents;
    std::vector<std::string> asked;

    // The returned function points back to this object, so the object has to outlive it. Documents
    // may be added or erased between calls, and the next fetch sees the change.
    SkillSpecsFetch fn() {
        return [this](std::string_view locale) -> Result<std::string> {
            // Recorded before the lookup, so failed fetches are listed too.
            asked.emplace_back(locale);
            auto it = documents.find(std::string(locale));
            if (it == documents.end()) return fail(std::string("skill specs fetch failed"));
            return it->second;
        };
    }
};

const std::string kGermanCatalogue = R"({"_comment": "", "source": "", "language": "de", "templates": {
    "Keen Strike": "Scharfer Schlag",
    "Deals {n1} damage within {n2}m.": "Fügt innerhalb von {n2}m {n1} Schaden zu."}})";

TEST(SkillSpecsAnswer, LocaleCleaning) {
    // Cleaning leaves nothing of these, so the answer is an error and no fetch is made.
    for (const char* bad : {"", "!!", " . /"}) {
        FakeFetch fetch;
        auto answer = localize_skill_specs(bad, fetch.fn(), {});
        ASSERT_FALSE(answer) << bad;
        EXPECT_EQ(answer.error(), kInvalidLocale);
        EXPECT_TRUE(fetch.asked.empty());
    }
    // Letters, Korean ones included, "-" and "_" are kept, while ".", "!" and the emoji are
    // dropped. The overlong tag is cut back to zh-Hans-TW.
    EXPECT_EQ(clean_skill_locale("zh.hans"), "zhhans");
    EXPECT_EQ(clean_skill_locale("zh-Hans-TW-extra"), "zh-Hans-TW");
    EXPECT_EQ(clean_skill_locale("pt_BR!"), "pt_BR");
    EXPECT_EQ(clean_skill_locale("한국어🙂x"), "한국어x");
}

TEST(SkillSpecsAnswer, CatalogueLocalesRenderTheEnglishDocument) {
    LogCapture log(fresh_folder("skill_specs_answer"));
    FakeFetch fetch;
    fetch.documents["en"] = R"({"skills": [{"code": "1", "name": "Keen Strike", "z": 0, "a": 1,
        "levels": [{"level": 1, "description": "Deals 1,200 damage within 5m."}, {"level": 2, "description": "?"}],
        "specialities": [{"index": 1, "description": ""}]}, "loose"], "meta": {"b": 1, "a": 2}})";
    fetch.documents["de"] = R"({"skills": []})";
    auto catalogue = [](std::string_view locale) -> std::optional<std::string_view> {
        if (locale == "DE" || locale == "de") return kGermanCatalogue;
        return std::nullopt;
    };
    auto answer = localize_skill_specs("DE", fetch.fn(), catalogue);
    ASSERT_TRUE(answer);
    // The template captures n1 as "1,200" and n2 as "5", and the German text places them in the
    // other order with the comma intact. Object keys come out sorted because the document is
    // parsed and encoded again, and the bare "loose" entry passes through.
    EXPECT_EQ(*answer,
              R"({"meta":{"a":2,"b":1},"skills":[{"a":1,"code":"1","levels":[{"description":"Fügt innerhalb von 5m )"
              R"(1,200 Schaden zu.","level":1},{"description":"?","level":2}],"name":"Scharfer Schlag",)"
              R"("specialities":[{"description":"","index":1}],"z":0},"loose"]})");
    EXPECT_EQ(fetch.asked, std::vector<std::string>{"en"});
    // Localized are the name and the first description; "?" matches no template and counts as left
    // in English. The empty description counts as neither.
    EXPECT_EQ(log.matching("[SKILL_SPECS] localized 2 strings from the shipped dictionary, 1 left in English").size(),
              1u);

    // No English document, or a broken catalogue: the German document as fetched.
    fetch.documents.erase("en");
    EXPECT_EQ(localize_skill_specs("de", fetch.fn(), catalogue).value_or(""), R"({"skills": []})");
    auto broken = [](std::string_view) -> std::optional<std::string_view> { return R"({"templates": []})"; };
    fetch.documents["en"] = R"({"skills": [{"code": "1"}]})";
    fetch.asked.clear();
    // The templates member is an array and not an object, so the dictionary is refused and the
    // direct path runs. The space after the colon is gone because, with English at hand, the
    // German document is parsed and encoded again; in the check above it came back as fetched.
    EXPECT_EQ(localize_skill_specs("de", fetch.fn(), broken).value_or(""), R"({"skills":[]})");
    EXPECT_EQ(fetch.asked, (std::vector<std::string>{"de", "en"}));
    // Nothing shipped: the direct path for every locale.
    fetch.asked.clear();
    fetch.documents["ja"] = R"({"skills": []})";
    (void)localize_skill_specs("ja", fetch.fn(), {});
    EXPECT_EQ(fetch.asked, (std::vector<std::string>{"ja", "en"}));
}

// A setting of "zh-CN" or "zh-TW" (the tray's codes) asks in that code; the
// catalogue chosen is the simplified or traditional one.
TEST(SkillSpecsAnswer, ChineseRegionCodesTakeTheScriptCatalogues) {
    LogCapture log(fresh_folder("skill_specs_chinese"));
    FakeFetch fetch;
    fetch.documents["en"] = R"({"skills": [{"code": "1", "name": "Keen Strike"}]})";
    std::vector<std::string> chosen;
    auto catalogue = [&chosen](std::string_view locale) -> std::optional<std::string_view> {
        // Static, because the returned view points into the string and has to stay valid after the
        // lambda returns.
        static const std::string simplified = R"({"templates": {"Keen Strike": "锐利打击"}})";
        static const std::string traditional = R"({"templates": {"Keen Strike": "銳利打擊"}})";
        const auto language = i18n::skill_text_language(locale);
        chosen.emplace_back(language.value_or("none"));
        if (language == "zh-Hans") return simplified;
        if (language == "zh-Hant") return traditional;
        return std::nullopt;
    };
    EXPECT_EQ(localize_skill_specs("zh-CN", fetch.fn(), catalogue).value_or(""),
              R"({"skills":[{"code":"1","name":"锐利打击"}]})");
    EXPECT_EQ(localize_skill_specs("zh-TW", fetch.fn(), catalogue).value_or(""),
              R"({"skills":[{"code":"1","name":"銳利打擊"}]})");
    EXPECT_EQ(chosen, (std::vector<std::string>{"zh-Hans", "zh-Hant"}));
    EXPECT_EQ(fetch.asked, (std::vector<std::string>{"en", "en"}));
}

TEST(SkillSpecsAnswer, DirectPathFillsFromEnglish) {
    LogCapture log(fresh_folder("skill_specs_direct"));
    FakeFetch fetch;
    // Holds the awkward cases for matching: level 3 and code "2" appear twice, code 101 is a
    // number where the other document has a string, and the first speciality contains Korean, so
    // it is itself untranslated.
    fetch.documents["en"] = R"({"skills": [
        {"code": "1", "name": "Keen Strike", "levels": [{"level": 3, "description": "first"},
                                                        {"level": 3, "description": "second"}],
         "specialities": [{"index": 1, "description": "Stuns 강타"}, {"index": 2, "description": "Bleeds"}]},
        {"code": 101, "name": "Number"},
        {"code": "2", "name": "Old"}, {"code": "2", "name": "Guard"}]})";
    fetch.documents["th"] = R"({"skills": [
        {"code": "1", "name": "강타", "levels": [{"level": 3, "description": " "}, {"level": 4, "description": null}],
         "specialities": [{"index": 1, "description": ""}, {"index": 2}, {"index": "2", "description": ""}]},
        {"code": "101", "name": ""},
        {"code": "2", "name": null},
        {"code": "3"},
        {"code": "4", "name": "Ready"}], "x": 1})";
    auto answer = localize_skill_specs("th", fetch.fn(), {});
    ASSERT_TRUE(answer);
    // For the repeated level the first text wins, for the repeated code the last name, "Guard".
    // Number and string never match, so "101" and index "2" stay empty. A missing description is
    // not added, and the Korean-bearing English text is not used.
    const Json expected = Json::parse(R"({"skills": [
        {"code": "1", "name": "Keen Strike", "levels": [{"level": 3, "description": "first"},
                                                         {"level": 4, "description": null}],
         "specialities": [{"index": 1, "description": ""}, {"index": 2}, {"index": "2", "description": ""}]},
        {"code": "101", "name": ""},
        {"code": "2", "name": "Guard"},
        {"code": "3"},
        {"code": "4", "name": "Ready"}], "x": 1})");
    EXPECT_EQ(*answer, expected.dump());
    // The three are the name of code "1", its level 3 description and the name of code "2".
    EXPECT_EQ(log.matching("[SKILL_SPECS] filled 3 untranslated string(s) from the English dataset").size(), 1u);

    // Nothing to fill: re-encoded all the same, and no line.
    fetch.documents["fi"] = R"({ "skills": [ {"code": "4", "name": "Valmis"} ] })";
    EXPECT_EQ(localize_skill_specs("fi", fetch.fn(), {}).value_or(""), R"({"skills":[{"code":"4","name":"Valmis"}]})");
    // The capture still holds the line from the Thai document, so a count of 1 means that this
    // call added none.
    EXPECT_EQ(log.matching("[SKILL_SPECS] filled").size(), 1u);

    // English and Korean as fetched, in any case; the error of the locale's fetch.
    fetch.documents["KO"] = R"({ "skills": [] })";
    EXPECT_EQ(localize_skill_specs("KO", fetch.fn(), {}).value_or(""), R"({ "skills": [] })");
    fetch.documents["en"] = R"({ "skills": [ ] })";
    EXPECT_EQ(localize_skill_specs("en", fetch.fn(), {}).value_or(""), R"({ "skills": [ ] })");
    auto missing = localize_skill_specs("pt-BR", fetch.fn(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "skill specs fetch failed");
    // English without a single code, or unparsable: as fetched.
    fetch.documents["fi"] = R"({ "skills": [ {"code": "4", "name": ""} ] })";
    // English is still the empty skills list set above, so there is no code to match and the
    // Finnish text keeps its original spacing.
    EXPECT_EQ(localize_skill_specs("fi", fetch.fn(), {}).value_or(""), fetch.documents["fi"]);
    fetch.documents["en"] = "{";
    EXPECT_EQ(localize_skill_specs("fi", fetch.fn(), {}).value_or(""), fetch.documents["fi"]);
}

TEST(SkillSpecsAnswer, UntranslatedTexts) {
    // Null, non-strings, and empty or blank text count as untranslated, the wide space U+3000
    // included. So does any text containing Korean, whether a full syllable, a jamo such as U+1100
    // or a compatibility jamo such as U+3131.
    for (const char* text : {R"(null)", R"(5)", R"("")", R"(" \u3000")", R"("강타")", R"("x \u1100")", R"("\u3131")"}) {
        EXPECT_TRUE(untranslated_text(Json::parse(text))) << text;
    }
    // Japanese characters count as translated, and U+3190 lies just past the compatibility jamo
    // block, which ends at U+318F, so it marks the upper edge of that range.
    for (const char* text : {R"("Strike")", R"("打撃")", R"("\u3190x")"}) {
        EXPECT_FALSE(untranslated_text(Json::parse(text))) << text;
    }
}

}  // namespace
}  // namespace app
