#pragma once
// The X desktop as the window rules and the dock see it, kept current by
// events instead of asked for each time: one thread with its own X
// connection waits for the root's property changes (active window, client
// list) and for top-level windows moving, mapping and going, and keeps the
// answers (the active window, the pid and owner of every client window, the
// game window's rectangle and title) with a generation that changes with
// any of them. Questions answer from it without a round trip.
//
// It serves only while the window manager publishes the client list; the
// callers ask X as before when `serving()` is false.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/window_detector.h"

namespace platform {

class XDesktopView {
public:
    // The process's view: the first call opens its connection, reads the
    // desktop once and starts the `x-desktop` thread. Null without a display.
    static XDesktopView* shared();

    // Whether the window manager publishes the client list (else ask X).
    virtual bool serving() = 0;
    // Changes whenever an answer below may have changed.
    virtual uint64_t generation() = 0;

    virtual std::optional<WindowHandle> active_window() = 0;
    // The owner pid (_NET_WM_PID, 0 when none) of a listed client window;
    // none for a window not in the client list (ask X then).
    virtual std::optional<uint32_t> client_pid(WindowHandle window) = 0;
    // The end of the window's WM_TRANSIENT_FOR chain through listed clients;
    // none when the window is not listed.
    virtual std::optional<WindowHandle> client_root_owner(WindowHandle window) = 0;
    virtual std::optional<GameWindowRect> game_window_rect() = 0;
    virtual std::optional<std::string> game_window_title() = 0;
    // Whether the active window belongs to the game; none when the active
    // window is not a listed client (ask X then).
    virtual std::optional<bool> game_foreground() = 0;

protected:
    ~XDesktopView() = default;
};

}  // namespace platform
