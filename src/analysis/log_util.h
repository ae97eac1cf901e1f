#pragma once
// Log-line renderings shared by the folder's sources.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text_form.h"
#include "store/ids.h"

namespace analysis {

// [a, b, c]
inline std::string id_list(const std::vector<store::EntityId>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", ids[i]);
    return out + "]";
}

// The text as a log line may carry it: quotes and control characters escaped.
inline std::string log_text(std::string_view text) {
    std::string quoted = common::debug_quoted(text);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace analysis
