#include "shell/tray_menu.h"

#include <array>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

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

struct MenuItemTarget {
    app::AppHandle* app;
    const char* id;
};

GtkWidget* add_item(GtkWidget* menu, app::AppHandle& app, const char* id, std::string_view label) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(item, id);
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

}  // namespace

TrayLabels tray_labels(std::optional<std::string_view> language) {
    if (language) {
        for (const auto& row : kLabelRows) {
            if (row.language == *language) return row.labels;
        }
    }
    return kEnglish;
}

TrayIcon::~TrayIcon() {
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    if (indicator_) g_object_unref(indicator_);
}

Status build_tray_menu(app::AppHandle& app, std::optional<std::string_view> language) {
    if (gtk_shell(app) == nullptr) return fail("the tray needs the window shell");
    TrayLabels labels = tray_labels(language);

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    GtkWidget* restore = add_item(menu, app, "restore-meter", labels.restore);
    add_item(menu, app, "quit-meter", labels.quit);

    // The tray host reads the icon from a theme folder by name; without one
    // the icon has no image, which is not worth failing start-up over.
    std::string icon_name;
    std::string theme_path;
    if (auto theme = write_tray_icon_theme(gtk_shell(app)->data_folder() / kTrayIconFolder)) {
        icon_name = kTrayIconName;
        theme_path = theme->string();
    } else {
        LOG_WARN(kTrayMenuLog, "tray icon: {}", theme.error());
    }
    AppIndicator* indicator = app_indicator_new_with_path("meter-recovery", icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          theme_path.empty() ? nullptr : theme_path.c_str());
    if (indicator == nullptr) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return fail("could not create the tray icon");
    }
    app_indicator_set_title(indicator, "movrix DPS");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The indicator reports no plain left click; its secondary activation
    // (a middle click on most panels) restores the window instead.
    app_indicator_set_secondary_activate_target(indicator, restore);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    if (app.state<TrayIcon>()) {
        g_object_unref(indicator);
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return {};
    }
    app.manage<TrayIcon>(std::make_shared<TrayIcon>(indicator, menu));
    return {};
}

}  // namespace shell
