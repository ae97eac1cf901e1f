#pragma once
// A blocking error message for failures before any window exists.

#include <string_view>

namespace shell {

// Shows an error dialog with an OK button and waits for it to be closed;
// writes the text to stderr when no display can be opened.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace shell
