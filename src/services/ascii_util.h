#pragma once
// ASCII text helpers shared by the HTTP client and the server clock.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace services {

// Header names, hosts and date words compare without regard to ASCII case.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace services
