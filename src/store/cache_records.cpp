#include "store/cache_records.h"

#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace store {

namespace {

using common::json::Json;

// Cache files are small; the start-up loader bounds them before reading.
constexpr size_t kRecordTextLimit = 16u * 1024u * 1024u;

std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_array()) return "sequence";
    return "map";
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return u;
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name));
    return fail(invalid_type(v, name));
}

Result<int64_t> read_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return fail(invalid_type(v, "i64"));
}

template <class T>
Status put_unsigned(const Json& v, T& out, std::string_view name) {
    auto u = read_unsigned(v, std::numeric_limits<T>::max(), name);
    if (!u) return fail(u.error());
    out = static_cast<T>(*u);
    return {};
}

Status put_string(const Json& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
}

Status put_numeric_map(const Json& v, std::map<uint32_t, uint32_t>& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<uint32_t, uint32_t> map;
    for (const auto& [key, value] : v.items()) {
        if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-')) {
            return fail(std::string("invalid value: expected key to be a number in quotes"));
        }
        const bool negative = key[0] == '-';
        if (key.size() == (negative ? 1u : 0u)) return fail(std::string("invalid value: expected key to be a number in quotes"));
        uint64_t number = 0;
        bool too_big = false;
        for (size_t i = negative ? 1 : 0; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return fail(std::string("invalid value: expected key to be a number in quotes"));
            number = number * 10 + static_cast<uint64_t>(key[i] - '0');
            if (number > UINT32_MAX) too_big = true;
        }
        if (negative || too_big) return fail(fmt::format("invalid value: integer `{}`, expected u32", key));
        auto mapped = read_unsigned(value, UINT32_MAX, "u32");
        if (!mapped) return fail(mapped.error());
        map[static_cast<uint32_t>(number)] = static_cast<uint32_t>(*mapped);
    }
    out = std::move(map);
    return {};
}

struct Field {
    std::string_view key;
    bool has_default;
    std::function<Status(const Json&)> read;
};

// One record in object or array form; fields not given keep the defaults the
// caller set up, or fail when required.
Status read_record(const Json& v, std::string_view type_name, std::string_view array_name,
                   const std::vector<Field>& fields) {
    if (v.is_object()) {
        std::vector<bool> given(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != key) continue;
                if (auto read = fields[i].read(value); !read) return read;
                given[i] = true;
            }
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!given[i] && !fields[i].has_default) return fail(fmt::format("missing field `{}`", fields[i].key));
        }
        return {};
    }
    if (v.is_array()) {
        if (v.size() > fields.size()) {
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                if (auto read = fields[i].read(v[i]); !read) return read;
            } else if (!fields[i].has_default) {
                return fail(fmt::format("invalid length {}, expected {}", i, array_name));
            }
        }
        return {};
    }
    return fail(invalid_type(v, type_name));
}

Result<SavedSkins> saved_skins(const Json& v) {
    SavedSkins out;
    auto read = read_record(v, "struct SavedSkins", "struct SavedSkins with 2 elements",
                            {{"captured_at_ms", false,
                              [&](const Json& j) -> Status {
                                  auto n = read_i64(j);
                                  if (!n) return fail(n.error());
                                  out.captured_at_ms = *n;
                                  return {};
                              }},
                             {"skins", false, [&](const Json& j) { return put_numeric_map(j, out.skins); }}});
    if (!read) return fail(read.error());
    return out;
}

template <class T>
Result<T> from_text(std::string_view text, Result<T> (*reader)(const Json&)) {
    auto parsed = common::json::parse_strict(text, kRecordTextLimit);
    if (!parsed) return fail(parsed.error());
    return reader(*parsed);
}

}  // namespace

Result<CharIdentity> parse_char_identity_value(const Json& v) {
    CharIdentity out;
    auto read = read_record(v, "struct CharIdentity", "struct CharIdentity with 4 elements",
                            {{"charNo", false, [&](const Json& j) { return put_unsigned(j, out.char_no, "u32"); }},
                             {"serverId", false, [&](const Json& j) { return put_unsigned(j, out.server_id, "u16"); }},
                             {"nickname", false, [&](const Json& j) { return put_string(j, out.nickname); }},
                             {"jobId", false, [&](const Json& j) { return put_unsigned(j, out.job_id, "u32"); }}});
    if (!read) return fail(read.error());
    return out;
}

Result<SavedSkinsMap> parse_saved_skins_map_value(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    SavedSkinsMap out;
    for (const auto& [key, value] : v.items()) {
        auto skins = saved_skins(value);
        if (!skins) return fail(skins.error());
        out[key] = std::move(*skins);
    }
    return out;
}

Result<uint8_t> deserialize_skin_cache_version(const Json& v) {
    auto u = read_unsigned(v, UINT8_MAX, "u8");
    if (!u) return fail(u.error());
    return static_cast<uint8_t>(*u);
}

Result<CharIdentity> deserialize_char_identity(std::string_view text) {
    return from_text<CharIdentity>(text, parse_char_identity_value);
}

Result<SavedSkinsMap> deserialize_saved_skins_map(std::string_view text) {
    return from_text<SavedSkinsMap>(text, parse_saved_skins_map_value);
}

}  // namespace store
