#pragma once
// Opening links from the pages with the desktop's handler.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace desktop {

// Starts a program with its arguments, each passed as one (no shell).
using Launcher = std::function<Status(const std::vector<std::string>& argv)>;

// An "http" or "https" link (scheme in any case) with an authority: the
// scheme up to the first ":" followed by "//".
bool is_web_link(std::string_view url);

// Hands a web link to "xdg-open" as its one argument; anything else is
// refused with a warning and nothing is started. A failed start is ignored.
void open_url_with_shell(std::string_view url, const Launcher& launch);

}  // namespace desktop
