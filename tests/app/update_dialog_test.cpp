/*
 * Tests the update dialog's life from prompt to install on a fake shell whose windows are plain
 * records. The main window hands over a prompt with show, which creates the dialog window hidden;
 * the dialog page then calls ready to fetch the prompt and become visible, and may drag, close or
 * install. The fixture gives the dialog two callbacks, one that creates the window and one that
 * stands for the installer. Tests compare return values and error texts with the shell's windows,
 * events and counters.
 */
#include "app/update_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/headless_app.h"
#include "logging/startup_fixture.h"

namespace app {
namespace {

using common::json::Json;

// A shell with windows kept as records; posted steps run at once.
class FakeShell final : public AppHandle {
public:
    // The state behind a fake window. Showing and hiding change the visible flag, and the calls
    // the tests have no use for succeed without doing anything.
    struct Window : platform::NativeWindow {
        bool visible = false;
        platform::MonitorRect monitor{0, 0, 1920, 1080};
        WindowRect rect{0, 0, 460, 340};
        uint64_t native_id() override { return 1; }
        bool input_passes() override { return false; }
        Status set_input_passes(bool) override { return {}; }
        bool minimised() override { return false; }
        Status deiconify_without_activation() override { return {}; }
        Status set_keep_above(bool) override { return {}; }
        Status show_without_activation() override {
            visible = true;
            return {};
        }
        Status hide() override {
            visible = false;
            return {};
        }
    };
    // Holds a reference to the window record, not a copy, so a position set through it shows up in
    // the shell's map. The record must outlive the geometry object.
    class Geometry : public platform::WindowGeometry {
    public:
        explicit Geometry(Window& w) : w_(w) {}
        // With a scale of 1.0, logical and physical pixels are equal, so expected positions can be
        // worked out from the raw sizes.
        Result<double> scale_factor() override { return 1.0; }
        Result<std::optional<platform::MonitorRect>> current_monitor() override {
            return std::optional<platform::MonitorRect>(w_.monitor);
        }
        Result<platform::PhysicalSize> inner_size() override { return platform::PhysicalSize{w_.rect.width, w_.rect.height}; }
        Status set_inner_size_logical(double, double) override { return {}; }
        Result<platform::PhysicalPoint> outer_position() override { return platform::PhysicalPoint{w_.rect.x, w_.rect.y}; }
        Status set_outer_position(platform::PhysicalPoint p) override {
            w_.rect.x = p.x;
            w_.rect.y = p.y;
            return {};
        }

    private:
        Window& w_;
    };

    explicit FakeShell(const std::filesystem::path& folder) : headless(folder) {}

    // The tests keep references to entries while others are added, which std::map allows because
    // inserting does not move existing elements. The transparent comparator lets a string_view be
    // looked up without building a string.
    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::pair<std::string, std::string>> events;
    int drags = 0;
    HeadlessApp headless;

    void emit(std::string_view event, std::string_view payload) override {
        events.emplace_back(std::string(event), std::string(payload));
    }
    // The target label is dropped, so the recorded events tell what was sent but not to which
    // window.
    void emit_to(std::string_view, std::string_view event, std::string_view payload) override { emit(event, payload); }
    // Running the job inside the call means its effects are already visible when the dialog method
    // returns, so the tests need no waiting.
    void post_main(std::function<void()> job) override { job(); }
    void exit(int) override {}
    common::Runtime& runtime() override { return headless.runtime(); }

    std::vector<std::string> window_labels() override {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows) labels.push_back(label);
        return labels;
    }
    Result<bool> window_visible(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return fail("no window");
        return it->second.visible;
    }
    std::unique_ptr<platform::WindowGeometry> window_geometry(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return nullptr;
        return std::make_unique<Geometry>(it->second);
    }
    Result<WindowRect> window_outer_rect(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return fail("no window");
        return it->second.rect;
    }
    Status with_window(std::string_view label, std::function<void(platform::NativeWindow&)> step) override {
        auto it = windows.find(label);
        if (it == windows.end()) return no_window(label);
        step(it->second);
        return {};
    }
    Status present_window(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return no_window(label);
        it->second.visible = true;
        return {};
    }
    Status move_window(std::string_view label, platform::PhysicalPoint point) override {
        auto it = windows.find(label);
        if (it == windows.end()) return no_window(label);
        it->second.rect.x = point.x;
        it->second.rect.y = point.y;
        return {};
    }
    Status begin_move_drag(std::string_view label) override {
        if (!windows.contains(label)) return no_window(label);
        ++drags;
        return {};
    }
};

// The defaults form a valid prompt; a test overrides just the field it is about. The notes are
// left out, which the dialog accepts.
Json prompt_json(std::string current = "1.1.55", std::string url = "https://x/a.exe", std::string sha = "ab") {
    return Json{{"current", current}, {"latest", "1.1.56"}, {"url", url}, {"sha256", sha}, {"language", "en"}};
}

class UpdateDialogTest : public ::testing::Test {
protected:
    // Both callbacks capture the fixture and use its shell and records. The dialog is therefore
    // declared after those members, so that they exist before it does and are destroyed after it.
    UpdateDialogTest()
        : dialog(
              [this](AppHandle&) -> Status {
                  ++opened;
                  // Looking up a missing key with operator[] inserts a default record, and that is
                  // all it takes to create the window here.
                  shell.windows["updateDialog"];  // created hidden
                  return {};
              },
              [this](AppHandle&, std::string_view url, std::string_view sha) -> Result<std::string> {
                  installs.emplace_back(std::string(url), std::string(sha));
                  // A close request during the install does nothing.
                  dialog.close_requested(shell);
                  EXPECT_TRUE(shell.windows["updateDialog"].visible);
                  // These calls enter the dialog again from within its own install step. It must
                  // not hold a non-recursive lock while the installer runs, or the test would hang
                  // here.
                  EXPECT_EQ(dialog.close(shell, "updateDialog").error(), "Update in progress");
                  EXPECT_EQ(dialog.show(shell, "main", prompt_json()).error(), "Update already in progress");
                  return std::string("\"/tmp/a.exe\"");
              }) {
        auto& main = shell.windows["main"];
        main.visible = true;
        // The main window sits on a second monitor that starts at x 1920, while the dialog's own
        // record starts on the first. Centring on the wrong monitor would thus give a different
        // position.
        main.monitor = {1920, 0, 2560, 1440};
    }

    std::filesystem::path folder = startup_test::fresh_folder("update_dialog");
    FakeShell shell{folder};
    int opened = 0;
    std::vector<std::pair<std::string, std::string>> installs;
    UpdateDialog dialog;
};

// Labels are compared with case and in full: "Main" may not show a prompt, and "updatedialog" may
// not act as the dialog. The main window's own label is refused for the dialog's actions as well.
TEST_F(UpdateDialogTest, CallersAreCheckedByTheirExactLabel) {
    EXPECT_EQ(dialog.show(shell, "Main", prompt_json()).error(), "Main window required");
    for (const char* label : {"main", "updatedialog", ""}) {
        EXPECT_EQ(dialog.ready(shell, label).error(), "Update dialog required");
        EXPECT_EQ(dialog.close(shell, label).error(), "Update dialog required");
        EXPECT_EQ(dialog.drag(shell, label).error(), "Update dialog required");
        EXPECT_EQ(dialog.install(shell, label).error(), "Update dialog required");
    }
    // The refused show must fail before the window is created.
    EXPECT_EQ(opened, 0);
}

// The longest accepted lengths are 64 for the current version, 4096 for the address and 128 for
// the checksum.
TEST_F(UpdateDialogTest, LimitsAreInclusiveAndAFailedPromptKeepsTheOldOne) {
    ASSERT_TRUE(dialog.show(shell, "main", prompt_json(std::string(64, 'v'), std::string(4096, 'u'),
                                                       std::string(128, 's'))));
    EXPECT_EQ(dialog.pending_prompt()->current.size(), 64u);
    const Json too_long[] = {prompt_json(std::string(65, 'v')), prompt_json("1", std::string(4097, 'u')),
                             prompt_json("1", "u", std::string(129, 's'))};
    // Each payload is one character too long in a single field, so each limit is tested on its
    // own.
    for (const auto& payload : too_long) EXPECT_EQ(dialog.show(shell, "main", payload).error(), "Invalid update prompt");
    EXPECT_EQ(dialog.pending_prompt()->current.size(), 64u);

    // The array form, in field order.
    ASSERT_TRUE(dialog.show(shell, "main", Json::array({"1", "2", "u", "s", "de"})));
    EXPECT_EQ(update_prompt_json(*dialog.pending_prompt()),
              R"({"current":"1","latest":"2","url":"u","sha256":"s","language":"de","notes":""})");
    // Four elements are too few, since the language is missing; the notes may be absent and then
    // come out as an empty string.
    EXPECT_FALSE(dialog.show(shell, "main", Json::array({"1", "2", "u", "s"})));

    // The release notes travel with the object form, up to 16 KiB.
    Json noted = prompt_json("1");
    noted["notes"] = "Faster start.\nFixed the <b>tray</b>.";
    ASSERT_TRUE(dialog.show(shell, "main", noted));
    EXPECT_EQ(dialog.pending_prompt()->notes, "Faster start.\nFixed the <b>tray</b>.");
    EXPECT_NE(update_prompt_json(*dialog.pending_prompt()).find(R"("notes":"Faster start.\nFixed the <b>tray</b>.")"),
              std::string::npos);
    // 16 * 1024 + 1 is 16385 characters, one above the limit.
    noted["notes"] = std::string(16 * 1024 + 1, 'n');
    EXPECT_EQ(dialog.show(shell, "main", noted).error(), "Invalid update prompt");
    noted["notes"] = 5;
    EXPECT_FALSE(dialog.show(shell, "main", noted));
    EXPECT_FALSE(dialog.show(shell, "main", Json{{"current", "1"}}));
    // Three prompts were accepted in this test, but the window made for the first is used again
    // for the later ones.
    EXPECT_EQ(opened, 1);
}

TEST_F(UpdateDialogTest, TheDialogOpensHiddenCentredAndIsShownWhenReady) {
    EXPECT_EQ(dialog.ready(shell, "updateDialog").value(), "null");  // nothing pending
    ASSERT_EQ(dialog.show(shell, "main", prompt_json()).value(), "null");
    auto& window = shell.windows["updateDialog"];
    EXPECT_FALSE(window.visible);
    // Centred on the main window's monitor: x is 1920 + 1050 = 2970 and y is 550. The first
    // monitor would have given 730 and 370.
    EXPECT_EQ(window.rect.x, 1920 + (2560 - 460) / 2);
    EXPECT_EQ(window.rect.y, (1440 - 340) / 2);
    // No event is sent yet, although ready was called before with nothing pending. The page gets
    // this prompt as the return value of its next ready call.
    EXPECT_TRUE(shell.events.empty());

    EXPECT_EQ(dialog.ready(shell, "updateDialog").value(), update_prompt_json(*dialog.pending_prompt()));
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(dialog.dialog_ready());

    // A later prompt reaches the ready dialog as an event; the window is reused.
    ASSERT_TRUE(dialog.show(shell, "main", prompt_json("1.1.54")));
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "update-available");
    EXPECT_EQ(shell.events[0].second, update_prompt_json(*dialog.pending_prompt()));
    EXPECT_EQ(opened, 1);

    EXPECT_EQ(dialog.drag(shell, "updateDialog").value(), "null");
    EXPECT_EQ(shell.drags, 1);
    EXPECT_EQ(dialog.close(shell, "updateDialog").value(), "null");
    EXPECT_FALSE(window.visible);
    // A hidden dialog cannot start an install, so closing it also withdraws the user's chance to
    // confirm until it is shown again.
    EXPECT_EQ(dialog.install(shell, "updateDialog").error(), "Update dialog is hidden");
    dialog.close_requested(shell);  // the close key hides it too
    EXPECT_FALSE(window.visible);
}

TEST_F(UpdateDialogTest, InstallRunsOnceWithThePendingPrompt) {
    // The window is made visible directly in the record, so that install gets past the check for a
    // hidden dialog and reaches the one for a missing prompt.
    shell.windows["updateDialog"].visible = true;
    EXPECT_EQ(dialog.install(shell, "updateDialog").error(), "No update available");
    // A refused install must not leave the progress flag set, or the real one below would be
    // turned away as already running.
    EXPECT_FALSE(dialog.install_in_progress());

    ASSERT_TRUE(dialog.show(shell, "main", prompt_json("1.1.55", "https://x/b.exe", "cd")));
    EXPECT_EQ(dialog.install(shell, "updateDialog").value(), "\"/tmp/a.exe\"");
    // Address and checksum reach the installer exactly as the prompt gave them, and one entry
    // means it ran once.
    EXPECT_EQ(installs, (std::vector<std::pair<std::string, std::string>>{{"https://x/b.exe", "cd"}}));
    EXPECT_FALSE(dialog.install_in_progress());
    // The prompt outlives a finished install, so the dialog still has something to install if it
    // is asked again.
    EXPECT_TRUE(dialog.pending_prompt().has_value());
}

}  // namespace
}  // namespace app
