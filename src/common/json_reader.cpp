/*
 * Reads JSON text in place with a cursor, without building a tree, and writes strings back out as
 * JSON. Callers peek at the next token and then read it as the type they want; objects are scanned
 * into a list of keys and value offsets, and arrays are walked with begin_array and next_element.
 * The methods share the cursor, the nesting depth and one error text. The first error is the one
 * kept, and a non-empty error text is what marks failure, so loops stop on it and later messages
 * have no effect.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_form.h"

namespace common::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes, six payload bits in each continuation byte. U+20AC
// takes the three-byte branch and gives E2 82 AC. It does not test for surrogates; scan_string has
// combined or refused them before calling.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

Reader::Reader(std::string_view text, bool with_positions) : text_(text), with_positions_(with_positions) {}

void Reader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

std::string Reader::position_of(size_t offset) const {
    if (!with_positions_) return {};
    offset = std::min(offset, text_.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

void Reader::fail(std::string message) { fail_at(pos_, std::move(message)); }

void Reader::fail_at(size_t offset, std::string message) {
    // Keeps the first error, which lies nearest the cause; callers may therefore fail again on the
    // way out without hiding it.
    if (!error_.empty()) return;
    error_ = std::move(message) + position_of(offset);
    // An empty text would read as "no error", so an empty message without a position gets a
    // stand-by wording.
    if (error_.empty()) error_ = "invalid JSON";
}

// Moves the cursor past white space but not past the token, so peeking again gives the same
// answer. The token is judged by its first character alone: "nope" is reported as Null, and it is
// take_null or read_bool that checks the whole word.
Token Reader::peek() {
    skip_space();
    if (pos_ >= text_.size()) return Token::End;
    switch (text_[pos_]) {
        case 'n': return Token::Null;
        case 't':
        case 'f': return Token::Bool;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        default: break;
    }
    const char c = text_[pos_];
    if (c == '-' || is_digit(c)) return Token::Number;
    return Token::Invalid;
}

// Each successful call needs one matching leave. After a refusal the depth is unchanged, so
// callers return without leaving.
bool Reader::enter() {
    if (depth_ >= kMaxDepth) {
        fail("recursion limit exceeded");
        return false;
    }
    ++depth_;
    return true;
}

// Follows the JSON number grammar and leaves the cursor just after the token. `integer` turns
// false as soon as a fraction or an exponent appears, so "1e3" is not an integer even though its
// value is whole.
bool Reader::scan_number(std::string_view& token, bool& integer) {
    const size_t start = pos_;
    integer = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
        fail("invalid number");
        return false;
    }
    // A leading zero stands alone: for "012" the token is "0" and the cursor stops at the 1, which
    // the caller's next step then refuses.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
            fail("invalid number");
            return false;
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
            fail("invalid number");
            return false;
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    token = text_.substr(start, pos_ - start);
    return true;
}

// Expects the cursor on the opening quotation mark and, on success, leaves it after the closing
// one. With a null `out` the string is checked just as strictly but nothing is stored. On failure
// `out` may hold the part decoded so far.
bool Reader::scan_string(std::string* out) {
    ++pos_;  // the opening quotation mark
    while (true) {
        if (pos_ >= text_.size()) {
            fail("EOF while parsing a string");
            return false;
        }
        const char c = text_[pos_];
        const auto u = static_cast<uint8_t>(c);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (u < 0x20) {
            fail("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        if (c == '\\') {
            if (pos_ + 1 >= text_.size()) {
                fail("EOF while parsing a string");
                return false;
            }
            const char e = text_[pos_ + 1];
            // Steps over the backslash and the escape letter together, so errors found from here
            // on are placed after them.
            pos_ += 2;
            // Zero means "not a one-character escape"; none of those decode to NUL, so only 'u'
            // falls through to the hex digits.
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                default: fail("invalid escape"); return false;
            }
            if (simple) {
                if (out) *out += simple;
                continue;
            }
            // Reads exactly four hex digits. The cursor moves only when all four are good, so an
            // error points at the start of the group.
            auto read_hex4 = [&](uint32_t& v) {
                if (pos_ + 4 > text_.size()) {
                    fail("EOF while parsing a string");
                    return false;
                }
                v = 0;
                for (size_t i = 0; i < 4; ++i) {
                    const int h = hex_value(text_[pos_ + i]);
                    if (h < 0) {
                        fail("invalid escape");
                        return false;
                    }
                    v = (v << 4) | static_cast<uint32_t>(h);
                }
                pos_ += 4;
                return true;
            };
            uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            // A low surrogate may appear only as the second half of a pair, which is consumed
            // below; one met here has no partner.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("lone leading surrogate in hex escape");
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                    fail("unexpected end of hex escape");
                    return false;
                }
                pos_ += 2;
                uint32_t low = 0;
                if (!read_hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail("lone leading surrogate in hex escape");
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            continue;
        }
        if (u >= 0x80) {
            char32_t cp = 0;
            // A length of 0 marks a bad sequence. A good one is copied as its original bytes, with
            // no need to encode it again.
            const size_t n = decode_utf8(text_, pos_, cp);
            if (n == 0) {
                fail("invalid unicode code point");
                return false;
            }
            if (out) out->append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // A run of plain characters at once.
        size_t end = pos_ + 1;
        // The byte at the cursor has already passed every test above, so the scan starts one
        // further on. It stops at whatever those tests must see: a quotation mark, a backslash, a
        // control character or a non-ASCII byte.
        while (end < text_.size()) {
            const auto v = static_cast<uint8_t>(text_[end]);
            if (v == '"' || v == '\\' || v < 0x20 || v >= 0x80) break;
            ++end;
        }
        if (out) out->append(text_.substr(pos_, end - pos_));
        pos_ = end;
    }
}

// Names the next value for a type error and puts the cursor back at the token's start. Scanning
// may itself fail on a malformed number or string; the earlier error text is then restored and a
// general word is used, so that the type error can still be recorded.
std::string Reader::describe_next() {
    const size_t start = pos_;
    std::string found;
    switch (peek()) {
        case Token::Null: found = "null"; break;
        case Token::Bool: found = text_.substr(pos_, 4) == "true" ? "boolean `true`" : "boolean `false`"; break;
        case Token::Number: {
            std::string_view token;
            bool integer = true;
            const std::string saved = error_;
            if (scan_number(token, integer)) {
                found = fmt::format("{} `{}`", integer ? "integer" : "floating point", token);
            } else {
                error_ = saved;
                found = "number";
            }
            break;
        }
        case Token::String: {
            std::string value;
            const std::string saved = error_;
            if (scan_string(&value)) {
                found = fmt::format("string \"{}\"", value);
            } else {
                error_ = saved;
                found = "string";
            }
            break;
        }
        case Token::Array: found = "sequence"; break;
        case Token::Object: found = "map"; break;
        default: found = "a value"; break;
    }
    pos_ = start;
    skip_space();
    return found;
}

// Reports missing or unrecognisable input as a syntax error, and only a recognised token as a type
// mismatch. For a string "x" where a boolean was wanted the message is: invalid type: string "x",
// expected a boolean.
void Reader::fail_type(std::string_view expected) {
    if (failed()) return;
    const Token next = peek();
    if (next == Token::End) {
        fail("EOF while parsing a value");
        return;
    }
    if (next == Token::Invalid) {
        fail("expected value");
        return;
    }
    const size_t at = pos_;
    const std::string found = describe_next();
    fail_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::fail_length(size_t found, std::string_view expected) {
    fail(fmt::format("invalid length {}, expected {}", found, expected));
}

// Answers false without an error when the next token is something else, so it can serve as a test
// for an optional value. A word that merely starts with 'n' does set an error, so false alone does
// not mean that reading can go on.
bool Reader::take_null() {
    if (peek() != Token::Null) return false;
    if (text_.substr(pos_, 4) != "null") {
        fail("expected value");
        return false;
    }
    pos_ += 4;
    return true;
}

std::optional<bool> Reader::read_bool() {
    if (peek() == Token::Bool) {
        if (text_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return true;
        }
        if (text_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return false;
        }
        fail("expected value");
        return std::nullopt;
    }
    fail_type("a boolean");
    return std::nullopt;
}

std::optional<std::string> Reader::read_string(std::string_view expected) {
    if (peek() != Token::String) {
        fail_type(expected);
        return std::nullopt;
    }
    std::string value;
    if (!scan_string(&value)) return std::nullopt;
    return value;
}

std::optional<double> Reader::read_number(std::string_view expected) {
    if (peek() != Token::Number) {
        fail_type(expected);
        return std::nullopt;
    }
    // The scan moves the cursor, so the token's start is kept for range errors.
    const size_t at = pos_;
    std::string_view token;
    bool integer = true;
    if (!scan_number(token, integer)) return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars leaves `value` untouched when out of range and does not say in which direction,
    // so the sign of the exponent decides: "1e-999" becomes 0.0, "-1e-999" becomes -0.0 and
    // "1e999" is an error.
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero with its sign; overflow is refused.
        const bool tiny = token.find_first_of("eE") != std::string_view::npos &&
                          token[token.find_first_of("eE") + 1] == '-';
        if (!tiny) {
            fail_at(at, "number out of range");
            return std::nullopt;
        }
        value = token.front() == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
        fail_at(at, "invalid number");
        return std::nullopt;
    }
    return value;
}

// Reads an integer within [lowest, highest] for both signed and unsigned targets. The bounds have
// different types so that together they span the whole int64_t and uint64_t ranges. The result
// comes back twice: above the int64_t maximum only `unsigned_out` holds the true value, since for
// 18446744073709551615 the returned number is -1.
std::optional<int64_t> read_int_checked(Reader& reader, int64_t lowest, uint64_t highest, std::string_view name,
                                        uint64_t& unsigned_out) {
    if (reader.peek() != Token::Number) {
        reader.fail_type(name);
        return std::nullopt;
    }
    const size_t at = reader.offset();
    std::string_view token;
    bool integer = true;
    if (!reader.scan_integer_token(token, integer)) return std::nullopt;
    if (!integer) {
        reader.fail_at(at, fmt::format("invalid type: floating point `{}`, expected {}", token, name));
        return std::nullopt;
    }
    auto out_of_range = [&] {
        reader.fail_at(at, fmt::format("invalid value: integer `{}`, expected {}", token, name));
        return std::nullopt;
    };
    // Only a token with a minus sign is held against `lowest`, and only one without against
    // `highest`. "-0" parses to 0 and so passes when `lowest` is 0.
    if (token.front() == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec != std::errc() || v < lowest) return out_of_range();
        unsigned_out = static_cast<uint64_t>(v);
        return v;
    }
    uint64_t v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc() || v > highest) return out_of_range();
    unsigned_out = v;
    return static_cast<int64_t>(v);
}

// Gives read_int_checked, a free function, the same number scan that the methods use.
bool Reader::scan_integer_token(std::string_view& token, bool& integer) { return scan_number(token, integer); }

// Checks a value in full while moving past it, so malformed text inside a skipped part is still an
// error. Nested arrays recurse here and nested objects recurse through read_entries; both count
// towards the same depth bound.
void Reader::skip_value() {
    switch (peek()) {
        case Token::Null:
            if (!take_null()) fail("expected value");
            return;
        case Token::Bool: (void)read_bool(); return;
        case Token::Number: {
            std::string_view token;
            bool integer = true;
            (void)scan_number(token, integer);
            return;
        }
        case Token::String: (void)scan_string(nullptr); return;
        case Token::Array: {
            // Taken before the cursor moves, so a depth error points at the bracket.
            if (!enter()) return;
            ++pos_;
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                leave();
                return;
            }
            while (!failed()) {
                skip_value();
                if (failed()) break;
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    skip_space();
                    // No return is needed: the loop condition sees the error and falls through to
                    // leave.
                    if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
                    continue;
                }
                if (pos_ < text_.size() && text_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                fail(pos_ >= text_.size() ? "EOF while parsing a list" : "expected `,` or `]`");
            }
            leave();
            return;
        }
        case Token::Object: {
            // Objects share the scan in read_entries; the collected keys are thrown away.
            std::vector<Entry> ignored;
            (void)read_entries(ignored, "map");
            return;
        }
        case Token::End: fail("EOF while parsing a value"); return;
        default: fail("expected value"); return;
    }
}

// Opens an array for a loop over next_element. It takes no nesting level itself, unlike the array
// branch of skip_value.
bool Reader::begin_array(std::string_view expected) {
    if (peek() != Token::Array) {
        fail_type(expected);
        return false;
    }
    ++pos_;
    first_element_ = true;
    return true;
}

// Returns true with the cursor at an element, which the caller must consume before calling again.
// False means either the end of the array or an error, so callers need failed() to tell them
// apart.
bool Reader::next_element() {
    if (failed()) return false;
    skip_space();
    if (pos_ >= text_.size()) {
        fail("EOF while parsing a list");
        return false;
    }
    if (text_[pos_] == ']') {
        ++pos_;
        // One flag serves nested arrays too, so it must be cleared even when an array is empty. In
        // [[],[1]] the inner [] would otherwise leave it set, and the outer call would take the
        // comma for an element.
        first_element_ = false;
        return false;
    }
    if (first_element_) {
        first_element_ = false;
        return true;
    }
    if (text_[pos_] != ',') {
        fail("expected `,` or `]`");
        return false;
    }
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        fail("trailing comma");
        return false;
    }
    return true;
}

// Finds an array's full length for a length error. `counted` must already include the unread
// element: if the third element of five is one too many, the call passes 3, skips that element,
// counts two more and returns 5. After an error the count is only partial.
size_t Reader::skip_rest_of_array(size_t counted) {
    // The cursor stands at an element that was not read.
    size_t total = counted;
    skip_value();
    while (!failed() && next_element()) {
        skip_value();
        ++total;
    }
    return total;
}

// Scans a whole object, checking every value but storing only each key with the offsets of key and
// value. Entries are appended in text order and repeated keys are all kept, so the choice between
// them is the caller's. On failure, `entries` retains those completed before the error.
bool Reader::read_entries(std::vector<Entry>& entries, std::string_view expected) {
    if (peek() != Token::Object) {
        fail_type(expected);
        return false;
    }
    if (!enter()) return false;
    ++pos_;
    skip_space();
    bool ok = true;
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
    } else {
        while (true) {
            skip_space();
            if (pos_ >= text_.size()) {
                fail("EOF while parsing an object");
                ok = false;
                break;
            }
            if (text_[pos_] != '"') {
                // The empty object was handled above, so a closing brace here can only follow a
                // comma.
                fail(text_[pos_] == '}' ? "trailing comma" : "key must be a string");
                ok = false;
                break;
            }
            Entry entry;
            entry.key_offset = pos_;
            if (!scan_string(&entry.key)) {
                ok = false;
                break;
            }
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') {
                fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`");
                ok = false;
                break;
            }
            ++pos_;
            skip_space();
            // Taken after the white space, so the offset points at the value's first character.
            entry.value_offset = pos_;
            skip_value();
            if (failed()) {
                ok = false;
                break;
            }
            entries.push_back(std::move(entry));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                break;
            }
            fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `,` or `}`");
            ok = false;
            break;
        }
    }
    // Reached on success and failure alike, so that the level taken by enter is given back.
    leave();
    return ok;
}

// Call after the top-level value: anything but white space behind it is an error.
bool Reader::finish() {
    if (failed()) return false;
    skip_space();
    if (pos_ != text_.size()) {
        fail("trailing characters");
        return false;
    }
    return true;
}

// Appends `text` as a quoted JSON string. Unescaped stretches are copied in one piece: `run` marks
// where the pending stretch starts and is flushed whenever a byte needs an escape. For a, newline,
// b the loop writes a and \n, and the b follows after the loop.
void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A text the reader would refuse is written with U+FFFD in place of its
    // bad bytes, so whatever is written reads back.
    std::string repaired;
    if (!valid_utf8(text)) {
        repaired = utf8_lossy(text);
        // `text` now views `repaired`, which is why that string is declared at function scope.
        text = repaired;
    }
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default: break;
        }
        // Bytes from 0x80 up pass through as they are, since the text is valid UTF-8 by now.
        if (!escape && c >= 0x20) continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (escape) {
            out += escape;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

}  // namespace common::json
