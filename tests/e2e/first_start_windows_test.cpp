// A new player's first start, on a 1920x1080 screen of the test's own with a
// window manager, beside a stand-in game window over the whole screen: once
// without a compositing manager and once with one. The meter and the dock
// lie side by side; every tool opened from the dock opens beside them, inside
// the screen, painted (never black), and goes when closed, the PvP tool's
// target-stats panel with it. Then all of them opened one after another
// until the screen is full, and two the player left over the meter and over
// a title line opened again: none over the meter or the dock, none over a
// title line while a place clearing them exists, else over as few as any
// place would be. The assist panels, switched on, show nothing
// while they have nothing to show and, in a fight served live, come up beside
// the meter and the dock. Screenshots under build/first-start/.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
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

constexpr const char* kFakeGameVariable = "MOVRIX_FIRST_START_E2E_FAKE_GAME";
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// The stand-in game: this program again, named like the game's executable,
// its window over the whole screen.
const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) {
        display_test::run_stand_in_game(0, 0, kScreenWidth, kScreenHeight, 0x2a4a3a);
    }
    return false;
}();

struct Shown {
    std::string title;
    Placed place;
};

// The dock's buttons after the meter's, in its order, with their windows'
// titles and the least size each opens at on a first start (its width; the
// two compact ones fit their height to what they show).
struct DockTool {
    const char* kind;
    const char* title;
    int width;
    int height;
};
constexpr DockTool kDockTools[] = {
    {"settings", "Settings", 760, 740}, {"history", "History", 800, 660}, {"details", "Fight details", 1050, 740},
    {"replay", "Combat replay", 1120, 760}, {"bosses", "World bosses", 760, 640},
    {"activities", "Upcoming activities", 310, 100}, {"checklist", "Checklist", 880, 660},
    {"miniChecklist", "Mini checklist", 330, 200}, {"party", "Dungeon group", 360, 300}, {"pets", "Map", 1000, 740},
    {"merchant", "Cloud Merchant", 360, 380}, {"cubes", "Hidden cubes", 310, 240}, {"pvp", "PvP", 420, 520},
};

// The order the screen is filled in: the small tools first, so the big
// ones find no place clear of every title line.
constexpr const char* kFillOrder[] = {"pvp",     "cubes",    "miniChecklist", "activities", "merchant",
                                      "party",   "history",  "settings",      "replay",     "details",
                                      "bosses",  "checklist", "pets"};

bool overlap(const Placed& a, const Placed& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

int hidden_by(const Placed& window, const std::vector<Placed>& lines) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return overlap(window, line); }));
}

// The fewest of `lines` a window of that size hides anywhere on the screen
// over none of `fixed`, every place tried a pixel apart; -1 when each covers
// one of `fixed`.
int fewest_hidden(int width, int height, const std::vector<Placed>& fixed, const std::vector<Placed>& lines) {
    int fewest = -1;
    for (int y = 0; y + height <= kScreenHeight; ++y) {
        for (int x = 0; x + width <= kScreenWidth; ++x) {
            const Placed at{0, x, y, width, height};
            if (std::any_of(fixed.begin(), fixed.end(), [&](const auto& rect) { return overlap(at, rect); })) continue;
            const int hidden = hidden_by(at, lines);
            if (fewest < 0 || hidden < fewest) fewest = hidden;
            if (fewest == 0) return 0;
        }
    }
    return fewest;
}

std::string text(const Placed& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) + "+" +
           std::to_string(p.y);
}

// The share of pixels that are black: an unpainted see-through window
// without a compositing manager.
double black_share(const std::vector<uint8_t>& rgb) {
    if (rgb.empty()) return 1.0;
    size_t black = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (rgb[i] < 6 && rgb[i + 1] < 6 && rgb[i + 2] < 6) ++black;
    }
    return static_cast<double>(black) / static_cast<double>(rgb.size() / 3);
}

class FirstStartWindows : public ProgramOnOwnDisplay {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        ASSERT_TRUE(session_bus_.start()) << "no private session bus";
    }
    static void TearDownTestSuite() {
        display_test::stop_process(wm_);
        display_test::stop_process(xvfb_);
        session_bus_.stop();
    }

    void TearDown() override {
        if (simulator_ > 0) wait_exit((::kill(simulator_, SIGTERM), simulator_), 10'000);
        display_test::stop_process(compositor_);
        ProgramOnOwnDisplay::TearDown();
    }

    // Starts xcompmgr and waits until it owns the screen's compositing
    // selection.
    void start_compositor() {
        compositor_ = display_test::spawn_quiet({"xcompmgr"});
        ASSERT_GT(compositor_, 0) << "needs xcompmgr (scripts/setup)";
        const Atom selection = XInternAtom(display_, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(display_, selection) != None; }, 10'000));
    }

    // The program's mapped top-level windows with their titles and inner
    // areas in root coordinates.
    std::vector<Shown> shown_windows() {
        std::vector<Shown> out;
        const Atom list_atom = XInternAtom(display_, "_NET_CLIENT_LIST", False);
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), list_atom, 0, 1024, False, XA_WINDOW, &type,
                               &format, &count, &rest, &data) != Success || !data) {
            return out;
        }
        std::vector<Window> windows(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
        XFree(data);
        for (Window window : windows) {
            long owner = -1;
            unsigned char* value = nullptr;
            unsigned long items = 0;
            if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &rest,
                                   &value) == Success && value) {
                if (items == 1) owner = *reinterpret_cast<long*>(value);
                XFree(value);
            }
            if (owner != program_) continue;
            XWindowAttributes a{};
            if (!XGetWindowAttributes(display_, window, &a) || a.map_state != IsViewable) continue;
            std::string title;
            if (XGetWindowProperty(display_, window, name_atom, 0, 256, False, utf8, &type, &format, &items, &rest,
                                   &value) == Success && value) {
                title.assign(reinterpret_cast<char*>(value), items);
                XFree(value);
            }
            Placed p{window, 0, 0, a.width, a.height};
            Window child;
            XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &p.x, &p.y, &child);
            out.push_back({title, p});
        }
        return out;
    }

    // Whether a window of the program with this title exists at all, shown
    // or not.
    bool window_exists(const std::string& suffix) {
        bool found = false;
        const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        auto visit = [&](auto&& self, Window window, int depth) -> void {
            Atom type;
            int format;
            unsigned long items = 0, rest = 0;
            unsigned char* name = nullptr;
            if (XGetWindowProperty(display_, window, name_atom, 0, 256, False, utf8, &type, &format, &items, &rest,
                                   &name) == Success && name) {
                found = found || std::string(reinterpret_cast<char*>(name), items).ends_with(suffix);
                XFree(name);
            }
            if (depth == 0 || found) return;
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree(display_, window, &root, &parent, &children, &n)) {
                for (unsigned i = 0; i < n && !found; ++i) self(self, children[i], depth - 1);
                if (children) XFree(children);
            }
        };
        visit(visit, DefaultRootWindow(display_), 2);
        return found;
    }

    void save_screen(const std::string& name) {
        const auto folder = fs::path(test_paths::build_dir()) / "first-start";
        fs::create_directories(folder);
        EXPECT_TRUE(write_png(folder / (name + ".png"), pixels(display_, 0, 0, kScreenWidth, kScreenHeight),
                              kScreenWidth, kScreenHeight));
    }

    // A shown window is inside the screen, painted and not black.
    void expect_painted(const Shown& window) {
        const auto& p = window.place;
        EXPECT_GE(p.x, 0) << window.title;
        EXPECT_GE(p.y, 0) << window.title;
        EXPECT_LE(p.x + p.width, kScreenWidth) << window.title << " " << text(p);
        EXPECT_LE(p.y + p.height, kScreenHeight) << window.title << " " << text(p);
        const auto rgb = pixels(display_, p.x, p.y, p.width, p.height);
        EXPECT_LT(black_share(rgb), 0.2) << window.title << " " << text(p);
    }

    // Every shown window painted; none over another, but for the assist
    // panels among themselves (stacked at their places, they grow with what
    // they hold). A panel is shown only with something in it: never the
    // empty page's least size.
    void expect_side_by_side(const std::vector<Shown>& shown) {
        auto panel = [](const Shown& w) { return w.title.find("Combat Assist") != std::string::npos; };
        for (size_t i = 0; i < shown.size(); ++i) {
            expect_painted(shown[i]);
            if (panel(shown[i])) {
                EXPECT_GT(shown[i].place.width * shown[i].place.height, 24 * 16 * 2) << shown[i].title;
            }
            for (size_t j = i + 1; j < shown.size(); ++j) {
                if (panel(shown[i]) && panel(shown[j])) continue;
                EXPECT_FALSE(overlap(shown[i].place, shown[j].place))
                    << shown[i].title << " " << text(shown[i].place) << " / " << shown[j].title << " "
                    << text(shown[j].place);
            }
        }
    }

    // Clicks the dock's button of a tool where the dock's page reports it.
    void click_dock(const DockTool& tool) {
        EXPECT_TRUE(click_control("Overlay panel", tool.title)) << pages_.outline("Overlay panel");
    }

    // Opens a tool from the dock (a click the page missed is made once more)
    // and answers where it settled.
    std::optional<Placed> open_tool(const DockTool& tool) {
        const std::string title = std::string("\u2014 ") + tool.title;
        std::optional<Placed> opened;
        for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
            click_dock(tool);
            wait_until([&] { return (opened = find_window(display_, title, program_)).has_value(); }, 15'000);
        }
        if (!opened) return std::nullopt;
        settled_window(title);
        return find_window(display_, title, program_);
    }

    // A setting as the program last wrote it; empty when absent.
    std::string stored(const std::string& key) {
        auto all = nlohmann::json::parse(read_file(data_folder() / "settings.json"), nullptr, false);
        auto it = all.is_object() ? all.find(key) : all.end();
        return all.is_object() && it != all.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    // The tools opened one after another and left open until the screen is
    // full: each over neither the meter nor the dock, and over the title
    // line of a tool below it only where every place would hide one, then
    // over as few as any place would. Then two the player moved, over the
    // meter and over a title line, closed and opened again on the full
    // screen: the same holds.
    void fill_the_screen(const std::string& mode, const Placed& meter, const Placed& dock) {
        struct Open {
            const DockTool* tool;
            Placed place;
            int line;  // the title line's height: down to the foot of the close button
        };
        std::vector<Open> open;
        const auto tool_of = [](std::string_view kind) {
            return &*std::find_if(std::begin(kDockTools), std::end(kDockTools),
                                  [&](const DockTool& listed) { return listed.kind == kind; });
        };
        const auto title_of = [](const DockTool* tool) { return std::string("\u2014 ") + tool->title; };
        const auto open_and_check = [&](const DockTool* tool, const std::string& when) {
            const auto opened = open_tool(*tool);
            ASSERT_TRUE(opened) << tool->kind << " not opened\n" << log();
            std::optional<ScreenRect> close;
            ASSERT_TRUE(wait_until([&] { return (close = pages_.place(title_of(tool), "\u00d7", "push button")).has_value(); },
                                   display_test::kLoadedDeadlineMs))
                << pages_.outline(title_of(tool));
            const std::string at = mode + ": " + tool->kind + " " + when + " at " + text(*opened);
            EXPECT_FALSE(overlap(*opened, meter)) << at << " over the meter " << text(meter);
            EXPECT_FALSE(overlap(*opened, dock)) << at << " over the dock " << text(dock);
            // The title lines of the tools below it, where they stand now.
            const auto order = stacking_order(display_);
            const auto level = [&](Window window) {
                return std::find(order.begin(), order.end(), frame_of(display_, window)) - order.begin();
            };
            std::vector<Placed> lines;
            std::string listed;
            for (const auto& below : open) {
                auto now = find_window(display_, title_of(below.tool), program_);
                ASSERT_TRUE(now) << mode << ": " << below.tool->kind << " gone when " << tool->kind << " opened";
                // The widgets take the height of what they show, and their rows
                // follow the wall clock (a world event passing by), so only
                // their place and width must stay.
                const std::string_view kind = below.tool->kind;
                const bool fits = kind == "activities" || kind == "miniChecklist";
                Placed kept = below.place;
                if (fits) kept.height = now->height;
                EXPECT_EQ(text(*now), text(kept)) << mode << ": " << below.tool->kind << " moved when " << tool->kind << " opened";
                if (level(now->window) > level(opened->window)) continue;
                lines.push_back({now->window, now->x, now->y, now->width, below.line});
                listed += std::string(" ") + below.tool->kind + " " + text(lines.back());
            }
            const int fewest = fewest_hidden(opened->width, opened->height, {meter, dock}, lines);
            EXPECT_EQ(hidden_by(*opened, lines), fewest) << at << " hides more title lines than it must, of" << listed;
            open.push_back({tool, *opened, close->y + close->height - opened->y});
        };
        for (const char* kind : kFillOrder) {
            ASSERT_NO_FATAL_FAILURE(open_and_check(tool_of(kind), "opened"));
        }
        save_screen(mode + "-full-screen");

        const auto pvp = std::find_if(open.begin(), open.end(), [](const Open& o) { return o.tool->kind == std::string_view("pvp"); });
        ASSERT_NE(pvp, open.end());
        struct Moved {
            const char* kind;
            const char* over;
            int x, y;
        };
        const Moved moved[] = {
            {"replay", "over the meter", meter.x + 20, meter.y + 20},
            {"settings", "over PvP's title line", pvp->place.x, pvp->place.y + 8},
        };
        for (const auto& m : moved) {
            const auto* tool = tool_of(m.kind);
            auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.tool == tool; });
            ASSERT_NE(it, open.end());
            const Placed was = it->place;
            wm_move_resize(was.window, m.x, m.y, was.width, was.height);
            const std::string key = std::string("tools.") + m.kind;
            EXPECT_TRUE(wait_until([&] {
                return stored(key + ".x") == std::to_string(m.x) && stored(key + ".y") == std::to_string(m.y);
            }, display_test::kLoadedDeadlineMs)) << mode << ": " << m.kind << " moved " << m.over << " but not stored";
            click_dock(*tool);
            ASSERT_TRUE(wait_until([&] { return !find_window(display_, title_of(tool), program_).has_value(); }, 15'000))
                << m.kind << " stays after its button closed it\n" << log();
            open.erase(it);
            ASSERT_NO_FATAL_FAILURE(open_and_check(tool, std::string("left ") + m.over + ", opened again"));
        }
        save_screen(mode + "-full-screen-moved");
        for (const auto& shown : open) {
            click_dock(*shown.tool);
            EXPECT_TRUE(wait_until([&] { return !find_window(display_, title_of(shown.tool), program_).has_value(); },
                                   15'000))
                << shown.tool->kind << " stays after its button closed it\n" << log();
        }
    }

    // The one check list, run once per compositing mode.
    void first_start(const std::string& mode) {
        ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-first-start-" + mode));
        if (mode == "composited") {
            ASSERT_NO_FATAL_FAILURE(start_compositor());
        }
        // The assist and notification panels switched on; nothing else stored.
        std::ofstream(data_folder() / "settings.json") << R"({"assist.enabled":"true","notify.overlay":"true"})";
        ASSERT_NO_FATAL_FAILURE(start_stand_in_game(kFakeGameVariable));
        ASSERT_NO_FATAL_FAILURE(start());

        // The meter and the dock, each where it stays, side by side.
        std::optional<Placed> meter, dock;
        std::vector<Shown> before, shown;
        ASSERT_TRUE(wait_until([&] {
            before = std::move(shown);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            shown = shown_windows();
            meter = find_window(display_, "movrix", program_);
            dock = find_window(display_, "Overlay panel", program_);
            if (!meter || !dock || shown.size() != before.size()) return false;
            for (size_t i = 0; i < shown.size(); ++i) {
                if (shown[i].place.x != before[i].place.x || shown[i].place.y != before[i].place.y) return false;
            }
            return true;
        }, 60'000)) << [&] {
            std::string listed;
            for (const auto& w : shown) listed += w.title + " " + text(w.place) + "\n";
            return listed + log();
        }();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pages draw
        shown = shown_windows();
        save_screen(mode + "-first-start");
        expect_side_by_side(shown);
        // The dock holds every button: 14 of 33 px and its padding.
        EXPECT_GE(dock->height, 14 * 33 + 2) << text(*dock);

        // Each tool in turn: beside the meter and the dock, then closed.
        for (int index = 1; index <= static_cast<int>(std::size(kDockTools)); ++index) {
            const auto& tool = kDockTools[index - 1];
            const std::string title = std::string("\u2014 ") + tool.title;
            std::optional<Placed> opened;
            for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
                click_dock(tool);
                wait_until([&] { return (opened = find_window(display_, title, program_)).has_value(); }, 15'000);
            }
            ASSERT_TRUE(opened) << tool.kind << "\n" << log();
            const auto rgb = settled_screenshot(title, "first-start/" + mode + "-" + tool.kind);
            opened = find_window(display_, title, program_);
            ASSERT_TRUE(opened) << tool.kind;
            meter = find_window(display_, "movrix", program_);
            ASSERT_TRUE(meter);
            EXPECT_FALSE(overlap(*opened, *meter)) << tool.kind << " " << text(*opened) << " over the meter " << text(*meter);
            EXPECT_FALSE(overlap(*opened, *dock)) << tool.kind << " " << text(*opened) << " over the dock";
            EXPECT_GE(opened->width, tool.width) << tool.kind;
            EXPECT_GE(opened->height, tool.height) << tool.kind;
            expect_painted({tool.kind, *opened});
            EXPECT_LT(black_share(rgb), 0.2) << tool.kind;
            if (std::string_view(tool.kind) == "pvp") {
                // Its target-stats panel is made, and shown only with something in it.
                EXPECT_TRUE(wait_until([&] { return window_exists("(targetStats)"); }, 10'000));
                EXPECT_FALSE(find_window(display_, "(targetStats)", program_).has_value());
                save_screen(mode + "-pvp-open");
            }
            click_dock(tool);
            EXPECT_TRUE(wait_until([&] { return !find_window(display_, title, program_).has_value(); }, 15'000))
                << tool.kind << " stays after its button closed it\n" << log();
        }
        // The PvP tool closed: its panel went with it.
        EXPECT_TRUE(wait_until([&] { return !window_exists("(targetStats)"); }, 5'000));
        save_screen(mode + "-tools-closed");
        expect_side_by_side(shown_windows());

        // Every tool open at once, one after another.
        ASSERT_NO_FATAL_FAILURE(fill_the_screen(mode, *meter, *dock));
        EXPECT_TRUE(wait_until([&] { return !window_exists("(targetStats)"); }, 5'000));

        // A fight, served live to a client named like the game: the panels
        // with something to show come up, beside the meter and the dock.
        simulator_ = spawn({kSimulator, "party", "--seconds", "30", "--speed", "4", "--lead-in-ms", "1000",
                                       "--linger-ms", "60000", "--live", "--pcap", (folder_ / "fight.pcap").string()},
                                      {}, folder_ / "simulator.log");
        ASSERT_GT(simulator_, 0);
        std::vector<Shown> panels;
        EXPECT_TRUE(wait_until([&] {
            panels.clear();
            for (auto& window : shown_windows()) {
                if (window.title.find("Combat Assist") != std::string::npos) panels.push_back(window);
            }
            return !panels.empty();
        }, 90'000)) << read_file(folder_ / "simulator.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pages draw
        save_screen(mode + "-assist-fight");
        expect_side_by_side(shown_windows());
        wait_exit((::kill(simulator_, SIGTERM), simulator_), 10'000);
        simulator_ = -1;
        ASSERT_NO_FATAL_FAILURE(stop());
    }

    pid_t compositor_ = -1;
    pid_t simulator_ = -1;
};

TEST_F(FirstStartWindows, WithoutACompositingManager) { first_start("plain"); }

TEST_F(FirstStartWindows, WithACompositingManager) { first_start("composited"); }

}  // namespace
