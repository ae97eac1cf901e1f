/*
 * Checks that the performance settings reach the page and the store on a headless core. The tests
 * write a setting through the same Settings object the app manages, then look at the command's
 * answer, the emitted events and the store's flags. Starting the profile emits one event at once;
 * after that a background task emits another only when the settings change the profile.
 */
#include "app/performance_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/invoke_helper.h"
#include "config/settings.h"
#include "publish/profile_apply.h"
#include "store/data_storage.h"

namespace app {
namespace {

using testing::TempFolder;

class PerformanceCommandsTest : public ::testing::Test {
protected:
    PerformanceCommandsTest() {
        app.manage<config::Settings>(settings);
        app.manage<store::StoreLock>(store);
        app.manage<publish::LastAppliedProfile>(std::make_shared<publish::LastAppliedProfile>());
    }

    // Counts by name, so other events the app emits don't disturb the expected numbers.
    std::size_t profile_events() const {
        std::size_t count = 0;
        for (const auto& event : app.events()) count += event.name == "performance-profile" ? 1 : 0;
        return count;
    }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<config::Settings> settings =
        std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
    store::StoreHandle store = store::new_data_storage();
};

TEST_F(PerformanceCommandsTest, AnswersTheProfileOfEachPreset) {
    auto answer = testing::invoke(app, "get_performance_profile");
    ASSERT_TRUE(answer.answer && *answer.answer);
    EXPECT_TRUE(answer.answer->value().starts_with(R"({"minimal":false,"custom":false,"features":{"assist":true,)"));
    (void)settings->set_setting("vavUzuve.minimalMode", "true");
    answer = testing::invoke(app, "get_performance_profile");
    ASSERT_TRUE(answer.answer && *answer.answer);
    EXPECT_TRUE(answer.answer->value().starts_with(R"({"minimal":true,"custom":false,"features":{"assist":false,)"));
}

TEST_F(PerformanceCommandsTest, StartupEmitsOnceAndTheTaskOnlyOnChange) {
    start_performance_profile(app);
    EXPECT_EQ(profile_events(), 1u);
    // Gives the task time to run with nothing changed; a repeated event would show up as a count
    // of 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(profile_events(), 1u);

    (void)settings->set_setting("vavUzuve.minimalMode", "true");
    // Waits at most 40 times 50 ms, 2 s in all, and stops as soon as the second event is there.
    for (int i = 0; i < 40 && profile_events() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(profile_events(), 2u);
    // The task works on another thread, so the flags are read under the store's mutex.
    std::shared_lock lock(store->mutex);
    EXPECT_FALSE(store->data.assist_enabled);
    EXPECT_FALSE(store->data.replay_enabled);
}

}  // namespace
}  // namespace app
