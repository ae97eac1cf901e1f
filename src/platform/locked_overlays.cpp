#include "platform/locked_overlays.h"

namespace platform {

std::array<LockedOverlaySlot, kLockableOverlayLabels.size()>& locked_overlay_slots() {
    static std::array<LockedOverlaySlot, kLockableOverlayLabels.size()> slots;
    return slots;
}

std::optional<size_t> locked_overlay_slot(std::string_view label) {
    for (size_t i = 0; i < kLockableOverlayLabels.size(); ++i) {
        if (kLockableOverlayLabels[i] == label) return i;
    }
    return std::nullopt;
}

}  // namespace platform
