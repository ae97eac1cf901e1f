/*
 * Maps a map id to its kind of location using a JSON catalogue compiled into the program. The
 * first combat_location_kind call parses and checks the whole document, and the result stays in a
 * static for later calls. Parsing is all or nothing: one bad row discards the catalogue, a warning
 * is logged and every look-up then answers none.
 */
#include "gamedata/combat_location.h"

#include <charconv>

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kCombatLocationLog = "gamedata::combat_location";
constexpr const char* kCombatLocationsDocument = "data/combat_locations.json";

// The whole key must be a decimal number within 32 bits: "12a" stops before the end, 4294967296 is
// out of range, and signs or spaces are not accepted. Leading zeros are, so "09" gives 9.
std::optional<uint32_t> parse_map_id(std::string_view key) {
    uint32_t value = 0;
    const char* end = key.data() + key.size();
    const auto [ptr, ec] = std::from_chars(key.data(), end, value);
    if (key.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

// The comparison is exact, including case, so "PvE" is unknown.
std::optional<LocationKind> location_kind_from_text(std::string_view text) {
    if (text == "pve") return LocationKind::Pve;
    if (text == "arena") return LocationKind::Arena;
    if (text == "mixed") return LocationKind::Mixed;
    if (text == "world") return LocationKind::World;
    return std::nullopt;
}

Result<LocationCatalogue> parse_combat_locations(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the location document is not an object");
    const auto maps = document->find("maps");
    if (maps == document->end() || !maps->is_object()) return fail("\"maps\" is missing or not an object");
    LocationCatalogue catalogue;
    catalogue.reserve(maps->size());
    for (const auto& [key, row] : maps->items()) {
        const auto id = parse_map_id(key);
        if (!id) return fail("map key \"" + key + "\" is not an unsigned 32-bit number");
        // A row is an object with "kind", or an array holding just the kind.
        const common::json::Json* kind = nullptr;
        // Both {"kind": "pve"} and ["pve"] give the same result. Any other shape, or an object
        // without "kind", leaves the pointer null and fails below.
        if (row.is_object()) {
            const auto it = row.find("kind");
            if (it != row.end()) kind = &*it;
        } else if (row.is_array() && row.size() == 1) {
            kind = &row[0];
        }
        if (!kind) return fail("map " + key + " has no kind");
        // The string test must come first, since get_ref throws on a value of another type. A kind
        // that is not a string thus ends in the same error as an unknown word.
        const auto parsed = kind->is_string() ? location_kind_from_text(kind->get_ref<const std::string&>())
                                              : std::nullopt;
        if (!parsed) return fail("map " + key + " has a kind that is not pve, arena, mixed or world");
        // Keys such as "9" and "09" name one map; which one was meant is unknown.
        if (!catalogue.emplace(*id, *parsed).second) return fail("map " + std::to_string(*id) + " is listed twice");
    }
    return catalogue;
}

const LocationCatalogue& combat_location_catalogue() {
    static const LocationCatalogue catalogue = [] {
        const auto text = common::embedded_file(kCombatLocationsDocument);
        // An absent document is turned into a failed result, so it shares the warning and the
        // empty fallback with a parse error.
        auto parsed = text ? parse_combat_locations(*text) : Result<LocationCatalogue>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kCombatLocationLog, "combat location catalogue unreadable ({}): no map has a kind",
                     parsed.error());
            return LocationCatalogue{};
        }
        return std::move(*parsed);
    }();
    return catalogue;
}

// None can mean an unlisted map or a catalogue that could not be read; only the log tells them
// apart.
std::optional<LocationKind> combat_location_kind(uint32_t map_id) {
    const LocationCatalogue& catalogue = combat_location_catalogue();
    const auto it = catalogue.find(map_id);
    if (it == catalogue.end()) return std::nullopt;
    return it->second;
}

}  // namespace gamedata
