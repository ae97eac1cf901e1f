#pragma once
// Questions about the X desktop asked by polling threads: the pointer, the
// Alt key and the left button, the active window and whose it is, window
// frames and states, the stacking order, input shapes and the monitors.
// Each object has its own connection to the X server (opened on first use,
// Xlib and its extensions loaded at run time, so a program that never asks
// loads none of them) and belongs to one thread. Errors of vanished windows
// are swallowed by the connection; every question answers "nothing" then.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "platform/window_host.h"

namespace platform {

// The window manager's state hints of a window.
struct WindowStateHints {
    bool above = false;
    bool fullscreen = false;
    bool hidden = false;
};

// The pointer and key state a watcher polls.
class PointerSource {
public:
    virtual ~PointerSource() = default;
    virtual std::optional<PhysicalPoint> pointer() = 0;
    virtual bool alt_held() = 0;
    virtual bool left_button_held() = 0;
};

class XDesktop final : public PointerSource {
public:
    XDesktop();
    ~XDesktop() override;
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Whether a display could be opened (opens it on first call).
    bool available();

    std::optional<PhysicalPoint> pointer() override;
    bool alt_held() override;
    bool left_button_held() override;

    // The active window (_NET_ACTIVE_WINDOW), none when there is none.
    std::optional<uint64_t> active_window();
    // The end of the window's WM_TRANSIENT_FOR chain (the window itself when
    // it has no owner).
    uint64_t root_owner(uint64_t window);
    std::optional<uint32_t> window_pid(uint64_t window);
    // Whether the window or its root owner belongs to this process.
    bool is_own_window(uint64_t window);
    // The window's outer rectangle on the screen, its window-manager frame
    // included.
    std::optional<WindowRect> frame_rect(uint64_t window);
    WindowStateHints state_hints(uint64_t window);
    // Whether the window is mapped and viewable.
    bool viewable(uint64_t window);
    // Top-level client windows from bottom to top (_NET_CLIENT_LIST_STACKING).
    std::vector<uint64_t> stacking_order();
    // Whether mouse input passes through the window (empty input shape);
    // none when the shape cannot be read.
    std::optional<bool> input_passes(uint64_t window);
    // Monitors from XRandR; empty when it cannot tell.
    std::vector<WindowRect> monitors();
    // The monitor that holds most of the rectangle, else the nearest one.
    std::optional<WindowRect> nearest_monitor(const WindowRect& rect);

    struct Connection;

private:
    std::unique_ptr<Connection> x_;
};

// The monitor among `monitors` with the largest overlap with `rect`, else
// the one whose edge is nearest to its centre; none for an empty list.
std::optional<WindowRect> nearest_monitor_of(const std::vector<WindowRect>& monitors, const WindowRect& rect);

}  // namespace platform

namespace platform {

// An X error for the log: its text, a blank and its code as "(0x%08X)"; the
// code alone when there is no text.
std::string x_error_text(std::string_view text, uint32_t code);

}  // namespace platform
