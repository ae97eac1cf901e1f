// The pet mini-map's commands on the headless core (as meterctl runs them):
// the ready flag only from the mini-map's own page, the lock written, drag
// and resize ignored while locked or without the window, and the "maps" gate.
#include "app/pet_map_commands.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "config/settings.h"
#include "overlay/overlay_locks.h"
#include "overlay/pet_map.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

class PetMapCommandsTest : public ::testing::Test {
protected:
    // The page-ready flag and the drag state sit outside the app like the locks, so both sets are
    // reset here and again in the destructor.
    PetMapCommandsTest() {
        overlay::reset_overlay_locks_for_tests();
        overlay::reset_pet_map_for_tests();
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        app.manage<AppState>(state);
    }
    ~PetMapCommandsTest() override {
        overlay::reset_overlay_locks_for_tests();
        overlay::reset_pet_map_for_tests();
    }

    Result<std::string> call(const std::string& command, const Json& payload = Json::object(),
                             const std::string& window = "main") {
        auto invoked = testing::invoke(app, command, payload.dump(), window);
        EXPECT_TRUE(invoked.dispatched) << command;
        return invoked.answer.value_or(fail("no answer"));
    }

    // The order matters: `app` and the settings file both use this folder's path, so it must be
    // built first and removed last.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    // The app holds this same object, so a test can change the settings or fill in the store after
    // construction and the next command sees it.
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// The same command answers "null" from either window, so the answer doesn't tell whether it
// counted; only the flag does. From "main" it stays false.
TEST_F(PetMapCommandsTest, ReadyOnlyFromTheMiniMapsPage) {
    EXPECT_EQ(call("pet_map_overlay_ready").value_or("?"), "null");
    EXPECT_FALSE(overlay::pet_map_page_ready().load());
    EXPECT_EQ(call("pet_map_overlay_ready", Json::object(), "petMapOverlay").value_or("?"), "null");
    EXPECT_TRUE(overlay::pet_map_page_ready().load());
}

TEST_F(PetMapCommandsTest, LockDragResizeAndTheMapsGate) {
    EXPECT_EQ(call("set_pet_map_overlay_lock", {{"locked", true}}).value_or("?"), "null");
    EXPECT_EQ(state->settings->get_setting("petMap.overlay.locked"), "true");
    EXPECT_TRUE(app.events().empty());  // no window: no "pet-map-lock"
    // Runs while the lock written above is still "true", so neither command may start anything,
    // yet both answer without an error.
    for (const char* command : {"drag_pet_map_overlay", "resize_pet_map_overlay"}) {
        EXPECT_EQ(call(command).value_or("?"), "null") << command;
    }
    EXPECT_FALSE(overlay::pet_map_drag_start());
    // Unlocks first, so that the missing window is the only reason left for no drag to start.
    ASSERT_TRUE(state->settings->set_setting("petMap.overlay.locked", "false"));
    EXPECT_EQ(call("drag_pet_map_overlay").value_or("?"), "null");
    EXPECT_FALSE(overlay::pet_map_drag_start()) << "no window: nothing to drag";

    // These two settings together close the "maps" gate for the rest of the test.
    ASSERT_TRUE(state->settings->set_setting("vavUzuve.performance.custom", "true"));
    ASSERT_TRUE(state->settings->set_setting("vavUzuve.performance.maps", "false"));
    auto refused = call("set_pet_map_overlay", {{"enabled", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Disabled in performance settings");
    // The refusal comes before anything is written: the setting is still absent, not "false".
    EXPECT_FALSE(state->settings->get_setting("petMap.overlay.enabled"));
    // Switching off works even with the gate closed, and this time the value is written.
    EXPECT_EQ(call("set_pet_map_overlay", {{"enabled", false}}).value_or("?"), "null");
    EXPECT_EQ(state->settings->get_setting("petMap.overlay.enabled"), "false");
}

// Without a store the snapshot still has all its keys, with the identity null and marked pending.
// Once the store holds an identity, pending turns false, while the position stays null because
// none was put in. The text is compared whole, so the order of the keys counts too.
TEST_F(PetMapCommandsTest, SnapshotWithoutAndWithTheStore) {
    EXPECT_EQ(pet_map_snapshot_json(app), R"({"identity":null,"pendingIdentity":true,"position":null})");
    state->store = store::new_data_storage();
    state->store->data.own_identity = store::CharIdentity{"Arin", 77, 3, 2012};
    EXPECT_EQ(pet_map_snapshot_json(app),
              R"({"identity":{"charNo":77,"serverId":2012,"nickname":"Arin","jobId":3},"pendingIdentity":false,)"
              R"("position":null})");
}

}  // namespace
}  // namespace app
