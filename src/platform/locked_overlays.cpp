/*
 * Holds one process-wide slot table and, beside it, a counted change signal, so a thread can note
 * the revision, read the slots and then sleep until the next announcement.
 */
#include "platform/locked_overlays.h"

#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

struct SlotChanges {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t revision = 0;
};

SlotChanges& slot_changes() {
    static SlotChanges changes;
    return changes;
}

}  // namespace

uint64_t locked_overlays_revision() {
    auto& changes = slot_changes();
    std::lock_guard lock(changes.mutex);
    return changes.revision;
}

void note_locked_overlays_changed() {
    auto& changes = slot_changes();
    {
        std::lock_guard lock(changes.mutex);
        ++changes.revision;
    }
    changes.changed.notify_all();
}

void wait_locked_overlays_change(uint64_t seen, const std::atomic<bool>& stop) {
    auto& changes = slot_changes();
    std::unique_lock lock(changes.mutex);
    // The predicate is tested before the first sleep: with seen 4 and the revision already at 5
    // the call returns at once, so a change announced between reading the slots and waiting is not
    // lost.
    changes.changed.wait(lock, [&] { return stop.load() || changes.revision != seen; });
}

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
