/*
 * Turns JSON text into a value under limits on size and nesting, and backs the typed access to one
 * object's members. Both parse functions check the byte count first, then run the library's event
 * parser into a builder that counts open containers and, in the strict case, remembers the names
 * seen in each open object. The builder's and the library's exceptions end a parse early and are
 * turned into error results here. ObjectReader keeps its first error instead of throwing, so a
 * caller can read several members and check once.
 */
#include "common/json.h"

#include <set>
#include <vector>

namespace common::json {
namespace {

// Thrown out of the event handlers to abandon the parse at once; parse_bounded catches both and
// words the error.
struct DuplicateMember {};
struct TooDeep {};

// Builds the value from the parser's events. The library's callback form
// rescans a container's members after every child it closes (quadratic for
// an object of objects); this keeps the plain builder, which is linear, and
// adds the nesting bound and, when asked, the duplicate-name check.
class BoundedBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    BoundedBuilder(Json& root, std::size_t max_depth, bool refuse_duplicates)
        : dom_(root), max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }

    bool start_object(std::size_t length) {
        // Stops at the first container beyond the bound, so no deeper value is built.
        open(true);
        return dom_.start_object(length);
    }
    // Checks against the innermost open object only: {"a":{"a":1}} passes, while {"a":{},"a":1}
    // fails because closing the inner object brings the outer set back to the top.
    bool key(Json::string_t& name) {
        if (refuse_duplicates_ && !names_.back().insert(name).second) {
            // The exception carries no data, so the name is left here for parse_bounded to read.
            duplicate = name;
            throw DuplicateMember{};
        }
        return dom_.key(name);
    }
    bool end_object() {
        close(true);
        return dom_.end_object();
    }
    bool start_array(std::size_t length) {
        open(false);
        return dom_.start_array(length);
    }
    bool end_array() {
        close(false);
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

    std::string duplicate;

private:
    void open(bool object) {
        // Tested before counting: with a bound of 2, "[[1]]" passes and the third bracket of "[[["
        // throws. A bound of 0 still admits scalars.
        if (depth_ >= max_depth_) throw TooDeep{};
        ++depth_;
        // One set per open object; arrays push none, so close needs the same flag to pop in step.
        if (object && refuse_duplicates_) names_.emplace_back();
    }
    void close(bool object) {
        --depth_;
        if (object && refuse_duplicates_) names_.pop_back();
    }

    Dom dom_;
    std::size_t max_depth_;
    bool refuse_duplicates_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> names_;
};

Result<Json> parse_bounded(std::string_view text, std::size_t max_depth, bool refuse_duplicates) {
    Json value;
    // Declared outside the try block because the duplicate-name handler still reads from it.
    BoundedBuilder builder(value, max_depth, refuse_duplicates);
    try {
        // The result is not tested: on malformed text the DOM builder throws, which the last
        // handler catches. The two flags demand that the whole input is consumed and refuse
        // comments.
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
    } catch (const DuplicateMember&) {
        return fail("duplicate member \"" + builder.duplicate + "\"");
    } catch (const TooDeep&) {
        return fail(nesting_error(max_depth));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    return value;
}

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
    return parse_bounded(text, max_depth, true);
}

Result<Json> parse_last_wins(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (auto sized = check_size(text, max_bytes); !sized) return fail(sized.error());
    return parse_bounded(text, max_depth, false);
}

Json tagged(std::string_view kind, Json fields) {
    // Anything but an object is dropped and replaced by an empty one; a "kind" member already
    // present is overwritten below.
    if (!fields.is_object()) fields = Json::object();
    fields["kind"] = std::string(kind);
    return fields;
}

// Keeps a reference to the value, which must outlive the reader.
ObjectReader::ObjectReader(const Json& value, std::string context)
    : value_(value), context_(std::move(context)) {
    if (!value_.is_object()) set_error((context_.empty() ? std::string("value") : context_) + " is not an object");
}

const Json* ObjectReader::find(std::string_view key) const {
    // A non-object was already reported by the constructor, so lookups simply find nothing. A
    // member holding JSON null is found and gives a non-null pointer.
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
