#pragma once
// The page command get_skill_specs: the skill specs document in the
// language of a locale, rendered from English through a shipped sentence
// catalogue, or the service's own document with its blank or Korean texts
// filled from English.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace app {

struct CommandCall;

inline constexpr std::string_view kInvalidLocale = "invalid locale";

// A locale's document text or the fetch's error text.
using SkillSpecsFetch = std::function<Result<std::string>(std::string_view locale)>;
// The catalogue document shipped for a locale, if any.
using SkillTextDocument = std::function<std::optional<std::string_view>(std::string_view locale)>;

// The first ten characters that are letters, digits, "-" or "_" (others
// dropped, case kept); none when nothing remains.
std::optional<std::string> clean_skill_locale(std::string_view locale);

// Not a string, blank, or holding a Hangul character.
bool untranslated_text(const common::json::Json& value);

// Replaces the localised entry's member, when it is there and untranslated,
// by the English entry's usable text of that name.
void fill_untranslated_text(common::json::Json& localized, const common::json::Json& english, std::string_view member,
                            uint64_t& filled);

// The same for each entry of the list member, paired with the first English
// entry whose pairing member has the same JSON text.
void fill_untranslated_entries(common::json::Json& localized, const common::json::Json& english,
                               std::string_view list, std::string_view pairing,
                               std::initializer_list<std::string_view> texts, uint64_t& filled);

// The answer's document text for a locale, or an error text.
Result<std::string> localize_skill_specs(std::string_view locale, const SkillSpecsFetch& fetch,
                                         const SkillTextDocument& catalogue_document);

Result<std::string> get_skill_specs(const CommandCall& call);

}  // namespace app
