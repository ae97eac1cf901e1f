/*
 * Fills a table of Xlib function pointers from the shared library at run time and hands the same
 * table to every caller. xlib() runs load() once and keeps its outcome, be it the table or the
 * error text.
 */
#include "common/library_loader.h"
#include "platform/xlib.h"

namespace platform {
namespace {

// The name with its major version, which a system has without the development package.
constexpr const char* kXlibName = "libX11.so.6";

tl::expected<const XLibrary*, std::string> load() {
    // Static, because callers keep the returned pointer for as long as they like. It is handed out
    // only when every name was bound, so users need not check single functions for null.
    static XLibrary functions;
    common::LibraryLoader lib(kXlibName);
    lib.bind(functions.XAddExtension, "XAddExtension");
    lib.bind(functions.XCloseDisplay, "XCloseDisplay");
    lib.bind(functions.XESetError, "XESetError");
    lib.bind(functions.XFree, "XFree");
    lib.bind(functions.XFreeStringList, "XFreeStringList");
    lib.bind(functions.XGetImage, "XGetImage");
    lib.bind(functions.XGetWMName, "XGetWMName");
    lib.bind(functions.XGetWindowAttributes, "XGetWindowAttributes");
    lib.bind(functions.XGetWindowProperty, "XGetWindowProperty");
    lib.bind(functions.XInitThreads, "XInitThreads");
    lib.bind(functions.XInternAtoms, "XInternAtoms");
    lib.bind(functions.XOpenDisplay, "XOpenDisplay");
    lib.bind(functions.XQueryTree, "XQueryTree");
    lib.bind(functions.XTranslateCoordinates, "XTranslateCoordinates");
    lib.bind(functions.Xutf8TextPropertyToTextList, "Xutf8TextPropertyToTextList");
    lib.bind(functions.XGrabKey, "XGrabKey");
    lib.bind(functions.XUngrabKey, "XUngrabKey");
    lib.bind(functions.XKeysymToKeycode, "XKeysymToKeycode");
    lib.bind(functions.XSync, "XSync");
    lib.bind(functions.XPending, "XPending");
    lib.bind(functions.XNextEvent, "XNextEvent");
    lib.bind(functions.XkbSetDetectableAutoRepeat, "XkbSetDetectableAutoRepeat");
    lib.bind(functions.XGrabButton, "XGrabButton");
    lib.bind(functions.XUngrabButton, "XUngrabButton");
    lib.bind(functions.XAllowEvents, "XAllowEvents");
    lib.bind(functions.XSelectInput, "XSelectInput");
    lib.bind(functions.XGetTransientForHint, "XGetTransientForHint");
    // Must come before XInitThreads, the first call through the table, which Xlib wants ahead of
    // its other calls.
    if (auto loaded = lib.finish(); !loaded) return tl::unexpected(loaded.error());
    // Connections are used from more than one thread.
    functions.XInitThreads();
    return &functions;
}

}  // namespace

tl::expected<const XLibrary*, std::string> xlib() {
    // Concurrent first callers wait here for one load().
    static const tl::expected<const XLibrary*, std::string> loaded = load();
    return loaded;
}

}  // namespace platform
