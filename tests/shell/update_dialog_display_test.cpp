// The update prompt's window on a real X server with a window manager:
// created hidden and centred, shown once its page is ready, hidden by its
// close key. The test runs its own Xvfb and openbox. The screenshot goes to
// build/overlay-screenshots/update-dialog.png.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "gtk_pump.h"
#include "temp_support.h"
#include "app/update_dialog.h"
#include "common/json.h"
#include "shell/update_dialog_window.h"
#include "shell/window_shell.h"
#include "test_paths.h"

#include "private_display.h"
#include "screen_input.h"
#undef Status
#undef None

extern char** environ;

namespace shell {
namespace {

using shell_test::pump_until;
using shell_test::temp_path;

class UpdateDialogDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten",
                       "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        display_test::use_private_xdg_folders(shell_test::temp_root(), "update-display");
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

    void screenshot(const std::string& name) {
        shell_test::save_screenshot(name);
    }

    // Whether the screen's area holds more than two colours: the page has
    // painted its texts (an unpainted web view is one flat colour).
    static bool painted(const platform::PhysicalPoint& at, const platform::PhysicalSize& size) {
        GdkPixbuf* area = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at.x, at.y,
                                                     static_cast<int>(size.width), static_cast<int>(size.height));
        if (area == nullptr) return false;
        const int channels = gdk_pixbuf_get_n_channels(area);
        const int stride = gdk_pixbuf_get_rowstride(area);
        const guchar* pixels = gdk_pixbuf_get_pixels(area);
        std::set<uint32_t> colours;
        for (int y = 0; y < gdk_pixbuf_get_height(area) && colours.size() <= 2; ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(area) && colours.size() <= 2; ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
            }
        }
        g_object_unref(area);
        return colours.size() > 2;
    }
};

TEST_F(UpdateDialogDisplay, OpensHiddenCentredShowsWhenReadyAndHidesOnClose) {
    std::filesystem::remove_all(temp_path("update-display-data"));
    GtkShell shell(temp_path("update-display-data"));
    ASSERT_TRUE(shell.open_window({.label = "main", .page = "index.html", .title = "meter", .width = 400,
                                   .height = 300, .decorated = false}));
    ASSERT_TRUE(pump_until([&] { auto s = shell.window_state("main"); return s && s->visible; }));
    install_update_dialog_window(shell);

    const auto prompt = common::json::Json{{"current", "1.1.55"}, {"latest", "1.1.56"},
                                           {"url", "https://x/setup.exe"}, {"sha256", "ab"}, {"language", "en"}};
    std::atomic<bool> done{false};
    Result<std::string> answer = fail("not run");
    std::thread caller([&] {
        answer = app::update_dialog().show(shell, "main", prompt);
        done = true;
    });
    // Created hidden: never shown before its page has called update_dialog_ready.
    bool shown_before_ready = false;
    auto shown = [&] {
        auto s = shell.window_state("updateDialog");
        const bool visible = s && s->visible;
        if (visible && !app::update_dialog().dialog_ready()) shown_before_ready = true;
        return visible;
    };
    ASSERT_TRUE(pump_until([&] {
        (void)shown();
        return done.load();
    }));
    caller.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    ASSERT_TRUE(shell.has_window("updateDialog"));

    // Its page asks for the prompt once loaded, which shows it.
    ASSERT_TRUE(pump_until(shown));
    EXPECT_FALSE(shown_before_ready);
    EXPECT_TRUE(app::update_dialog().dialog_ready());
    // A loaded machine may take a while to lay the window out.
    const bool laid_out = pump_until([&] {
        auto s = shell.window_state("updateDialog");
        return s && s->outer_size == platform::PhysicalSize{460, 340} &&
               std::abs(s->outer_position.x - (1280 - 460) / 2) <= 1 &&
               std::abs(s->outer_position.y - (1024 - 340) / 2) <= 1 && s->above;
    });
    EXPECT_TRUE(laid_out) << "the dialog was never placed at its size";
    auto state = shell.window_state("updateDialog");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->outer_size, (platform::PhysicalSize{460, 340}));
    EXPECT_NEAR(state->outer_position.x, (1280 - 460) / 2, 1);
    EXPECT_NEAR(state->outer_position.y, (1024 - 340) / 2, 1);
    EXPECT_TRUE(state->above);
    EXPECT_TRUE(pump_until([&] { return painted(state->outer_position, state->outer_size); }))
        << "the dialog's page never painted";
    screenshot("update-dialog");

    // The close key is refused and hides the dialog.
    gtk_window_close(shell.window("updateDialog"));
    ASSERT_TRUE(pump_until([&] { auto s = shell.window_state("updateDialog"); return s && !s->visible; }));
    EXPECT_TRUE(shell.has_window("updateDialog"));
}

}  // namespace
}  // namespace shell
