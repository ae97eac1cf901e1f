#pragma once
// Xlib, loaded on first use rather than linked: a program that never asks a
// window question or copies the screen (meterctl) never loads the X
// libraries. Xlib defines macros (Status, None, Bool, True, False) that
// clash with ordinary names, so include this after every other header.

#include <string>

#include <tl/expected.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>

namespace platform {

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
};

// The functions, loaded once for the process; the loader's error text when
// the library or one of its functions is missing (kept, not retried).
tl::expected<const XLibrary*, std::string> xlib();

}  // namespace platform
