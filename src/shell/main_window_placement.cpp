#include "shell/main_window_placement.h"

#include <charconv>
#include <string>

#include <gtk/gtk.h>

#include "app/app_config.h"
#include "app/app_handle.h"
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

void place_main_window(app::AppHandle& app, std::optional<std::string_view> x, std::optional<std::string_view> y) {
    GtkShell* shell = gtk_shell(app);
    if (shell == nullptr) return;
    auto position = saved_window_position(x, y);
    shell->post_main([shell, position] {
        GtkWindow* window = shell->window(app::kMainWindowLabel);
        if (window == nullptr) return;
        if (position) {
            // GTK places windows in logical pixels; the saved values are physical.
            int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
            gtk_window_set_gravity(window, GDK_GRAVITY_NORTH_WEST);
            gtk_window_move(window, position->first / scale, position->second / scale);
        }
        gtk_window_set_keep_above(window, TRUE);
    });
}

}  // namespace shell
