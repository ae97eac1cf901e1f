#pragma once
// A streaming JSON writer for stored records: compact (no white space),
// pretty (two-space indent, ": " after keys, LF only, empty lists and
// objects written "[]" and "{}" on the key's line) or sorted (compact, each
// object's members in ascending byte order of their keys and 32-bit floats
// as the 64-bit number of the same value: the replay page's form). Writes
// straight into the caller's buffer without building a tree.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/number_format.h"

namespace common::json {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, else \u00XX), other bytes as they
// are; a text that is not UTF-8 has U+FFFD in place of its bad bytes, so
// whatever is written reads back. The program's one string escaper.
void append_string(std::string& out, std::string_view text);

class Writer {
public:
    enum class Style : uint8_t { Compact, Pretty, Sorted };

    // `doubles`: the layout of 64-bit numbers (the tick documents keep the
    // general writer's).
    explicit Writer(std::string& out, Style style = Style::Compact, PlainRange doubles = kFloat64PlainRange)
        : out_(out), pretty_(style == Style::Pretty), sorted_(style == Style::Sorted), doubles_(doubles) {}

    void begin_object() {
        open('{', false);
        if (sorted_) levels_.back().first_member = members_.size();
    }
    void end_object() {
        if (sorted_) sort_members();
        close('}');
    }
    void begin_array() { open('[', true); }
    void end_array() { close(']'); }

    void key(std::string_view k) {
        if (sorted_) members_.push_back({out_.size(), k.size()});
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
        char buffer[24];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
        out_.append(buffer, written.ptr);
    }
    void value(float v) {
        before_value();
        if (sorted_) {
            append_shortest(out_, static_cast<double>(v), doubles_);
        } else {
            append_shortest(out_, v);
        }
    }
    void value(double v) {
        before_value();
        append_shortest(out_, v, doubles_);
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
        size_t first_member = 0;
    };
    // Where a member of a sorted object starts (at its comma, if any) and the
    // length of its key.
    struct Member {
        size_t begin;
        size_t key_size;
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
    // Rewrites the open object's members in key order. A nested object has
    // been sorted when it closed, so its text moves as one piece.
    void sort_members() {
        const size_t first = levels_.back().first_member;
        if (members_.size() - first > 1) {
            struct Piece {
                std::string_view key;
                std::string_view text;
            };
            const std::string text = out_.substr(members_[first].begin);
            const size_t base = members_[first].begin;
            std::vector<Piece> pieces;
            pieces.reserve(members_.size() - first);
            for (size_t i = first; i < members_.size(); ++i) {
                size_t begin = members_[i].begin - base;
                const size_t end = i + 1 < members_.size() ? members_[i + 1].begin - base : text.size();
                if (text[begin] == ',') ++begin;
                pieces.push_back({std::string_view(text).substr(begin + 1, members_[i].key_size),
                                  std::string_view(text).substr(begin, end - begin)});
            }
            std::stable_sort(pieces.begin(), pieces.end(),
                             [](const Piece& a, const Piece& b) { return a.key < b.key; });
            out_.resize(base);
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i) out_ += ',';
                out_ += pieces[i].text;
            }
        }
        members_.resize(first);
    }
    void close(char c) {
        const bool empty = levels_.back().empty;
        levels_.pop_back();
        if (pretty_ && !empty) newline_indent();
        out_ += c;
    }

    std::string& out_;
    bool pretty_;
    bool sorted_;
    PlainRange doubles_;
    bool keyed_ = false;
    std::vector<Level> levels_;
    std::vector<Member> members_;
};

// The pretty style, for the files a person may open.
inline constexpr Writer::Style kPretty = Writer::Style::Pretty;

}  // namespace common::json
