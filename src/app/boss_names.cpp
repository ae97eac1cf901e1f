/*
 * Turns the cached names' JSON text into a record, level by level: move, then language, then name.
 * The first wrong type ends the parse with an error that says where it was, and nothing of a
 * partly read record is returned.
 */
#include "app/boss_names.h"

#include "common/json.h"

namespace app {

Result<CommunityNames> parse_community_names(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    CommunityNames out;
    common::json::ObjectReader reader(*parsed, "boss names");
    out.updatedAt = reader.optional<std::string>("updatedAt");
    out.fetchedMs = reader.optional<int64_t>("fetchedMs").value_or(0);
    if (auto done = reader.finish(); !done) return fail(done.error());
    // A missing or null "names" is no error and leaves the map empty.
    if (const auto* names = reader.member("names"); names && !names->is_null()) {
        if (!names->is_object()) return fail("\"names\" is not an object");
        for (const auto& [move, languages] : names->items()) {
            if (!languages.is_object()) return fail("names of " + move + " are not an object");
            // Creates the entry even if the move has no languages, so such a move is kept with an
            // empty map.
            auto& entry = out.names[move];
            for (const auto& [language, name] : languages.items()) {
                if (!name.is_string()) return fail("name " + move + "/" + language + " is not a string");
                entry[language] = name.get<std::string>();
            }
        }
    }
    return out;
}

void run_boss_name_refresher(AppHandle&, std::shared_ptr<services::HttpClient>, std::shared_ptr<BossNameStore>) {
    // The boss-name service is not built yet: the cached names stay as loaded.
}

}  // namespace app
