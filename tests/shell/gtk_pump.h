#pragma once
// Runs the GTK main loop from a display test until a condition holds.

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "display_deadline.h"

namespace shell_test {

// False when `done` still does not hold after `max_ms`.
template <typename Predicate>
bool pump_until(Predicate done, int max_ms = display_test::kLoadedDeadlineMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!gtk_events_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    return true;
}

// Runs the loop for `ms`.
inline void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

}  // namespace shell_test
