/*
 * Answers questions about the X desktop (pointer, keys, window ownership, stacking, monitors)
 * through Xlib functions that are looked up at run time. The function table is shared by the whole
 * process and filled once, while every XDesktop owns a Connection that opens its own display when
 * the first question needs it. Methods that talk to the server call open() first, because the
 * display, root window and atoms are set only there. The active window, root owner and process id
 * are asked of the shared XDesktopView first while it is serving. Failures come back as an empty
 * or false answer, or as the window that was passed in.
 */
#include "platform/x_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/library_loader.h"
#include "logging/logger.h"
#include "platform/x_desktop_view.h"

// Xlib's macros (Status, None, Bool, True, False) clash with ordinary names:
// its headers come after every other one.
#include "platform/xlib.h"

namespace platform {
namespace {

constexpr const char* kXDesktopLog = "platform::x_desktop";
// Bounds both the owner walk and the parent walk. Windows naming each other as owner, A to B to A,
// would otherwise loop forever.
constexpr int kMaxOwnerSteps = 32;
// XGetWindowProperty counts its length in 32-bit units, which is one per window id here, so a
// longer stacking list is cut at this many windows.
constexpr long kMaxStackItems = 65536;

// The types come from Xlib's own declarations, so a pointer cannot drift from the real signature.
// Apart from the optional ones at the end, the pointers may be called only once g_loaded is true.
struct XFunctions {
    decltype(&::XAddExtension) XAddExtension = nullptr;
    decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
    decltype(&::XESetError) XESetError = nullptr;
    decltype(&::XFree) XFree = nullptr;
    decltype(&::XGetTransientForHint) XGetTransientForHint = nullptr;
    decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
    decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
    decltype(&::XInitThreads) XInitThreads = nullptr;
    decltype(&::XInternAtoms) XInternAtoms = nullptr;
    decltype(&::XKeysymToKeycode) XKeysymToKeycode = nullptr;
    decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
    decltype(&::XQueryKeymap) XQueryKeymap = nullptr;
    decltype(&::XQueryPointer) XQueryPointer = nullptr;
    decltype(&::XQueryTree) XQueryTree = nullptr;
    decltype(&::XTranslateCoordinates) XTranslateCoordinates = nullptr;
    // Optional extensions: null when their library is missing.
    decltype(&::XShapeGetRectangles) XShapeGetRectangles = nullptr;
    // Set together or not at all, so testing XRRGetMonitors also vouches for XRRFreeMonitors.
    decltype(&::XRRGetMonitors) XRRGetMonitors = nullptr;
    decltype(&::XRRFreeMonitors) XRRFreeMonitors = nullptr;
};

std::once_flag g_load_once;
bool g_loaded = false;
XFunctions g_x;

// Runs once per process under g_load_once. If a required libX11 function is missing, g_loaded
// stays false for good and every open() answers null; a missing extension library only leaves its
// own pointers null.
void load_libraries() {
    common::LibraryLoader xlib("libX11.so.6");
    xlib.bind(g_x.XAddExtension, "XAddExtension");
    xlib.bind(g_x.XCloseDisplay, "XCloseDisplay");
    xlib.bind(g_x.XESetError, "XESetError");
    xlib.bind(g_x.XFree, "XFree");
    xlib.bind(g_x.XGetTransientForHint, "XGetTransientForHint");
    xlib.bind(g_x.XGetWindowAttributes, "XGetWindowAttributes");
    xlib.bind(g_x.XGetWindowProperty, "XGetWindowProperty");
    xlib.bind(g_x.XInitThreads, "XInitThreads");
    xlib.bind(g_x.XInternAtoms, "XInternAtoms");
    xlib.bind(g_x.XKeysymToKeycode, "XKeysymToKeycode");
    xlib.bind(g_x.XOpenDisplay, "XOpenDisplay");
    xlib.bind(g_x.XQueryKeymap, "XQueryKeymap");
    xlib.bind(g_x.XQueryPointer, "XQueryPointer");
    xlib.bind(g_x.XQueryTree, "XQueryTree");
    xlib.bind(g_x.XTranslateCoordinates, "XTranslateCoordinates");
    if (auto loaded = xlib.finish(); !loaded) {
        LOG_WARN(kXDesktopLog, "x_desktop: {}", loaded.error());
        return;
    }
    common::LibraryLoader xext("libXext.so.6");
    // Bound to a local first, so the shared table receives the pointer only after finish() has
    // succeeded and a null there reliably means "not available".
    decltype(&::XShapeGetRectangles) shape = nullptr;
    xext.bind(shape, "XShapeGetRectangles");
    if (xext.finish()) g_x.XShapeGetRectangles = shape;
    common::LibraryLoader xrandr("libXrandr.so.2");
    decltype(&::XRRGetMonitors) get_monitors = nullptr;
    decltype(&::XRRFreeMonitors) free_monitors = nullptr;
    xrandr.bind(get_monitors, "XRRGetMonitors");
    xrandr.bind(free_monitors, "XRRFreeMonitors");
    if (xrandr.finish()) {
        g_x.XRRGetMonitors = get_monitors;
        g_x.XRRFreeMonitors = free_monitors;
    }
    // Must come before the XOpenDisplay call in open(), since Xlib sets up its locking for
    // displays opened after it.
    g_x.XInitThreads();
    g_loaded = true;
}

// The order must match the names array in open(): XInternAtoms fills the atoms by position, so a
// new entry needs its name at the same place, before kAtomCount.
enum AtomIndex {
    kActiveWindow,
    kClientListStacking,
    kWmPid,
    kWmState,
    kStateAbove,
    kStateFullscreen,
    kStateHidden,
    kAtomCount,
};

}  // namespace

// One display connection with the values looked up on it. Atoms and root are meaningful only while
// display is not null.
struct XDesktop::Connection {
    bool tried = false;
    Display* display = nullptr;
    Window root = 0;
    Atom atoms[kAtomCount] = {};
    KeyCode alt_left = 0;
    KeyCode alt_right = 0;

    // A display that is not null implies that the libraries were loaded, so XCloseDisplay is bound
    // here.
    ~Connection() {
        if (display != nullptr) g_x.XCloseDisplay(display);
    }

    // Tries once and remembers the outcome, so after a failure this object keeps answering null
    // even if a display appears later. Later calls just return the stored pointer.
    Display* open() {
        if (tried) return display;
        tried = true;
        std::call_once(g_load_once, load_libraries);
        if (!g_loaded) return nullptr;
        display = g_x.XOpenDisplay(nullptr);
        if (display == nullptr) {
            const char* name = std::getenv("DISPLAY");
            LOG_DEBUG(kXDesktopLog, "x_desktop: cannot open X display \"{}\"", name ? name : "");
            return nullptr;
        }
        // Hooks errors on this connection only, leaving the process-wide handler alone. Windows
        // can vanish between being listed and being queried, and Xlib's default handler ends the
        // process on such an error.
        if (XExtCodes* codes = g_x.XAddExtension(display)) g_x.XESetError(display, codes->extension, swallow_x_error);
        root = DefaultRootWindow(display);
        const char* names[kAtomCount] = {"_NET_ACTIVE_WINDOW",  "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",
                                         "_NET_WM_STATE",       "_NET_WM_STATE_ABOVE",       "_NET_WM_STATE_FULLSCREEN",
                                         "_NET_WM_STATE_HIDDEN"};
        // False for only_if_exists makes the server create names nobody has used yet, so the atoms
        // do not depend on a window manager having started first.
        g_x.XInternAtoms(display, const_cast<char**>(names), kAtomCount, False, atoms);
        // A key missing from the keyboard map gives keycode 0, which alt_held() treats as never
        // pressed.
        alt_left = g_x.XKeysymToKeycode(display, XK_Alt_L);
        alt_right = g_x.XKeysymToKeycode(display, XK_Alt_R);
        return display;
    }

    // Reads a property as a list of 32-bit items. A missing property, another type or format, and
    // a failed request all give an empty list, so callers need only one check.
    std::vector<unsigned long> longs(Window window, Atom property, Atom type, long max_items) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (g_x.XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual, &format, &count,
                                   &remaining, &data) == Success &&
            data != nullptr && actual == type && format == 32) {
            // Xlib delivers format 32 data as an array of C longs, 8 bytes each on 64-bit Linux,
            // so reading it as uint32_t would pick up the wrong values.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        if (data != nullptr) g_x.XFree(data);
        return values;
    }
};

XDesktop::XDesktop() : x_(std::make_unique<Connection>()) {}
XDesktop::~XDesktop() = default;

bool XDesktop::available() { return x_->open() != nullptr; }

std::optional<PhysicalPoint> XDesktop::pointer() {
    Display* display = x_->open();
    if (display == nullptr) return std::nullopt;
    Window root_back = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // Answers False when the pointer is on another screen than this root, and then its position
    // there is not usable.
    if (!g_x.XQueryPointer(display, x_->root, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
        return std::nullopt;
    }
    return PhysicalPoint{root_x, root_y};
}

bool XDesktop::alt_held() {
    Display* display = x_->open();
    if (display == nullptr) return false;
    char keys[32] = {};
    g_x.XQueryKeymap(display, keys);
    // The key map is 256 bits, one per keycode. Keycode 77, for example, is bit 5 of byte 9.
    const auto down = [&](KeyCode code) { return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0; };
    return down(x_->alt_left) || down(x_->alt_right);
}

bool XDesktop::left_button_held() {
    Display* display = x_->open();
    if (display == nullptr) return false;
    Window root_back = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!g_x.XQueryPointer(display, x_->root, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
        return false;
    }
    return (mask & Button1Mask) != 0;
}

namespace {

// Null tells the caller to use its own connection. active_window() takes the view's answer as
// final, even an empty one, while root_owner() and window_pid() still ask the server when the view
// has no answer for that window.
XDesktopView* view_if_serving() {
    XDesktopView* view = XDesktopView::shared();
    return view != nullptr && view->serving() ? view : nullptr;
}

}  // namespace

std::optional<uint64_t> XDesktop::active_window() {
    if (XDesktopView* view = view_if_serving()) return view->active_window();
    if (x_->open() == nullptr) return std::nullopt;
    auto values = x_->longs(x_->root, x_->atoms[kActiveWindow], XA_WINDOW, 1);
    // A window id of 0 is how the property says that no window is active.
    if (values.empty() || values[0] == 0) return std::nullopt;
    return values[0];
}

// Follows the transient-for hints upwards: if dialog 30 belongs to 20 and 20 to 10, the answer is
// 10. A window without an owner is its own root owner.
uint64_t XDesktop::root_owner(uint64_t window) {
    if (XDesktopView* view = view_if_serving()) {
        if (auto owner = view->client_root_owner(window)) return *owner;
    }
    if (x_->open() == nullptr) return window;
    Window at = window;
    for (int step = 0; step < kMaxOwnerSteps; ++step) {
        Window owner = 0;
        // A hint that names the root window marks no particular owner, so the walk stops below it,
        // as it does for a window naming itself.
        if (!g_x.XGetTransientForHint(x_->display, at, &owner) || owner == 0 || owner == at || owner == x_->root) break;
        at = owner;
    }
    return at;
}

std::optional<uint32_t> XDesktop::window_pid(uint64_t window) {
    if (XDesktopView* view = view_if_serving()) {
        // A 0 from the view means the window has no known process id, which is answered as none
        // without a further query.
        if (auto pid = view->client_pid(window)) return *pid == 0 ? std::nullopt : pid;
    }
    if (x_->open() == nullptr) return std::nullopt;
    auto values = x_->longs(window, x_->atoms[kWmPid], XA_CARDINAL, 1);
    if (values.empty()) return std::nullopt;
    return static_cast<uint32_t>(values[0]);
}

bool XDesktop::is_own_window(uint64_t window) {
    const auto own = static_cast<uint32_t>(::getpid());
    if (window_pid(window) == own) return true;
    const uint64_t owner = root_owner(window);
    // Covers windows that carry no process id themselves but belong to one that does. The
    // inequality avoids repeating the check already made above.
    return owner != window && window_pid(owner) == own;
}

// A reparenting window manager wraps the client in its own frame, so the client's attributes would
// give a position relative to that frame. Climbing to the child of the root yields screen
// coordinates and includes the decorations.
std::optional<WindowRect> XDesktop::frame_rect(uint64_t window) {
    if (x_->open() == nullptr) return std::nullopt;
    // The frame is the ancestor that is a child of the root.
    Window at = window;
    for (int step = 0; step < kMaxOwnerSteps; ++step) {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!g_x.XQueryTree(x_->display, at, &root_back, &parent, &children, &count)) return std::nullopt;
        // Only the parent is wanted, but Xlib allocates the child list on each call and it has to
        // be freed.
        if (children != nullptr) g_x.XFree(children);
        if (parent == 0 || parent == root_back) break;
        at = parent;
    }
    XWindowAttributes attributes{};
    if (!g_x.XGetWindowAttributes(x_->display, at, &attributes)) return std::nullopt;
    const int border = attributes.border_width;
    // X reports the position of the border's outer corner but a size without the border, so a
    // width of 800 with a border of 2 becomes 804.
    return WindowRect{attributes.x, attributes.y, static_cast<uint32_t>(std::max(0, attributes.width + 2 * border)),
                      static_cast<uint32_t>(std::max(0, attributes.height + 2 * border))};
}

WindowStateHints XDesktop::state_hints(uint64_t window) {
    WindowStateHints hints;
    if (x_->open() == nullptr) return hints;
    for (unsigned long atom : x_->longs(window, x_->atoms[kWmState], XA_ATOM, 64)) {
        if (atom == x_->atoms[kStateAbove]) hints.above = true;
        if (atom == x_->atoms[kStateFullscreen]) hints.fullscreen = true;
        if (atom == x_->atoms[kStateHidden]) hints.hidden = true;
    }
    return hints;
}

bool XDesktop::viewable(uint64_t window) {
    if (x_->open() == nullptr) return false;
    XWindowAttributes attributes{};
    if (!g_x.XGetWindowAttributes(x_->display, window, &attributes)) return false;
    // IsViewable requires every ancestor to be mapped too. It says nothing about whether other
    // windows cover this one.
    return attributes.map_state == IsViewable;
}

// Runs from the bottom window to the top one, as the window manager publishes it; empty when it
// publishes none.
std::vector<uint64_t> XDesktop::stacking_order() {
    if (x_->open() == nullptr) return {};
    auto values = x_->longs(x_->root, x_->atoms[kClientListStacking], XA_WINDOW, kMaxStackItems);
    return {values.begin(), values.end()};
}

std::optional<bool> XDesktop::input_passes(uint64_t window) {
    if (x_->open() == nullptr || g_x.XShapeGetRectangles == nullptr) return std::nullopt;
    int count = 0, ordering = 0;
    XRectangle* rects = g_x.XShapeGetRectangles(x_->display, window, ShapeInput, &count, &ordering);
    if (rects != nullptr) g_x.XFree(rects);
    // A failed request also answers no rectangles: tell it apart by asking
    // whether the window still exists.
    XWindowAttributes attributes{};
    if (!g_x.XGetWindowAttributes(x_->display, window, &attributes)) return std::nullopt;
    // A window that never set an input shape reports one rectangle covering itself, so a count of
    // zero means the shape was deliberately emptied.
    return count == 0;
}

std::vector<WindowRect> XDesktop::monitors() {
    std::vector<WindowRect> out;
    if (x_->open() == nullptr || g_x.XRRGetMonitors == nullptr) return out;
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* list = g_x.XRRGetMonitors(x_->display, x_->root, True, &count);
    for (int i = 0; list != nullptr && i < count; ++i) {
        out.push_back(WindowRect{list[i].x, list[i].y, static_cast<uint32_t>(std::max(0, list[i].width)),
                                 static_cast<uint32_t>(std::max(0, list[i].height))});
    }
    if (list != nullptr) g_x.XRRFreeMonitors(list);
    return out;
}

std::optional<WindowRect> XDesktop::nearest_monitor(const WindowRect& rect) {
    return nearest_monitor_of(monitors(), rect);
}

// Picks the monitor sharing the largest area with the rectangle, the first one on a tie. With
// monitors 1920 wide side by side, a 400 x 300 window at x 1800 shares 120 x 300 with the left and
// 280 x 300 with the right, so the right one wins. None only when the list is empty.
std::optional<WindowRect> nearest_monitor_of(const std::vector<WindowRect>& monitors, const WindowRect& rect) {
    const auto overlap = [&](const WindowRect& m) {
        const int64_t left = std::max<int64_t>(m.x, rect.x);
        const int64_t right = std::min<int64_t>(int64_t{m.x} + m.width, int64_t{rect.x} + rect.width);
        const int64_t top = std::max<int64_t>(m.y, rect.y);
        const int64_t bottom = std::min<int64_t>(int64_t{m.y} + m.height, int64_t{rect.y} + rect.height);
        // Each side is clamped before multiplying; two negative gaps would otherwise give a
        // positive area for monitors that do not touch the rectangle.
        return std::max<int64_t>(0, right - left) * std::max<int64_t>(0, bottom - top);
    };
    const int64_t cx = int64_t{rect.x} + rect.width / 2;
    const int64_t cy = int64_t{rect.y} + rect.height / 2;
    const auto distance = [&](const WindowRect& m) {
        // Zero while the centre lies within the monitor's columns. The 1 is taken off because the
        // right edge is exclusive: for a monitor at 0 with width 1920, a centre at 2000 is 2000 -
        // 1919 = 81 away.
        const int64_t dx = std::max<int64_t>({int64_t{m.x} - cx, 0, cx - (int64_t{m.x} + m.width - 1)});
        const int64_t dy = std::max<int64_t>({int64_t{m.y} - cy, 0, cy - (int64_t{m.y} + m.height - 1)});
        return dx * dx + dy * dy;
    };
    const WindowRect* best = nullptr;
    int64_t best_overlap = 0;
    for (const auto& m : monitors) {
        const int64_t area = overlap(m);
        if (area > best_overlap) {
            best_overlap = area;
            best = &m;
        }
    }
    // Reached when nothing overlaps, which includes a rectangle of zero size lying inside a
    // monitor; that monitor then wins with distance 0.
    if (best == nullptr) {
        for (const auto& m : monitors) {
            if (best == nullptr || distance(m) < distance(*best)) best = &m;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace platform

namespace platform {

// Puts the code after the text as eight hex digits: "BadWindow" with 3 gives "BadWindow
// (0x00000003)". Without a text the code stands alone. The bracketed code takes 12 characters, so
// it fits the buffer with its terminator.
std::string x_error_text(std::string_view text, uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%08X)", code);
    if (text.empty()) return hex;
    return std::string(text) + " " + hex;
}

}  // namespace platform
