#pragma once
// Skill texts of the skill specs in eight further languages: every
// number of an English text becomes a numbered placeholder, the resulting
// sentence template is looked up in the language's catalogue and the numbers
// go back into the translation's placeholders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace i18n {

// English sentence template -> translated template.
using SkillTextCatalog = std::unordered_map<std::string, std::string>;

struct SkillTextCounters {
    uint64_t translated = 0;
    uint64_t untranslated = 0;
};

// "ru", "de", "fr", "es", "pt", "ja", "zh-Hans" or "zh-Hant" when the locale
// equals one of them, ASCII letter case ignored ("zh-CN" and "zh-TW" choose
// the simplified and traditional ones); none for every other locale ("en"
// and "ko" among them).
std::optional<std::string_view> skill_text_language(std::string_view locale);

// The map of a catalogue document's "templates" (string members only); none
// when the text does not parse or has no "templates" object.
std::optional<SkillTextCatalog> build_skill_text_catalog(std::string_view document);

// The compiled-in document "data/skill_text/<language>.json" of the locale's
// language, if the locale has one and it was shipped.
std::optional<std::string_view> skill_text_document(std::string_view locale);

// The text with each number replaced by "{n1}", "{n2}", ... in order of
// appearance; reference placeholders such as "{se:123:value01}" stay.
std::string skill_text_template(std::string_view text, std::vector<std::string>& numbers);

// The translation with "{nK}" replaced by the K-th number; a placeholder with
// no number behind it stays as written.
std::string fill_skill_text(std::string_view translation, const std::vector<std::string>& numbers);

// Translates the string member `field` of `value` in place through the
// catalogue and counts it; a blank or missing text is left uncounted.
void render_skill_text(common::json::Json& value, std::string_view field, const SkillTextCatalog& catalog,
                       SkillTextCounters& counters);

}  // namespace i18n
