/*
 * Stores the mini-map's lock and on/off switches in the settings as "true" or "false".
 */
#include "overlay/pet_map_switches.h"

#include "config/settings.h"

namespace overlay {

void set_pet_map_locked(const LockHooks& hooks, bool locked) {
    // Without a store the call does nothing and the caller isn't told.
    if (hooks.settings) hooks.settings->set_setting(kPetMapLockedKey, locked ? "true" : "false");
}

Status set_pet_map_overlay_enabled(const LockHooks& hooks, bool enabled) {
    if (!hooks.settings) return fail("no settings");
    hooks.settings->set_setting(kPetMapEnabledKey, enabled ? "true" : "false");
    return {};
}

}  // namespace overlay
