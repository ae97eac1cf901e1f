#include "platform/window_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/x_desktop_view.h"
#include "platform_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace platform {
namespace {

constexpr const char* kFakeGameVariable = "MOVRIX_FAKE_GAME_WINDOWS";

void set_pid_and_title(Display* display, Window window, long pid, const std::string& title) {
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (!title.empty()) {
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
}

Window create_window(Display* display, unsigned width, unsigned height, const std::string& title) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    set_pid_and_title(display, window, getpid(), title);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

// The fake game: this test program run again as "aion2.exe", making windows
// on request. Requests on stdin, one answer line each on stdout:
//   create <width> <height> [title]  -> window id
//   create-legacy <w> <h> <title>    -> window id
//   iconify <id>                     -> "ok"
//   move <id> <x> <y>                -> "ok"
//   where <id>                       -> "<x> <y>" of the client area on the root
int fake_game_main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 2;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream request(line);
        std::string verb;
        request >> verb;
        if (verb == "create") {
            unsigned width = 0, height = 0;
            request >> width >> height;
            std::string title;
            std::getline(request >> std::ws, title);
            std::cout << create_window(display, width, height, title) << std::endl;
        } else if (verb == "create-legacy") {
            // Titled only through WM_NAME, in Latin-1.
            unsigned width = 0, height = 0;
            request >> width >> height;
            std::string title;
            std::getline(request >> std::ws, title);
            Window window = create_window(display, width, height, "");
            XStoreName(display, window, title.c_str());
            XSync(display, False);
            std::cout << window << std::endl;
        } else if (verb == "iconify") {
            Window window = 0;
            request >> window;
            XIconifyWindow(display, window, DefaultScreen(display));
            XSync(display, False);
            std::cout << "ok" << std::endl;
        } else if (verb == "move") {
            Window window = 0;
            int x = 0, y = 0;
            request >> window >> x >> y;
            XMoveWindow(display, window, x, y);
            XSync(display, False);
            std::cout << "ok" << std::endl;
        } else if (verb == "where") {
            Window window = 0, child = 0;
            request >> window;
            int x = 0, y = 0;
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            std::cout << x << ' ' << y << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    XCloseDisplay(display);
    return 0;
}

// Runs before the test framework when this program is the fake game.
const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) std::_Exit(fake_game_main());
    return false;
}();

bool wait_for(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool window_manager_running(Display* display) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool running = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &remaining, &data) == Success &&
                   count == 1;
    if (data != nullptr) XFree(data);
    return running;
}

bool is_managed(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool listed = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                           4096, False, XA_WINDOW, &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32) {
        const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
        listed = std::find(ids, ids + count, window) != ids + count;
    }
    if (data != nullptr) XFree(data);
    return listed;
}

// The window properties asked about come from a window manager; start one
// when the display has none. It is left running for other tests on the same
// display and ends with the display.
void ensure_window_manager(Display* display) {
    if (window_manager_running(display)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "openbox", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    wait_for([&] { return window_manager_running(display); });
    // It announces itself before it manages windows: map a probe window
    // again until it is listed.
    Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    int attempt = 0;
    wait_for([&] {
        if (is_managed(display, probe)) return true;
        if (attempt++ % 10 == 0) {
            XUnmapWindow(display, probe);
            XMapWindow(display, probe);
            XSync(display, False);
        }
        return false;
    });
    XDestroyWindow(display, probe);
    XSync(display, False);
}

// Asks the window manager to make `window` the active one, as a pager would.
void activate(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

class GameWindows : public ::testing::Test {
protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "needs an X display";
        ensure_window_manager(display);
        ASSERT_TRUE(window_manager_running(display));
        std::vector<std::string> environment = {kFakeGameVariable};
        environment[0] += "=1";
        game = std::make_unique<testing::RenamedChild>("/proc/self/exe", "C:\\Games\\aion2.exe",
                                                       std::vector<std::string>{}, environment);
    }

    void TearDown() override {
        game.reset();
        if (display != nullptr) XCloseDisplay(display);
    }

    WindowHandle create(unsigned width, unsigned height, const std::string& title = "") {
        return std::stoull(game->ask("create " + std::to_string(width) + " " + std::to_string(height) + " " + title));
    }

    std::pair<int32_t, int32_t> where(WindowHandle window) {
        std::istringstream answer(game->ask("where " + std::to_string(window)));
        int32_t x = 0, y = 0;
        answer >> x >> y;
        return {x, y};
    }

    GameWindowRect expected_rect(WindowHandle window, uint32_t width, uint32_t height) {
        auto [x, y] = where(window);
        return GameWindowRect{x, y, width, height};
    }

    Display* display = nullptr;
    std::unique_ptr<testing::RenamedChild> game;
};

TEST_F(GameWindows, LargestVisibleWindowTitleAndImage) {
    const std::string title = "AION2 \xE2\x80\x94 Atreia \xC3\xA9";
    WindowHandle untitled = create(640, 400);
    WindowHandle main_window = create(800, 600, title);
    WindowHandle narrow = create(300, 1000, "narrow");

    ASSERT_TRUE(wait_for([&] { return find_game_window_rect() == expected_rect(main_window, 800, 600); }))
        << "found " << (find_game_window_rect() ? find_game_window_rect()->width : 0);
    auto rect = find_game_window_rect();
    ASSERT_TRUE(rect);
    // A client origin on the root, below the window manager's frame.
    EXPECT_GT(rect->y, 0);
    EXPECT_EQ(find_game_window_title(), title);  // the untitled window is passed over
    EXPECT_EQ(window_process_image(main_window), "aion2.exe");
    EXPECT_EQ(window_process_image(narrow), "aion2.exe");
    EXPECT_EQ(window_process_image(0), std::nullopt);

    // A minimised window no longer counts: the two of equal size remain and
    // the first one listed wins.
    WindowHandle twin = create(640, 400, "twin");
    ASSERT_EQ(game->ask("iconify " + std::to_string(main_window)), "ok");
    ASSERT_TRUE(wait_for([&] { return find_game_window_rect() == expected_rect(untitled, 640, 400); }));
    EXPECT_NE(where(untitled), where(twin));
    EXPECT_EQ(find_game_window_title(), title);  // no visibility test for the title
}

TEST_F(GameWindows, ForegroundFollowsTheActiveWindow) {
    WindowHandle game_window = create(800, 600, "game");
    Window own = create_window(display, 400, 300, "meter");
    EXPECT_EQ(window_process_image(own), ascii_lower(*process_image_name(static_cast<uint32_t>(getpid()))));

    activate(display, static_cast<Window>(game_window));
    EXPECT_TRUE(wait_for([] { return is_game_foreground(); }));
    activate(display, own);
    EXPECT_TRUE(wait_for([] { return !is_game_foreground(); }));
    activate(display, static_cast<Window>(game_window));
    EXPECT_TRUE(wait_for([] { return is_game_foreground(); }));

    // The game ends: its windows go and nothing is found.
    game.reset();
    EXPECT_TRUE(wait_for([] { return !is_game_foreground(); }));
    XDestroyWindow(display, own);
    XSync(display, False);
}

TEST_F(GameWindows, LegacyTitlesAreConverted) {
    create(640, 400);
    std::string answer = game->ask("create-legacy 640 400 Caf\xE9 \xA9 2");
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(wait_for([] { return find_game_window_title() == "Caf\xC3\xA9 \xC2\xA9 2"; }))
        << find_game_window_title().value_or("(none)");
}

// The event-driven view answers without asking X: each answer must follow
// the desktop when it changes.
TEST_F(GameWindows, TheDesktopViewFollowsChanges) {
    XDesktopView* view = XDesktopView::shared();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for([&] { return view->serving(); }));

    WindowHandle game_window = create(800, 600, "game");
    ASSERT_TRUE(wait_for([&] { return find_game_window_rect() == expected_rect(game_window, 800, 600); }));
    EXPECT_EQ(view->client_pid(game_window), static_cast<uint32_t>(game->pid()));

    // The game window moves: the rectangle follows.
    const auto before = *find_game_window_rect();
    ASSERT_EQ(game->ask("move " + std::to_string(game_window) + " 140 90"), "ok");
    ASSERT_TRUE(wait_for([&] {
        auto rect = find_game_window_rect();
        return rect && rect->x != before.x && *rect == expected_rect(game_window, 800, 600);
    })) << before.x << " -> " << (find_game_window_rect() ? find_game_window_rect()->x : -1);

    // The foreground changes back and forth, and each answer moves the generation.
    Window own = create_window(display, 400, 300, "meter");
    const uint64_t generation = view->generation();
    activate(display, own);
    ASSERT_TRUE(wait_for([&] { return active_window() == WindowHandle{own} && !is_game_foreground(); }));
    EXPECT_GT(view->generation(), generation);
    activate(display, static_cast<Window>(game_window));
    EXPECT_TRUE(wait_for([&] { return active_window() == game_window && is_game_foreground(); }));

    // A window that leaves the client list is forgotten: when it comes back
    // owned by another process (as a reused id would), it is read afresh.
    ASSERT_TRUE(wait_for([&] { return view->client_pid(own) == static_cast<uint32_t>(getpid()); }));
    XWithdrawWindow(display, own, DefaultScreen(display));
    XSync(display, False);
    ASSERT_TRUE(wait_for([&] { return !view->client_pid(own); }));
    set_pid_and_title(display, own, game->pid(), "game again");
    XResizeWindow(display, own, 1000, 700);
    XMapWindow(display, own);
    XSync(display, False);
    ASSERT_TRUE(wait_for([&] { return view->client_pid(own) == static_cast<uint32_t>(game->pid()); }));
    EXPECT_TRUE(wait_for([&] {
        auto rect = find_game_window_rect();
        return rect && rect->width == 1000 && rect->height == 700;
    }));

    // The game ends: its windows go, and so does every answer about them.
    game.reset();
    XDestroyWindow(display, own);
    XSync(display, False);
    EXPECT_TRUE(wait_for([] { return !find_game_window_rect() && !find_game_window_title() && !is_game_foreground(); }));
}

int g_test_errors = 0;

int count_error(Display*, XErrorEvent*) {
    ++g_test_errors;
    return 0;
}

TEST_F(GameWindows, ErrorsOnTheDetectorsConnectionStayThere) {
    create(800, 600, "game");
    ASSERT_TRUE(wait_for([] { return find_game_window_title() == "game"; }));
    XErrorHandler before = XSetErrorHandler(count_error);
    // No such window: the server answers with an error.
    EXPECT_EQ(window_process_image(0x7FFFFF0), std::nullopt);
    EXPECT_EQ(g_test_errors, 0);
    EXPECT_EQ(XSetErrorHandler(before), count_error);
}

}  // namespace
}  // namespace platform
