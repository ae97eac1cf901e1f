// The built program on an X server and window manager of this test's own,
// with no game window: the meter's menu opens the settings window, its
// corner grip resizes it, Ctrl+L locks the meter and unlocks it again, and
// (with the rights to capture a simulated fight served on loopback) Ctrl+Z
// puts the team's DPS list on the clipboard, where another client reads it.
// One program start for all.
// Screenshots: build/e2e-meter-menu.png, build/e2e-meter-settings.png,
// build/e2e-meter-locked.png, build/e2e-meter-copied.png.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/program_fixture.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

class MeterWindow : public ProgramOnOwnDisplay {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-meter")); }

    void TearDown() override {
        if (simulator_ > 0) wait_exit((::kill(simulator_, SIGKILL), simulator_), 10'000);
        ProgramOnOwnDisplay::TearDown();
    }

    // A key pressed with Ctrl held, as a player does: the program's own
    // grab on the root window takes it whichever window has the focus.
    void ctrl(KeySym symbol) {
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, control, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XTestFakeKeyEvent(display_, control, False, 0);
        XFlush(display_);
    }

    size_t count(const std::string& line) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
        return n;
    }

    // The clipboard's text as another client sees it, or none.
    std::optional<std::string> clipboard_text() {
        const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom property = XInternAtom(display_, "E2E_CLIPBOARD", False);
        XConvertSelection(display_, clipboard, utf8, property, window, CurrentTime);
        XFlush(display_);
        std::optional<std::string> text;
        XEvent event{};
        const bool answered = wait_until([&] {
            return XCheckTypedWindowEvent(display_, window, SelectionNotify, &event) == True;
        }, 5'000);
        if (answered && event.xselection.property != None) {
            Atom type;
            int format;
            unsigned long items, remaining;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &items, &remaining, &data) == Success && data) {
                text = std::string(reinterpret_cast<char*>(data), items);
                XFree(data);
            }
        }
        XDestroyWindow(display_, window);
        return text;
    }

    pid_t simulator_ = -1;
};

TEST_F(MeterWindow, TheMenuOpensSettingsWithoutTheGameAndTheHotkeysLockAndCopy) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<Placed> meter;
    ASSERT_TRUE(wait_until([&] { return (meter = find_window(display_, "movrix", program_)).has_value(); }, 60'000))
        << log();
    EXPECT_FALSE(find_window(display_, "AION2").has_value()) << "no game window in this test";
    settled_screenshot("movrix", "e2e-meter-start");

    // The menu lists the tools: Settings opens with no game window.
    std::optional<Placed> settings;
    for (int attempt = 0; attempt < 3 && !settings; ++attempt) {
        // Each found where the meter's page reports it.
        ASSERT_TRUE(click_control("movrix", "Menu", "push button")) << pages_.outline("movrix");
        if (attempt == 0) settled_screenshot("movrix", "e2e-meter-menu");
        ASSERT_TRUE(click_control("movrix", "Settings", "push button")) << pages_.outline("movrix");
        wait_until([&] { return (settings = find_window(display_, "Settings")).has_value(); }, 20'000);
    }
    ASSERT_TRUE(settings) << log();
    settled_screenshot("Settings", "e2e-meter-settings");
    // Its close button, so the meter's own screenshots show the meter.
    ASSERT_TRUE(click_control("Settings", "\u00d7", "push button")) << pages_.outline("Settings");
    EXPECT_TRUE(wait_until([&] { return !find_window(display_, "Settings").has_value(); }, 10'000));

    // The corner grip resizes the meter as the pointer goes, past the window's edge too.
    const int grip_x = meter->x + meter->width - 4, grip_y = meter->y + meter->height - 4;
    XTestFakeMotionEvent(display_, -1, grip_x, grip_y, 0);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XTestFakeButtonEvent(display_, 1, True, 0);
    for (int step = 1; step <= 6; ++step) {
        XTestFakeMotionEvent(display_, -1, grip_x + step * 10, grip_y + step * 5, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
    std::optional<Placed> grown;
    EXPECT_TRUE(wait_until([&] {
        grown = find_window(display_, "movrix", program_);
        return grown && grown->width == meter->width + 60 && grown->height == meter->height + 30;
    }, 10'000)) << (grown ? std::to_string(grown->width) + "x" + std::to_string(grown->height) : "no meter");

    // Ctrl+L: the page locks the meter as its Lock button does, and unlocks it again.
    ctrl(XK_l);
    ASSERT_TRUE(wait_until([&] { return count("[LOCK] click-through on") == 1; }, 10'000)) << log();
    EXPECT_EQ(count("Hotkey: lock toggled"), 1u);
    settled_screenshot("movrix", "e2e-meter-locked");
    ctrl(XK_l);
    ASSERT_TRUE(wait_until([&] { return count("[LOCK] click-through off") == 1; }, 10'000)) << log();
    EXPECT_EQ(count("[LOCK] click-through on"), 1u);

    // Ctrl+Z with a fight on the meter: its rows come from live capture.
    if (::geteuid() != 0) GTEST_SKIP() << "the copy needs a fight on the meter, which live capture (root) brings";
    const fs::path sums_file = folder_ / "sums.json";
    simulator_ = spawn({kSimulator, "party", "--seconds", "12", "--speed", "6", "--lead-in-ms", "3000", "--linger-ms",
                        "60000", "--live", "--sums", sums_file.string()},
                       {}, folder_ / "simulator.log");
    ASSERT_GT(simulator_, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(folder_ / "simulator.log").find("serving on") != std::string::npos; },
                           60'000))
        << read_file(folder_ / "simulator.log");
    const auto sums = nlohmann::json::parse(read_file(sums_file));
    const size_t players = sums.at("players").size();
    auto names_all = [&](const std::string& text) {
        for (const auto& player : sums.at("players")) {
            if (text.find(" " + player.at("name").get<std::string>() + " ") == std::string::npos) return false;
        }
        return true;
    };
    // Pressed once a second until the fight's rows have reached the page.
    std::optional<std::string> text;
    ASSERT_TRUE(wait_until([&] {
        ctrl(XK_z);
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        text = clipboard_text();
        return text && names_all(*text);
    }, 60'000)) << text.value_or("(nothing)") << "\n" << log();
    settled_screenshot("movrix", "e2e-meter-copied");
    // The target, then one numbered line per player.
    size_t lines = 0;
    for (char c : *text) lines += c == '\n';
    EXPECT_EQ(lines, players) << *text;
    EXPECT_NE(text->find("\n1. "), std::string::npos) << *text;
    ::kill(simulator_, SIGUSR1);
    EXPECT_EQ(wait_exit(simulator_, 30'000), 0) << read_file(folder_ / "simulator.log");
    simulator_ = -1;
}

}  // namespace
