#pragma once
// The program's own windows as the window shell offers them to the rest of
// the program: questions answered from a record the shell keeps (no wait on
// the event loop), and operations posted to the event-loop thread (run at
// once when the caller is on it). Physical pixels unless a name says
// logical. Every operation may fail with the shell's error text. Without
// windows (meterctl, tests) every default answers "no window".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const MonitorRect&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

// A window's (or a monitor's) place and size on the screen.
struct WindowRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowRect&) const = default;
    bool contains(PhysicalPoint point) const {
        return static_cast<int64_t>(point.x) >= x && static_cast<int64_t>(point.x) < int64_t{x} + width &&
               static_cast<int64_t>(point.y) >= y && static_cast<int64_t>(point.y) < int64_t{y} + height;
    }
};

// Size and place of one window.
class WindowGeometry {
public:
    virtual ~WindowGeometry() = default;
    virtual Result<double> scale_factor() = 0;
    // None when the window is on no known monitor.
    virtual Result<std::optional<MonitorRect>> current_monitor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Status set_inner_size_logical(double width, double height) = 0;
    virtual Result<PhysicalPoint> outer_position() = 0;
    virtual Status set_outer_position(PhysicalPoint point) = 0;
};

// What the shell last heard of one window.
struct WindowState {
    bool visible = false;
    bool minimised = false;
    bool focused = false;
    bool above = false;
    PhysicalPoint outer_position;
    PhysicalSize outer_size;
    PhysicalSize inner_size;
    double scale = 1.0;
    std::optional<MonitorRect> monitor;
    std::optional<MonitorRect> work_area;
    uint64_t native_id = 0;  // the X window id; 0 before the window is realised
};

// The native switches of one window, valid only inside a step posted with
// WindowHost::with_window (on the event-loop thread). A failure answers the
// X error text.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual uint64_t native_id() = 0;
    // Whether mouse input passes through the window (an empty input shape).
    virtual bool input_passes() = 0;
    virtual Status set_input_passes(bool passes) = 0;
    virtual bool minimised() = 0;
    // Restores a minimised window without activating it.
    virtual Status deiconify_without_activation() = 0;
    virtual Status set_keep_above(bool above) = 0;
    // Shows the window without giving it the focus.
    virtual Status show_without_activation() = 0;
    virtual Status hide() = 0;
};

enum class WindowEvent : uint8_t { Resized, Moved, CloseRequested, Destroyed };

// A new web-view window: its label, page and attributes.
struct WindowSpec {
    std::string label;
    std::string page;  // an embedded page under web/, e.g. "index.html"
    std::string title;
    int width = 0;
    int height = 0;
    // The least inner size the user can shrink the window to; 0: none.
    int min_width = 0;
    int min_height = 0;
    // Undecorated windows draw their own bar and grip in the page.
    bool decorated = true;
    bool keep_above = false;
    bool resizable = true;
    // An RGBA window and a page without background: the desktop shows
    // through where the page draws nothing.
    bool transparent = false;
    bool skip_taskbar = false;
    // Created hidden; shown later by the overlay rules or a command.
    bool hidden = false;
    bool focus_on_map = true;
    // The close request is reported (CloseRequested) but never carried out.
    bool refuse_close = false;
    // Runs in the page before its own scripts, after the bridge.
    std::string init_script;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // The labels of the open windows.
    virtual std::vector<std::string> window_labels() { return {}; }
    // Opens a window (on the event-loop thread; waits for it off the loop).
    // A label already in use is refused.
    virtual Status create_window(const WindowSpec& spec) { return no_window(spec.label); }
    virtual bool has_window(std::string_view label) {
        for (const auto& open : window_labels()) {
            if (open == label) return true;
        }
        return false;
    }
    // Closes a window without a close request to its page; false when no
    // window has the label. Waits for the close only off the event loop.
    virtual bool destroy_window(std::string_view label) {
        (void)label;
        return false;
    }
    // Whether the window of the label is shown; fails when there is none.
    virtual Result<bool> window_visible(std::string_view label) {
        auto state = window_state(label);
        if (!state) return fail("no window labelled " + std::string(label));
        return state->visible;
    }
    virtual std::optional<WindowState> window_state(std::string_view label) {
        (void)label;
        return std::nullopt;
    }
    // The web-view window of the label, or nullptr when there is none.
    virtual std::unique_ptr<WindowGeometry> window_geometry(std::string_view label) {
        (void)label;
        return nullptr;
    }
    // Posts `step` to the event-loop thread for the window of the label; a
    // window gone by then skips the step silently. Fails only when the step
    // cannot be posted (no such window, the event loop has ended).
    virtual Status with_window(std::string_view label, std::function<void(NativeWindow&)> step) {
        (void)step;
        return fail("no window labelled " + std::string(label));
    }
    virtual Status present_window(std::string_view label) { return no_window(label); }
    virtual Status move_window(std::string_view label, PhysicalPoint point) {
        (void)point;
        return no_window(label);
    }
    // Sets the inner size in logical pixels (whole, 1..32767).
    virtual Status resize_window_logical(std::string_view label, int32_t width, int32_t height) {
        (void)width;
        (void)height;
        return no_window(label);
    }
    // Starts the window manager's move of the window with the mouse, or its
    // resize from the bottom-right corner, from where the pointer is.
    virtual Status begin_move_drag(std::string_view label) { return no_window(label); }
    virtual Status begin_resize_drag(std::string_view label) { return no_window(label); }
    // Evaluates a script in the window's page; its outcome is not awaited.
    virtual Status evaluate_script(std::string_view label, std::string_view script) {
        (void)script;
        return no_window(label);
    }
    // Called on the event-loop thread for every event of every window.
    virtual void on_window_event(std::function<void(std::string_view label, WindowEvent event)> listener) {
        (void)listener;
    }

protected:
    static Status no_window(std::string_view label) {
        return fail("no window labelled " + std::string(label));
    }
};

}  // namespace platform
