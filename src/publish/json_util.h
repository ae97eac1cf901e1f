#pragma once
// JSON text helpers shared by the overlay source and the UI tick documents.

#include <string>
#include <string_view>

#include "common/json_text.h"

namespace publish {

// "," then "key": for every member after an object's first.
inline void member(std::string& out, std::string_view key) {
    out += ',';
    common::json_text::append_key(out, key);
}

}  // namespace publish
