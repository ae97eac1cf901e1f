#pragma once
// Brings the running program in line with the performance profile: the
// store's feature switches, the replay recorder, the assist tables, the
// windows of disabled features and the "performance-profile" event. An apply
// acts only when the profile differs from the one applied last.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish/performance_profile.h"

namespace config {
class Settings;
}
namespace store {
struct StoreLock;
}
namespace assist {
struct SharedCombatAssist;
}

namespace publish {

inline constexpr std::string_view kPerformanceProfileEvent = "performance-profile";
inline constexpr std::string_view kPetMapOverlayLabel = "petMapOverlay";

// The open windows as the window shell sees them.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual std::vector<std::string> window_labels() = 0;
    // False when no window has the label (any more).
    virtual bool destroy_window(std::string_view label) = 0;
};

struct ProfileTargets {
    const config::Settings& settings;
    store::StoreLock* store = nullptr;
    assist::SharedCombatAssist* assist = nullptr;
    WindowControl* windows = nullptr;
    // Drops the runtime records of a tool window before it is destroyed.
    std::function<void(std::string_view kind)> forget_tool_window;
    std::function<void(std::string_view event, std::string_view payload_json)> emit;
};

// One per program, managed beside the application state.
struct LastAppliedProfile {
    std::mutex mutex;
    std::optional<PerformanceProfile> profile;
};

// True when the profile changed and was applied; concurrent callers are
// serialised, so the same change acts once.
bool apply_performance_profile(LastAppliedProfile& last, const ProfileTargets& targets);

// The ten assist panels: kind -> window label.
std::optional<std::string_view> assist_panel_window_label(std::string_view kind);

struct PanelArea {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PanelSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PanelPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PanelPoint&) const = default;
};

// One panel window in physical pixels; failures are answered as none/false.
class PanelWindow {
public:
    virtual ~PanelWindow() = default;
    virtual std::string label() const = 0;
    virtual std::optional<PanelSize> size() = 0;
    virtual bool set_size(PanelSize size) = 0;
    virtual std::optional<PanelPoint> position() = 0;
    virtual bool set_position(PanelPoint point) = 0;
};

// The saved "assist.window.<kind>.x"/".y", when both parse and neither is
// below -9999.
std::optional<PanelPoint> saved_panel_position(const config::Settings& settings, std::string_view kind);

// Shrinks an assist panel to the area and pulls it inside, at its saved
// position when it has one. Panels being dragged and other windows are left.
void fit_assist_panel_window(PanelWindow& window, const PanelArea& area, const config::Settings& settings,
                             const std::function<bool(std::string_view kind)>& drag_in_progress);

}  // namespace publish
