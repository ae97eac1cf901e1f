#pragma once
// The tray icon: the way back to a hidden or lost meter window, and the
// second way to quit.

#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "shell/status_notifier_item.h"

using GtkWidget = struct _GtkWidget;
using GtkStatusIcon = struct _GtkStatusIcon;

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

// The tray icon, kept in the shell's managed state until the process ends:
// the program's own StatusNotifierItem while a StatusNotifier host shows it,
// else an XEmbed icon (GtkStatusIcon); never both.
class TrayIcon {
public:
    TrayIcon(app::AppHandle& app, TrayLook look, GtkWidget* menu) : app_(app), look_(std::move(look)), menu_(menu) {}
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const TrayLook& look() const { return look_; }
    // The menu that the XEmbed icon and the item's context menu pop up.
    GtkWidget* menu() const { return menu_; }
    // The XEmbed icon: none until first shown.
    GtkStatusIcon* status_icon() const { return status_icon_; }
    void show_status_icon(bool shown);
    // None without a session bus.
    StatusNotifierItem* item() const { return item_.get(); }
    void set_item(std::unique_ptr<StatusNotifierItem> item) { item_ = std::move(item); }

private:
    app::AppHandle& app_;
    TrayLook look_;
    GtkWidget* menu_;
    GtkStatusIcon* status_icon_ = nullptr;
    std::unique_ptr<StatusNotifierItem> item_;
};

// Builds the tray icon "meter-recovery" with the items "restore-meter" and
// "quit-meter" labelled for `language`; a left or middle click on it restores
// the meter. Main thread. A second call keeps the first icon. Errors when the
// handle is not the GTK shell.
Status build_tray_menu(app::AppHandle& app, std::optional<std::string_view> language);

}  // namespace shell
