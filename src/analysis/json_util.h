#pragma once
// JSON writing steps shared by the folder's serializers.

#include <string>
#include <string_view>

#include "common/json_text.h"

namespace analysis {

// ,"key": (the first member of an object omits the comma)
inline void member(std::string& out, std::string_view key) {
    out += ',';
    common::json_text::append_key(out, key);
}

}  // namespace analysis
