#include "shell/window_record.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/x_desktop.h"

// Xlib names its status type with a macro.
#undef Status

namespace shell {
namespace {

platform::MonitorRect scaled(const GdkRectangle& rect, int scale) {
    return platform::MonitorRect{rect.x * scale, rect.y * scale, static_cast<uint32_t>(std::max(0, rect.width * scale)),
                                 static_cast<uint32_t>(std::max(0, rect.height * scale))};
}

struct Tracking {
    std::shared_ptr<LiveWindow> live;
    std::function<void(platform::WindowEvent)> on_event;
    // The place and size last reported while mapped (or seen when mapped).
    // Moves are told against these, not against the record: any signal may
    // read the record anew before the configure event comes (a drag begun
    // by the page ends with a focus or state change that reads the new
    // place first), and a move seen that way must still be told.
    std::optional<platform::PhysicalPoint> told_position;
    std::optional<platform::PhysicalSize> told_size;
    // Whether the X server has reported the window mapped since the program
    // last showed it: until then every change is the window manager placing
    // it (its frame, its constraints), never the player.
    bool map_seen = false;
    // The place and size the program last asked for: the window manager's
    // answer to them is the program's doing, not the player's.
    std::optional<platform::PhysicalPoint> asked_position;
    std::optional<platform::PhysicalSize> asked_size;
};

// Reads the window's state and reports a move or resize made since the last
// report. An unmapped window's place is the X server's, not one the player
// gave it: never reported, and the next map starts afresh.
void refresh_and_report(GtkWidget* widget, Tracking& t) {
    refresh_window_state(widget, *t.live);
    if (!gtk_widget_get_mapped(widget)) {
        t.told_position.reset();
        t.told_size.reset();
        t.map_seen = false;
        return;
    }
    const auto now = t.live->state();
    // Only a move or resize the player made is told (a drag by the page's
    // title or grip, the window manager's own): shown, placed or fitted by
    // the program, a window's place is not the player's to keep.
    if (!t.map_seen) {
        t.told_position = now.outer_position;
        t.told_size = now.inner_size;
        return;
    }
    if (t.asked_position && *t.asked_position == now.outer_position) {
        t.told_position = now.outer_position;
        t.asked_position.reset();
    }
    if (t.asked_size && *t.asked_size == now.inner_size) {
        t.told_size = now.inner_size;
        t.asked_size.reset();
    }
    const bool moved = t.told_position && !(*t.told_position == now.outer_position);
    const bool resized = t.told_size && !(*t.told_size == now.inner_size);
    t.told_position = now.outer_position;
    t.told_size = now.inner_size;
    if (!t.on_event) return;
    if (moved) t.on_event(platform::WindowEvent::Moved);
    if (resized) t.on_event(platform::WindowEvent::Resized);
}

// The X error of the last request, if any, as the log shows it.
Status x_result(GdkDisplay* display) {
    const int code = gdk_x11_display_error_trap_pop(display);
    if (code == 0) return {};
    char text[256] = {};
    XGetErrorText(GDK_DISPLAY_XDISPLAY(display), code, text, sizeof text);
    return fail(platform::x_error_text(text, static_cast<uint32_t>(code)));
}

class GtkNativeWindow final : public platform::NativeWindow {
public:
    GtkNativeWindow(GtkWidget* window, LiveWindow& live) : window_(window), live_(live) {}

    uint64_t native_id() override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
    }
    bool input_passes() override { return live_.input_passes; }
    Status set_input_passes(bool passes) override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        gdk_x11_display_error_trap_push(display);
        if (passes) {
            // An empty input shape: clicks reach whatever lies below.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(window_, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(window_, nullptr);
        }
        gdk_display_sync(display);
        auto done = x_result(display);
        if (done) live_.input_passes = passes;
        return done;
    }
    bool minimised() override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    Status deiconify_without_activation() override {
        return trapped([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
    }
    Status set_keep_above(bool above) override {
        return trapped([this, above] { gtk_window_set_keep_above(GTK_WINDOW(window_), above ? TRUE : FALSE); });
    }
    Status show_without_activation() override {
        return trapped([this] {
            gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
            gtk_widget_show(window_);
            if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
        });
    }
    Status hide() override {
        return trapped([this] { gtk_widget_hide(window_); });
    }

private:
    template <typename Step>
    Status trapped(Step step) {
        GdkDisplay* display = gtk_widget_get_display(window_);
        gdk_x11_display_error_trap_push(display);
        step();
        gdk_display_sync(display);
        return x_result(display);
    }

    GtkWidget* window_;
    LiveWindow& live_;
};

}  // namespace

namespace {

// GDK keeps its keep-above flag only for a window not yet mapped; once the
// window manager has it, its _NET_WM_STATE tells. None when unreadable.
std::optional<bool> managed_above(GdkWindow* gdk) {
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"), 0,
                          64 * 4, FALSE, &type, &format, &length, &data)) {
        return std::nullopt;
    }
    bool above = false;
    const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    for (size_t i = 0; data != nullptr && i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) {
        if (atoms[i] == wanted) above = true;
    }
    g_free(data);
    return above;
}

}  // namespace

void refresh_window_state(GtkWidget* window, LiveWindow& live) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(window));
    platform::WindowState next = live.state();
    next.visible = gtk_widget_get_visible(window) != FALSE;
    next.scale = scale;
    // A hidden window keeps the place and size last known (seen while shown,
    // or given by a move): the X server's idea of an unmapped window is not
    // where the window will show, and every reader of the record (the places
    // beside the meter, the tick's save) wants the latter.
    const bool keep_place = !gtk_widget_get_mapped(window) && next.inner_size.width > 0 && next.inner_size.height > 0;
    if (gdk != nullptr) {
        if (!keep_place) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            next.outer_position = {frame.x * scale, frame.y * scale};
            next.outer_size = {static_cast<uint32_t>(std::max(0, frame.width * scale)),
                               static_cast<uint32_t>(std::max(0, frame.height * scale))};
            next.inner_size = {static_cast<uint32_t>(std::max(0, gdk_window_get_width(gdk) * scale)),
                               static_cast<uint32_t>(std::max(0, gdk_window_get_height(gdk) * scale))};
        }
        const GdkWindowState flags = gdk_window_get_state(gdk);
        next.minimised = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        // The keyboard focus as X reports it: the focused state flag is set
        // for good under window managers without _NET_WM_STATE_FOCUSED.
        next.focused = GTK_IS_WINDOW(window) && gtk_window_has_toplevel_focus(GTK_WINDOW(window));
        next.above = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
        if (gdk_window_is_visible(gdk)) next.above = managed_above(gdk).value_or(next.above);
        if (GDK_IS_X11_WINDOW(gdk)) next.native_id = gdk_x11_window_get_xid(gdk);
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            next.monitor = scaled(area, scale);
            gdk_monitor_get_workarea(monitor, &area);
            next.work_area = scaled(area, scale);
        } else {
            next.monitor.reset();
            next.work_area.reset();
        }
    }
    live.update([&](platform::WindowState& state) { state = next; });
}

void track_window(GtkWidget* window, const std::shared_ptr<LiveWindow>& live,
                  std::function<void(platform::WindowEvent)> on_event) {
    auto* tracking = new Tracking{live, std::move(on_event)};
    g_object_set_data_full(G_OBJECT(window), "movrix-tracking", tracking,
                           [](gpointer data) { delete static_cast<Tracking*>(data); });
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) {
                         refresh_and_report(widget, *static_cast<Tracking*>(data));
                         return FALSE;
                     }),
                     tracking);
    g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState*, gpointer data) {
                         refresh_and_report(widget, *static_cast<Tracking*>(data));
                         return FALSE;
                     }),
                     tracking);
    g_signal_connect(window, "notify::has-toplevel-focus", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                         refresh_and_report(GTK_WIDGET(object), *static_cast<Tracking*>(data));
                     }),
                     tracking);
    // The window manager's answer to a keep-above request comes as a property.
    gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window, "property-notify-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventProperty* event, gpointer data) {
                         if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) {
                             refresh_and_report(widget, *static_cast<Tracking*>(data));
                         }
                         return FALSE;
                     }),
                     tracking);
    // GTK forgets a window's place when it is unmapped, and the window
    // manager then places it anew on the next show (the meter came back at
    // the screen's edge after every hide). Run after GTK's own unmap and
    // before the record is read again: the place and size last seen while
    // mapped become the next map's request.
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         if (gtk_widget_in_destruction(widget)) return;
                         const auto kept = static_cast<Tracking*>(data)->live->state();
                         if (kept.inner_size.width == 0 || kept.inner_size.height == 0) return;
                         const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
                         GtkWindow* gtk = GTK_WINDOW(widget);
                         gtk_window_set_gravity(gtk, GDK_GRAVITY_NORTH_WEST);
                         gtk_window_move(gtk, kept.outer_position.x / scale, kept.outer_position.y / scale);
                         gtk_window_resize(gtk, static_cast<int>(kept.inner_size.width) / scale,
                                           static_cast<int>(kept.inner_size.height) / scale);
                     }),
                     tracking);
    // The X server's word that the window is mapped: the window manager has
    // placed it by now, and what changes after is the player's or asked.
    g_signal_connect_after(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                               auto* t = static_cast<Tracking*>(data);
                               refresh_and_report(widget, *t);
                               t->map_seen = gtk_widget_get_mapped(widget) != FALSE;
                               return FALSE;
                           }),
                           tracking);
    for (const char* signal : {"show", "hide", "realize", "map", "unmap"}) {
        g_signal_connect_after(window, signal, G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                                   refresh_and_report(widget, *static_cast<Tracking*>(data));
                               }),
                               tracking);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto* t = static_cast<Tracking*>(data);
                         if (t->on_event) t->on_event(platform::WindowEvent::CloseRequested);
                         return FALSE;
                     }),
                     tracking);
    refresh_window_state(window, *live);
}

void expect_program_geometry(GtkWidget* window, std::optional<platform::PhysicalPoint> position,
                             std::optional<platform::PhysicalSize> size) {
    auto* t = static_cast<Tracking*>(g_object_get_data(G_OBJECT(window), "movrix-tracking"));
    if (t == nullptr) return;
    if (position) t->asked_position = position;
    if (size) t->asked_size = size;
}

std::unique_ptr<platform::NativeWindow> native_window(GtkWidget* window, LiveWindow& live) {
    return std::make_unique<GtkNativeWindow>(window, live);
}

}  // namespace shell
