/*
 * Looks kinds up in the fixed lists, so only known ones get a label.
 */
#include "overlay/tool_kinds.h"

#include <algorithm>

namespace overlay {

Result<std::string> tool_window_label(std::string_view kind) {
    // Case counts: "pvp" gives "tool_pvp", while "PvP" fails.
    if (std::find(kToolKinds.begin(), kToolKinds.end(), kind) == kToolKinds.end()) return fail("Unknown tool window");
    return "tool_" + std::string(kind);
}

bool is_lockable_tool_kind(std::string_view kind) {
    return std::find(kLockableToolKinds.begin(), kLockableToolKinds.end(), kind) != kLockableToolKinds.end();
}

}  // namespace overlay
