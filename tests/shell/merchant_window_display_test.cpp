// The merchant window task with the real shell on an X server and window
// manager of its own: the main page and the merchant tool window get
// "merchant-state", and a window labelled "tool_merchantCards" is closed
// within about a second. A screenshot of the merchant tool window goes to
// build/overlay-screenshots/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_pump.h"
#include "web_view_probe.h"
#include "temp_support.h"
#include "app/app_state.h"
#include "app/merchant_startup.h"
#include "common/json.h"
#include "config/settings.h"
#include "shell/window_shell.h"
#include "store/data_storage.h"
#include "test_paths.h"

#include "private_display.h"
#undef Status
#undef None

namespace shell {
namespace {

using shell_test::pump_for;
using shell_test::page_value;
using shell_test::pump_until;
using shell_test::save_snapshot;
using shell_test::temp_path;

class MerchantWindowDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        display_test::use_private_xdg_folders(shell_test::temp_root(), "merchant-display");
        ASSERT_TRUE(init_gtk());
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }
    static void TearDownTestSuite() {
        // The X server ends with the program: GDK's connection stays open
        // to the end.
        display_test::stop_process(wm_);
    }
};

TEST_F(MerchantWindowDisplay, PagesGetTheStateAndTheCardWindowCloses) {
    std::filesystem::remove_all(temp_path("merchant-display-data"));
    GtkShell shell(temp_path("merchant-display-data"));
    auto state = std::make_shared<app::AppState>();
    state->settings = std::make_shared<config::Settings>(temp_path("merchant-display-data") / "settings.json");
    ASSERT_TRUE(state->settings->set_setting("tools.merchant.enabled", "true"));
    state->store = store::new_data_storage();
    shell.manage<app::AppState>(state);
    shell.manage<config::Settings>(state->settings);
    shell.manage<store::StoreLock>(state->store);

    ASSERT_TRUE(shell.open_window({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300}));
    ASSERT_TRUE(shell.open_window({.label = "tool_merchant", .page = "index.html?tool=merchant", .title = "merchant",
                                   .width = 360, .height = 380}));
    for (const char* label : {"main", "tool_merchant"}) {
        WebKitWebView* view = shell.web_view(label);
        ASSERT_TRUE(pump_until([&] {
            return page_value(view, "return document.readyState === 'complete' && !!window.bridge;") == "true";
        }, 10000)) << label;
        page_value(view, "window.merchantStates = []; window.bridge.listen('merchant-state', (p) => "
                         "window.merchantStates.push(p)); return true;");
    }
    ASSERT_TRUE(shell.open_window({.label = "tool_merchantCards", .page = "index.html", .title = "cards", .width = 200,
                                   .height = 100}));
    ASSERT_TRUE(shell.has_window("tool_merchantCards"));

    std::atomic<bool> ended{false};
    std::thread task([&] {
        app::run_merchant_window_task(shell);
        ended = true;
    });
    WebKitWebView* main = shell.web_view("main");
    ASSERT_TRUE(pump_until([&] { return page_value(main, "return window.merchantStates.length > 0;") == "true"; }));
    const auto first = std::chrono::steady_clock::now();
    // The first change goes through each of the three windows: three times
    // to every listener.
    pump_for(300);
    EXPECT_EQ(page_value(main, "return window.merchantStates.length;"), "3");
    EXPECT_EQ(page_value(main, "return window.merchantStates[0].backgroundState;"), "\"preparing\"");
    EXPECT_EQ(page_value(main, "return window.merchantStates[0].serverOffsetMs;"), "0");
    EXPECT_EQ(page_value(main, "return JSON.stringify(window.merchantStates[2]) === "
                               "JSON.stringify(window.merchantStates[0]);"),
              "true");

    ASSERT_TRUE(pump_until([&] { return !shell.has_window("tool_merchantCards"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1500));

    WebKitWebView* tool = shell.web_view("tool_merchant");
    EXPECT_EQ(page_value(tool, "return window.merchantStates.length;"), "3");
    ASSERT_TRUE(pump_until([&] {
        return page_value(tool, "return document.querySelector('.merchant-state-text')?.textContent ?? '';") ==
               "\"Preparing\"";
    }, 5000));
    EXPECT_TRUE(save_snapshot(tool, test_paths::build_dir() + "/overlay-screenshots/merchant-window.png"));

    // Nothing changes: no more events.
    pump_for(1200);
    EXPECT_EQ(page_value(main, "return window.merchantStates.length;"), "3");

    // The task ends once its token is gone; the loop runs while it winds down.
    shell.manage<app::MerchantWindowToken>(nullptr);
    ASSERT_TRUE(pump_until([&] { return ended.load(); }));
    task.join();
}

}  // namespace
}  // namespace shell
