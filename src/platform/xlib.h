#pragma once
// Xlib, loaded on first use rather than linked: a program that never asks a
// window question or copies the screen (meterctl) never loads the X
// libraries. Xlib defines macros (Status, None, Bool, True, False) that
// clash with ordinary names, so include this after every other header.

#include <array>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/window_detector.h"

// Every X header of this folder, so all of them are read while Xlib's
// macros are in place.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
// Not used here, and they would rewrite the result type `Status` and every
// `max()` and `min()` of the code that follows.
#undef Status
#undef min
#undef max

namespace platform {

// A grab with CapsLock and NumLock in each state, so either lock leaves it
// working.
inline constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Windows vanish while they are asked about: the failed request answers
// that. Installed as a connection's own error hook, so the process-wide
// handler (GTK's, or Xlib's, which ends the program) never sees them.
inline int swallow_x_error(Display*, xError*, XExtCodes*, int* result) {
    *result = 0;
    return True;
}

// Set by `note_grab_refusal` on the thread whose connection was refused a
// grab (another client holds it).
inline thread_local bool t_grab_refused = false;

// A connection's error hook while it grabs keys or buttons.
inline int note_grab_refusal(Display*, xError* error, XExtCodes*, int*) {
    if (error->errorCode == BadAccess) t_grab_refused = true;
    return 1;  // handled: Xlib's default handler would end the program
}

struct XLibrary {
    decltype(&::XAddExtension) XAddExtension = nullptr;
    decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
    decltype(&::XESetError) XESetError = nullptr;
    decltype(&::XFree) XFree = nullptr;
    decltype(&::XFreeStringList) XFreeStringList = nullptr;
    decltype(&::XGetImage) XGetImage = nullptr;
    decltype(&::XGetWMName) XGetWMName = nullptr;
    decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
    decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
    decltype(&::XInitThreads) XInitThreads = nullptr;
    decltype(&::XInternAtoms) XInternAtoms = nullptr;
    decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
    decltype(&::XQueryTree) XQueryTree = nullptr;
    decltype(&::XTranslateCoordinates) XTranslateCoordinates = nullptr;
    decltype(&::Xutf8TextPropertyToTextList) Xutf8TextPropertyToTextList = nullptr;
    decltype(&::XGrabKey) XGrabKey = nullptr;
    decltype(&::XUngrabKey) XUngrabKey = nullptr;
    decltype(&::XKeysymToKeycode) XKeysymToKeycode = nullptr;
    decltype(&::XSync) XSync = nullptr;
    decltype(&::XPending) XPending = nullptr;
    decltype(&::XNextEvent) XNextEvent = nullptr;
    decltype(&::XkbSetDetectableAutoRepeat) XkbSetDetectableAutoRepeat = nullptr;
    decltype(&::XGrabButton) XGrabButton = nullptr;
    decltype(&::XUngrabButton) XUngrabButton = nullptr;
    decltype(&::XAllowEvents) XAllowEvents = nullptr;
    decltype(&::XSelectInput) XSelectInput = nullptr;
    decltype(&::XGetTransientForHint) XGetTransientForHint = nullptr;
};

// The EWMH atoms the window questions read.
struct XWindowAtoms {
    Atom net_client_list = 0;
    Atom net_wm_pid = 0;
    Atom net_active_window = 0;
    Atom net_wm_name = 0;
    Atom utf8_string = 0;
    Atom net_wm_state = 0;
    Atom net_wm_state_hidden = 0;
};

// On a display opened with the loaded library (platform/window_detector).
XWindowAtoms intern_window_atoms(Display* display);
// _NET_WM_NAME (UTF-8), else WM_NAME converted; cut to 255 UTF-16 units.
std::string x_window_title(Display* display, Window window, const XWindowAtoms& atoms);
// The client area on the screen while the window is viewable and not minimised.
std::optional<GameWindowRect> x_visible_client_rect(Display* display, Window window, const XWindowAtoms& atoms);

// The functions, loaded once for the process; the loader's error text when
// the library or one of its functions is missing (kept, not retried).
tl::expected<const XLibrary*, std::string> xlib();

}  // namespace platform
