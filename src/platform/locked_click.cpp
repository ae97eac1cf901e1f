#include "platform/locked_click.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_readable.h"
#include "platform/locked_overlays.h"
#include "platform/x_desktop.h"

// Kept last: Xlib's macros clash with ordinary names.
#include "platform/xlib.h"

namespace platform {
namespace {

constexpr size_t kMaxStackWalk = 512;
// A press held longer than this is let go, whatever is being decided.
constexpr auto kMaxFreeze = std::chrono::milliseconds(50);

bool holds(const WindowRect& rect, PhysicalPoint point) {
    return point.x >= rect.x && point.y >= rect.y && point.x < rect.x + static_cast<int64_t>(rect.width) &&
           point.y < rect.y + static_cast<int64_t>(rect.height);
}

}  // namespace

std::optional<size_t> alt_click_target(XDesktop& desktop, PhysicalPoint point,
                                       std::chrono::steady_clock::time_point deadline) {
    // Each question is a round trip; many windows on a slow connection must
    // not keep the pointer frozen.
    const auto late = [deadline] { return std::chrono::steady_clock::now() > deadline; };
    std::vector<std::pair<size_t, uint64_t>> candidates;
    auto& slots = locked_overlay_slots();
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        if (late()) return std::nullopt;
        const uint64_t window = slots[slot].window.load();
        if (window == 0 || !slots[slot].locked.load()) continue;
        if (!desktop.viewable(window) || desktop.state_hints(window).hidden) continue;
        auto frame = desktop.frame_rect(window);
        if (frame && holds(*frame, point)) candidates.emplace_back(slot, window);
    }
    if (candidates.empty()) return std::nullopt;

    const std::vector<uint64_t> stacking = desktop.stacking_order();
    size_t looked = 0;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        if (++looked > kMaxStackWalk || late()) return std::nullopt;
        const uint64_t window = *it;
        auto hit = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.second == window; });
        if (hit != candidates.end()) {
            if (hit->first == kMerchantSlot) return std::nullopt;
            return hit->first;
        }
        if (!desktop.viewable(window)) continue;
        auto frame = desktop.frame_rect(window);
        if (!frame || !holds(*frame, point)) continue;
        // A window that takes clicks there covers the overlay.
        if (desktop.input_passes(window) == false) return std::nullopt;
    }
    return std::nullopt;
}

Status run_alt_click_grab(const std::atomic<bool>& stop, const std::function<void(size_t)>& on_unlock,
                          const std::function<void()>& on_grabbed, int stop_fd) {
    auto lib = xlib();
    if (!lib) return fail(lib.error());
    const XLibrary& x = **lib;
    Display* display = x.XOpenDisplay(nullptr);
    if (!display) return fail("no X display");
    if (XExtCodes* codes = x.XAddExtension(display)) x.XESetError(display, codes->extension, note_grab_refusal);
    const Window root = DefaultRootWindow(display);
    t_grab_refused = false;
    for (unsigned variant : kLockVariants) {
        x.XGrabButton(display, Button1, Mod1Mask | variant, root, False, ButtonPressMask | ButtonReleaseMask,
                      GrabModeSync, GrabModeAsync, None, None);
    }
    x.XSync(display, False);
    if (t_grab_refused) {
        for (unsigned variant : kLockVariants) x.XUngrabButton(display, Button1, Mod1Mask | variant, root);
        x.XCloseDisplay(display);
        return fail(x_error_text("Alt + left button is grabbed by another client", BadAccess));
    }

    XDesktop desktop;  // the decision's own connection: queries only
    // Opened now, not while the first press holds the pointer.
    (void)desktop.available();
    if (on_grabbed) on_grabbed();
    while (!stop.load()) {
        if (x.XPending(display) == 0) {
            // Nothing queued: the next press or the stop makes a descriptor readable.
            common::wait_any_readable({ConnectionNumber(display), stop_fd},
                                      stop_fd >= 0 ? std::chrono::hours(1) : std::chrono::milliseconds(100));
            continue;
        }
        XEvent event;
        x.XNextEvent(display, &event);
        if (event.type == ButtonRelease) {
            // The release of a consumed press comes here: dropped with it.
            continue;
        }
        if (event.type != ButtonPress) continue;
        const auto started = std::chrono::steady_clock::now();
        std::optional<size_t> slot;
        if (event.xbutton.button == Button1) {
            try {
                slot = alt_click_target(desktop, {event.xbutton.x_root, event.xbutton.y_root}, started + kMaxFreeze);
            } catch (...) {
                slot.reset();  // the press is let go whatever went wrong
            }
        }
        if (slot && std::chrono::steady_clock::now() - started <= kMaxFreeze) {
            locked_overlay_slots()[*slot].locked.store(false);
            // The grab stays until the button goes up, so the release is ours.
            x.XAllowEvents(display, AsyncPointer, CurrentTime);
            x.XSync(display, False);
            on_unlock(*slot);
        } else {
            x.XAllowEvents(display, ReplayPointer, CurrentTime);
            x.XSync(display, False);
        }
    }
    for (unsigned variant : kLockVariants) x.XUngrabButton(display, Button1, Mod1Mask | variant, root);
    x.XCloseDisplay(display);
    return {};
}

}  // namespace platform
