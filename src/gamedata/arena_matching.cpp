/*
 * Decides whether a map id is an arena by looking it up in a set parsed from a JSON document
 * compiled into the program. The first is_arena_map call makes arena_maps parse the document, and
 * later calls only search the finished set. An absent or unparsable document is logged once and
 * leaves the set empty.
 */
#include "gamedata/arena_matching.h"

#include <limits>

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kArenaMatchingLog = "gamedata::arena_matching";
constexpr const char* kArenaMapsDocument = "data/arena_maps.json";

}  // namespace

Result<ArenaMapSet> parse_arena_maps(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the arena map document is not an object");
    const auto maps = document->find("maps");
    if (maps == document->end() || !maps->is_array()) return fail("\"maps\" is missing or not an array");
    ArenaMapSet set;
    for (const auto& entry : *maps) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        // Negative numbers, fractions and strings are not unsigned JSON numbers, so they cost only
        // their own entry.
        if (id == entry.end() || !id->is_number_unsigned()) continue;
        const auto value = id->get<uint64_t>();
        // Compared in 64 bits before the cast, since 4294967296 would otherwise wrap to map 0.
        if (value > std::numeric_limits<uint32_t>::max()) continue;
        set.insert(static_cast<uint32_t>(value));
    }
    return set;
}

const ArenaMapSet& arena_maps() {
    static const ArenaMapSet set = [] {
        const auto text = common::embedded_file(kArenaMapsDocument);
        auto parsed = text ? parse_arena_maps(*text) : Result<ArenaMapSet>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kArenaMatchingLog, "arena map list unreadable ({}): no map counts as an arena", parsed.error());
            return ArenaMapSet{};
        }
        return std::move(*parsed);
    }();
    return set;
}

bool is_arena_map(uint32_t map_id) { return arena_maps().contains(map_id); }

}  // namespace gamedata
