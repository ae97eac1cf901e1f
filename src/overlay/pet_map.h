#pragma once
// The pet mini-map: a small always-on-top overlay ("petMapOverlay") showing
// web/pet-map.html over the game. Its switches (on, locked) and size live in
// the settings; a 100 ms pass shows it only while the game or this program
// is in front, keeps its click-through in step with the lock and the Alt
// key, stores its place after a drag, keeps it on its monitor and feeds the
// pages "pet-map-position" when the snapshot changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "overlay/overlay_locks.h"
#include "platform/window_host.h"

namespace overlay {

inline constexpr const char* kPetMapTarget = "movrix_dps_lib::pet_map_overlay";
inline constexpr std::string_view kPetMapLabel = "petMapOverlay";
inline constexpr std::string_view kPetMapPage = "pet-map.html";
inline constexpr std::string_view kPetMapTitle = "movrix DPS \u2014 Pet mini-map";
inline constexpr std::string_view kPetsToolLabel = "tool_pets";
inline constexpr std::string_view kPetMapLockEvent = "pet-map-lock";
inline constexpr std::string_view kPetMapPositionEvent = "pet-map-position";
inline constexpr std::string_view kPetMapOpenScript = "window.petMiniMap?.open()";

inline constexpr const char* kPetMapEnabledKey = "petMap.overlay.enabled";
inline constexpr const char* kPetMapLockedKey = "petMap.overlay.locked";
inline constexpr const char* kPetMapWidthKey = "petMap.overlay.width";
inline constexpr const char* kPetMapHeightKey = "petMap.overlay.height";
inline constexpr const char* kPetMapXKey = "petMap.overlay.x";
inline constexpr const char* kPetMapYKey = "petMap.overlay.y";

inline constexpr double kPetMapDefaultWidth = 380;
inline constexpr double kPetMapDefaultHeight = 360;
inline constexpr int kPetMapMinWidth = 280;
inline constexpr int kPetMapMinHeight = 220;
inline constexpr double kPetMapMaxExtent = 2000;
// A drag whose button release was missed ends after this long.
inline constexpr std::chrono::seconds kPetMapDragLimit{120};

struct PetMapHooks {
    LockHooks locks;
    // The performance profile's "maps" feature.
    std::function<bool()> maps_enabled;
    // The game window's client area, or none.
    std::function<std::optional<platform::WindowRect>()> game_rect;
    // The game, or a window of this process (or its root owner), is in front.
    std::function<bool()> game_or_own_foreground;
    std::function<bool()> alt_held;
    std::function<bool()> left_button_held;
    // Whether mouse input passes through the native window now.
    std::function<std::optional<bool>(uint64_t native_id)> input_passes;
    // The own character's identity and position as "pet-map-position" JSON.
    std::function<std::string()> snapshot_json;
    // Monotonic clock of the drag start; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The stored size, or its default when absent, unreadable or out of range.
double pet_map_width(const config::Settings* settings);
double pet_map_height(const config::Settings* settings);

// Switches the overlay on (builds the window and opens the page's map) or
// off (destroys it). "Disabled in performance settings" when switched on
// while "maps" is off; nothing is written then.
Status set_pet_map_overlay_enabled(const PetMapHooks& hooks, bool enabled);

// The existing window, or a new one (hidden, click-through, placed over the
// game). Serialised by a creation lock.
Status create_pet_map_window(const PetMapHooks& hooks);

// Stores the lock; an open window takes the mouse again unless locked while
// Alt is not held, and the pages hear "pet-map-lock".
void set_pet_map_locked(const LockHooks& hooks, bool locked, bool alt_held = false);

// The window's events: sizes through the deferred geometry writer, the lock
// registration dropped when it is destroyed.
void pet_map_window_event(const LockHooks& hooks, platform::WindowEvent event);

// The page reported ready; cleared at every build and at switch-off.
std::atomic<bool>& pet_map_page_ready();
void record_pet_map_drag_start(std::chrono::steady_clock::time_point at);
std::optional<std::chrono::steady_clock::time_point> pet_map_drag_start();

// Sends "pet-map-position" to every page.
void emit_pet_map_position(const PetMapHooks& hooks, std::string_view payload_json);

// The texts last sent for the pets tool window and for the mini-map.
struct PetMapTaskState {
    std::optional<std::string> tool_text;
    std::optional<std::string> overlay_text;
};

// One 100 ms pass of the pet map task.
void pet_map_pass(const PetMapHooks& hooks, PetMapTaskState& state);
// Whether a pass now would do nothing: the maps gate closed, or neither the
// pets tool nor the mini-map shown and the mini-map off. The task then
// waits kPetMapIdlePass between passes.
bool pet_map_idle(const PetMapHooks& hooks);
inline constexpr std::chrono::milliseconds kPetMapIdlePass{500};

// Process-wide state back to its start (tests only).
void reset_pet_map_for_tests();

}  // namespace overlay
