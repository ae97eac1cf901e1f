#pragma once
// Self-sizing tool widgets (the mini checklist and the upcoming activities):
// their page asks for a content size and the window follows, bounded by
// fixed limits and by its monitor.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "app/window_geometry.h"
#include "common/result.h"

namespace app {

struct WidgetFitRequest {
    std::string_view label;  // the calling window's
    double height = 0;
    std::optional<double> width;
    std::optional<double> sidebar_width;
};

// Null, or "Invalid widget size" / "Invalid widget width" / the shell's error.
Result<std::string> fit_tool_widget(WindowGeometry& window, const WidgetFitRequest& request,
                                    std::atomic<uint32_t>& sidebar_width);

Result<std::string> fit_tool_widget_command(const CommandCall& call);

}  // namespace app
