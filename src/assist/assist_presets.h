#pragma once
// Named presets of the combat-assist panels' settings, bound to game
// characters. The whole preset store lives in one settings value; every
// command and every automatic step reads it afresh and writes it back whole,
// under the process-wide preset lock.

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace config {
class Settings;
}

namespace assist {

inline constexpr std::string_view kPresetStorageKey = "assist.presets.v1";
inline constexpr const char* kPresetLogTarget = "movrix_dps_lib::assist_presets";
inline constexpr std::string_view kPresetStorageInvalid = "Preset storage is invalid; no changes made";
inline constexpr std::string_view kPresetNotFound = "Preset not found";
inline constexpr std::string_view kPresetLockPoisoned = "poisoned lock: another task failed inside";
inline constexpr size_t kMaxPresets = 100;
inline constexpr size_t kMaxPresetNameChars = 80;

struct Presets {
    // preset name -> (settings key -> value), preset keys only
    std::map<std::string, std::map<std::string, std::string>> profiles;
    // character key ("server id:nickname") -> preset name
    std::map<std::string, std::string> bindings;
    // the preset last saved or applied
    std::optional<std::string> active;
    bool operator==(const Presets&) const = default;
};

// The 21 panel keys and every key beginning with "assist.layout.".
bool is_preset_key(std::string_view key);

// The stored form: an object with "profiles", "bindings" and an optional
// "active" (string or null), unknown keys ignored, or an array of the three.
// A repeated key, a wrong type, blank text or trailing text is invalid.
Result<Presets> parse_presets(std::string_view text);
// Compact JSON, "profiles", "bindings", "active" in this order.
Result<std::string> serialize_presets(const Presets& presets);

// The stored presets; empty when the key is absent.
Result<Presets> load_presets(const config::Settings& settings);

// Writes the named profile over the preset keys in one step (preset keys it
// lacks are removed, other keys untouched), marks it active in `presets` and
// in the stored copy, then saves the settings file.
Status apply_preset(config::Settings& settings, Presets& presets, const std::string& name);

// The preset lock. A run that ends by an exception while holding it marks
// it poisoned: every later command answers kPresetLockPoisoned and the
// automatic step skips.
class PresetStorageLock {
public:
    std::mutex& mutex() { return mutex_; }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void poison() { poisoned_.store(true, std::memory_order_release); }

    // Held for a scope; poisons the lock when the scope is left by an exception.
    class Guard {
    public:
        explicit Guard(PresetStorageLock& lock)
            : owner_(lock), lock_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_.poison();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PresetStorageLock& owner_;
        std::lock_guard<std::mutex> lock_;
        int exceptions_;
    };

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// The process-wide preset lock.
PresetStorageLock& preset_storage_lock();

// The preset name as stored: Unicode white space trimmed from both ends;
// none when the result is empty or longer than 80 scalar values.
std::optional<std::string> normalise_preset_name(std::string_view name);

}  // namespace assist
