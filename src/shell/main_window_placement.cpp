#include "shell/main_window_placement.h"

#include <charconv>
#include <cmath>
#include <string>

#include <gtk/gtk.h>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "overlay/placement_util.h"
#include "overlay/tool_windows.h"
#include "overlay/window_layout.h"
#include "platform/window_detector.h"
#include "shell/window_shell.h"

namespace shell {

std::optional<int32_t> parse_window_coordinate(std::string_view text) {
    // from_chars takes a "-" but no "+"; a sign must be followed by digits.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < -9999) return std::nullopt;
    return value;
}

std::optional<std::pair<int32_t, int32_t>> saved_window_position(std::optional<std::string_view> x,
                                                                 std::optional<std::string_view> y) {
    if (!x || !y) return std::nullopt;
    auto left = parse_window_coordinate(*x);
    auto top = parse_window_coordinate(*y);
    if (!left || !top) return std::nullopt;
    return std::pair{*left, *top};
}

std::optional<std::pair<int, int>> saved_window_size(const config::Settings* settings) {
    const auto width = overlay::number_setting(settings, "window.width");
    const auto height = overlay::number_setting(settings, "window.height");
    if (!width || !height) return std::nullopt;
    const auto fits = [](double value, int least) { return value >= least && value <= 32767; };
    if (!fits(*width, app::kMainWindowMinWidth) || !fits(*height, app::kMainWindowMinHeight)) return std::nullopt;
    return std::pair{static_cast<int>(std::lround(*width)), static_cast<int>(std::lround(*height))};
}

namespace {

// The work area (physical pixels) of the monitor at a physical point, or of
// the nearest one; none without a display.
std::optional<platform::WindowRect> work_area_at(GdkDisplay* display, int32_t x, int32_t y, int scale) {
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x / scale, y / scale);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return platform::WindowRect{area.x * scale, area.y * scale, static_cast<uint32_t>(std::max(0, area.width)) * scale,
                                static_cast<uint32_t>(std::max(0, area.height)) * scale};
}

bool on_some_monitor(GdkDisplay* display, int32_t x, int32_t y, int scale) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (x / scale >= area.x && x / scale < area.x + area.width && y / scale >= area.y &&
            y / scale < area.y + area.height) {
            return true;
        }
    }
    return false;
}

}  // namespace

void place_main_window(app::AppHandle& app, std::optional<std::string_view> x, std::optional<std::string_view> y) {
    GtkShell* shell = gtk_shell(app);
    if (shell == nullptr) return;
    auto position = saved_window_position(x, y);
    // Only a first start (nothing saved) gets a place of the program's
    // choosing; a saved place that cannot be read leaves the window be.
    const bool first_start = !x && !y;
    std::pair<int, int> dock{0, 0};
    std::optional<std::pair<int, int>> size;
    {
        auto state = app.state<app::AppState>();
        const config::Settings* settings = state ? state->settings.get() : nullptr;
        dock = overlay::dock_window_size(settings);
        size = saved_window_size(settings);
    }
    // Asked here, off the event loop's work: the game window's rectangle.
    std::optional<platform::WindowRect> game;
    if (first_start) {
        if (auto rect = platform::find_game_window_rect()) game = platform::WindowRect{rect->x, rect->y, rect->width, rect->height};
    }
    // On the main thread, during the setup: the meter stands at its place
    // before any panel is placed beside it.
    {
        GtkWindow* window = shell->window(app::kMainWindowLabel);
        if (window == nullptr) return;
        // GTK places windows in logical pixels; the saved values are physical.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        gtk_window_set_gravity(window, GDK_GRAVITY_NORTH_WEST);
        // The size the player gave it, before its place is checked.
        if (size) gtk_window_resize(window, size->first, size->second);
        if (position) {
            auto [left, top] = *position;
            // A place on no monitor any more (one unplugged) comes back
            // onto the nearest one.
            if (!on_some_monitor(display, left, top, scale)) {
                if (auto area = work_area_at(display, left, top, scale)) {
                    int width = 0, height = 0;
                    gtk_window_get_size(window, &width, &height);
                    left = overlay::clamp_axis(left, area->x, area->width, static_cast<uint32_t>(std::max(0, width * scale)));
                    top = overlay::clamp_axis(top, area->y, area->height, static_cast<uint32_t>(std::max(0, height * scale)));
                }
            }
            (void)app.move_window(app::kMainWindowLabel, {left, top});
        } else if (first_start) {
            // A first start: the meter goes on the game's monitor (else the
            // one it is on), beside the dock's place, clear of what is shown.
            int left = 0, top = 0;
            gtk_window_get_position(window, &left, &top);
            const int32_t probe_x = game ? game->x + static_cast<int32_t>(game->width / 2) : left * scale;
            const int32_t probe_y = game ? game->y + static_cast<int32_t>(game->height / 2) : top * scale;
            if (auto area = work_area_at(display, probe_x, probe_y, scale)) {
                int width = 0, height = 0;
                gtk_window_get_size(window, &width, &height);
                const platform::PhysicalSize meter{static_cast<uint32_t>(std::max(0, width * scale)),
                                                   static_cast<uint32_t>(std::max(0, height * scale))};
                const platform::PhysicalSize dock_size{static_cast<uint32_t>(dock.first * scale),
                                                       static_cast<uint32_t>(dock.second * scale)};
                const auto place = overlay::first_meter_position(
                    *area, meter, overlay::first_dock_rect(*area, game, dock_size),
                    overlay::taken_by_own_windows(app, app::kMainWindowLabel));
                (void)app.move_window(app::kMainWindowLabel, place);
            }
        }
        gtk_window_set_keep_above(window, TRUE);
    }
}

}  // namespace shell
