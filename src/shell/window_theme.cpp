#include "shell/window_theme.h"

#include <set>

namespace shell {
namespace {

constexpr GdkRGBA kClear{0, 0, 0, 0};

// Main thread only: the see-through views alive now.
std::set<WebKitWebView*>& see_through_views() {
    static std::set<WebKitWebView*> views;
    return views;
}

void paint_for_compositing(WebKitWebView* view, bool composited) {
    webkit_web_view_set_background_color(view, composited ? &kClear : &kThemeBackground);
}

void on_composited_changed(GdkScreen* screen, gpointer) {
    const bool composited = gdk_screen_is_composited(screen);
    for (WebKitWebView* view : see_through_views()) paint_for_compositing(view, composited);
}

// Where the web view does not cover a see-through window (its allocation
// lags a resize), the window's own pixels show: the theme's background
// without a compositing manager, clear with one.
gboolean paint_see_through(GtkWidget* window, cairo_t* cr, gpointer) {
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (composited) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        cairo_set_source_rgb(cr, kThemeBackground.red, kThemeBackground.green, kThemeBackground.blue);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void follow_compositing(GdkScreen* screen) {
    static bool connected = false;
    if (connected) return;
    connected = true;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), nullptr);
}

}  // namespace

void use_dark_look() {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    // A theme without a dark variant still gets dark menus.
    static const char kCss[] =
        "menu, .menu, .context-menu { background-color: #16181d; color: #e8e8e8; border: 1px solid #454b59; }\n"
        "menu menuitem, .menu menuitem { color: #e8e8e8; padding: 4px 10px; }\n"
        "menu menuitem:hover, .menu menuitem:hover { background-color: #363b48; color: #ffffff; }\n"
        "menu menuitem:disabled, .menu menuitem:disabled { color: #8c94a3; }\n"
        // Under a page, in place of the toolkit's light window background.
        "window.movrix-opaque { background-color: #101216; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void use_see_through_background(GtkWidget* window, WebKitWebView* view) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Kept without a compositing manager too: one may start later.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(paint_see_through), nullptr);
    paint_for_compositing(view, gdk_screen_is_composited(screen));
    follow_compositing(screen);
    see_through_views().insert(view);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         see_through_views().erase(WEBKIT_WEB_VIEW(widget));
                     }),
                     nullptr);
}

void use_opaque_background(GtkWidget* window, WebKitWebView* view) {
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "movrix-opaque");
    webkit_web_view_set_background_color(view, &kThemeBackground);
}

}  // namespace shell
