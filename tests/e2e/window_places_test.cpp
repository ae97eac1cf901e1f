// The places and sizes a player gives the program's windows, kept: on a
// 1920x1080 screen of the test's own with openbox, beside a stand-in game
// window over the whole screen, with the meter following the game. One
// program start checks the meter, moved and resized through the window
// manager, after Ctrl+T twice, after the dock's meter button twice and after
// the game lost and regained the focus; then each tool opened from the dock,
// moved, closed and reopened, and an overlay tool hidden and shown with the
// game, and History dragged by its page's title line (press, move, release)
// opened again where it was dropped. Three more starts on the same data
// folder check the meter's place and size and two tools' places after a
// restart, and seven tools without a stored place opened one after another;
// two of them closed and opened again from the dock, never moved, storing
// no place; Fight details' button clicked many times in a row, each click
// acting in turn; the game window gone and four tools opened from the
// meter's menu beside it on its monitor;
// then a horizontal dock, with four overlay tools brought back at the start
// (two on the places the first start stored, two never moved),
// and a dock at 200 % beside the meter: clear of it, their buttons as large
// as the scale says. No tool opened without a stored place covers the meter,
// the dock or another tool's title line. The dock's buttons are found where
// the dock draws them; a title line where the page reports its close button.
// Screenshots under build/window-places/.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

// The overlay tools a restart brings back in the test's last starts.
constexpr const char* kRestored[] = {"miniChecklist", "activities", "cubes", "pvp"};

bool overlap(const Placed& a, const Placed& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string text(const Placed& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) + "+" +
           std::to_string(p.y);
}

bool same_place(const Placed& a, const Placed& b) { return a.x == b.x && a.y == b.y; }
// Within 8 px on each axis: where a window was dropped.
bool near_place(const Placed& a, const Placed& b) { return std::abs(a.x - b.x) <= 8 && std::abs(a.y - b.y) <= 8; }
bool near_value(const std::string& stored, int want) {
    return !stored.empty() && stored.size() < 10 && std::abs(std::atoi(stored.c_str()) - want) <= 8;
}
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
        // Where a page reports its controls: the accessibility tree.
        EXPECT_TRUE(session_bus_.start()) << "no private session bus";
    }
    static void TearDownTestSuite() {
        session_bus_.stop();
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

    // Drops stored settings while the program is not running.
    void drop_settings(const std::vector<std::string>& keys) {
        auto all = settings();
        for (const auto& key : keys) all.erase(key);
        std::ofstream(data_folder() / "settings.json", std::ios::trunc) << all.dump();
    }

    // A tool's title line as its page lays it out: from the window's top to
    // the foot of its close button.
    std::optional<Placed> title_line(const std::string& title) {
        auto window = tool(title.c_str());
        std::optional<ScreenRect> close;
        if (!window || !wait_until([&] { return (close = pages_.place(title, "\u00d7", "push button")).has_value(); },
                                   display_test::kLoadedDeadlineMs)) {
            return std::nullopt;
        }
        return Placed{window->window, window->x, window->y, window->width, close->y + close->height - window->y};
    }

    // Drags a tool by its page's title line, as a player does: presses left
    // of the close button, moves in steps once the window manager follows,
    // lets go. Answers where the window came to rest.
    std::optional<Placed> drag_by_title(const std::string& title, int dx, int dy) {
        auto line = title_line(title);
        if (!line) return std::nullopt;
        const Placed before = *tool(title.c_str());
        const int from_x = line->x + line->width / 3;
        const int from_y = line->y + line->height / 2;
        XTestFakeMotionEvent(display_, -1, from_x, from_y, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        XTestFakeButtonEvent(display_, 1, True, 0);
        XFlush(display_);
        // The page asks for the drag; a first small step shows when the
        // window manager has taken it over.
        int step = 0;
        const bool following = wait_until([&] {
            ++step;
            XTestFakeMotionEvent(display_, -1, from_x + step, from_y, 0);
            XFlush(display_);
            auto now = tool(title.c_str());
            return now && now->x != before.x;
        }, display_test::kLoadedDeadlineMs);
        for (int i = 1; i <= 10; ++i) {
            XTestFakeMotionEvent(display_, -1, from_x + step + dx * i / 10, from_y + dy * i / 10, 0);
            XFlush(display_);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        XTestFakeButtonEvent(display_, 1, False, 0);
        XFlush(display_);
        EXPECT_TRUE(following) << title << ": the window never followed the page's drag\n" << log();
        // At rest: the same place on two looks.
        std::optional<Placed> last, now;
        wait_until([&] {
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            now = tool(title.c_str());
            return now && last && same_place(*now, *last);
        }, display_test::kLoadedDeadlineMs);
        return now;
    }

    // Checks the tools shown by their titles: none over the meter or the
    // dock, none over the title line of a tool below it.
    void expect_titles_in_sight(const std::vector<std::string>& titles, const Placed& dock, const std::string& when) {
        auto shown_meter = meter();
        ASSERT_TRUE(shown_meter) << when;
        struct Shown {
            std::string title;
            Placed place;
            Placed line;
            size_t level;
        };
        const auto order = stacking_order(display_);
        std::vector<Shown> shown;
        for (const auto& title : titles) {
            auto place = tool(title.c_str());
            auto line = title_line(title);
            ASSERT_TRUE(place && line) << when << ": " << title << " not shown";
            const Window frame = frame_of(display_, place->window);
            const size_t level = std::find(order.begin(), order.end(), frame) - order.begin();
            shown.push_back({title, *place, *line, level});
            EXPECT_FALSE(overlap(*place, *shown_meter)) << when << ": " << title << " " << text(*place) << " over the meter "
                                                       << text(*shown_meter);
            EXPECT_FALSE(overlap(*place, dock)) << when << ": " << title << " " << text(*place) << " over the dock";
        }
        for (const auto& upper : shown) {
            for (const auto& lower : shown) {
                if (upper.level <= lower.level) continue;
                EXPECT_FALSE(overlap(upper.place, lower.line))
                    << when << ": " << upper.title << " " << text(upper.place) << " over the title line of " << lower.title
                    << " " << text(lower.line);
            }
        }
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
            << kind.kind << " stays after its button closed it\n" << log();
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
            << kind.kind << " stays after its button closed it\n" << log();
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

    // History dragged by its page's title line, as a player drags it: stored
    // once the button is up, and opened again where it was dropped.
    const size_t history = 2;
    ASSERT_STREQ(kDockTools[history - 1].kind, "history");
    press(buttons[history]);
    ASSERT_TRUE(wait_until([&] { return tool("History").has_value(); }, display_test::kLoadedDeadlineMs));
    settled_window("\u2014 History");
    const Placed picked = tool("History").value_or(Placed{});
    const auto dropped = drag_by_title("History", 400, 100);
    ASSERT_TRUE(dropped) << pages_.outline("History");
    EXPECT_GT(dropped->x - picked.x, 300) << "picked at " << text(picked) << ", dropped at " << text(*dropped);
    EXPECT_TRUE(wait_until([&] {
        return near_value(setting("tools.history.x"), dropped->x) && near_value(setting("tools.history.y"), dropped->y);
    }, display_test::kLoadedDeadlineMs)) << "dropped at " << text(*dropped) << ", stored " << settings().dump();
    save_screen("history-dropped");
    press(buttons[history]);
    EXPECT_TRUE(wait_until([&] { return !tool("History").has_value(); }, display_test::kLoadedDeadlineMs));
    press(buttons[history]);
    ASSERT_TRUE(wait_until([&] { return tool("History").has_value(); }, display_test::kLoadedDeadlineMs));
    settled_window("\u2014 History");
    EXPECT_TRUE(near_place(tool("History").value_or(Placed{}), *dropped))
        << "dropped at " << text(*dropped) << ", opened again at " << text(tool("History").value_or(Placed{}));
    press(buttons[history]);
    EXPECT_TRUE(wait_until([&] { return !tool("History").has_value(); }, display_test::kLoadedDeadlineMs));

    const std::string settings_x = setting("tools.settings.x");
    const std::string settings_y = setting("tools.settings.y");
    ASSERT_NO_FATAL_FAILURE(stop());
    // Seven tools lose their stored places, to be opened after the restart
    // as on a first day.
    const size_t seven[] = {3, 4, 5, 7, 9, 10, 12};
    std::vector<std::string> unplaced;
    for (size_t index : seven) {
        for (const char* axis : {".x", ".y"}) unplaced.push_back(std::string("tools.") + kDockTools[index - 1].kind + axis);
    }
    // Two overlay tools lose theirs too: opened and closed alone after the
    // restart, never moved, then brought back together by the next start.
    const size_t alone[] = {6, 8};
    for (size_t index : alone) {
        for (const char* axis : {".x", ".y"}) unplaced.push_back(std::string("tools.") + kDockTools[index - 1].kind + axis);
    }
    drop_settings(unplaced);

    // A restart on the same data folder: the meter where and as large as it
    // was left, a tool where it was left.
    std::tie(dock, buttons) = start_and_settle();
    ASSERT_EQ(buttons.size(), 14u);
    seen = meter_settled_at(corner);
    EXPECT_TRUE(same_rect(seen, corner)) << "after a restart: " << text(seen);
    press(buttons[1]);
    std::optional<Placed> reopened;
    ASSERT_TRUE(wait_until([&] { return (reopened = tool("Settings")).has_value(); }, display_test::kLoadedDeadlineMs));
    // A loaded machine may show the window before it stands at its place.
    wait_until([&] {
        reopened = tool("Settings");
        return reopened && std::to_string(reopened->x) == settings_x && std::to_string(reopened->y) == settings_y;
    }, 10'000);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(std::to_string(reopened->x), settings_x);
    EXPECT_EQ(std::to_string(reopened->y), settings_y);
    save_screen("restarted");
    press(buttons[1]);
    EXPECT_TRUE(wait_until([&] { return !tool("Settings").has_value(); }, display_test::kLoadedDeadlineMs));
    press(buttons[history]);
    ASSERT_TRUE(wait_until([&] { return (reopened = tool("History")).has_value(); }, display_test::kLoadedDeadlineMs));
    settled_window("\u2014 History");
    reopened = tool("History");
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(near_place(*reopened, *dropped))
        << "dropped at " << text(*dropped) << ", after a restart at " << text(*reopened);
    press(buttons[history]);
    EXPECT_TRUE(wait_until([&] { return !tool("History").has_value(); }, display_test::kLoadedDeadlineMs));

    // Seven tools without a stored place, opened one after another.
    std::vector<std::string> opened_titles;
    for (size_t index : seven) {
        const std::string title = kDockTools[index - 1].title;
        press(buttons[index]);
        ASSERT_TRUE(wait_until([&] { return tool(title.c_str()).has_value(); }, display_test::kLoadedDeadlineMs)) << title << " not opened by its button\n" << log();
        settled_window("\u2014 " + title);
        opened_titles.push_back(title);
    }
    save_screen("seven-tools");
    expect_titles_in_sight(opened_titles, dock, "seven tools opened one after another");
    const int side_at_100 = buttons[0].side;

    // Shown and closed from the dock, never moved: nothing stored as the
    // player's place, so a tool opened again keeps clear of what stands
    // there now. Two closed, another opened, the two again.
    const auto shut = [&](size_t index) {
        const char* title = kDockTools[index - 1].title;
        press(buttons[index]);
        EXPECT_TRUE(wait_until([&] { return !tool(title).has_value(); }, display_test::kLoadedDeadlineMs))
            << title << " stays after its button closed it\n" << log();
    };
    const auto show = [&](size_t index) {
        const std::string title = kDockTools[index - 1].title;
        press(buttons[index]);
        ASSERT_TRUE(wait_until([&] { return tool(title.c_str()).has_value(); }, display_test::kLoadedDeadlineMs))
            << title << " not opened by its button\n" << log();
        settled_window("\u2014 " + title);
    };
    const auto forget = [&](std::vector<std::string>& titles, size_t index) {
        titles.erase(std::remove(titles.begin(), titles.end(), std::string(kDockTools[index - 1].title)), titles.end());
    };
    for (size_t index : {size_t{3}, size_t{5}}) {
        shut(index);
        forget(opened_titles, index);
    }
    for (size_t index : seven) {
        const std::string key = std::string("tools.") + kDockTools[index - 1].kind;
        EXPECT_EQ(setting(key + ".x") + setting(key + ".y"), "") << key << " stored though never moved: " << settings().dump();
    }
    for (size_t index : {size_t{6}, size_t{3}, size_t{5}}) {
        ASSERT_NO_FATAL_FAILURE(show(index));
        opened_titles.push_back(kDockTools[index - 1].title);
    }
    save_screen("reopened-from-dock");
    expect_titles_in_sight(opened_titles, dock, "tools closed and opened again from the dock");

    // One button clicked many times in a row: each click opens or closes
    // Fight details in turn, the last one as the count says; then a burst
    // of clicks without a look between them ends as their count says.
    const size_t details = 3;
    bool open_now = true;
    for (int click_number = 1; click_number <= 8; ++click_number) {
        press(buttons[details]);
        open_now = !open_now;
        EXPECT_TRUE(wait_until([&] { return tool("Fight details").has_value() == open_now; },
                               display_test::kLoadedDeadlineMs))
            << "click " << click_number << " did not " << (open_now ? "open" : "close") << " Fight details\n" << log();
    }
    for (int click_number = 1; click_number <= 5; ++click_number) press(buttons[details]);
    open_now = !open_now;
    EXPECT_TRUE(wait_until([&] {
        return tool("Fight details").has_value() == open_now && setting("tools.details.x").empty();
    }, display_test::kLoadedDeadlineMs)) << "five clicks in a row did not leave Fight details " << (open_now ? "open" : "closed");
    // Held there: no late click acts after the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(tool("Fight details").has_value(), open_now) << "a click acted late";
    if (!open_now) {
        ASSERT_NO_FATAL_FAILURE(show(details));
    }

    // The overlay tools left switched on come back together at the next
    // start: two of them were opened and closed alone, never moved.
    shut(6);
    ASSERT_NO_FATAL_FAILURE(show(8));
    shut(8);

    // Without the game window: the dock goes with it, and the tools the
    // meter's menu opens keep clear of the meter and of each other's title
    // lines on the meter's monitor.
    for (size_t index = 1; index <= std::size(kDockTools); ++index) {
        if (tool(kDockTools[index - 1].title)) shut(index);
    }
    ASSERT_EQ(::kill(game_, SIGKILL), 0);
    wait_exit(game_, 10'000);
    game_ = -1;
    EXPECT_TRUE(wait_until([&] { return !find_window(display_, "Overlay panel", program_).has_value(); },
                           display_test::kLoadedDeadlineMs)) << "the dock stayed without the game";
    ASSERT_TRUE(wait_until([&] { return meter().has_value(); }, display_test::kLoadedDeadlineMs)) << log();
    std::vector<std::string> menu_titles;
    for (const char* title : {"Fight details", "Settings", "Combat replay", "History"}) {
        bool opened_from_menu = false;
        for (int attempt = 0; attempt < 3 && !opened_from_menu; ++attempt) {
            ASSERT_TRUE(click_control("movrix", "Menu", "push button")) << pages_.outline("movrix");
            ASSERT_TRUE(click_control("movrix", title, "push button")) << pages_.outline("movrix");
            opened_from_menu = wait_until([&] { return tool(title).has_value(); }, display_test::kLoadedDeadlineMs / 3);
        }
        ASSERT_TRUE(opened_from_menu) << title << " not opened from the meter's menu\n" << log();
        settled_window(std::string("\u2014 ") + title);
        const auto opened_tool = tool(title);
        const auto shown_meter = meter();
        ASSERT_TRUE(opened_tool && shown_meter) << title;
        // Over the meter it would also hide the menu the next tool is opened from.
        ASSERT_FALSE(overlap(*opened_tool, *shown_meter))
            << title << " " << text(*opened_tool) << " over the meter " << text(*shown_meter);
        menu_titles.emplace_back(title);
    }
    save_screen("without-the-game");
    expect_titles_in_sight(menu_titles, Placed{}, "tools opened without the game window");
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_NO_FATAL_FAILURE(start_stand_in_game(kFakeGameVariable));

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
        // With the horizontal dock, four overlay tools left switched on and
        // without a stored place come back at the start.
        const bool restore = std::string_view(c.name) == "horizontal";
        // They keep what is stored for them: the places the first start
        // gave two of them, one over the other's title line, and nothing
        // for the two only opened and closed.
        for (const char* kind : kRestored) {
            put_settings({{std::string("tools.") + kind + ".enabled", restore ? "true" : "false"}});
        }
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
        if (restore) {
            std::vector<std::string> titles;
            for (const auto& listed : kDockTools) {
                if (std::find_if(std::begin(kRestored), std::end(kRestored), [&](const char* kind) {
                        return std::string_view(kind) == listed.kind;
                    }) != std::end(kRestored)) {
                    titles.emplace_back(listed.title);
                }
            }
            for (const auto& title : titles) {
                EXPECT_TRUE(wait_until([&] { return tool(title.c_str()).has_value(); }, display_test::kLoadedDeadlineMs))
                    << title << " not brought back\n" << log();
                settled_window("\u2014 " + title);
            }
            expect_titles_in_sight(titles, turned, "four overlay tools brought back at a start");
        }
        save_screen("dock-" + std::string(c.name));
        ASSERT_NO_FATAL_FAILURE(stop());
    }
}

}  // namespace
