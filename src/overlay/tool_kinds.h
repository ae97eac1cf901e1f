#pragma once
// The tool-window kinds and their window labels.

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace overlay {

inline constexpr std::array<std::string_view, 14> kToolKinds = {
    "pvp",     "pets",    "dock",     "party",     "cubes",      "bosses",       "replay",
    "history", "details", "settings", "merchant",  "checklist",  "activities",   "miniChecklist",
};

// The kinds whose window can be locked (made click-through).
inline constexpr std::array<std::string_view, 7> kLockableToolKinds = {
    "bosses", "miniChecklist", "activities", "party", "merchant", "cubes", "pvp",
};

// "tool_" + kind, or "Unknown tool window" for a text that is no kind
// (compared byte for byte).
Result<std::string> tool_window_label(std::string_view kind);

bool is_lockable_tool_kind(std::string_view kind);

}  // namespace overlay
