#pragma once
// The windows' dark look: GTK's dark variant for everything the toolkit
// draws itself (the tray's menu where the desktop lets this program draw
// it), and web-view backgrounds that are never left unpainted.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

// The darkest colour of the pages' theme, for areas no page paints.
inline constexpr GdkRGBA kThemeBackground{16 / 255.0, 18 / 255.0, 22 / 255.0, 1.0};

// Asks for the dark theme variant and draws menus in the pages' colours.
// Once, on the main thread, after GTK is set up.
void use_dark_look();

// A window whose page may leave parts see-through: an RGBA visual and a
// clear web-view background while a compositing manager runs; without one
// the clear parts would come out black, so the view paints the theme's
// background there instead (and switches when the desktop's compositing
// starts or stops).
void use_see_through_background(GtkWidget* window, WebKitWebView* view);

// An opaque window: the theme's background under the page and in the
// window itself, so a region the page has not painted yet (a resize the web
// view has not caught up with) is never the toolkit's white.
void use_opaque_background(GtkWidget* window, WebKitWebView* view);

}  // namespace shell
