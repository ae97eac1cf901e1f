/*
 * Checks which map ids count as arenas and how the parser treats defects: a bad entry is dropped
 * alone, a bad document shape fails the parse.
 */
#include "gamedata/arena_matching.h"

#include <gtest/gtest.h>

namespace gamedata {
namespace {

TEST(ArenaMaps, ListedAndUnlistedMaps) {
    EXPECT_EQ(arena_maps().size(), 5u);
    for (uint32_t map : {60u, 61u, 62u, 63u, 64u}) EXPECT_TRUE(is_arena_map(map)) << map;
    for (uint32_t map : {59u, 65u, 1u, 0u, 503004u}) EXPECT_FALSE(is_arena_map(map)) << map;
}

TEST(ArenaMaps, UnusableEntriesAreSkipped) {
    const auto parsed = parse_arena_maps(R"({"maps": [
        {"id": 7, "name": "kept"}, {"name": "no id"}, {"id": -3}, {"id": 2.5}, {"id": 4294967296},
        {"id": "8"}, 9, null, {"id": 4294967295}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    // 4294967295 is the largest uint32_t, so it stays, while 4294967296 is dropped.
    EXPECT_EQ(*parsed, (ArenaMapSet{7, 4294967295u}));

    for (const char* text : {R"({"source": "x"})", R"({"maps": {}})", R"([1, 2])", "{"})
        EXPECT_FALSE(parse_arena_maps(text)) << text;
}

}  // namespace
}  // namespace gamedata
