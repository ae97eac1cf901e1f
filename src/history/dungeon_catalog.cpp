/*
 * Tells which dungeon a boss belongs to, which maps a dungeon has and which job a saved actor
 * gets. parse_dungeon_catalog turns the embedded JSON text into two maps, and dungeon_catalog
 * keeps the one parsed copy that both lookups read; it is constant once built, so they need no
 * lock. If the text is missing or unreadable the copy is empty, and every lookup answers as for an
 * unknown boss or dungeon. class_job does not use the catalogue, only the roster handed to it.
 */
#include "history/dungeon_catalog.h"

#include "common/embedded.h"
#include "common/json.h"
#include "gamedata/skill_codes.h"
#include "logging/logger.h"

namespace history {
namespace {

constexpr std::string_view kDungeonCatalogLog = "history::dungeon_catalog";
constexpr std::string_view kDocument = "data/dungeon_catalogue.json";

using common::json::Json;

// Unsigned values are tested first because the JSON type counts them as integers too.
// 9223372036854775808 gives none instead of turning negative, and a fraction such as 3.5 gives
// none.
std::optional<int64_t> integer_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<int64_t> code_of_key(const std::string& key) {
    if (key.empty() || key.size() > 19) return std::nullopt;
    size_t i = key[0] == '-' ? 1 : 0;
    if (i == key.size()) return std::nullopt;
    // stoll alone would read "12a" as 12 and skip leading spaces, so each character after an
    // optional minus must be a digit.
    for (size_t j = i; j < key.size(); ++j)
        if (key[j] < '0' || key[j] > '9') return std::nullopt;
    return std::stoll(key);
}

}  // namespace

// Fails only when the text does not parse or its top level is not an object. A missing section
// just leaves its map empty.
Result<DungeonCatalog> parse_dungeon_catalog(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the dungeon catalogue is not an object");
    DungeonCatalog catalog;
    if (const auto dungeons = document->find("dungeons"); dungeons != document->end() && dungeons->is_object()) {
        for (const auto& [key, value] : dungeons->items()) {
            if (!value.is_object()) continue;
            DungeonEntry entry;
            if (const auto names = value.find("names"); names != value.end() && names->is_object()) {
                if (const auto en = names->find("en"); en != names->end() && en->is_string())
                    entry.english_name = en->get<std::string>();
            }
            if (const auto maps = value.find("mapIds"); maps != value.end() && maps->is_array()) {
                for (const auto& id : *maps) {
                    // Unfit ids are dropped one at a time: [10, -1, "x", 12] keeps 10 and 12.
                    if (const auto v = integer_of(id); v && *v >= 0) entry.map_ids.push_back(*v);
                }
            }
            catalog.dungeons.emplace(key, std::move(entry));
        }
    }
    if (const auto bosses = document->find("bosses"); bosses != document->end() && bosses->is_object()) {
        // A boss is a list read by position: dungeon, difficulty, counted code, final flag, stage.
        // Only the dungeon is required; key "500" with ["A", "Hard"] gives counted code 500, not
        // final, stage 0.
        for (const auto& [key, value] : bosses->items()) {
            const auto code = code_of_key(key);
            if (!code || !value.is_array() || value.empty() || !value[0].is_string()) continue;
            DungeonBoss boss;
            boss.dungeon = value[0].get<std::string>();
            if (value.size() > 1 && value[1].is_string()) boss.difficulty = value[1].get<std::string>();
            boss.counted_code = value.size() > 2 ? integer_of(value[2]).value_or(*code) : *code;
            boss.final_boss = value.size() > 3 && value[3].is_boolean() && value[3].get<bool>();
            if (value.size() > 4) boss.stage = static_cast<int>(integer_of(value[4]).value_or(0));
            // Keys such as "07" and "7" give the same code; emplace keeps the one met first.
            catalog.bosses.emplace(*code, std::move(boss));
        }
    }
    return catalog;
}

const DungeonCatalog& dungeon_catalog() {
    // The warning appears at most once, since the empty catalogue it leads to is kept like a
    // parsed one.
    static const DungeonCatalog catalog = [] {
        const auto text = common::embedded_file(kDocument);
        auto parsed = text ? parse_dungeon_catalog(*text) : Result<DungeonCatalog>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kDungeonCatalogLog, "dungeon catalogue unreadable ({}): no boss has a dungeon", parsed.error());
            return DungeonCatalog{};
        }
        return std::move(*parsed);
    }();
    return catalog;
}

// The name comes from the boss entry and is not checked against the dungeon list, so
// dungeon_has_map may still know no maps for it.
std::optional<std::string> dungeon_of_boss(int64_t mob_code) {
    const auto& bosses = dungeon_catalog().bosses;
    const auto it = bosses.find(mob_code);
    if (it == bosses.end()) return std::nullopt;
    return it->second.dungeon;
}

bool dungeon_has_map(std::string_view dungeon, int64_t map_id) {
    const auto& dungeons = dungeon_catalog().dungeons;
    // The map's transparent comparison finds the view without building a string.
    const auto it = dungeons.find(dungeon);
    if (it == dungeons.end()) return false;
    const auto& ids = it->second.map_ids;
    return std::find(ids.begin(), ids.end(), map_id) != ids.end();
}

std::pair<std::string, int32_t> class_job(std::string_view job, std::string_view nickname,
                                          const store::HashMap<std::string, store::ClassIndex>& roster) {
    // Looked up by nickname alone, so actors of the same name get the same roster class.
    const auto listed = roster.find(nickname);
    if (!job.empty()) {
        const uint8_t named = gamedata::match_korean_class_name(job);
        if (named != gamedata::kNoClass) return {std::string(job), static_cast<int32_t>(gamedata::class_job_id(named))};
        if (listed != roster.end())
            return {std::string(job), static_cast<int32_t>(gamedata::class_job_id(listed->second))};
        return {std::string(job), 0};
    }
    // A roster value of kNoClass or above names no class and is treated like a missing entry:
    // empty text and id 0.
    if (listed != roster.end() && listed->second < gamedata::kNoClass)
        return {std::string(gamedata::class_job_name(listed->second)),
                static_cast<int32_t>(gamedata::class_job_id(listed->second))};
    return {"", 0};
}

}  // namespace history
