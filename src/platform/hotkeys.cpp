/*
 * Turns hotkey texts into key codes and keeps the matching key combinations grabbed on the X root
 * window, reporting presses as action numbers. Other threads publish bindings into a one-place
 * slot and wake the loop through an eventfd; the loop takes them, grabs the keys and stores under
 * the same generation which ones succeeded. While one of this program's dialogs has the focus the
 * grabs are given back, and they are taken again afterwards. X calls are made on the thread that
 * runs run_hotkey_loop, which also calls the action callback.
 */
#include "platform/hotkeys.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>

namespace platform {
namespace {

// The result is a view into the argument and owns nothing; text made up of blanks alone gives an
// empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// Changes ASCII letters and nothing else, whatever the locale, so bytes of UTF-8 text pass through
// unaltered.
std::string ascii_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<uint32_t> modifier_bit(std::string_view token) {
    const std::string lower = ascii_case(token, false);
    if (lower == "alt") return kHotkeyAlt;
    if (lower == "ctrl" || lower == "control") return kHotkeyCtrl;
    if (lower == "shift") return kHotkeyShift;
    if (lower == "win" || lower == "super") return kHotkeyWin;
    return std::nullopt;
}

struct NamedKey {
    std::string_view name;
    uint32_t code;
};

// Names are in upper case because key_code compares them after raising the token. A code added
// here also needs a case in keysyms_of; without one the text parses but the grab finds no key.
constexpr std::array kNamedKeys{
    NamedKey{"UP", 38},        NamedKey{"DOWN", 40},      NamedKey{"LEFT", 37},      NamedKey{"RIGHT", 39},
    NamedKey{"TAB", 9},        NamedKey{"ESC", 27},       NamedKey{"ESCAPE", 27},    NamedKey{"END", 35},
    NamedKey{"HOME", 36},      NamedKey{"PGUP", 33},      NamedKey{"PAGEUP", 33},    NamedKey{"PGDN", 34},
    NamedKey{"PAGEDOWN", 34},  NamedKey{"INSERT", 45},    NamedKey{"DELETE", 46},    NamedKey{"ENTER", 13},
    NamedKey{"RETURN", 13},    NamedKey{"SPACE", 32},     NamedKey{"BACKSPACE", 8},  NamedKey{"NUM*", 106},
    NamedKey{"NUM+", 107},     NamedKey{"NUM-", 109},     NamedKey{"NUM.", 110},     NamedKey{"NUM/", 111},
};

std::optional<uint32_t> key_code(std::string_view token) {
    const std::string upper = ascii_case(token, true);
    // Letters and digits use their ASCII value as code, so "a" gives 65. "+" and "=" share code
    // 187, which makes "Ctrl++" and "Ctrl+=" the same binding.
    if (upper.size() == 1) {
        const char c = upper[0];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<uint32_t>(c);
        switch (c) {
            case '\'': return 222;
            case '+':
            case '=': return 187;
            case ',': return 188;
            case '-': return 189;
            case '.': return 190;
            case '/': return 191;
            case ';': return 186;
            case '[': return 219;
            case '\\': return 220;
            case ']': return 221;
            case '`': return 192;
            default: return std::nullopt;
        }
    }
    for (int n = 1; n <= 12; ++n) {
        // F1 gives 112 and F12 gives 123, the range keysyms_of maps back to function keys.
        if (upper == "F" + std::to_string(n)) return static_cast<uint32_t>(111 + n);
    }
    if (upper.size() == 4 && upper.starts_with("NUM") && upper[3] >= '0' && upper[3] <= '9') {
        // "NUM7" gives 96 + 7 = 103. The size test keeps longer names such as "NUM10" out.
        return static_cast<uint32_t>(96 + (upper[3] - '0'));
    }
    for (const auto& named : kNamedKeys) {
        if (upper == named.name) return named.code;
    }
    return std::nullopt;
}

std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_dialog_focused{false};
std::atomic<bool> g_held_back{false};
std::mutex g_pending_mutex;
// Holds one set of bindings. A set replaced before the loop takes it is never registered and gets
// no status of its own.
std::optional<std::pair<uint64_t, HotkeyBindings>> g_pending;
std::mutex g_status_mutex;
std::optional<std::pair<uint64_t, HotkeyRegistration>> g_status;

}  // namespace

// Splits at "+", puts a trailing plus key back together, then sorts the tokens into modifiers and
// a key. The result needs at least one modifier and a key, so "F5" alone is refused, as is a text
// with an unknown token.
std::optional<HotkeyBinding> parse_hotkey(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;

    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        parts.emplace_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    // A trailing "+" is the plus key: alone or after a modifier it is its
    // own token, otherwise it belongs to the key before it ("NUM+").
    std::vector<std::string> tokens;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!parts[i].empty()) {
            tokens.push_back(parts[i]);
        } else if (last) {
            // "Ctrl++" splits into "Ctrl", "" and ""; the middle blank is skipped and the last
            // becomes the key "+". "Ctrl+NUM+" ends in "NUM", which is no modifier, so the token
            // becomes "NUM+", code 107.
            if (tokens.empty() || modifier_bit(tokens.back())) {
                tokens.emplace_back("+");
            } else {
                tokens.back() += "+";
            }
        }
    }

    HotkeyBinding binding;
    for (const auto& token : tokens) {
        if (auto bit = modifier_bit(token)) {
            binding.modifiers |= *bit;
            continue;
        }
        auto code = key_code(token);
        if (!code) return std::nullopt;
        binding.key = *code;  // a later key replaces an earlier one
    }
    if (binding.modifiers == 0 || binding.key == 0) return std::nullopt;
    return binding;
}

namespace {

// Wakes the hotkey loop's wait when bindings are published.
int bindings_wake_fd() {
    // Created on first use and shared by publishers and the loop. The eventfd keeps a count, so a
    // wake sent before the loop starts waiting is not lost.
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

}  // namespace

uint64_t publish_hotkey_bindings(const HotkeyBindings& bindings) {
    // The number is drawn before the lock is taken, so two threads may reach the slot in the
    // reverse order; the comparison below deals with that. The caller can match the returned
    // number against latest_hotkey_status.
    const uint64_t generation = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        std::lock_guard lock(g_pending_mutex);
        // Two publications racing: the slot keeps the newer generation.
        if (!g_pending || g_pending->first < generation) g_pending = std::pair{generation, bindings};
    }
    if (const int fd = bindings_wake_fd(); fd >= 0) (void)::eventfd_write(fd, 1);
    return generation;
}

void wake_hotkey_loop() {
    if (const int fd = bindings_wake_fd(); fd >= 0) (void)::eventfd_write(fd, 1);
}

void set_own_dialog_focused(bool focused) {
    // The exchange tells whether the value changed, so repeated reports of the same focus do not
    // wake the loop.
    if (g_dialog_focused.exchange(focused) != focused) wake_hotkey_loop();
}

bool hotkeys_held_back() { return g_held_back.load(); }

std::optional<std::pair<uint64_t, HotkeyBindings>> take_pending_hotkey_bindings() {
    std::lock_guard lock(g_pending_mutex);
    // Emptying the slot while reading it makes sure one publication is registered once.
    return std::exchange(g_pending, std::nullopt);
}

void store_hotkey_status(uint64_t generation, const HotkeyRegistration& registration) {
    std::lock_guard lock(g_status_mutex);
    g_status = std::pair{generation, registration};
}

std::optional<std::pair<uint64_t, HotkeyRegistration>> latest_hotkey_status() {
    std::lock_guard lock(g_status_mutex);
    return g_status;
}

// The generation counter is left running, so numbers handed out after a reset still differ from
// earlier ones.
void reset_hotkey_slots_for_tests() {
    g_dialog_focused.store(false);
    {
        std::lock_guard lock(g_pending_mutex);
        g_pending.reset();
    }
    std::lock_guard lock(g_status_mutex);
    g_status.reset();
}

}  // namespace platform

// Kept last: Xlib's macros clash with ordinary names.
#include <chrono>
#include <thread>

#include "common/thread_name.h"
#include "logging/logger.h"
#include "platform/xlib.h"

namespace platform {
namespace {

constexpr const char* kHotkeysLog = "movrix_dps_lib::platform::hotkeys";
// In the order of the bindings array in register_all. The action number is the index plus one, so
// "Reload" is 1 and "Mini-map show/hide" is 7.
constexpr std::array<std::string_view, 7> kLabels = {"Reload",   "Toggle",        "Pause",
                                                     "Lock",     "Copy DPS",      "Mini-map lock",
                                                     "Mini-map show/hide"};

// The keysyms a key code stands for; the keypad keys in both NumLock states.
std::vector<KeySym> keysyms_of(uint32_t key) {
    if (key >= 'A' && key <= 'Z') return {static_cast<KeySym>(XK_a + (key - 'A'))};
    if (key >= '0' && key <= '9') return {static_cast<KeySym>(XK_0 + (key - '0'))};
    if (key >= 112 && key <= 123) return {static_cast<KeySym>(XK_F1 + (key - 112))};
    // Indexed by keypad digit: code 103 is digit 7 and gives XK_KP_7 together with XK_KP_Home, the
    // symbol of that key with NumLock off.
    static constexpr std::array<KeySym, 10> kKeypadOff = {XK_KP_Insert, XK_KP_End,   XK_KP_Down, XK_KP_Next,
                                                          XK_KP_Left,   XK_KP_Begin, XK_KP_Right, XK_KP_Home,
                                                          XK_KP_Up,     XK_KP_Prior};
    if (key >= 96 && key <= 105) return {static_cast<KeySym>(XK_KP_0 + (key - 96)), kKeypadOff[key - 96]};
    switch (key) {
        case 8: return {XK_BackSpace};
        case 9: return {XK_Tab};
        case 13: return {XK_Return, XK_KP_Enter};
        case 27: return {XK_Escape};
        case 32: return {XK_space};
        case 33: return {XK_Prior};
        case 34: return {XK_Next};
        case 35: return {XK_End};
        case 36: return {XK_Home};
        case 37: return {XK_Left};
        case 38: return {XK_Up};
        case 39: return {XK_Right};
        case 40: return {XK_Down};
        case 45: return {XK_Insert};
        case 46: return {XK_Delete};
        case 106: return {XK_KP_Multiply};
        case 107: return {XK_KP_Add};
        case 109: return {XK_KP_Subtract};
        case 110: return {XK_KP_Decimal, XK_KP_Delete};
        case 111: return {XK_KP_Divide};
        case 186: return {XK_semicolon};
        case 187: return {XK_equal};
        case 188: return {XK_comma};
        case 189: return {XK_minus};
        case 190: return {XK_period};
        case 191: return {XK_slash};
        case 192: return {XK_grave};
        case 219: return {XK_bracketleft};
        case 220: return {XK_backslash};
        case 221: return {XK_bracketright};
        case 222: return {XK_apostrophe};
        default: return {};
    }
}

unsigned x_modifiers(uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kHotkeyAlt) mask |= Mod1Mask;
    if (modifiers & kHotkeyCtrl) mask |= ControlMask;
    if (modifiers & kHotkeyShift) mask |= ShiftMask;
    if (modifiers & kHotkeyWin) mask |= Mod4Mask;
    return mask;
}

// Used to strip lock keys and mouse buttons from an event's state. Ctrl+A with NumLock on arrives
// with an extra bit, which this mask removes before the comparison.
constexpr unsigned kMatchedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// One entry stands for a key code in all its lock variants; the mask is stored without the lock
// bits so that action_of can compare it directly.
struct Grab {
    int action = 0;
    KeyCode code = 0;
    unsigned mask = 0;
};

// Keeps the list of grabs that are in force. The library and the display are borrowed and must
// outlive the object, and release_all has to run while the display is still open.
class HotkeyGrabs {
public:
    HotkeyGrabs(const XLibrary& x, Display* display) : x_(x), display_(display), root_(DefaultRootWindow(display)) {}

    void release_all() {
        for (const Grab& grab : grabs_) {
            for (unsigned variant : kLockVariants) x_.XUngrabKey(display_, grab.code, grab.mask | variant, root_);
        }
        grabs_.clear();
        // Waits until the server has handled the releases, so a late error from them cannot set
        // the flag after it is cleared and spoil the next grab.
        x_.XSync(display_, False);
        t_grab_refused = false;
    }

    HotkeyRegistration register_all(const HotkeyBindings& b) {
        // Starting from nothing frees combinations that the new bindings no longer use.
        release_all();
        const std::array<const HotkeyBinding*, 7> bindings = {&b.reload,       &b.toggle,       &b.pause,
                                                              &b.lock,         &b.copy_dps,     &b.minimap_lock,
                                                              &b.minimap_toggle};
        std::array<bool, 7> ok{};
        for (size_t i = 0; i < bindings.size(); ++i) {
            const HotkeyBinding& binding = *bindings[i];
            // Key 0 means the action has no hotkey. It is reported as not registered, but without
            // a warning.
            if (binding.key == 0) continue;
            ok[i] = grab(static_cast<int>(i + 1), binding);
            if (ok[i]) {
                LOG_INFO(kHotkeysLog, "{} hotkey registered: mods={:#x} vk={:#x}", kLabels[i], binding.modifiers,
                         binding.key);
            } else {
                LOG_WARN(kHotkeysLog, "{} hotkey unavailable (mods={:#x} vk={:#x}) — already in use by another app",
                         kLabels[i], binding.modifiers, binding.key);
            }
        }
        return {ok[0], ok[1], ok[2], ok[3], ok[4], ok[5], ok[6]};
    }

    // The action of a key press, 0 for none.
    int action_of(const XKeyEvent& event) const {
        for (const Grab& grab : grabs_) {
            // The first match wins, so if two actions were given the same combination, the one
            // with the lower number is reported.
            if (grab.code == event.keycode && grab.mask == (event.state & kMatchedModifiers)) return grab.action;
        }
        return 0;
    }

private:
    bool grab(int action, const HotkeyBinding& binding) {
        std::vector<KeyCode> codes;
        for (KeySym sym : keysyms_of(binding.key)) {
            const KeyCode code = x_.XKeysymToKeycode(display_, sym);
            // A code of 0 means the keyboard lacks that symbol. Two symbols often sit on one key,
            // as with the keypad digits, and would otherwise be grabbed twice; Enter usually finds
            // two separate keys, and both then lead to the same action.
            if (code != 0 && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        }
        if (codes.empty()) return false;
        const unsigned mask = x_modifiers(binding.modifiers);
        const size_t first = grabs_.size();
        t_grab_refused = false;
        for (KeyCode code : codes) {
            for (unsigned variant : kLockVariants) {
                // X matches the modifiers of a grab exactly, so one grab per lock variant is
                // needed for the hotkey to work whatever the lock keys are doing.
                x_.XGrabKey(display_, code, mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
            }
            grabs_.push_back({action, code, mask});
        }
        // Grab errors arrive asynchronously. Without this round trip the flag would be read before
        // the server had answered, and a refused grab would look successful.
        x_.XSync(display_, False);
        if (!t_grab_refused) return true;
        // Part of it refused: give back what was taken, so nothing half works.
        for (size_t i = first; i < grabs_.size(); ++i) {
            for (unsigned variant : kLockVariants) x_.XUngrabKey(display_, grabs_[i].code, grabs_[i].mask | variant, root_);
        }
        grabs_.resize(first);
        x_.XSync(display_, False);
        t_grab_refused = false;
        return false;
    }

    const XLibrary& x_;
    Display* display_;
    Window root_;
    std::vector<Grab> grabs_;
};

}  // namespace

namespace {

// Until the X connection has events, bindings are published or the loop is
// woken for a stop (wake_hotkey_loop).
void wait_for_keys_or_bindings(int x_fd) {
    // Without an eventfd the loop falls back to looking again every 50 ms.
    const int wake = bindings_wake_fd();
    if (wake < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The wait has no time limit, so setting the stop flag is not enough to end the loop;
    // wake_hotkey_loop must be called after it. One read takes the whole count, so several wakes
    // cause a single extra pass.
    if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
        eventfd_t drained = 0;
        (void)::eventfd_read(wake, &drained);
    }
}

}  // namespace

void run_hotkey_loop(const std::atomic<bool>& stop, const std::function<void(int)>& on_action) {
    common::set_thread_name("hotkeys");
    auto lib = xlib();
    if (!lib) {
        LOG_WARN(kHotkeysLog, "hotkeys unavailable: {}", lib.error());
        return;
    }
    const XLibrary& x = **lib;
    Display* display = x.XOpenDisplay(nullptr);
    if (!display) {
        LOG_INFO(kHotkeysLog, "hotkeys unavailable: no X display");
        return;
    }
    // Installs the error hook for this display alone, leaving the process-wide X error handler as
    // it is.
    if (XExtCodes* codes = x.XAddExtension(display)) x.XESetError(display, codes->extension, note_grab_refusal);
    // A held combination repeats presses only, without releases between.
    x.XkbSetDetectableAutoRepeat(display, True, nullptr);
    HotkeyGrabs grabs(x, display);
    int held = 0;  // the action whose combination is down
    KeyCode held_code = 0;
    std::optional<std::pair<uint64_t, HotkeyBindings>> current;
    bool held_back = false;  // the grabs given back to a dialog of ours

    while (!stop.load()) {
        const bool dialog = g_dialog_focused.load();
        if (auto pending = take_pending_hotkey_bindings()) {
            // Registered even while a dialog has the focus: the pages learn
            // at once which combinations the desktop refused.
            const HotkeyRegistration registration = grabs.register_all(pending->second);
            store_hotkey_status(pending->first, registration);
            current = std::move(pending);
            held_back = false;
            held = 0;
        }
        // Also runs right after a registration made while a dialog has the focus, because that
        // step cleared held_back; the new grabs are then given back in the same pass.
        if (dialog && !held_back) {
            grabs.release_all();
            held_back = true;
            held = 0;
        } else if (!dialog && held_back) {
            // The status is stored again under the same generation, since another program may have
            // taken a combination in the meantime.
            if (current) store_hotkey_status(current->first, grabs.register_all(current->second));
            held_back = false;
        }
        g_held_back.store(held_back);
        bool any = false;
        while (x.XPending(display) > 0) {
            any = true;
            XEvent event;
            x.XNextEvent(display, &event);
            if (event.type == KeyRelease) {
                // Compares the key alone, as the user may let go of the modifier first.
                if (event.xkey.keycode == held_code) held = 0;
                continue;
            }
            if (event.type != KeyPress) continue;
            // Presses still queued from before the grabs were given back are read and dropped, so
            // typing in a dialog does not trigger an action.
            const int action = held_back ? 0 : grabs.action_of(event.xkey);
            // With R held, Ctrl+R acts once: its repeats carry the same action and key code and
            // are skipped until the release sets held to 0.
            if (action == 0 || (action == held && event.xkey.keycode == held_code)) continue;
            held = action;
            held_code = static_cast<KeyCode>(event.xkey.keycode);
            on_action(action);
        }
        // Waits only after a pass that found no events. Xlib may already have read events into its
        // own queue, for example during XSync, and poll on the connection would not report those.
        if (!any) wait_for_keys_or_bindings(ConnectionNumber(display));
    }
    grabs.release_all();
    g_held_back.store(false);
    x.XCloseDisplay(display);
}

}  // namespace platform
