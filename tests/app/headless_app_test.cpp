/*
 * Checks a headless core alone: emitted events are kept in order to read back, and jobs posted
 * from another thread run in posting order.
 */
#include "app/headless_app.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/invoke_helper.h"

namespace app {
namespace {

TEST(HeadlessApp, RecordsEventsAndRunsMainJobsPostedFromAnyThread) {
    testing::TempFolder folder;
    HeadlessApp core(folder.path());
    core.emit("setting-changed", R"({"key":"k"})");
    core.emit_to("main", "settings-input", "null");
    auto events = core.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].label, "");
    EXPECT_EQ(events[0].name, "setting-changed");
    EXPECT_EQ(events[0].payload_json, R"({"key":"k"})");
    EXPECT_EQ(events[1].label, "main");

    // `ran` has no lock, so the jobs must run here, inside run_main_until, not on the poster's
    // thread.
    std::vector<int> ran;
    std::thread poster([&core, &ran] {
        core.post_main([&ran] { ran.push_back(1); });
        core.post_main([&ran] { ran.push_back(2); });
    });
    core.run_main_until([&ran] { return ran.size() == 2; });
    poster.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(core.drain_main(), 0u);

    // The first exit code stands, even 0: the later 3 must not replace it.
    core.exit(0);
    core.exit(3);
    EXPECT_EQ(core.exit_code(), 0);
}

}  // namespace
}  // namespace app
