// Every compiled-in reference document of the decoder must read without error.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "gamedata/arena_matching.h"
#include "gamedata/checklist_metadata.h"
#include "gamedata/combat_location.h"
#include "gamedata/game_servers.h"
#include "gamedata/genus_pets.h"
#include "gamedata/passive_abnormals.h"
#include "gamedata/rdps_catalogues.h"
#include "gamedata/region.h"
#include "gamedata/resource_status.h"

namespace gamedata {
namespace {

// Turns a parser into a function that gives an empty string on success and the parser's error text
// on failure. Parsers with different result types then fit in one table, and a failed check prints
// the reason.
template <typename T>
std::function<std::string(std::string_view)> reader(Result<T> (*parse)(std::string_view)) {
    return [parse](std::string_view text) {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error();
    };
}

// Adding a reference document means adding a row here: its embedded path and a reader that returns
// "" when the text parses.
TEST(ReferenceDocuments, EveryDocumentReads) {
    const std::pair<const char*, std::function<std::string(std::string_view)>> documents[] = {
        {"data/servers.json", reader(parse_server_table)},
        {"data/regions.json", reader(parse_region_table)},
        {"data/combat_locations.json", reader(parse_combat_locations)},
        {"data/arena_maps.json", reader(parse_arena_maps)},
        {"data/passive_abnormals.json", reader(parse_passive_catalogue)},
        {"data/entry_tickets.json", reader(parse_ticket_catalogue)},
        {"data/rdps_party_buffs.json", reader(parse_party_buff_catalog)},
        {"data/rdps_global_effects.json", reader(parse_global_effect_catalog)},
        {"data/wing_catalogue.json", reader(read_wing_catalogue)},
        {"data/pet_catalogue.json", reader(read_pet_catalogue)},
        {"data/genus_group_table.json", reader(read_genus_group_table)},
        {"data/genus_stat_table.json", reader(read_genus_stat_table)},
        {"data/checklist_metadata.json",
         [](std::string_view text) {
             // This parser returns a null JSON value on failure and writes its reason through a
             // pointer, so it can't go through reader() and gets its own adapter with the same
             // convention.
             std::string error;
             return parse_checklist_metadata(text, &error).is_null() ? error : std::string();
         }},
    };
    for (const auto& [path, read] : documents) {
        const auto text = common::embedded_file(path);
        // Must come before the dereference below. A document that is not embedded ends the test at
        // once, while a parse error is recorded and the loop goes on to the next document.
        ASSERT_TRUE(text) << path << " is not compiled in";
        EXPECT_EQ(read(*text), "") << path;
    }
}

}  // namespace
}  // namespace gamedata
