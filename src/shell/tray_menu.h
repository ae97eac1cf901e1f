#pragma once
// The tray icon: the way back to a hidden or lost meter window, and the
// second way to quit.

#include <optional>
#include <string_view>

#include "common/result.h"

using GtkWidget = struct _GtkWidget;
using AppIndicator = struct _AppIndicator;

namespace app {
class AppHandle;
}

namespace shell {

struct TrayLabels {
    std::string_view restore;
    std::string_view quit;
};

// Labels chosen by the exact value of "vavUzuve.language"; any other value,
// or none, gives the English ones.
TrayLabels tray_labels(std::optional<std::string_view> language);

// The tray icon, kept in the shell's managed state until the process ends.
class TrayIcon {
public:
    TrayIcon(AppIndicator* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {}
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    AppIndicator* indicator() const { return indicator_; }
    GtkWidget* menu() const { return menu_; }

private:
    AppIndicator* indicator_;
    GtkWidget* menu_;
};

// Builds the tray icon "meter-recovery" with the items "restore-meter" and
// "quit-meter" labelled for `language`. Main thread. A second call keeps the
// first icon. Errors when the handle is not the GTK shell or the icon cannot
// be made.
Status build_tray_menu(app::AppHandle& app, std::optional<std::string_view> language);

}  // namespace shell
