/*
 * Finds the game's processes and windows and tells where the window is, what its title is, whether
 * it is in front and whether the cursor shows. Window questions go to the shared desktop view
 * while it is serving, and otherwise to the X server over one connection kept for the whole file.
 * Game processes come from a walk of the process list with cached image names, and windows are
 * matched to them by their pid property. The connection and the name cache each have their own
 * mutex, and x_display() has to succeed before the file's connection is used.
 */
#include "platform/window_detector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/process_ports.h"
#include "platform/x_desktop_view.h"

// Xlib defines macros (Status, None, Bool, True, False) that clash with
// ordinary names, so it comes after every other header.
#include "platform/xlib.h"

namespace platform {
namespace {

constexpr const char* kWindowDetectorLog = "platform::window_detector";
// A window must reach both limits to be chosen as the game's rectangle: 320x200 qualifies,
// 319x1080 does not.
constexpr uint32_t kMinWindowWidth = 320;
constexpr uint32_t kMinWindowHeight = 200;
// Titles are kept to what a 256-unit buffer with its terminator holds.
constexpr size_t kMaxTitleUnits = 255;
constexpr long kMaxClientListItems = 65536;
// XGetWindowProperty takes its length in 32-bit units, so this allows 4096 * 4 = 16384 bytes of
// title text; the rest is not read.
constexpr long kMaxTitleLongs = 4096;

// The detector's own connection to the X server, opened on first use and
// used under one lock. Without a display every window question answers
// "nothing"; that is logged once.
struct XConnection {
    Display* display = nullptr;
    // Set before the first attempt and not cleared afterwards, so a failed open is not retried and
    // `display` stays null.
    bool open_tried = false;
    // Filled in once the display is open; until then the atoms must not be used.
    XWindowAtoms atoms;
};

// Guards g_detector_x, every call on its display and the statics inside xfixes().
std::mutex g_x_mutex;
XConnection g_detector_x;

// Xlib, loaded on first use rather than linked (platform/xlib.h); only
// called once a load succeeded (a display is open).
const XLibrary* loaded_xlib() { return *platform::xlib(); }

// Must be called with g_x_mutex held, before the first use of loaded_xlib().
bool load_xlib() {
    auto loaded = platform::xlib();
    if (!loaded) {
        LOG_WARN(kWindowDetectorLog, "window_detector: {}; the game window will not be found", loaded.error());
        return false;
    }
    return true;
}

// Must be called with g_x_mutex held.
Display* x_display() {
    if (g_detector_x.open_tried) return g_detector_x.display;
    g_detector_x.open_tried = true;
    if (!load_xlib()) return nullptr;
    Display* display = loaded_xlib()->XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        LOG_WARN(kWindowDetectorLog, "window_detector: cannot open X display {}; the game window will not be found",
                 debug_quoted(name ? name : ""));
        return nullptr;
    }
    // A window can vanish between being listed and being queried, and the server answers such a
    // request with an error. Xlib's default handler ends the process on one, so a hook is
    // installed for this display.
    if (XExtCodes* codes = loaded_xlib()->XAddExtension(display)) {
        loaded_xlib()->XESetError(display, codes->extension, swallow_x_error);
    }
    g_detector_x.atoms = intern_window_atoms(display);
    g_detector_x.display = display;
    return display;
}

// A format-32 property of the given type (Xlib hands those out as longs).
std::vector<unsigned long> read_longs(Display* display, Window window, Atom property, Atom type, long max_items) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    int result = loaded_xlib()->XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual_type, &format,
                                    &count, &remaining, &data);
    // A missing property also returns Success, but with no actual type, and a property of another
    // type returns its real type and no items. These checks turn both cases into an empty list.
    if (result == Success && data != nullptr && actual_type == type && format == 32) {
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data != nullptr) loaded_xlib()->XFree(data);
    return values;
}

// The format-8 counterpart of read_longs. Absent means the property is missing or has another
// type, while an empty string means it is there but holds nothing.
std::optional<std::string> read_bytes(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    int result = loaded_xlib()->XGetWindowProperty(display, window, property, 0, kMaxTitleLongs, False, type, &actual_type, &format,
                                    &count, &remaining, &data);
    if (result == Success && data != nullptr && actual_type == type && format == 8) {
        text.emplace(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) loaded_xlib()->XFree(data);
    return text;
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// _NET_WM_NAME (UTF-8), else WM_NAME in whatever encoding it was set.
std::string window_title(Display* display, Window window, const XWindowAtoms& atoms = g_detector_x.atoms) {
    std::string title;
    // An empty _NET_WM_NAME counts as missing, so WM_NAME still gets its turn.
    if (auto name = read_bytes(display, window, atoms.net_wm_name, atoms.utf8_string);
        name && !name->empty()) {
        title = valid_utf8(*name);
    } else {
        XTextProperty property{};
        if (loaded_xlib()->XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
            std::string_view raw(reinterpret_cast<const char*>(property.value), property.nitems);
            if (property.encoding == XA_STRING) {
                title = latin1_to_utf8(raw);
            } else if (property.encoding == atoms.utf8_string) {
                title = valid_utf8(raw);
            } else {
                char** list = nullptr;
                int list_count = 0;
                // Errors are negative and a positive result counts characters that could not be
                // converted, so a partly converted title is still accepted. Only the first string
                // of the list is used.
                if (loaded_xlib()->Xutf8TextPropertyToTextList(display, &property, &list, &list_count) >= Success && list != nullptr) {
                    if (list_count > 0 && list[0] != nullptr) title = valid_utf8(list[0]);
                    loaded_xlib()->XFreeStringList(list);
                }
            }
        }
        if (property.value != nullptr) loaded_xlib()->XFree(property.value);
    }
    std::string_view cut = title;
    // The title ends at its first NUL. Without one, find returns npos and substr keeps the whole
    // text.
    cut = cut.substr(0, cut.find('\0'));
    return truncate_utf16_units(cut, kMaxTitleUnits);
}

// The pid is the one the client wrote in _NET_WM_PID. 0 means it is missing or does not fit in 32
// bits.
uint32_t window_pid(Display* display, Window window) {
    auto values = read_longs(display, window, g_detector_x.atoms.net_wm_pid, XA_CARDINAL, 1);
    if (values.empty() || values[0] > UINT32_MAX) return 0;
    return static_cast<uint32_t>(values[0]);
}

// Managed top-level windows in the window manager's order; without a window
// manager, the root's children.
std::vector<Window> top_level_windows(Display* display) {
    Window root = DefaultRootWindow(display);
    std::vector<Window> windows;
    for (unsigned long id : read_longs(display, root, g_detector_x.atoms.net_client_list, XA_WINDOW, kMaxClientListItems)) {
        windows.push_back(static_cast<Window>(id));
    }
    // An empty client list and an unreadable one look the same here, and both lead to the root's
    // children, which XQueryTree gives from the bottom of the stack to the top.
    if (!windows.empty()) return windows;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (loaded_xlib()->XQueryTree(display, root, &root_return, &parent, &children, &count) != 0 && children != nullptr) {
        windows.assign(children, children + count);
    }
    if (children != nullptr) loaded_xlib()->XFree(children);
    return windows;
}

// _NET_WM_STATE is a list of atoms, of which up to 64 are read. A window without the property
// counts as not minimised.
bool is_minimised(Display* display, Window window, const XWindowAtoms& atoms) {
    auto states = read_longs(display, window, atoms.net_wm_state, XA_ATOM, 64);
    return std::find(states.begin(), states.end(), atoms.net_wm_state_hidden) != states.end();
}

// The client rectangle on the screen when the window is viewable and not
// minimised.
std::optional<GameWindowRect> visible_client_rect(Display* display, Window window,
                                                  const XWindowAtoms& atoms = g_detector_x.atoms) {
    XWindowAttributes attributes{};
    if (loaded_xlib()->XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
    // IsViewable requires the window and its ancestors to be mapped. A window manager can keep a
    // minimised window mapped, so the hidden state is tested as well.
    if (attributes.map_state != IsViewable || is_minimised(display, window, atoms)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in `attributes` is relative to the parent, which may be a window manager's
    // frame, so the window's own (0, 0) is translated to root coordinates instead.
    if (loaded_xlib()->XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) {
        return std::nullopt;
    }
    if (attributes.width < 0 || attributes.height < 0) return std::nullopt;
    return GameWindowRect{x, y, static_cast<uint32_t>(attributes.width), static_cast<uint32_t>(attributes.height)};
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Interns the names in one round trip. The position in `names` decides which field an atom lands
// in, so both lists must change together. Passing False makes the server create atoms that do not
// exist yet, so a name no client has used still gets a valid atom. Xlib must already be loaded.
XWindowAtoms intern_window_atoms(Display* display) {
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",
                           "UTF8_STRING",      "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};
    Atom atoms[7] = {};
    loaded_xlib()->XInternAtoms(display, const_cast<char**>(names), 7, False, atoms);
    return XWindowAtoms{.net_client_list = atoms[0],
                        .net_wm_pid = atoms[1],
                        .net_active_window = atoms[2],
                        .net_wm_name = atoms[3],
                        .utf8_string = atoms[4],
                        .net_wm_state = atoms[5],
                        .net_wm_state_hidden = atoms[6]};
}

// Works on the caller's connection, so g_x_mutex is not taken. The atoms must come from that
// connection's server.
std::string x_window_title(Display* display, Window window, const XWindowAtoms& atoms) {
    return window_title(display, window, atoms);
}

std::optional<GameWindowRect> x_visible_client_rect(Display* display, Window window, const XWindowAtoms& atoms) {
    return visible_client_rect(display, window, atoms);
}

// Gives text such as Known("tool") or Shaped("tool"), with the image name escaped.
std::string to_log_string(const ForegroundCaptureTool& tool) {
    return fmt::format("{}({})", tool.kind == ForegroundCaptureTool::Kind::Known ? "Known" : "Shaped",
                       debug_quoted(tool.image));
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control characters would let a process name forge log lines.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

bool is_game_image_name(std::string_view name) {
    // The length test rejects names of another size before a lower-case copy is made.
    // kGameImageName has to be lower case itself, or nothing would match.
    return name.size() == kGameImageName.size() && ascii_lower(name) == kGameImageName;
}

namespace {

// The walk runs several times a second (the tick, the dock, the dispatcher)
// over every process of the machine, and a process's image name changes only
// when it execs: a name read is trusted for a while, a new pid is read at once
// and at every walk while it is young (a fork execs the game soon after).
constexpr auto kImageNameTrust = std::chrono::seconds(2);

// Image names by pid for one proc root. `mutex` must be held from begin_walk until the last
// reference returned by name_of is no longer used, because those references point into `entries`.
struct ProcessNames {
    struct Entry {
        // Absent when the last read failed.
        std::optional<std::string> name;
        std::chrono::steady_clock::time_point read_at;
        // When a walk first met the pid, which may be long after the process started.
        std::chrono::steady_clock::time_point first_seen;
    };
    std::mutex mutex;
    std::string root;
    std::unordered_map<uint32_t, Entry> entries;

    // Forgets pids no longer listed, so a reused pid is read afresh.
    void begin_walk(const std::string& proc_root, const std::vector<uint32_t>& listed) {
        // The same pid under another root can be another process, so a change of root empties the
        // cache.
        if (proc_root != root) {
            root = proc_root;
            entries.clear();
        }
        // The binary search needs `listed` in ascending order; otherwise it could miss listed pids
        // and drop their entries.
        std::erase_if(entries, [&listed](const auto& item) {
            return !std::binary_search(listed.begin(), listed.end(), item.first);
        });
    }

    // A pid first seen at 0 s is read at every walk before 2 s. If the last of those reads was at
    // 1.9 s, its name is then reused until the first walk at or after 3.9 s. The returned
    // reference holds only while the entry stays in the map.
    const std::optional<std::string>& name_of(uint32_t pid, const std::string& proc_root,
                                              std::chrono::steady_clock::time_point now) {
        auto [it, fresh] = entries.try_emplace(pid);
        if (fresh) it->second.first_seen = now;
        // An unreadable name (ended, or between exec steps) is asked again next walk.
        if (fresh || !it->second.name || now - it->second.first_seen < kImageNameTrust ||
            now - it->second.read_at >= kImageNameTrust) {
            it->second.name = process_image_name(pid, proc_root);
            it->second.read_at = now;
        }
        return it->second.name;
    }
};

ProcessNames& process_names() {
    static ProcessNames& names = *new ProcessNames;  // outlives every thread that walks
    return names;
}

}  // namespace

// An empty result can mean that no game runs or that the process list could not be read; only the
// log tells the two apart.
std::vector<uint32_t> find_game_processes(bool log_details, const std::string& proc_root) {
    auto pids = list_process_ids(proc_root);
    if (!pids) {
        LOG_WARN(kWindowDetectorLog, "[GAME_PROCESS] enumeration failed: {}", pids.error());
        return {};
    }
    if (pids->empty()) {
        LOG_WARN(kWindowDetectorLog, "[GAME_PROCESS] first process failed: no process listed in {}", proc_root);
    }
    std::vector<uint32_t> game_pids;
    ProcessNames& names = process_names();
    // Held for the whole walk, since another walk could erase the entry that `name` refers to.
    std::lock_guard lock(names.mutex);
    // One time serves the whole walk. It is taken under the lock, so stored read times do not go
    // backwards from one walk to the next.
    const auto now = std::chrono::steady_clock::now();
    names.begin_walk(proc_root, *pids);
    for (uint32_t pid : *pids) {
        const std::optional<std::string>& name = names.name_of(pid, proc_root, now);
        if (!name) continue;
        if (is_game_image_name(*name)) game_pids.push_back(pid);
        // Wider than is_game_image_name, so the log can show a process that is left out of
        // game_pids.
        if (log_details && ascii_lower(*name).find("aion") != std::string::npos) {
            LOG_INFO(kWindowDetectorLog, "[GAME_PROCESS] pid={} exe={}", pid, debug_quoted(*name));
        }
    }
    if (log_details) LOG_INFO(kWindowDetectorLog, "[GAME_PROCESS] game_pids={}", format_id_list(game_pids));
    return game_pids;
}

namespace {

// The event-driven view while the window manager lists its clients.
XDesktopView* serving_view() {
    XDesktopView* view = XDesktopView::shared();
    return view != nullptr && view->serving() ? view : nullptr;
}

}  // namespace

// Picks the visible game window with the largest area. On a tie the earlier window stays, because
// the comparison is strict: 1920x1080 (2073600) beats 800x600 (480000), whichever is listed first.
std::optional<GameWindowRect> find_game_window_rect() {
    if (XDesktopView* view = serving_view()) return view->game_window_rect();
    // The walk runs before g_x_mutex is taken, so its file reads do not hold up other X queries
    // and the two mutexes are not nested.
    std::vector<uint32_t> game_pids = find_game_processes(false);
    if (game_pids.empty()) return std::nullopt;
    std::lock_guard lock(g_x_mutex);
    Display* display = x_display();
    if (display == nullptr) return std::nullopt;
    std::optional<GameWindowRect> chosen;
    uint64_t chosen_area = 0;
    for (Window window : top_level_windows(display)) {
        if (!contains(game_pids, window_pid(display, window))) continue;
        auto rect = visible_client_rect(display, window);
        if (!rect || rect->width < kMinWindowWidth || rect->height < kMinWindowHeight) continue;
        uint64_t area = uint64_t{rect->width} * rect->height;
        if (!chosen || area > chosen_area) {
            chosen = rect;
            chosen_area = area;
        }
    }
    return chosen;
}

// On the X path this takes the first game window with a non-empty title and tests neither size nor
// visibility. A minimised game therefore still has a title, and the title may belong to another
// window than the rectangle does.
std::optional<std::string> find_game_window_title() {
    if (XDesktopView* view = serving_view()) return view->game_window_title();
    std::vector<uint32_t> game_pids = find_game_processes(false);
    if (game_pids.empty()) return std::nullopt;
    std::lock_guard lock(g_x_mutex);
    Display* display = x_display();
    if (display == nullptr) return std::nullopt;
    for (Window window : top_level_windows(display)) {
        if (!contains(game_pids, window_pid(display, window))) continue;
        std::string title = window_title(display, window);
        if (!title.empty()) return title;
    }
    return std::nullopt;
}

namespace {

// 0 means the pid is unknown: no display, a zero handle or no usable pid property.
uint32_t pid_of_window(WindowHandle window) {
    if (XDesktopView* view = serving_view()) {
        // The view may have no pid for this window; the server is then asked directly.
        if (auto pid = view->client_pid(window)) return *pid;
    }
    std::lock_guard lock(g_x_mutex);
    Display* display = x_display();
    if (display == nullptr || window == 0) return 0;
    return window_pid(display, static_cast<Window>(window));
}

// Reads the name without the ProcessNames cache and lower-cases it, so callers can compare it with
// kGameImageName directly.
std::optional<std::string> image_of_pid(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto name = process_image_name(pid);
    if (!name) return std::nullopt;
    return ascii_lower(*name);
}

}  // namespace

// Absent when the window has no known pid or the name of that pid cannot be read.
std::optional<std::string> window_process_image(WindowHandle window) { return image_of_pid(pid_of_window(window)); }

bool is_game_foreground() {
    if (XDesktopView* view = serving_view()) {
        // No answer from the view is not taken as "no"; the question goes on to the X server.
        if (auto front = view->game_foreground()) return *front;
    }
    Window active = 0;
    uint32_t pid = 0;
    {
        // The lock covers only the X calls; the process lookups below run without it.
        std::lock_guard lock(g_x_mutex);
        Display* display = x_display();
        if (display == nullptr) return false;
        auto values = read_longs(display, DefaultRootWindow(display), g_detector_x.atoms.net_active_window, XA_WINDOW, 1);
        // The property holds 0 when no window is active, which counts the same as a missing
        // property.
        if (values.empty() || values[0] == 0) return false;
        active = static_cast<Window>(values[0]);
        pid = window_pid(display, active);
    }
    if (auto image = image_of_pid(pid)) return *image == kGameImageName;
    if (pid == 0) return false;
    // Reached when the pid is known but its name could not be read just now. The walk may still
    // hold a recent name for it.
    return contains(find_game_processes(false), pid);
}

// While the view is serving, its answer is final, even when it is absent.
std::optional<WindowHandle> active_window() {
    if (XDesktopView* view = serving_view()) return view->active_window();
    std::lock_guard lock(g_x_mutex);
    Display* display = x_display();
    if (display == nullptr) return std::nullopt;
    auto values = read_longs(display, DefaultRootWindow(display), g_detector_x.atoms.net_active_window, XA_WINDOW, 1);
    if (values.empty() || values[0] == 0) return std::nullopt;
    return static_cast<WindowHandle>(values[0]);
}

namespace {

// XFixes, loaded on first use like Xlib; kept for the process once loaded.
struct XFixesLibrary {
    // The types come from the XFixes header, but the addresses come from dlsym, so these pointers
    // need no linking against the library.
    decltype(&::XFixesQueryExtension) QueryExtension = nullptr;
    decltype(&::XFixesGetCursorImage) GetCursorImage = nullptr;
};

// Must be called with g_x_mutex held.
const XFixesLibrary* xfixes() {
    static bool tried = false;
    static XFixesLibrary functions;
    static bool loaded = false;
    // Later calls reuse the first result, so a failure is logged once and not retried. The library
    // handle is not closed, because the function pointers stay in use.
    if (tried) return loaded ? &functions : nullptr;
    tried = true;
    void* handle = ::dlopen("libXfixes.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        LOG_WARN(kWindowDetectorLog, "window_detector: libXfixes.so.3 not loaded; the cursor state is unknown");
        return nullptr;
    }
    functions.QueryExtension = reinterpret_cast<decltype(functions.QueryExtension)>(::dlsym(handle, "XFixesQueryExtension"));
    functions.GetCursorImage = reinterpret_cast<decltype(functions.GetCursorImage)>(::dlsym(handle, "XFixesGetCursorImage"));
    // One missing symbol is enough to refuse the library, so callers do not get a half-filled
    // struct.
    loaded = functions.QueryExtension != nullptr && functions.GetCursorImage != nullptr;
    if (!loaded) {
        LOG_WARN(kWindowDetectorLog,
                 "window_detector: libXfixes.so.3 lacks the cursor calls; the cursor state is unknown");
    }
    return loaded ? &functions : nullptr;
}

}  // namespace

// Judges by the cursor image: one pixel that is not fully transparent makes it showing, and an
// empty or fully transparent image makes it hidden. Absent means unknown, which is not the same as
// hidden.
std::optional<bool> is_cursor_showing() {
    std::lock_guard lock(g_x_mutex);
    Display* display = x_display();
    if (display == nullptr) return std::nullopt;
    const XFixesLibrary* fixes = xfixes();
    if (fixes == nullptr) return std::nullopt;
    int event_base = 0;
    int error_base = 0;
    // The client library can load even when the server lacks the extension, so this is asked
    // before the cursor image.
    if (!fixes->QueryExtension(display, &event_base, &error_base)) return std::nullopt;
    XFixesCursorImage* image = fixes->GetCursorImage(display);
    if (image == nullptr) return std::nullopt;
    bool visible = false;
    const size_t count = size_t{image->width} * image->height;
    // XFixes gives each pixel as ARGB in an unsigned long, with alpha in bits 24 to 31: 0x80000000
    // >> 24 is 0x80, so that pixel shows. The loop stops at the first such pixel.
    for (size_t i = 0; i < count && !visible; ++i) visible = ((image->pixels[i] >> 24) & 0xFF) != 0;
    loaded_xlib()->XFree(image);
    return visible;
}

}  // namespace platform
