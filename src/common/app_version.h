#pragma once
// The program's version: the one constant every stage reads it from.

#include <string_view>

namespace common {

inline constexpr std::string_view kAppVersion = "1.1.55";

}  // namespace common
