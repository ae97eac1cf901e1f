#pragma once
// Name checks shared by the identity passes of a saved fight.

#include <algorithm>
#include <string_view>

namespace history {

// A name of digits only is an id standing in for a name, not a name.
inline bool digits_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace history
