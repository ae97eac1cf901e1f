#include "common/json.h"

#include <set>
#include <vector>

namespace common::json {
namespace {

struct DuplicateMember {};

// Tracks member names per open object so that a duplicate fails the parse.
struct DuplicateGuard {
    std::vector<std::set<std::string>> open;
    std::string duplicate;

    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        (void)depth;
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

}  // namespace

Result<Json> parse_strict(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) {
        return fail("input of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                    std::to_string(max_bytes));
    }
    DuplicateGuard guard;
    try {
        Json::parser_callback_t callback = [&guard](int depth, Json::parse_event_t event, Json& parsed) {
            return guard(depth, event, parsed);
        };
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateMember&) {
        return fail("duplicate member \"" + guard.duplicate + "\"");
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
