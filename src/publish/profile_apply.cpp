/*
 * Carries a changed performance profile into the running program, and keeps assist panel windows
 * inside their area. apply_performance_profile compares the settings' current profile with the
 * last one applied and, on a difference, updates the store switches, clears assist tracking,
 * closes windows that are no longer allowed, announces the profile and remembers it. Each of those
 * targets may be absent, and its step is then skipped. Separately, fit_assist_panel_window shrinks
 * and moves one panel, preferring the position saved in the settings.
 */
#include "publish/profile_apply.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "assist/combat_assist.h"
#include "config/settings.h"
#include "overlay/assist_panels.h"
#include "store/data_storage.h"

namespace publish {
namespace {

// Goes from window label to panel kind, the name the gates and the saved positions use;
// assist_panel_window_label goes the other way. A label that is no assist panel gives nullopt.
std::optional<std::string_view> panel_kind_of_label(std::string_view label) {
    if (auto index = overlay::assist_panel_index_of_label(label)) return overlay::kAssistPanels[*index].kind;
    return std::nullopt;
}

void apply_store_switches(store::StoreLock& store, const PerformanceProfile& profile) {
    {
        std::unique_lock lock(store.mutex);
        auto& data = store.data;
        data.assist_enabled = profile.feature("assist");
        data.replay_enabled = profile.feature("replay");
        // Reads the replay_enabled value set just above, so the order matters; both happen under
        // the same lock.
        replay::apply_replay_wanted_state(data.replay_recorder, data.replay_enabled, data.pvp_targets_mode);
    }
    std::unique_lock lock(store.mutex);
    store.data.boss_assist_enabled = profile.feature("bossAssist");
    store.data.player_assist_enabled = profile.feature("playerAssist");
}

// Whether a window of this label must close under the profile.
bool window_refused(const PerformanceProfile& profile, std::string_view label) {
    if (label == kPetMapOverlayLabel) return !profile.feature("maps");
    if (label == "combatAssistNotify") return !profile.feature("notifications");
    // Gates are keyed by kind, so the label is translated first. A label that matches none of
    // these tests is left open.
    if (auto kind = panel_kind_of_label(label)) return !assist_panel_allowed(profile, *kind);
    return false;
}

// The caller must have checked that targets.windows is set.
void close_refused_windows(const ProfileTargets& targets, const PerformanceProfile& profile) {
    constexpr std::string_view kToolPrefix = "tool_";
    for (const auto& label : targets.windows->window_labels()) {
        if (label.starts_with(kToolPrefix)) {
            // "tool_pets" gives "pets", which stays open while "maps" is on. The view points into
            // `label` and is good only for this pass of the loop.
            std::string_view kind = std::string_view(label).substr(kToolPrefix.size());
            if (tool_kind_allowed(profile, kind)) continue;
            // The tool window is forgotten before it is destroyed, and also when the destroy then
            // fails.
            if (targets.forget_tool_window) targets.forget_tool_window(kind);
            // A window that vanished meanwhile is simply skipped.
            (void)targets.windows->destroy_window(label);
            continue;
        }
        if (window_refused(profile, label)) (void)targets.windows->destroy_window(label);
    }
}

// Signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parse_coordinate(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Checking the digits here refuses a second sign: "+-5" leaves "-5", which from_chars alone
    // would accept. " 7", "1.5" and a lone "-" fail too.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed in 64 bits because the sign is applied afterwards: "-2147483648" is read as
    // 2147483648, which does not fit in 32 bits until it is negated. Longer numbers fail in
    // from_chars or at the range check.
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

bool apply_performance_profile(LastAppliedProfile& last, const ProfileTargets& targets) {
    PerformanceProfile profile = compute_performance_profile(targets.settings);
    // Held through every step, the callbacks included, so calls sharing `last` apply their
    // profiles one at a time.
    std::lock_guard guard(last.mutex);
    // The first call has nothing to compare with and therefore always applies.
    if (last.profile && *last.profile == profile) return false;
    if (targets.store) apply_store_switches(*targets.store, profile);
    if (targets.assist && !profile.feature("assist")) assist::clear_assist_tracking_tables(*targets.assist);
    if (targets.windows) close_refused_windows(targets, profile);
    if (targets.emit) targets.emit(kPerformanceProfileEvent, serialize_performance_profile(profile));
    // Comes last because the steps above still read `profile`, which is moved from here.
    last.profile = std::move(profile);
    return true;
}

std::optional<std::string_view> assist_panel_window_label(std::string_view kind) {
    if (auto index = overlay::assist_panel_index(kind)) return overlay::kAssistPanels[*index].label;
    return std::nullopt;
}

// For "buff" the keys are "assist.window.buff.x" and "assist.window.buff.y". One missing,
// malformed or too low coordinate discards both, so a saved value is never mixed with a current
// one; -9999 itself is still accepted.
std::optional<PanelPoint> saved_panel_position(const config::Settings& settings, std::string_view kind) {
    const std::string prefix = "assist.window." + std::string(kind);
    auto x = parse_coordinate(settings.get_setting(prefix + ".x"));
    auto y = parse_coordinate(settings.get_setting(prefix + ".y"));
    if (!x || !y || *x < -9999 || *y < -9999) return std::nullopt;
    return PanelPoint{*x, *y};
}

void fit_assist_panel_window(PanelWindow& window, const PanelArea& area, const config::Settings& settings,
                             const std::function<bool(std::string_view kind)>& drag_in_progress) {
    auto kind = panel_kind_of_label(window.label());
    if (!kind) return;
    // A panel being dragged is left alone, so that it does not jump away during the move.
    if (drag_in_progress && drag_in_progress(*kind)) return;
    auto size = window.size();
    if (!size) return;
    // The size is only ever reduced to the area, never enlarged.
    PanelSize fitted{std::min(size->width, area.width), std::min(size->height, area.height)};
    if (size->width > area.width || size->height > area.height) (void)window.set_size(fitted);
    auto current = window.position();
    if (!current) return;
    // Starting from the saved place lets a panel that a small area pushed aside return once the
    // area is large enough again.
    PanelPoint preferred = saved_panel_position(settings, *kind).value_or(*current);
    // 64-bit bounds: an area at the edge of the 32-bit range must not wrap.
    const int64_t left = area.x;
    // `fitted` is never wider than the area, so right is never below left, as clamp requires. With
    // area.x 1920, width 1920 and a panel 300 wide, right is 3540: a preferred x of 3800 becomes
    // 3540 and 100 becomes 1920.
    const int64_t right = left + static_cast<int64_t>(area.width - fitted.width);
    const int64_t top = area.y;
    const int64_t bottom = top + static_cast<int64_t>(area.height - fitted.height);
    PanelPoint target{
        static_cast<int32_t>(std::clamp<int64_t>(preferred.x, left, std::min<int64_t>(right, INT32_MAX))),
        static_cast<int32_t>(std::clamp<int64_t>(preferred.y, top, std::min<int64_t>(bottom, INT32_MAX))),
    };
    if (target == *current) return;
    (void)window.set_position(target);
}

}  // namespace publish
