/*
 * Checks the JSON form of a map visit: one output layout, two accepted input layouts and several
 * rejected inputs.
 */
#include "store/position_state.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace store {
namespace {

TEST(MapVisitJson, WrittenWithKeysInOrder) {
    EXPECT_EQ(common::json::to_text(MapVisit{1010, 1234}), "{\"mapId\":1010,\"enteredAtMs\":1234}");
}

TEST(MapVisitJson, ReadFromObjectOrPair) {
    // Keys may come in either order, and an unknown one is ignored.
    EXPECT_EQ(map_visit_from_json("{\"enteredAtMs\":5,\"mapId\":20,\"other\":true}"), (MapVisit{20, 5}));
    EXPECT_EQ(map_visit_from_json("[20,5]"), (MapVisit{20, 5}));
    EXPECT_FALSE(map_visit_from_json("{\"mapId\":20}"));
    // A repeated key fails the whole read; neither value wins.
    EXPECT_FALSE(map_visit_from_json("{\"mapId\":20,\"mapId\":21,\"enteredAtMs\":5}"));
    const auto short_array = map_visit_from_json("[20]");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("struct MapVisit with 2 elements"), std::string::npos);
    EXPECT_FALSE(map_visit_from_json("[-1,5]"));
}

}  // namespace
}  // namespace store
