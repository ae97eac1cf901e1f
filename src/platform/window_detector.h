#pragma once
// Finding the game on this machine: its processes by image name (from /proc)
// and its top-level windows, title and foreground state (from the X server's
// window-manager properties). Every question answers "nothing" on failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_files.h"

namespace platform {

inline constexpr std::string_view kGameImageName = "aion2.exe";

// An X window id.
using WindowHandle = uint64_t;

// The game window's client area: top-left corner on the screen and size.
struct GameWindowRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const GameWindowRect&) const = default;
};

// A foreground window that may be a screen-capture or overlay tool: `Known`
// when its image name is a listed tool, `Shaped` when unlisted but topmost
// and covering its whole monitor. `image` is the lower-cased image name.
struct ForegroundCaptureTool {
    enum class Kind { Known, Shaped };
    Kind kind = Kind::Known;
    std::string image;

    bool operator==(const ForegroundCaptureTool&) const = default;
};

// Known("sharex.exe") / Shaped("...")
std::string to_log_string(const ForegroundCaptureTool& tool);

// A text in its quoted log form: double quotes around it, backslashes and
// quotes escaped, control characters written as escapes.
std::string debug_quoted(std::string_view text);

// Exactly "aion2.exe" under ASCII case folding.
bool is_game_image_name(std::string_view name);

// Ids of all running game processes in ascending order. With details, logs
// every process whose image name contains "aion" and the list found.
std::vector<uint32_t> find_game_processes(bool log_details, const std::string& proc_root = std::string(kProcRoot));

// The game's main window: the largest viewable, not minimised client area of
// at least 320 x 200 among the game processes' windows; the first of equal
// ones. None without a game process or a display.
std::optional<GameWindowRect> find_game_window_rect();

// Title of the first game window that has one (visible or not).
std::optional<std::string> find_game_window_title();

// Lower-cased image name of the process that owns the window (its
// _NET_WM_PID); none when the window names no process or it cannot be read.
std::optional<std::string> window_process_image(WindowHandle window);

// Whether the active window belongs to the game: by its process's image
// name, else by its process id among the game processes.
bool is_game_foreground();

// The active window (_NET_ACTIVE_WINDOW); none without one or a display.
std::optional<WindowHandle> active_window();

// Whether the mouse cursor is shown: the current cursor image (XFixes) has
// a pixel whose alpha is not 0, as a hidden cursor is a fully transparent
// one. None when it cannot be asked (no display, no XFixes).
std::optional<bool> is_cursor_showing();

}  // namespace platform
