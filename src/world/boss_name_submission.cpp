/*
 * Filters the JSON text of a setting down to the entries that may be submitted.
 * submittable_boss_names checks each key with is_submittable_move_key, then trims and shortens the
 * name; an unfit entry is skipped without affecting the others.
 */
#include "world/boss_name_submission.h"

#include "common/json.h"
#include "common/unicode_text.h"

namespace world {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The first `limit` scalar values of well-formed UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t limit) {
    int64_t offset = 0;
    // Counts code points, not bytes, so the cut never splits a character: forty two-byte letters
    // keep all 80 bytes.
    for (std::size_t taken = 0; taken < limit && offset < static_cast<int64_t>(text.size()); ++taken) {
        common::next_code_point(text, offset);
    }
    return text.substr(0, static_cast<std::size_t>(offset));
}

}  // namespace

bool is_submittable_move_key(std::string_view key) {
    const auto slash = key.find('/');
    // The index of the first slash is also the length of the part before it, so this one test
    // bounds that part to 1 to 64 characters.
    if (slash == std::string_view::npos || slash < 1 || slash > 64) return false;
    for (char c : key.substr(0, slash)) {
        if (!is_identifier_char(c)) return false;
    }
    // A second slash ends up in this part and fails the digit test: "Boss_1/12" passes, "a/b/1"
    // does not.
    const std::string_view number = key.substr(slash + 1);
    if (number.empty() || number.size() > 3) return false;
    for (char c : number) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;
}

std::map<std::string, std::string> submittable_boss_names(std::string_view setting_text) {
    std::map<std::string, std::string> out;
    auto parsed = common::json::parse_strict(setting_text);
    if (!parsed || !parsed->is_object()) return out;
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string() || !is_submittable_move_key(key)) continue;
        const std::string& text = value.get_ref<const std::string&>();
        const std::string_view trimmed = common::trim_white_space(text);
        // Tested after trimming, so a name made only of white space is dropped.
        if (trimmed.empty()) continue;
        // The view points into the parsed JSON, which dies with this call, so the result gets its
        // own copy.
        out.emplace(key, std::string(first_scalars(trimmed, kMaxSubmittedNameScalars)));
    }
    return out;
}

}  // namespace world
