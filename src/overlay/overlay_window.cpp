/*
 * Changes click-through and visibility of a window found by its label. Both functions hand a step
 * to the window host, and that step skips a window without a native id and logs a failed native
 * call. A separate process-wide flag holds the last request to show or hide the meter.
 */
#include "overlay/overlay_window.h"

#include <string>

#include "logging/logger.h"

namespace overlay {

Status set_overlay_ignore_mouse(platform::WindowHost& host, std::string_view label, bool ignore) {
    // The label is copied because the step may run after the caller's string_view has expired.
    return host.with_window(label, [label = std::string(label), ignore](platform::NativeWindow& window) {
        if (window.native_id() == 0) return;
        if (window.input_passes() == ignore) return;
        if (auto changed = window.set_input_passes(ignore); !changed) {
            LOG_WARN(kOverlayWindowTarget, "[OVERLAY_MOUSE] label={} ignore={} error={}", label, ignore ? "true" : "false",
                     changed.error());
        }
    });
}

void set_overlay_visible(platform::WindowHost& host, std::string_view label, bool visible) {
    (void)host.with_window(label, [label = std::string(label), visible](platform::NativeWindow& window) {
        if (window.native_id() == 0) return;
        // Starts as success; each later call runs only if the previous one worked, so the log
        // names the first error.
        Status done;
        if (visible) {
            if (window.minimised()) done = window.deiconify_without_activation();
            if (done) done = window.set_keep_above(true);
            if (done) done = window.show_without_activation();
        } else {
            done = window.set_keep_above(false);
            if (done) done = window.hide();
        }
        if (!done) {
            LOG_WARN(kOverlayWindowTarget, "[OVERLAY_WINDOW] label={} visible={} error={}", label,
                     visible ? "true" : "false", done.error());
        }
    });
}

std::atomic<bool>& meter_show_request() {
    static std::atomic<bool> request{false};
    return request;
}

}  // namespace overlay
