#pragma once
// Hand-written compact JSON for the documents whose key order is fixed and
// which are written every tick: values appended to a text buffer without a
// document tree or a writer's state. Strings go through the one escaper and
// numbers through the one shortest-float formatter; floats are laid out as
// the general writer (nlohmann) lays them out: a whole float keeps ".0",
// NaN and infinities are null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_writer.h"
#include "common/number_format.h"

namespace common::json_text {

// A JSON string: quotation mark, backslash and control characters escaped,
// everything else as UTF-8; invalid UTF-8 becomes U+FFFD.
using common::json::append_string;
inline void append_double(std::string& out, double value) { append_shortest(out, value, kGeneralWriterRange); }
void append_int(std::string& out, int64_t value);
void append_uint(std::string& out, uint64_t value);
inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }

// "key": the caller writes the "," between members.
inline void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// ,"key": for every member after an object's first.
inline void append_member(std::string& out, std::string_view key) {
    out += ',';
    append_key(out, key);
}

template <typename T>
void append_optional_int(std::string& out, const std::optional<T>& value) {
    if (!value) {
        append_null(out);
    } else if constexpr (std::is_signed_v<T>) {
        append_int(out, static_cast<int64_t>(*value));
    } else {
        append_uint(out, static_cast<uint64_t>(*value));
    }
}

}  // namespace common::json_text
