#include "common/json.h"

#include <set>
#include <vector>

namespace common::json {
namespace {

struct DuplicateMember {};
struct TooDeep {};

// Stops the parse at the first array or object beyond the nesting bound, so
// no deeper value is ever built.
void check_depth(int depth, Json::parse_event_t event, std::size_t max_depth) {
    // `depth` counts the containers already open around this one.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
        throw TooDeep{};
    }
}

// Tracks member names per open object so that a duplicate fails the parse.
struct DuplicateGuard {
    std::vector<std::set<std::string>> open;
    std::string duplicate;

    bool operator()(Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && parsed.is_string()) {
                    auto name = parsed.get<std::string>();
                    if (!open.back().insert(name).second) {
                        duplicate = std::move(name);
                        throw DuplicateMember{};
                    }
                }
                break;
            default:
                break;
        }
        return true;
    }
};

Status check_size(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return {};
    return fail("input of " + std::to_string(text.size()) + " bytes exceeds the limit of " + std::to_string(max_bytes));
}

}  // namespace

std::string nesting_error(std::size_t max_depth) {
    return "arrays and objects nest deeper than " + std::to_string(max_depth) + " levels";
}

Result<Json> parse_strict(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (auto sized = check_size(text, max_bytes); !sized) return fail(sized.error());
    DuplicateGuard guard;
    try {
        Json::parser_callback_t callback = [&guard, max_depth](int depth, Json::parse_event_t event, Json& parsed) {
            check_depth(depth, event, max_depth);
            return guard(event, parsed);
        };
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateMember&) {
        return fail("duplicate member \"" + guard.duplicate + "\"");
    } catch (const TooDeep&) {
        return fail(nesting_error(max_depth));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<Json> parse_last_wins(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (auto sized = check_size(text, max_bytes); !sized) return fail(sized.error());
    try {
        Json::parser_callback_t callback = [max_depth](int depth, Json::parse_event_t event, Json&) {
            check_depth(depth, event, max_depth);
            return true;
        };
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const TooDeep&) {
        return fail(nesting_error(max_depth));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Json tagged(std::string_view kind, Json fields) {
    if (!fields.is_object()) fields = Json::object();
    fields["kind"] = std::string(kind);
    return fields;
}

ObjectReader::ObjectReader(const Json& value, std::string context)
    : value_(value), context_(std::move(context)) {
    if (!value_.is_object()) set_error((context_.empty() ? std::string("value") : context_) + " is not an object");
}

const Json* ObjectReader::find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

void ObjectReader::set_error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

std::string ObjectReader::fmt_missing(std::string_view key) const {
    std::string out = "missing member \"" + std::string(key) + "\"";
    if (!context_.empty()) out += " in " + context_;
    return out;
}

std::string ObjectReader::fmt_wrong(std::string_view key, std::string_view expected) const {
    std::string out = "member \"" + std::string(key) + "\"";
    if (!context_.empty()) out += " in " + context_;
    out += " is not " + std::string(expected);
    return out;
}

Status ObjectReader::finish() const {
    if (error_.empty()) return {};
    return fail(error_);
}

}  // namespace common::json
