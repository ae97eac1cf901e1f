/*
 * Gives the tray a restore and a quit entry through two routes that share one GTK menu and one
 * look. A StatusNotifierItem is tried first; its hosted_changed handler then switches a
 * GtkStatusIcon on when no host shows the item and off when one does. If the item cannot start,
 * the GtkStatusIcon is shown at once. Menu choices from either route end in on_tray_menu_event
 * with the same ids, and left or middle clicks on the icon go to restore_main_window.
 */
#include "shell/tray_menu.h"

#include <array>
#include <string>

#include <gtk/gtk.h>

#include "app/app_handle.h"
#include "logging/logger.h"
#include "shell/app_icons.h"
#include "shell/app_recovery.h"
#include "shell/window_shell.h"

namespace shell {
namespace {

constexpr const char* kTrayMenuLog = "shell::tray_menu";

struct LabelRow {
    std::string_view language;
    TrayLabels labels;
};

// Both "pt" and "pt-BR" have a row because the lookup compares whole tags and does not fall back
// from a region to its language.
constexpr std::array<LabelRow, 10> kLabelRows{{
    {"ru", {"Показать DPS-метр", "Выход"}},
    {"de", {"DPS-Meter anzeigen", "Beenden"}},
    {"fr", {"Afficher le DPS-mètre", "Quitter"}},
    {"es", {"Mostrar medidor DPS", "Salir"}},
    {"pt", {"Mostrar medidor DPS", "Sair"}},
    {"pt-BR", {"Mostrar medidor DPS", "Sair"}},
    {"ja", {"DPSメーターを表示", "終了"}},
    {"ko", {"DPS 미터 표시", "종료"}},
    {"zh-CN", {"显示DPS统计", "退出"}},
    {"zh-TW", {"顯示DPS統計", "結束"}},
}};

constexpr TrayLabels kEnglish{"Show DPS meter", "Quit"};

// Handler data for one menu item. The id pointer is kept as given, so it must outlive the item;
// the callers pass string literals.
struct MenuItemTarget {
    app::AppHandle* app;
    const char* id;
};

GtkWidget* add_item(GtkWidget* menu, app::AppHandle& app, const char* id, std::string_view label) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(item, id);
    // Each item has its own target: GLib runs the closure notifier when the handler goes, with the
    // item at the latest, and that frees it.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* target = static_cast<MenuItemTarget*>(data);
            on_tray_menu_event(*target->app, target->id);
        }),
        new MenuItemTarget{&app, id}, [](gpointer data, GClosure*) { delete static_cast<MenuItemTarget*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

// GtkStatusIcon is GTK 3's XEmbed tray icon, deprecated for the
// StatusNotifier protocol but the only one that panels such as tint2 show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GtkStatusIcon* make_status_icon(app::AppHandle& app, const TrayLook& look, GtkWidget* menu) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    gtk_status_icon_set_name(icon, look.id.c_str());
    gtk_status_icon_set_title(icon, look.title.c_str());
    gtk_status_icon_set_tooltip_text(icon, look.title.c_str());
    if (!look.icon_name.empty()) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), look.icon_theme_path.c_str());
        gtk_status_icon_set_from_icon_name(icon, look.icon_name.c_str());
    }
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         restore_main_window(*static_cast<app::AppHandle*>(data));
                     }),
                     &app);
    // The middle click, as the item's SecondaryActivate.
    g_signal_connect(icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                         // GDK numbers the middle button 2; FALSE leaves the other buttons to
                         // GTK's own handling.
                         if (event->button != 2) return FALSE;
                         restore_main_window(*static_cast<app::AppHandle*>(data));
                         return TRUE;
                     }),
                     &app);
    // Unlike the other handlers, this one gets the menu as data. The icon is passed on because
    // gtk_status_icon_position_menu needs it to place the menu.
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                         gtk_menu_popup(GTK_MENU(data), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                        button, time);
                     }),
                     menu);
    return icon;
}

void set_status_icon_visible(GtkStatusIcon* icon, bool shown) { gtk_status_icon_set_visible(icon, shown); }

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// "de" gives the German row, while "de-AT" matches none and gets English. The views point at
// literals, so they stay valid after the return.
TrayLabels tray_labels(std::optional<std::string_view> language) {
    if (language) {
        for (const auto& row : kLabelRows) {
            if (row.language == *language) return row.labels;
        }
    }
    return kEnglish;
}

// The icon is made on the first show, so a hide before that does nothing; later hides only make it
// invisible, and the next show reuses it.
void TrayIcon::show_status_icon(bool shown) {
    if (status_icon_ == nullptr) {
        if (!shown) return;
        status_icon_ = make_status_icon(app_, look_, menu_);
    }
    set_status_icon_visible(status_icon_, shown);
    LOG_INFO(kTrayMenuLog, "[TRAY] XEmbed icon {}", shown ? "shown" : "hidden");
}

TrayIcon::~TrayIcon() {
    // The item's handlers use the icon and the menu.
    item_.reset();
    if (status_icon_) g_object_unref(status_icon_);
    // Destroying the menu takes its items with it; the unref then gives back the reference that
    // build_tray_menu sank.
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

Status build_tray_menu(app::AppHandle& app, std::optional<std::string_view> language) {
    GtkShell* shell = gtk_shell(app);
    if (shell == nullptr) return fail("the tray needs the window shell");
    if (app.state<TrayIcon>()) return {};
    TrayLabels labels = tray_labels(language);

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    add_item(menu, app, "restore-meter", labels.restore);
    add_item(menu, app, "quit-meter", labels.quit);

    // The tray host reads the icon from a theme folder by name; without one
    // the icon has no image, which is not worth failing start-up over.
    TrayLook look{.id = "meter-recovery", .title = "movrix DPS"};
    if (auto theme = write_tray_icon_theme(shell->data_folder() / kTrayIconFolder)) {
        look.icon_name = kTrayIconName;
        look.icon_theme_path = theme->string();
    } else {
        LOG_WARN(kTrayMenuLog, "tray icon: {}", theme.error());
    }

    // No icon until the tray knows whether a StatusNotifier host shows the
    // item (a second at most), so no panel shows two.
    auto tray = std::make_shared<TrayIcon>(app, look, menu);
    // hosted_changed holds a plain pointer: the tray owns the item, and a shared_ptr in the item's
    // handlers would keep both alive for good.
    TrayHandlers handlers{
        .activate = [&app] { restore_main_window(app); },
        .context_menu = [menu] { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); },
        .menu_item = [&app](std::string_view id) { on_tray_menu_event(app, id); },
        .hosted_changed = [icon = tray.get()](bool hosted) { icon->show_status_icon(!hosted); },
    };
    // The ids repeat those given to add_item, since on_tray_menu_event gets them from both menus.
    auto item = StatusNotifierItem::start(look,
                                          {{"restore-meter", std::string(labels.restore)},
                                           {"quit-meter", std::string(labels.quit)}},
                                          std::move(handlers));
    if (item) {
        tray->set_item(std::move(*item));
    } else {
        // No StatusNotifier host can be reached: the XEmbed icon at once.
        LOG_INFO(kTrayMenuLog, "[TRAY] {}", item.error());
        tray->show_status_icon(true);
    }
    app.manage<TrayIcon>(std::move(tray));
    return {};
}

}  // namespace shell
