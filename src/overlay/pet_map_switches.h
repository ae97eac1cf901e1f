#pragma once
// The pet mini-map's two switches as far as the hotkeys and the Alt-click
// need them: they store the setting. The window itself is not built yet.

#include "overlay/overlay_locks.h"

namespace overlay {

inline constexpr const char* kPetMapLockedKey = "petMap.overlay.locked";
inline constexpr const char* kPetMapEnabledKey = "petMap.overlay.enabled";

// Stores "petMap.overlay.locked".
void set_pet_map_locked(const LockHooks& hooks, bool locked);

// Stores "petMap.overlay.enabled"; fails without a settings store.
Status set_pet_map_overlay_enabled(const LockHooks& hooks, bool enabled);

}  // namespace overlay
