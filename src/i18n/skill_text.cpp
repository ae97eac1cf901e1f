/*
 * Translates English skill sentences by template: the numbers are lifted out of a text, the
 * remaining sentence is the key into a catalogue, and the numbers go back where the translation
 * places them. A caller first obtains a catalogue by passing the document that skill_text_document
 * finds for a locale to build_skill_text_catalog, then hands that catalogue to render_skill_text
 * for the JSON members to translate. Lookup is by exact text, so catalogue keys must be spelled
 * just as skill_text_template produces them. No state is kept between calls; the counters belong
 * to the caller.
 */
#include "i18n/skill_text.h"

#include "common/embedded.h"
#include "common/unicode_text.h"
#include "i18n/lookup.h"

namespace i18n {
namespace {

using common::json::Json;

// The catalogues are a few hundred KB; nothing compiled in is larger.
constexpr std::size_t kMaxCatalogBytes = 16u << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The end (one past "}") of a reference placeholder starting at `open`, or 0.
std::size_t reference_end(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_')) ++i;
    // At least one lower-case letter or underscore must stand before the ":", so "{se:1:v}" yields
    // the position after its "}" while "{n1}" and "{:x}" yield 0. A real end is past `open`, so 0
    // cannot be mistaken for one.
    if (i == open + 1 || i >= text.size() || text[i] != ':') return 0;
    const std::size_t close = text.find('}', i + 1);
    return close == std::string_view::npos ? 0 : close + 1;
}

}  // namespace

std::optional<std::string_view> skill_text_language(std::string_view locale) {
    static constexpr std::string_view kLanguages[] = {"ru", "de", "fr", "es", "pt", "ja", "zh-Hans", "zh-Hant"};
    // Has to come before the comparison: "zh-CN" is not in the list, but "zh-Hans" is.
    locale = script_language(locale);
    for (std::string_view language : kLanguages) {
        // Returns the list's own spelling, which is static and so outlives the argument.
        if (equals_ignoring_ascii_case(locale, language)) return language;
    }
    return std::nullopt;
}

std::optional<SkillTextCatalog> build_skill_text_catalog(std::string_view document) {
    auto parsed = common::json::parse_last_wins(document, kMaxCatalogBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto templates = parsed->find("templates");
    if (templates == parsed->end() || !templates->is_object()) return std::nullopt;
    SkillTextCatalog catalog;
    catalog.reserve(templates->size());
    for (const auto& [key, value] : templates->items()) {
        // A member of another type is skipped and does not make the whole catalogue fail.
        if (value.is_string()) catalog.emplace(key, value.get<std::string>());
    }
    return catalog;
}

std::optional<std::string_view> skill_text_document(std::string_view locale) {
    const auto language = skill_text_language(locale);
    if (!language) return std::nullopt;
    return common::embedded_file("data/skill_text/" + std::string(*language) + ".json");
}

// Byte-wise: every character the rules look at is ASCII, and no byte of a
// multi-byte UTF-8 sequence is.
std::string skill_text_template(std::string_view text, std::vector<std::string>& numbers) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            // Copying the reference whole keeps its digits out of `numbers`. A brace that opens no
            // reference is copied like any other character, and digits after it are still
            // extracted.
            if (const std::size_t end = reference_end(text, i)) {
                out.append(text.substr(i, end - i));
                i = end;
                continue;
            }
        } else if (is_digit(c)) {
            std::size_t end = i;
            while (end < text.size() && is_digit(text[end])) ++end;
            // A separator belongs to the number only if a digit follows it: "2.5" is one number,
            // while "30." ends before the dot. Only one separator is taken, so "1,234,567" becomes
            // "{n1},{n2}" with "1,234" and "567".
            if (end + 1 < text.size() && (text[end] == ',' || text[end] == '.') && is_digit(text[end + 1])) {
                ++end;
                while (end < text.size() && is_digit(text[end])) ++end;
            }
            numbers.emplace_back(text.substr(i, end - i));
            // The size after the append is the placeholder's number, so the caller must pass an
            // empty vector for the count to start at 1.
            out += "{n" + std::to_string(numbers.size()) + "}";
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string fill_skill_text(std::string_view translation, const std::vector<std::string>& numbers) {
    std::string out;
    out.reserve(translation.size() + 16);
    std::size_t i = 0;
    while (i < translation.size()) {
        if (translation[i] == '{' && i + 2 < translation.size() && translation[i + 1] == 'n' &&
            is_digit(translation[i + 2])) {
            std::size_t end = i + 2;
            while (end < translation.size() && is_digit(translation[end])) ++end;
            if (end < translation.size() && translation[end] == '}') {
                // More digits than any count of numbers can reach: out of range.
                const std::string_view digits = translation.substr(i + 2, end - i - 2);
                std::size_t k = 0;
                if (digits.size() <= 9) {
                    for (char d : digits) k = k * 10 + static_cast<std::size_t>(d - '0');
                }
                // Placeholders count from 1: with two numbers, "{n2}" takes numbers[1], while
                // "{n0}" and "{n3}" are copied unchanged. A translation may reorder or repeat
                // them.
                if (k >= 1 && k <= numbers.size()) {
                    out += numbers[k - 1];
                } else {
                    out.append(translation.substr(i, end + 1 - i));
                }
                i = end + 1;
                continue;
            }
        }
        out.push_back(translation[i]);
        ++i;
    }
    return out;
}

void render_skill_text(Json& value, std::string_view field, const SkillTextCatalog& catalog,
                       SkillTextCounters& counters) {
    if (!value.is_object()) return;
    const auto member = value.find(std::string(field));
    if (member == value.end() || !member->is_string()) return;
    // Refers into the member itself, so it must not be used once the member is overwritten below;
    // the key and the numbers are copies.
    const std::string& text = member->get_ref<const std::string&>();
    if (common::trim_white_space(text).empty()) return;
    std::vector<std::string> numbers;
    const std::string key = skill_text_template(text, numbers);
    const auto found = catalog.find(key);
    // The English text stays in place when the catalogue has no such template.
    if (found == catalog.end()) {
        ++counters.untranslated;
        return;
    }
    *member = fill_skill_text(found->second, numbers);
    ++counters.translated;
}

}  // namespace i18n
