#pragma once
// JSON conventions: camelCase keys, optional fields left out, enums tagged
// with "kind"; a strict reader for everything that comes from outside.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common::json {

using Json = nlohmann::json;

inline constexpr std::size_t kDefaultMaxInputBytes = 16u * 1024u * 1024u;

// How deeply arrays and objects may nest in text from outside (command
// arguments above all). The parser itself does not recurse, but what walks a
// parsed value afterwards does (writing it back as text, the typed record
// reader): a level costs at most a few hundred bytes of stack (a few KB
// under the sanitizers), so 64 levels stay far below the smallest stack a
// command runs on (the 8 MB of the main and worker threads). Genuine
// arguments nest a handful of levels; a fight record, the deepest, fewer
// than ten.
inline constexpr std::size_t kMaxNestingDepth = 64;

// Parses one JSON value: refuses input over `max_bytes`, nesting deeper than
// `max_depth`, duplicate member names at any depth, trailing data and
// malformed text, with a readable error.
Result<Json> parse_strict(std::string_view text, std::size_t max_bytes = kDefaultMaxInputBytes,
                          std::size_t max_depth = kMaxNestingDepth);

// The error both parsers answer for nesting beyond `max_depth`.
std::string nesting_error(std::size_t max_depth = kMaxNestingDepth);

// The same bounds, but a member name repeated inside one object keeps its
// last value (how the pages' fight records are read).
Result<Json> parse_last_wins(std::string_view text, std::size_t max_bytes = kDefaultMaxInputBytes,
                             std::size_t max_depth = kMaxNestingDepth);

// Writer helpers.
template <typename T>
void put_optional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// An internally tagged enum value: {"kind": kind, ...fields}.
Json tagged(std::string_view kind, Json fields = Json::object());

// Reads members of one object with type, width and sign checks. The first
// failure is kept; later reads answer defaults. `finish` reports it.
class ObjectReader {
public:
    explicit ObjectReader(const Json& value, std::string context = {});

    template <typename T>
    T required(std::string_view key) {
        const Json* member = find(key);
        if (!member) {
            set_error(fmt_missing(key));
            return T{};
        }
        return convert<T>(*member, key).value_or(T{});
    }

    template <typename T>
    std::optional<T> optional(std::string_view key) {
        const Json* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return convert<T>(*member, key);
    }

    // A nested value, or nullptr when absent (no error).
    const Json* member(std::string_view key) const { return find(key); }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    Status finish() const;

private:
    const Json* find(std::string_view key) const;
    void set_error(std::string message);
    std::string fmt_missing(std::string_view key) const;
    std::string fmt_wrong(std::string_view key, std::string_view expected) const;

    template <typename T>
    std::optional<T> convert(const Json& v, std::string_view key) {
        if constexpr (std::is_same_v<T, bool>) {
            if (v.is_boolean()) return v.get<bool>();
            set_error(fmt_wrong(key, "a boolean"));
        } else if constexpr (std::is_integral_v<T>) {
            if (v.is_number_unsigned()) {
                auto u = v.get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
            } else if (v.is_number_integer()) {
                auto i = v.get<std::int64_t>();
                if constexpr (std::is_signed_v<T>) {
                    if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
                        return static_cast<T>(i);
                } else if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
                    return static_cast<T>(i);
                }
            }
            set_error(fmt_wrong(key, integer_kind<T>()));
        } else if constexpr (std::is_floating_point_v<T>) {
            if (v.is_number()) return v.get<T>();
            set_error(fmt_wrong(key, "a number"));
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.is_string()) return v.get<std::string>();
            set_error(fmt_wrong(key, "a string"));
        } else if constexpr (std::is_same_v<T, Json>) {
            return v;
        } else {
            static_assert(sizeof(T) == 0, "unsupported member type");
        }
        return std::nullopt;
    }

    template <typename T>
    static std::string integer_kind() {
        // Appended piecewise: g++ 12 misreports the chained form (-Warray-bounds).
        std::string kind = std::is_signed_v<T> ? "a signed " : "an unsigned ";
        kind += std::to_string(sizeof(T) * 8);
        kind += "-bit integer";
        return kind;
    }

    const Json& value_;
    std::string context_;
    std::string error_;
};

}  // namespace common::json
