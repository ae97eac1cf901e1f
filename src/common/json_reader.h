#pragma once
// The typed strict JSON reader for stored records (replay data, fight
// records, timelines): a pull reader over the text that reads each record
// through a table of its fields. The same table writes the record (keys in
// table order), so a record's keys are listed once. A key of the table given twice fails naming
// it, an unknown key is skipped (however often it repeats), integers are read
// only as JSON integers within their width, and a missing required key is
// named in the record's check order. Messages end with the line and column
// where reading stopped, unless positions are switched off (values that did
// not come from a text).

#include <cstddef>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_writer.h"
#include "common/result.h"

namespace common::json {

enum class Token : uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

class Reader {
public:
    static constexpr size_t kMaxDepth = 128;

    explicit Reader(std::string_view text, bool with_positions = true);

    // The kind of the next value (white space skipped).
    Token peek();
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Keeps the first failure only; appends the position when known.
    void fail(std::string message);
    void fail_at(size_t offset, std::string message);

    // Fails with the invalid-type message for the next value.
    void fail_type(std::string_view expected);
    // Fails with the invalid-length message.
    void fail_length(size_t found, std::string_view expected);

    // Consumes null when it comes next.
    bool take_null();
    std::optional<bool> read_bool();
    std::optional<std::string> read_string(std::string_view expected = "a string");
    // Any JSON number as a double (integers included).
    std::optional<double> read_number(std::string_view expected);
    template <typename T>
    std::optional<T> read_int();
    void skip_value();

    // Arrays: `begin_array` consumes "["; `next_element` answers whether an
    // element follows (consuming the comma) or the array ended (consuming "]").
    bool begin_array(std::string_view expected);
    bool next_element();
    // Skips the rest of an array and counts its elements (after `begin_array`).
    size_t skip_rest_of_array(size_t counted);

    // Objects: the entries of the next object in order; the cursor ends
    // behind the object. Values are skipped; `seek` returns to one.
    struct Entry {
        std::string key;
        size_t key_offset = 0;
        size_t value_offset = 0;
    };
    bool read_entries(std::vector<Entry>& entries, std::string_view expected);
    size_t offset() const { return pos_; }
    void seek(size_t offset) { pos_ = offset; }

    // Only white space may follow the value.
    bool finish();

    // The next number's text; `integer` false when it has a fraction or
    // an exponent.
    bool scan_integer_token(std::string_view& token, bool& integer);

    // Nesting bound for records read inside records.
    bool enter();
    void leave() { --depth_; }

private:
    void skip_space();
    bool scan_number(std::string_view& token, bool& integer);
    bool scan_string(std::string* out);
    std::string describe_next();
    std::string position_of(size_t offset) const;

    std::string_view text_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    bool with_positions_;
    bool first_element_ = false;
    std::string error_;
};

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, int8_t>) return "i8";
    if constexpr (std::is_same_v<T, int16_t>) return "i16";
    if constexpr (std::is_same_v<T, int32_t>) return "i32";
    if constexpr (std::is_same_v<T, int64_t>) return "i64";
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    return "integer";
}

// Reads one integer token of the given width and sign; used by read_int.
std::optional<int64_t> read_int_checked(Reader& reader, int64_t lowest, uint64_t highest, std::string_view name,
                                        uint64_t& unsigned_out);

template <typename T>
std::optional<T> Reader::read_int() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    uint64_t as_unsigned = 0;
    const auto v = read_int_checked(*this, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                    static_cast<uint64_t>(std::numeric_limits<T>::max()), integer_name<T>(),
                                    as_unsigned);
    if (!v) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        return static_cast<T>(as_unsigned);
    } else {
        return static_cast<T>(*v);
    }
}

// --- Field tables -----------------------------------------------------------

// One field of a record: its key, whether it must be present, whether null
// reads as absent, how to read it into the record and how to write it.
template <typename Record>
struct Field {
    std::string_view key;
    bool required = true;
    bool nullable = false;
    void (*read)(Reader&, Record&) = nullptr;
    // Called when a non-required field is absent or null (defaults).
    void (*absent)(Record&) = nullptr;
    // Writes the key and its value, or nothing where the field is left out
    // (a field without one is only read).
    void (*write)(Writer&, std::string_view key, const Record&) = nullptr;
};

// A field table: a C array of fields or a std::array of them (a table put
// together from shared parts).
template <typename Table>
struct TableSize;
template <typename Record, size_t N>
struct TableSize<Field<Record>[N]> {
    static constexpr size_t value = N;
};
template <typename Record, size_t N>
struct TableSize<std::array<Field<Record>, N>> {
    static constexpr size_t value = N;
};

// Joins the parts of a table.
template <typename Record, size_t A, size_t B>
constexpr std::array<Field<Record>, A + B> join_fields(const std::array<Field<Record>, A>& a,
                                                       const std::array<Field<Record>, B>& b) {
    std::array<Field<Record>, A + B> joined{};
    for (size_t i = 0; i < A; ++i) joined[i] = a[i];
    for (size_t i = 0; i < B; ++i) joined[A + i] = b[i];
    return joined;
}

// Reads the entries of one object (already collected) through a field
// table. `check_order` (indices into `fields`) is the order in which missing
// keys are named; empty means table order. Known keys are read in the order
// they appear; `end` is the offset behind the object.
template <typename Record, typename Table>
bool read_fields(Reader& reader, Record& record, const Table& fields,
                 const std::vector<Reader::Entry>& entries, size_t end, std::span<const uint8_t> check_order = {}) {
    constexpr size_t N = TableSize<Table>::value;
    if (!reader.enter()) return false;
    struct Leave {
        Reader& r;
        ~Leave() { r.leave(); }
    } leave{reader};
    bool seen[N] = {};
    for (const auto& entry : entries) {
        size_t index = N;
        for (size_t i = 0; i < N; ++i) {
            if (fields[i].key == entry.key) {
                index = i;
                break;
            }
        }
        // An unknown key, or one the table only writes, is skipped.
        if (index == N || !fields[index].read) continue;
        if (seen[index]) {
            reader.fail_at(entry.key_offset, "duplicate field `" + entry.key + "`");
            return false;
        }
        seen[index] = true;
        reader.seek(entry.value_offset);
        const auto& field = fields[index];
        if (field.nullable && reader.take_null()) {
            if (field.absent) field.absent(record);
            continue;
        }
        field.read(reader, record);
        if (reader.failed()) return false;
    }
    reader.seek(end);
    auto check = [&](size_t i) {
        if (seen[i]) return true;
        if (fields[i].required) {
            reader.fail_at(end, "missing field `" + std::string(fields[i].key) + "`");
            return false;
        }
        if (fields[i].absent) fields[i].absent(record);
        return true;
    };
    if (check_order.empty()) {
        for (size_t i = 0; i < N; ++i) {
            if (!check(i)) return false;
        }
    } else {
        for (uint8_t i : check_order) {
            if (!check(i)) return false;
        }
        for (size_t i = 0; i < N; ++i) {
            if (!seen[i] && !fields[i].required && fields[i].absent) fields[i].absent(record);
        }
    }
    return true;
}

// Reads one record in object form through its field table.
template <typename Record, typename Table>
bool read_object(Reader& reader, Record& record, const Table& fields, std::string_view expected,
                 std::span<const uint8_t> check_order = {}) {
    std::vector<Reader::Entry> entries;
    if (!reader.read_entries(entries, expected)) return false;
    return read_fields(reader, record, fields, entries, reader.offset(), check_order);
}

// Reads the elements of an array already opened with `begin_array`: the
// fields in table order; the first `minimum` are needed, the rest take their
// defaults when the array ends.
template <typename Record, size_t N>
bool read_elements(Reader& reader, Record& record, const Field<Record> (&fields)[N], std::string_view expected_length,
                   size_t minimum = N) {
    if (!reader.enter()) return false;
    struct Leave {
        Reader& r;
        ~Leave() { r.leave(); }
    } leave{reader};
    size_t count = 0;
    while (count < N) {
        if (!reader.next_element()) {
            if (reader.failed()) return false;
            if (count < minimum) {
                reader.fail_length(count, expected_length);
                return false;
            }
            for (size_t i = count; i < N; ++i) {
                if (fields[i].absent) fields[i].absent(record);
            }
            return true;
        }
        const Field<Record>& field = fields[count];
        if (!field.read) {
            reader.skip_value();
        } else if (field.nullable && reader.take_null()) {
            if (field.absent) field.absent(record);
        } else {
            field.read(reader, record);
            if (reader.failed()) return false;
        }
        ++count;
    }
    if (reader.next_element()) {
        const size_t total = reader.skip_rest_of_array(N + 1);
        reader.fail_length(total, std::to_string(N) + " elements in sequence");
        return false;
    }
    return !reader.failed();
}

// Reads one record in array form (the values by position).
template <typename Record, size_t N>
bool read_array(Reader& reader, Record& record, const Field<Record> (&fields)[N], std::string_view expected_length,
                size_t minimum = N) {
    if (!reader.begin_array(expected_length)) return false;
    return read_elements(reader, record, fields, expected_length, minimum);
}

// Object or array form, as the next value is.
template <typename Record, size_t N>
bool read_record(Reader& reader, Record& record, const Field<Record> (&fields)[N], std::string_view expected,
                 std::string_view expected_length, size_t minimum = N, std::span<const uint8_t> check_order = {}) {
    const Token next = reader.peek();
    if (next == Token::Array) return read_array(reader, record, fields, expected_length, minimum);
    return read_object(reader, record, fields, expected, check_order);
}

// --- Plain values -----------------------------------------------------------

template <typename T>
void read_value(Reader& r, std::optional<T>& out);
template <typename T, size_t N>
void read_value(Reader& r, std::array<T, N>& out);
template <typename T>
void read_value(Reader& r, std::vector<T>& out);

inline void read_value(Reader& r, bool& out) {
    if (auto v = r.read_bool()) out = *v;
}

template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void read_value(Reader& r, T& out) {
    if (auto v = r.read_int<T>()) out = *v;
}

// A 32-bit float takes any JSON number, converted to the nearest float.
inline void read_value(Reader& r, float& out) {
    if (auto v = r.read_number("f32")) out = static_cast<float>(*v);
}

inline void read_value(Reader& r, double& out) {
    if (auto v = r.read_number("f64")) out = *v;
}

inline void read_value(Reader& r, std::string& out) {
    if (auto v = r.read_string()) out = std::move(*v);
}

template <typename T>
void read_value(Reader& r, std::optional<T>& out) {
    if (r.take_null()) {
        out.reset();
        return;
    }
    T value{};
    read_value(r, value);
    if (!r.failed()) out = std::move(value);
}

// A fixed array: exactly N elements.
template <typename T, size_t N>
void read_value(Reader& r, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (!r.begin_array(expected)) return;
    size_t count = 0;
    while (count < N) {
        if (!r.next_element()) {
            if (!r.failed()) r.fail_length(count, expected);
            return;
        }
        read_value(r, out[count]);
        if (r.failed()) return;
        ++count;
    }
    if (r.next_element()) {
        const size_t total = r.skip_rest_of_array(N + 1);
        r.fail_length(total, std::to_string(N) + " elements in sequence");
    }
}

// A list: a JSON array, each element read by its own read_value.
template <typename T>
void read_value(Reader& r, std::vector<T>& out) {
    if (!r.begin_array("a sequence")) return;
    out.clear();
    while (r.next_element()) {
        T item{};
        read_value(r, item);
        if (r.failed()) return;
        out.push_back(std::move(item));
    }
}

// --- Writing plain values ---------------------------------------------------

template <typename T>
void write_value(Writer& w, const std::optional<T>& value);
template <typename T, size_t N>
void write_value(Writer& w, const std::array<T, N>& values);
template <typename T>
void write_value(Writer& w, const std::vector<T>& values);
template <typename K, typename V>
void write_value(Writer& w, const std::map<K, V>& map);

template <typename T>
    requires(std::is_arithmetic_v<T>)
void write_value(Writer& w, T value) {
    w.value(value);
}

inline void write_value(Writer& w, const std::string& text) { w.value(text); }

template <typename T>
void write_value(Writer& w, const std::optional<T>& value) {
    if (value) {
        write_value(w, *value);
    } else {
        w.null();
    }
}

template <typename T, size_t N>
void write_value(Writer& w, const std::array<T, N>& values) {
    w.begin_array();
    for (const auto& v : values) write_value(w, v);
    w.end_array();
}

template <typename T>
void write_value(Writer& w, const std::vector<T>& values) {
    w.begin_array();
    if constexpr (std::is_same_v<T, bool>) {
        for (bool v : values) w.value(v);
    } else {
        for (const auto& v : values) write_value(w, v);
    }
    w.end_array();
}

// A map as an object in key order; a number key as its decimal text.
template <typename K, typename V>
void write_value(Writer& w, const std::map<K, V>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
        if constexpr (std::is_integral_v<K>) {
            w.key(std::to_string(key));
        } else {
            w.key(key);
        }
        write_value(w, value);
    }
    w.end_object();
}

// Writes the members of one record through its field table, into an object
// the caller has opened.
template <typename Record, typename Table>
void write_fields(Writer& w, const Record& record, const Table& fields) {
    for (const auto& field : fields) {
        if (field.write) field.write(w, field.key, record);
    }
}

// Writes one record in object form through its field table.
template <typename Record, typename Table>
void write_object(Writer& w, const Record& record, const Table& fields) {
    w.begin_object();
    write_fields(w, record, fields);
    w.end_object();
}

template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

// `Record` is the member's own class, or a record derived from it (a table
// of the derived record naming a member of its base).
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
void read_member(Reader& r, Record& record) {
    read_value(r, record.*Member);
}

template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
void reset_member(Record& record) {
    record.*Member = typename MemberOf<decltype(Member)>::Type{};
}

template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
void write_member(Writer& w, std::string_view key, const Record& record) {
    w.key(key);
    write_value(w, record.*Member);
}

// An optional member left out of the text while absent.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
void write_member_if_present(Writer& w, std::string_view key, const Record& record) {
    if (!(record.*Member)) return;
    w.key(key);
    write_value(w, *(record.*Member));
}

// A key that must be present; null refused.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> required(std::string_view key) {
    return {key, true, false, &read_member<Member, Record>, nullptr, &write_member<Member, Record>};
}

// A key that may be missing or null (absent); written as null while absent.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> optional(std::string_view key) {
    return {key, false, true, &read_member<Member, Record>, &reset_member<Member, Record>,
            &write_member<Member, Record>};
}

// The same, but left out of the text while absent.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> omitted(std::string_view key) {
    return {key, false, true, &read_member<Member, Record>, &reset_member<Member, Record>,
            &write_member_if_present<Member, Record>};
}

// A key of a record that is only written (an answer, never read back).
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> written(std::string_view key) {
    return {key, false, false, nullptr, nullptr, &write_member<Member, Record>};
}

// A key that may be missing (its default) but is never null.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> defaulted(std::string_view key) {
    return {key, false, false, &read_member<Member, Record>, &reset_member<Member, Record>,
            &write_member<Member, Record>};
}

// Parses one whole text with `read` (a function of the reader answering
// whether it succeeded): only white space may follow the value.
template <typename T, typename Read>
Result<T> parse_text(std::string_view text, Read&& read, bool with_positions = true) {
    Reader reader(text, with_positions);
    T value{};
    read(reader, value);
    if (!reader.failed()) reader.finish();
    if (reader.failed()) return fail(reader.error());
    return value;
}

// Reads one whole text into a value through its read_value.
template <typename T>
Result<T> from_text(std::string_view text) {
    return parse_text<T>(text, [](Reader& r, T& value) { read_value(r, value); });
}

// The JSON text of a value through its write_value: compact, or pretty for
// the files a person may open.
template <typename T>
std::string to_text(const T& value, Writer::Style style = Writer::Style::Compact) {
    std::string out;
    Writer w(out, style);
    write_value(w, value);
    return out;
}

}  // namespace common::json
