#include "store/checklist.h"

#include <gtest/gtest.h>

#include "store/data_storage.h"

namespace store {
namespace {

TEST(Checklist, ReadingsSerialiseInKeyOrder) {
    Readings readings;
    readings["odyle"] = Reading{44, 840, 10, 7, std::nullopt};
    readings["a\"b"] = Reading{1, std::nullopt, 0, 9, 12};
    EXPECT_EQ(serialize_reading(readings),
              "{\"a\\\"b\":{\"value\":1,\"cap\":null,\"bonus\":0,\"seenAtMs\":9,\"resetAtMs\":12},"
              "\"odyle\":{\"value\":44,\"cap\":840,\"bonus\":10,\"seenAtMs\":7}}");
}

TEST(Checklist, UpdatesQueueUntilACharacterIsBound) {
    ChecklistState state;
    const ChecklistUpdate update{ChecklistUpdate::Kind::Resource, {{840, "odyle", 1, 0, false}}, 0};
    apply_checklist_update(state, update, 0);  // no time
    EXPECT_TRUE(state.queued_updates.empty());
    for (size_t i = 0; i < kQueuedChecklistUpdateLimit + 3; ++i) apply_checklist_update(state, update, 100);
    EXPECT_EQ(state.queued_updates.size(), kQueuedChecklistUpdateLimit);
    apply_checklist_update(state, update, 99);  // older than the newest time
    EXPECT_EQ(state.newest_activity_ms, 100);

    state.characters["k"] = ChecklistCharacter{};
    state.active_key = "k";
    apply_checklist_update(state, update, 200);
    EXPECT_EQ(state.characters["k"].readings.at("odyle"), (Reading{1, 840, 0, 200, std::nullopt}));
}

}  // namespace
}  // namespace store
