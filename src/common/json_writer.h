#pragma once
// A streaming JSON writer for stored records: compact (no white space) or
// pretty (two-space indent, ": " after keys, LF only, empty lists and
// objects written "[]" and "{}" on the key's line). Writes straight into
// the caller's buffer without building a tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/number_format.h"

namespace common::json {

void append_string(std::string& out, std::string_view text);

class Writer {
public:
    enum class Style : uint8_t { Compact, Pretty };

    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), pretty_(style == Style::Pretty) {}

    void begin_object() { open('{', false); }
    void end_object() { close('}'); }
    void begin_array() { open('[', true); }
    void end_array() { close(']'); }

    void key(std::string_view k) {
        separate();
        append_string(out_, k);
        out_ += pretty_ ? ": " : ":";
        keyed_ = true;
    }

    void null() {
        before_value();
        out_ += "null";
    }
    void value(bool v) {
        before_value();
        out_ += v ? "true" : "false";
    }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    void value(T v) {
        before_value();
        out_ += std::to_string(v);
    }
    void value(float v) {
        before_value();
        append_shortest(out_, v);
    }
    void value(double v) {
        before_value();
        append_shortest(out_, v);
    }
    void value(std::string_view text) {
        before_value();
        append_string(out_, text);
    }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const char* text) { value(std::string_view(text)); }
    template <typename T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }
    // Text already in JSON form (a nested record written elsewhere).
    void raw(std::string_view json) {
        before_value();
        out_ += json;
    }
    // The buffer, positioned for one value that the caller appends itself.
    std::string& raw_value() {
        before_value();
        return out_;
    }

    template <typename T>
    void field(std::string_view k, const T& v) {
        key(k);
        value(v);
    }

    bool pretty() const { return pretty_; }
    std::string& out() { return out_; }

private:
    struct Level {
        bool array;
        bool empty;
    };

    void newline_indent() {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
    // Comma and line break before a key or an array element.
    void separate() {
        if (levels_.empty()) return;
        Level& level = levels_.back();
        if (!level.empty) out_ += ',';
        level.empty = false;
        if (pretty_) newline_indent();
    }
    void before_value() {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        if (!levels_.empty() && levels_.back().array) separate();
    }
    void open(char c, bool array) {
        before_value();
        out_ += c;
        levels_.push_back({array, true});
    }
    void close(char c) {
        const bool empty = levels_.back().empty;
        levels_.pop_back();
        if (pretty_ && !empty) newline_indent();
        out_ += c;
    }

    std::string& out_;
    bool pretty_;
    bool keyed_ = false;
    std::vector<Level> levels_;
};

}  // namespace common::json
