#pragma once
// The tool-window commands, the shared open and close routines and the
// hooks the tool windows take from the application.

#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "overlay/tool_windows.h"

namespace app {

class AppHandle;

// Settings, profile gate, game window, monitors and foreground test.
overlay::ToolHooks tool_hooks(AppHandle& app);

// `payload_json`: none (or "null") leaves no payload.
Status open_tool(AppHandle& app, std::string_view kind, std::optional<std::string> payload_json);
Status close_tool(AppHandle& app, std::string_view kind);
// Overlay kinds: their enabled flag ("dock" counts as on when absent);
// others: opened, or a window that is visible.
bool tool_counts_as_open(AppHandle& app, std::string_view kind);

Result<std::string> open_tool_panel_command(const CommandCall& call);
Result<std::string> close_tool_panel_command(const CommandCall& call);
Result<std::string> toggle_tool_panel_command(const CommandCall& call);
Result<std::string> tool_window_ready_command(const CommandCall& call);
Result<std::string> tool_panel_status_command(const CommandCall& call);
// The `tool_panel_status` answer; the dock task sends it to "tool_dock" as
// "tool-panel-status" when it changes.
std::string tool_panel_status_json(AppHandle& app);
Result<std::string> toggle_meter_from_dock_command(const CommandCall& call);
Result<std::string> drag_tool_window_command(const CommandCall& call);

}  // namespace app
