// The places and sizes a player gives the program's windows, kept: on a
// 1920x1080 screen of the test's own with openbox, beside a stand-in game
// window over the whole screen, with the meter following the game. One
// program start checks the meter, moved and resized through the window
// manager, after Ctrl+T twice, after the dock's meter button twice and after
// the game lost and regained the focus; then each tool opened from the dock,
// moved, closed and reopened, and an overlay tool hidden and shown with the
// game. Three more starts on the same data folder
// check the meter's place and size and a tool's place after a restart, then
// a horizontal dock and a dock at 200 % beside the meter: clear of it, their
// buttons as large as the scale says. The dock's buttons are found where the
// dock draws them. Screenshots under build/window-places/.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/program_fixture.h"
#include "private_display.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr const char* kFakeGameVariable = "MOVRIX_WINDOW_PLACES_E2E_FAKE_GAME";
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) {
        display_test::run_stand_in_game(0, 0, kScreenWidth, kScreenHeight, 0x2a4a3a);
    }
    return false;
}();

// The dock's buttons after the meter's, in its order, with their windows' titles.
struct DockTool {
    const char* kind;
    const char* title;
};
constexpr DockTool kDockTools[] = {
    {"settings", "Settings"}, {"history", "History"}, {"details", "Fight details"}, {"replay", "Combat replay"},
    {"bosses", "World bosses"}, {"activities", "Upcoming activities"}, {"checklist", "Checklist"},
    {"miniChecklist", "Mini checklist"}, {"party", "Dungeon group"}, {"pets", "Map"}, {"merchant", "Cloud Merchant"},
    {"cubes", "Hidden cubes"}, {"pvp", "PvP"},
};

bool overlap(const Placed& a, const Placed& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string text(const Placed& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) + "+" +
           std::to_string(p.y);
}

bool same_place(const Placed& a, const Placed& b) { return a.x == b.x && a.y == b.y; }
bool same_rect(const Placed& a, const Placed& b) { return same_place(a, b) && a.width == b.width && a.height == b.height; }

// One button as the dock draws it, in root coordinates.
struct Button {
    int x, y, side;
};

class WindowPlaces : public ProgramOnOwnDisplay {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
    }
    static void TearDownTestSuite() {
        display_test::stop_process(wm_);
        display_test::stop_process(xvfb_);
    }

    void TearDown() override {
        if (other_ != 0) XDestroyWindow(display_, other_);
        ProgramOnOwnDisplay::TearDown();
    }

    std::optional<Placed> meter() { return find_window(display_, "movrix", program_); }
    std::optional<Placed> tool(const char* title) { return find_window(display_, std::string("\u2014 ") + title, program_); }

    // Waits until the meter shows at `want` and holds there for a moment;
    // the last place seen otherwise.
    Placed meter_settled_at(const Placed& want) {
        Placed seen{};
        int held = 0;
        wait_until([&] {
            auto now = meter();
            if (now && same_rect(*now, want)) {
                seen = *now;
                return ++held >= 3;
            }
            held = 0;
            if (now) seen = *now;
            return false;
        }, display_test::kLoadedDeadlineMs);
        return seen;
    }

    // Asks the window manager to move and size a window, as a pager or the
    // player's mouse would (_NET_MOVERESIZE_WINDOW, north-west gravity).
    void wm_move_resize(Window window, int x, int y, int width, int height) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1 | (0xF << 8) | (2 << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        event.xclient.data.l[3] = width;
        event.xclient.data.l[4] = height;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
    }

    // Gives a window the focus through the window manager.
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
    }

    Window active_window() {
        Atom type;
        int format;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        Window active = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &rest, &data) == Success && data) {
            if (count == 1) active = *reinterpret_cast<Window*>(data);
            XFree(data);
        }
        return active;
    }

    // Another program's window (this test's), small, in the screen's corner.
    Window other_window() {
        if (other_ != 0) return other_;
        other_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 1800, 980, 100, 80, 0, 0, 0x602020);
        XStoreName(display_, other_, "Another program");
        long pid = ::getpid();
        XChangeProperty(display_, other_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        EXPECT_TRUE(display_test::map_and_wait(display_, other_));
        return other_;
    }

    void ctrl(KeySym symbol) {
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, control, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XTestFakeKeyEvent(display_, control, False, 0);
        XFlush(display_);
    }

    // The dock's buttons where it draws them: runs of the button colours
    // along a line 5 px inside the buttons' near edge, apart by the dock's
    // background. Empty while the dock is not drawn.
    std::vector<Button> dock_buttons(const Placed& dock) {
        const bool horizontal = dock.width > dock.height;
        const int length = horizontal ? dock.width : dock.height;
        const auto line = horizontal ? pixels(display_, dock.x, dock.y + 2 + 5, dock.width, 1)
                                     : pixels(display_, dock.x + 2 + 5, dock.y, 1, dock.height);
        if (line.size() < static_cast<size_t>(length) * 3) return {};
        auto colour = [&](int at) {
            return (uint32_t{line[at * 3]} << 16) | (uint32_t{line[at * 3 + 1]} << 8) | line[at * 3 + 2];
        };
        // The padding's colour, 1 px in from the end, is the background.
        const uint32_t back = colour(1);
        std::vector<Button> found;
        int start = -1;
        for (int at = 0; at <= length; ++at) {
            const bool button = at < length && at >= 2 && colour(at) != back;
            if (button && start < 0) start = at;
            if (!button && start >= 0) {
                const int side = at - start;
                if (horizontal) {
                    found.push_back({dock.x + start, dock.y + 2, side});
                } else {
                    found.push_back({dock.x + 2, dock.y + start, side});
                }
                start = -1;
            }
        }
        return found;
    }

    // The dock once it has drawn its fourteen buttons and holds still.
    std::pair<Placed, std::vector<Button>> settled_dock() {
        Placed dock{};
        std::vector<Button> buttons, last;
        const bool drawn = wait_until([&] {
            last = std::move(buttons);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            dock = find_window(display_, "Overlay panel", program_).value_or(Placed{});
            buttons = dock.window ? dock_buttons(dock) : std::vector<Button>{};
            if (buttons.size() != 14 || last.size() != 14) return false;
            for (size_t i = 0; i < buttons.size(); ++i) {
                if (buttons[i].x != last[i].x || buttons[i].y != last[i].y || buttons[i].side != last[i].side) return false;
            }
            return true;
        }, display_test::kLoadedDeadlineMs);
        EXPECT_TRUE(drawn) << "the dock " << text(dock) << " never showed its 14 buttons (" << buttons.size() << ")\n"
                           << log();
        return {dock, buttons};
    }

    // Clicks a button, then takes the pointer off the dock: its tooltip
    // would lie over the buttons.
    void press(const Button& button) {
        click(button.x + button.side / 2, button.y + button.side / 2);
        XTestFakeMotionEvent(display_, -1, kScreenWidth - 5, 400, 0);
        XFlush(display_);
    }

    nlohmann::json settings() {
        auto parsed = nlohmann::json::parse(read_file(data_folder() / "settings.json"), nullptr, false);
        return parsed.is_object() ? parsed : nlohmann::json::object();
    }
    std::string setting(const std::string& key) {
        auto all = settings();
        auto it = all.find(key);
        return it != all.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    // Rewrites settings while the program is not running.
    void put_settings(const nlohmann::json& changes) {
        auto all = settings();
        for (const auto& [key, value] : changes.items()) all[key] = value;
        std::ofstream(data_folder() / "settings.json", std::ios::trunc) << all.dump();
    }

    void save_screen(const std::string& name) {
        const auto folder = fs::path(test_paths::build_dir()) / "window-places";
        fs::create_directories(folder);
        EXPECT_TRUE(write_png(folder / (name + ".png"), pixels(display_, 0, 0, kScreenWidth, kScreenHeight),
                              kScreenWidth, kScreenHeight));
    }

    // Starts the program and waits for the meter and the dock to show.
    std::pair<Placed, std::vector<Button>> start_and_settle() {
        start();
        EXPECT_TRUE(wait_until([&] { return meter().has_value(); }, display_test::kLoadedDeadlineMs)) << log();
        return settled_dock();
    }

    Window other_ = 0;
};

TEST_F(WindowPlaces, WindowsComeBackWhereThePlayerLeftThem) {
    ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-window-places"));
    std::ofstream(data_folder() / "settings.json") << R"({"vavUzuve.followGameWindow":"true"})";
    ASSERT_NO_FATAL_FAILURE(start_stand_in_game(kFakeGameVariable));
    const Window game = find_window(display_, "AION2")->window;
    auto [dock, buttons] = start_and_settle();
    ASSERT_EQ(buttons.size(), 14u);
    ASSERT_TRUE(meter());

    // The meter, moved and sized through the window manager.
    const Placed given{0, 600, 316, 500, 350};
    wm_move_resize(meter()->window, given.x, given.y, given.width, given.height);
    Placed seen = meter_settled_at(given);
    ASSERT_TRUE(same_rect(seen, given)) << text(seen);

    // The game loses the focus: the meter goes with it, and comes back with
    // it. First, while the player has not yet asked for the meter (a meter
    // shown on request stays until the game has come to the front once).
    activate(other_window());
    EXPECT_TRUE(wait_until([&] { return active_window() == other_; }, display_test::kLoadedDeadlineMs));
    EXPECT_TRUE(wait_until([&] { return !meter().has_value(); }, display_test::kLoadedDeadlineMs))
        << "the meter stayed with another program in front\n" << log();
    activate(game);
    seen = meter_settled_at(given);
    EXPECT_TRUE(same_rect(seen, given)) << "after the game came back in front: " << text(seen);
    save_screen("meter-back");

    // Ctrl+T twice.
    ctrl(XK_t);
    EXPECT_TRUE(wait_until([&] { return !meter().has_value(); }, display_test::kLoadedDeadlineMs)) << "Ctrl+T kept it";
    ctrl(XK_t);
    seen = meter_settled_at(given);
    EXPECT_TRUE(same_rect(seen, given)) << "after Ctrl+T twice: " << text(seen);

    // The dock's meter button twice.
    press(buttons[0]);
    EXPECT_TRUE(wait_until([&] { return !meter().has_value(); }, display_test::kLoadedDeadlineMs)) << "the button kept it";
    save_screen("meter-hidden-by-dock");
    press(buttons[0]);
    seen = meter_settled_at(given);
    EXPECT_TRUE(same_rect(seen, given)) << "after the dock's button twice: " << text(seen);

    // Out of the tools' way for the rest: the bottom-right corner.
    const Placed corner{0, 1400, 700, 500, 350};
    wm_move_resize(meter()->window, corner.x, corner.y, corner.width, corner.height);
    seen = meter_settled_at(corner);
    ASSERT_TRUE(same_rect(seen, corner)) << text(seen);
    ASSERT_TRUE(wait_until([&] { return setting("window.x") == "1400" && setting("window.width") == "500"; },
                           display_test::kLoadedDeadlineMs))
        << settings().dump();

    // Each tool: opened, moved, closed, opened again where it was left.
    std::tie(dock, buttons) = settled_dock();
    ASSERT_EQ(buttons.size(), 14u);
    for (size_t index = 1; index <= std::size(kDockTools); ++index) {
        const auto& kind = kDockTools[index - 1];
        const std::string key = std::string("tools.") + kind.kind;
        std::optional<Placed> opened;
        press(buttons[index]);
        ASSERT_TRUE(wait_until([&] { return (opened = tool(kind.title)).has_value(); }, display_test::kLoadedDeadlineMs))
            << kind.kind << "\n" << log();
        settled_window(std::string("\u2014 ") + kind.title);
        opened = tool(kind.title);
        ASSERT_TRUE(opened) << kind.kind;
        const Placed want{0, 80 + 20 * static_cast<int>(index), 10 + 12 * static_cast<int>(index), opened->width,
                          opened->height};
        wm_move_resize(opened->window, want.x, want.y, want.width, want.height);
        EXPECT_TRUE(wait_until([&] {
            auto now = tool(kind.title);
            return now && same_place(*now, want) && setting(key + ".x") == std::to_string(want.x) &&
                   setting(key + ".y") == std::to_string(want.y);
        }, display_test::kLoadedDeadlineMs)) << kind.kind << " not moved and stored: " << settings().dump();
        const Placed left = tool(kind.title).value_or(Placed{});
        press(buttons[index]);
        EXPECT_TRUE(wait_until([&] { return !tool(kind.title).has_value(); }, display_test::kLoadedDeadlineMs))
            << kind.kind << " stays after its button closed it";
        press(buttons[index]);
        ASSERT_TRUE(wait_until([&] { return (opened = tool(kind.title)).has_value(); }, display_test::kLoadedDeadlineMs))
            << kind.kind << " did not open again";
        settled_window(std::string("\u2014 ") + kind.title);
        opened = tool(kind.title);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(same_place(*opened, left)) << kind.kind << " left at " << text(left) << ", back at " << text(*opened);
        EXPECT_FALSE(overlap(*opened, *meter())) << kind.kind << " " << text(*opened) << " over the meter";
        EXPECT_FALSE(overlap(*opened, dock)) << kind.kind << " " << text(*opened) << " over the dock";
        if (std::string_view(kind.kind) == "activities") save_screen("activities-again");
        press(buttons[index]);
        EXPECT_TRUE(wait_until([&] { return !tool(kind.title).has_value(); }, display_test::kLoadedDeadlineMs))
            << kind.kind << " stays after its button closed it";
    }
    // An overlay tool hidden and shown with the game keeps its place, and
    // so does what is stored for it (the step that stored 0,0).
    const size_t activities = 6;
    ASSERT_STREQ(kDockTools[activities - 1].kind, "activities");
    const std::string stored_x = setting("tools.activities.x");
    const std::string stored_y = setting("tools.activities.y");
    press(buttons[activities]);
    std::optional<Placed> shown_tool;
    ASSERT_TRUE(wait_until([&] { return (shown_tool = tool("Upcoming activities")).has_value(); },
                           display_test::kLoadedDeadlineMs));
    EXPECT_EQ(std::to_string(shown_tool->x), stored_x);
    EXPECT_EQ(std::to_string(shown_tool->y), stored_y);
    activate(other_window());
    EXPECT_TRUE(wait_until([&] { return !tool("Upcoming activities").has_value(); }, display_test::kLoadedDeadlineMs))
        << "the overlay stayed with another program in front";
    activate(game);
    ASSERT_TRUE(wait_until([&] { return (shown_tool = tool("Upcoming activities")).has_value() && meter().has_value(); },
                           display_test::kLoadedDeadlineMs));
    EXPECT_EQ(std::to_string(shown_tool->x), stored_x);
    EXPECT_EQ(std::to_string(shown_tool->y), stored_y);
    seen = meter_settled_at(corner);
    EXPECT_TRUE(same_rect(seen, corner)) << "after the game came back in front again: " << text(seen);
    EXPECT_EQ(setting("tools.activities.x"), stored_x);
    EXPECT_EQ(setting("tools.activities.y"), stored_y);
    press(buttons[activities]);
    EXPECT_TRUE(wait_until([&] { return !tool("Upcoming activities").has_value(); }, display_test::kLoadedDeadlineMs));

    const std::string settings_x = setting("tools.settings.x");
    const std::string settings_y = setting("tools.settings.y");
    ASSERT_NO_FATAL_FAILURE(stop());

    // A restart on the same data folder: the meter where and as large as it
    // was left, a tool where it was left.
    std::tie(dock, buttons) = start_and_settle();
    ASSERT_EQ(buttons.size(), 14u);
    seen = meter_settled_at(corner);
    EXPECT_TRUE(same_rect(seen, corner)) << "after a restart: " << text(seen);
    press(buttons[1]);
    std::optional<Placed> reopened;
    ASSERT_TRUE(wait_until([&] { return (reopened = tool("Settings")).has_value(); }, display_test::kLoadedDeadlineMs));
    EXPECT_EQ(std::to_string(reopened->x), settings_x);
    EXPECT_EQ(std::to_string(reopened->y), settings_y);
    save_screen("restarted");
    const int side_at_100 = buttons[0].side;
    ASSERT_NO_FATAL_FAILURE(stop());

    // The dock turned horizontal, then at 200 %, beside a meter where the
    // vertical dock left room for it: clear of the meter, buttons as large
    // as the scale says.
    struct DockCase {
        const char* name;
        const char* orientation;
        const char* scale;
        double factor;
    };
    for (const DockCase& c : {DockCase{"horizontal", "horizontal", "100", 1.0}, DockCase{"scale-200", "vertical", "200", 2.0}}) {
        const Placed beside{0, dock.x + dock.width + 12, dock.y, 400, 300};
        put_settings({{"tools.dock.orientation", c.orientation}, {"tools.dock.scale", c.scale},
                      {"window.x", std::to_string(beside.x)}, {"window.y", std::to_string(beside.y)},
                      {"window.width", "400"}, {"window.height", "300"},
                      {"tools.dock.x", std::to_string(dock.x)}, {"tools.dock.y", std::to_string(dock.y)}});
        auto [turned, turned_buttons] = start_and_settle();
        ASSERT_EQ(turned_buttons.size(), 14u) << c.name;
        seen = meter_settled_at(beside);
        EXPECT_TRUE(same_rect(seen, beside)) << c.name << " meter " << text(seen);
        EXPECT_EQ(turned.width > turned.height, std::string_view(c.orientation) == "horizontal") << c.name;
        EXPECT_FALSE(overlap(turned, seen)) << c.name << " dock " << text(turned) << " over the meter " << text(seen);
        for (const auto& button : turned_buttons) {
            EXPECT_NEAR(button.side, side_at_100 * c.factor, 1.0) << c.name;
            EXPECT_LE(button.x + button.side, turned.x + turned.width) << c.name;
            EXPECT_LE(button.y + button.side, turned.y + turned.height) << c.name;
        }
        save_screen("dock-" + std::string(c.name));
        ASSERT_NO_FATAL_FAILURE(stop());
    }
}

}  // namespace
