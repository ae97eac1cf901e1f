#pragma once
// What the shell knows of one open window, kept current by the window's GTK
// signals on the main thread and read from any thread without waiting on
// the event loop; and the window's native switches for posted steps.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window_host.h"

using GtkWidget = struct _GtkWidget;

namespace shell {

class LiveWindow {
public:
    explicit LiveWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    platform::WindowState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void update(const std::function<void(platform::WindowState&)>& change) {
        std::lock_guard lock(mutex_);
        change(state_);
    }

    // Main thread only: whether the window's input shape is empty, as last
    // set through the shell.
    bool input_passes = false;

private:
    std::string label_;
    mutable std::mutex mutex_;
    platform::WindowState state_;
};

// Connects the signals that keep `live` current (main thread), reads the
// window's state once, and calls `on_event` for moves and resizes.
void track_window(GtkWidget* window, const std::shared_ptr<LiveWindow>& live,
                  std::function<void(platform::WindowEvent)> on_event);

// The program is about to move or size the window there: the change that
// follows is not reported as the player's.
void expect_program_geometry(GtkWidget* window, std::optional<platform::PhysicalPoint> position,
                             std::optional<platform::PhysicalSize> size);

// Reads position, size, scale and monitor of the window into `live` now.
void refresh_window_state(GtkWidget* window, LiveWindow& live);

// The native switches of one window, for a step on the main thread.
std::unique_ptr<platform::NativeWindow> native_window(GtkWidget* window, LiveWindow& live);

}  // namespace shell
