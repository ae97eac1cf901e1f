#pragma once
// The lockable-overlay table: the nine windows whose lock lets mouse input
// pass to the game, each slot with the X id last registered for its label
// and whether it is locked. Plain atomics: the Alt-click listener reads them
// on threads that must never wait for a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::array<std::string_view, 9> kLockableOverlayLabels = {
    "main",          "petMapOverlay", "tool_bosses", "tool_miniChecklist", "tool_activities",
    "tool_party",    "tool_merchant", "tool_cubes",  "tool_pvp",
};

struct LockedOverlaySlot {
    // Never cleared, also not when the window closes: users test the window
    // before they act on it.
    std::atomic<uint64_t> window{0};
    std::atomic<bool> locked{false};
};

std::array<LockedOverlaySlot, kLockableOverlayLabels.size()>& locked_overlay_slots();

// Registrations and resets of the table are announced here (a short mutex
// of its own, never taken by the readers above), so that a thread that
// follows the merchant slot sleeps until it changes; the grab thread's
// clear of a slot it unlocks is not, Alt never unlocking the merchant.
uint64_t locked_overlays_revision();
void note_locked_overlays_changed();
// Until the revision differs from `seen` or `stop` is set; a stopper calls
// note_locked_overlays_changed() after setting it.
void wait_locked_overlays_change(uint64_t seen, const std::atomic<bool>& stop);

// The slot of a window label (exact comparison), or none.
std::optional<size_t> locked_overlay_slot(std::string_view label);

}  // namespace platform
