/*
 * Produces the skill document's text for a requested locale by one of two routes.
 * localize_skill_specs cleans the locale first; if the i18n module has a language for it,
 * catalogue_path fetches the English document and renders its texts through the catalogue. When
 * any step of that route yields nothing, direct_path fetches the locale's own document and patches
 * its untranslated texts from English, pairing skills by code. Fetching and catalogue lookup
 * arrive as functions, so only get_skill_specs touches the application state. Nothing is kept
 * between calls.
 */
#include "app/skill_specs_command.h"

#include <unordered_map>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "common/unicode_text.h"
#include "config/settings.h"
#include "i18n/skill_text.h"
#include "logging/logger.h"
#include "services/skill_specs.h"

namespace app {
namespace {

using common::json::Json;

constexpr const char* kSkillSpecsLog = "movrix_dps_lib";
// Counts code points, not bytes.
constexpr std::size_t kMaxLocaleCharacters = 10;

// The Unicode blocks for Hangul syllables, Jamo and compatibility Jamo, both ends included. A
// negative code point matches none of them.
bool is_hangul(int32_t cp) {
    return (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F);
}

// One Hangul character is enough, so a mostly English text with a single Korean word also counts.
// The loop ends because next_code_point moves the offset forward.
bool has_hangul(std::string_view text) {
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(text.size())) {
        if (is_hangul(common::next_code_point(text, offset))) return true;
    }
    return false;
}

bool usable_english(const Json& value) { return !untranslated_text(value); }

// Lowers ASCII letters only; bytes of multi-byte characters pass through unchanged.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Pairs by the JSON text of a value: the number 101 never meets "101".
std::string pairing_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Drops the parser's error text, because both routes answer a bad document by falling back instead
// of reporting it.
std::optional<Json> parse(std::string_view text) {
    auto parsed = common::json::parse_last_wins(text, services::kMaxSkillSpecsBytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The pointer leads into the document passed in, so it holds only while that document lives and
// its members are not rearranged.
Json* skills_of(Json& document) {
    if (!document.is_object()) return nullptr;
    auto skills = document.find("skills");
    return skills != document.end() && skills->is_array() ? &*skills : nullptr;
}

// An empty result means "use the other route", whether the catalogue, the English fetch or the
// parse failed; the fetch's error text is dropped here. The catalogue is built before fetching, so
// a locale without one costs no fetch.
std::optional<std::string> catalogue_path(std::string_view locale, const SkillSpecsFetch& fetch,
                                          const SkillTextDocument& catalogue_document) {
    const auto document = catalogue_document ? catalogue_document(locale) : std::nullopt;
    if (!document) return std::nullopt;
    auto catalogue = i18n::build_skill_text_catalog(*document);
    if (!catalogue) return std::nullopt;
    auto english_text = fetch("en");
    if (!english_text) return std::nullopt;
    auto english = parse(*english_text);
    Json* skills = english ? skills_of(*english) : nullptr;
    if (!skills) return std::nullopt;
    i18n::SkillTextCounters counters;
    for (Json& skill : *skills) {
        // Rendering changes the English document in place, and that same document is encoded as
        // the answer at the end.
        i18n::render_skill_text(skill, "name", *catalogue, counters);
        if (!skill.is_object()) continue;
        for (const char* list : {"levels", "specialities"}) {
            auto entries = skill.find(list);
            if (entries == skill.end() || !entries->is_array()) continue;
            for (Json& entry : *entries) i18n::render_skill_text(entry, "description", *catalogue, counters);
        }
    }
    LOG_INFO(kSkillSpecsLog, "[SKILL_SPECS] localized {} strings from the shipped dictionary, {} left in English",
             counters.translated, counters.untranslated);
    return services::encode_skill_cache_json(*english);
}

// Only a failure of the first fetch is an error. Once the locale's text is there, any trouble with
// the English document or with parsing returns that text as it was received.
Result<std::string> direct_path(const std::string& locale, const SkillSpecsFetch& fetch) {
    auto text = fetch(locale);
    if (!text) return text;
    const std::string lower = folded(locale);
    // Compared in lower case, so "KO" stops here too, while the fetch got the case as given. Only
    // the bare codes match: "ko-KR" goes on to be filled.
    if (lower == "ko" || lower == "en") return text;
    auto english_text = fetch("en");
    if (!english_text) return text;
    auto localized = parse(*text);
    auto english = parse(*english_text);
    if (!localized || !english) return text;

    // Holds pointers into the parsed English document, which must stay unchanged until the loop
    // below ends. If two English skills share a code, the later one wins.
    std::unordered_map<std::string, const Json*> index;
    if (Json* skills = skills_of(*english)) {
        for (const Json& skill : *skills) {
            if (!skill.is_object()) continue;
            if (auto code = skill.find("code"); code != skill.end()) index[pairing_text(*code)] = &skill;
        }
    }
    if (index.empty()) return text;
    Json* skills = skills_of(*localized);
    if (!skills) return text;

    uint64_t filled = 0;
    for (Json& skill : *skills) {
        if (!skill.is_object()) continue;
        const auto code = skill.find("code");
        if (code == skill.end()) continue;
        const auto match = index.find(pairing_text(*code));
        if (match == index.end()) continue;
        const Json& partner = *match->second;
        fill_untranslated_text(skill, partner, "name", filled);
        // Levels pair by their "level" value and specialities by "index", not by position, so
        // lists of different length or order still match.
        fill_untranslated_entries(skill, partner, "levels", "level", {"description"}, filled);
        fill_untranslated_entries(skill, partner, "specialities", "index", {"description"}, filled);
    }
    if (filled > 0) {
        LOG_INFO(kSkillSpecsLog, "[SKILL_SPECS] filled {} untranslated string(s) from the English dataset", filled);
    }
    // Reached even when nothing was filled, so the answer is then the re-encoded document, not the
    // fetched text.
    return services::encode_skill_cache_json(*localized);
}

}  // namespace

// Dropped characters do not count towards the limit: "zh_TW.UTF-8" loses its dot and gives
// "zh_TWUTF-8", exactly ten characters.
std::optional<std::string> clean_skill_locale(std::string_view locale) {
    std::string out;
    std::size_t taken = 0;
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(locale.size()) && taken < kMaxLocaleCharacters) {
        const int64_t start = offset;
        const int32_t cp = common::next_code_point(locale, offset);
        // A negative result is no character; its bytes are skipped and the scan goes on.
        if (cp < 0) continue;
        if (cp == '-' || cp == '_' || common::is_alphabetic(cp) || common::is_numeric(cp)) {
            // Copies the original bytes from start to offset, so a multi-byte letter is kept
            // whole.
            out.append(locale.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
            ++taken;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Null, numbers and other non-strings count as untranslated, so a usable English text may replace
// them.
bool untranslated_text(const Json& value) {
    if (!value.is_string()) return true;
    const auto& text = value.get_ref<const std::string&>();
    return common::trim_white_space(text).empty() || has_hangul(text);
}

void fill_untranslated_text(Json& localized, const Json& english, std::string_view member, uint64_t& filled) {
    if (!localized.is_object()) return;
    const auto target = localized.find(std::string(member));
    // A missing member is not added; only one that exists can be replaced.
    if (target == localized.end() || !untranslated_text(*target)) return;
    if (!english.is_object()) return;
    const auto source = english.find(std::string(member));
    // English text that is itself blank or Korean is refused, leaving the localised value as it
    // was and the count unchanged.
    if (source == english.end() || !usable_english(*source)) return;
    *target = *source;
    ++filled;
}

void fill_untranslated_entries(Json& localized, const Json& english, std::string_view list, std::string_view pairing,
                               std::initializer_list<std::string_view> texts, uint64_t& filled) {
    if (!english.is_object()) return;
    const auto english_list = english.find(std::string(list));
    if (english_list == english.end() || !english_list->is_array()) return;
    if (!localized.is_object()) return;
    const auto entries = localized.find(std::string(list));
    if (entries == localized.end() || !entries->is_array()) return;
    const std::string key(pairing);
    // Entries without the pairing member, or with no English partner, stay untouched. Each entry
    // scans the English list from its start, so the cost grows with the product of both lengths.
    for (Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto pair = entry.find(key);
        if (pair == entry.end()) continue;
        const std::string wanted = pairing_text(*pair);
        for (const Json& candidate : *english_list) {
            if (!candidate.is_object()) continue;
            const auto other = candidate.find(key);
            if (other == candidate.end() || pairing_text(*other) != wanted) continue;
            for (std::string_view text : texts) fill_untranslated_text(entry, candidate, text, filled);
            // Stops at the first match even if it filled nothing; a later duplicate is not tried.
            break;
        }
    }
}

Result<std::string> localize_skill_specs(std::string_view locale, const SkillSpecsFetch& fetch,
                                         const SkillTextDocument& catalogue_document) {
    auto cleaned = clean_skill_locale(locale);
    if (!cleaned) return fail(std::string(kInvalidLocale));
    // The cleaned locale, not the caller's text, goes to both routes and so to the fetch.
    if (i18n::skill_text_language(*cleaned)) {
        if (auto rendered = catalogue_path(*cleaned, fetch, catalogue_document)) return std::move(*rendered);
    }
    return direct_path(*cleaned, fetch);
}

Result<std::string> get_skill_specs(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->settings) return fail(argument_error(call.command, "state", "state not managed"));
    services::SkillSpecsSource source;
    // A borrowed pointer: the state must keep the client alive until the fetches below are done.
    source.client = state->web_client.get();
    source.base_url =
        state->settings->get_setting(config::kServiceBaseUrlKey).value_or(config::kDefaultServiceBaseUrl);
    source.data_folder = state->data_folder;
    // Captures source by reference, which works because the function is called only before this
    // one returns.
    auto fetch = [&source](std::string_view locale) { return services::fetch_skill_specs(source, locale); };
    auto answer = localize_skill_specs(call.args.get<std::string>("locale"), fetch, i18n::skill_text_document);
    if (!answer) return fail(answer.error());
    // One JSON string holding the document's text.
    return Json(std::move(*answer)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace app
