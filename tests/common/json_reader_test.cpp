/*
 * Checks the JSON reader and writer that work from field tables, and the number format they write.
 * A table binds key names to struct members and says how each is treated when absent; read_object
 * fills a struct from it and write_object writes one with it. The reader tests compare error
 * texts, most of them by their beginning, so the wording is part of what is tested. The writer
 * tests compare whole outputs for the compact, pretty and sorted styles.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace common::json {
namespace {

struct Sample {
    int32_t a = 0;
    std::optional<uint8_t> b;
    std::string c;
    bool d = false;
};

// a and c must be present. b stays empty when absent, and d keeps the value it has in the struct.
// An absent d is fine, but a null for it is an error, as one of the cases below shows.
constexpr Field<Sample> kSampleFields[] = {
    required<&Sample::a>("a"),
    optional<&Sample::b>("b"),
    required<&Sample::c>("c"),
    defaulted<&Sample::d>("d"),
};
// Indexes into kSampleFields: 2 is c and 0 is a. When both are missing, the error names c.
// Reordering the table means changing these numbers too.
constexpr uint8_t kCheckOrder[] = {2, 0};

Result<Sample> read_sample(std::string_view text, bool positions = true) {
    return parse_text<Sample>(
        text, [](Reader& r, Sample& s) { read_object(r, s, kSampleFields, "struct Sample", kCheckOrder); },
        positions);
}

TEST(JsonReader, FieldTableRules) {
    auto s = read_sample(R"({"x":1,"c":"\u00e9\ud83d\ude00\n","x":[{}],"a":-2147483648})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->a, INT32_MIN);
    EXPECT_FALSE(s->b);
    EXPECT_EQ(s->c, "\xC3\xA9\xF0\x9F\x98\x80\n");

    // Both integer cases are one past the largest value of their type: 2147483647 for i32 and 255
    // for u8. A number with a fraction is refused by its type, even -0.0, which has a whole value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `c` at line 1 column 3"},  // check order: c before a
        {R"({"c":""})", "missing field `a`"},
        {"{\"a\":1,\n\"a\":2,\"c\":\"\"}", "duplicate field `a` at line 2 column 1"},
        {R"({"a":1,"c":"","d":null})", "invalid type: null, expected a boolean"},
        {R"({"a":2147483648,"c":""})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"a":1,"b":256,"c":""})", "invalid value: integer `256`, expected u8"},
        {R"({"a":1.5,"c":""})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"a":-0.0,"c":""})", "invalid type: floating point `-0.0`, expected i32"},
        {R"({"a":1,"c":"\ud800"})", "unexpected end of hex escape"},
        {"{\"a\":1,\"c\":\"\xff\"}", "invalid unicode code point"},
        {R"({"a":1,"c":"",})", "trailing comma"},
        {R"({"a":01,"c":""})", "expected `,` or `}`"},
        {R"({"a":1,"c":""} {})", "trailing characters"},
        {R"([1])", "invalid type: sequence, expected struct Sample"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = read_sample(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with(expected)) << text << "\n  got: " << r.error();
    }
    // Without positions (a value that came from elsewhere).
    EXPECT_EQ(read_sample(R"({"c":""})", false).error(), "missing field `a`");
}

TEST(JsonReader, NestingIsBounded) {
    std::string deep = R"({"a":1,"c":"","x":)";
    // The brackets belong to the unknown key x, so the limit also holds for values that are
    // skipped. 200 levels are too deep, while the 100 below pass.
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    auto r = read_sample(deep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
    std::string ok = R"({"a":1,"c":"","x":)";
    ok += std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(read_sample(ok));
}

TEST(JsonWriter, CompactAndPrettyForms) {
    for (auto style : {Writer::Style::Compact, Writer::Style::Pretty}) {
        std::string out;
        Writer w(out, style);
        w.begin_object();
        w.field("t", std::string_view("a\"\\\x01\t/\xC3\xA9"));
        w.key("e");
        w.begin_array();
        w.end_array();
        w.key("o");
        w.begin_object();
        w.end_object();
        w.key("l");
        w.begin_array();
        w.value(1);
        w.null();
        w.end_array();
        w.end_object();
        if (style == Writer::Style::Compact) {
            EXPECT_EQ(out, "{\"t\":\"a\\\"\\\\\\u0001\\t/\xC3\xA9\",\"e\":[],\"o\":{},\"l\":[1,null]}");
        } else {
            EXPECT_EQ(out, "{\n  \"t\": \"a\\\"\\\\\\u0001\\t/\xC3\xA9\",\n  \"e\": [],\n  \"o\": {},\n  \"l\": [\n"
                           "    1,\n    null\n  ]\n}");
        }
    }
}

// One table writes and reads the record: keys in table order, an omitted
// member left out while absent, a written-only one never read; the sorted
// style orders every object's keys, nested ones included, and widens floats.
struct Inner {
    float f = 0;
    std::map<uint32_t, std::string> by_id;
};
struct Outer {
    int64_t z = 0;
    std::optional<int32_t> gone;
    std::vector<Inner> inner;
    std::string a;
};
constexpr Field<Inner> kInnerFields[] = {written<&Inner::f>("f"), written<&Inner::by_id>("byId")};
constexpr Field<Outer> kOuterFields[] = {
    required<&Outer::z>("z"),
    omitted<&Outer::gone>("gone"),
    written<&Outer::inner>("inner"),
    required<&Outer::a>("a"),
};
void write_value(Writer& w, const Inner& v) { write_object(w, v, kInnerFields); }
void write_value(Writer& w, const Outer& v) { write_object(w, v, kOuterFields); }

TEST(JsonWriter, FieldTablesWriteInTableOrderOrSorted) {
    // The map is ordered by number, so 9 comes before 10 in table order. The sorted style compares
    // keys as text, where "10" comes before "9". It also writes the float as a double, which shows
    // 0.1f as 0.10000000149011612.
    Outer value{-3, std::nullopt, {Inner{0.1f, {{10, "x"}, {9, "y"}}}}, "é"};
    EXPECT_EQ(to_text(value), "{\"z\":-3,\"inner\":[{\"f\":0.1,\"byId\":{\"9\":\"y\",\"10\":\"x\"}}],\"a\":\"é\"}");
    EXPECT_EQ(to_text(value, Writer::Style::Sorted),
              "{\"a\":\"é\",\"inner\":[{\"byId\":{\"10\":\"x\",\"9\":\"y\"},\"f\":0.10000000149011612}],\"z\":-3}");
    value.gone = 7;
    // The first 16 characters reach just past the 7, enough to show that gone now stands at its
    // table position between z and inner.
    EXPECT_EQ(to_text(value).substr(0, 16), "{\"z\":-3,\"gone\":7");

    Outer back;
    // The keys come in another order than the table's, which reading accepts. The 1 inside inner
    // is no valid Inner, yet reading succeeds because a written-only member is skipped. The null
    // leaves gone absent.
    Reader r(R"({"a":"b","z":4,"gone":null,"inner":[1]})");
    ASSERT_TRUE(read_object(r, back, kOuterFields, "struct Outer")) << r.error();
    EXPECT_EQ(back.z, 4);
    EXPECT_EQ(back.a, "b");
    EXPECT_FALSE(back.gone);
    EXPECT_TRUE(back.inner.empty());
}

// The layouts differ in where the exponent starts: 1e15 is still written out for records but not
// in the general range, and so is 0.00001. They also differ in small exponents, which the general
// layout pads to two digits, as in 1e-06 against 1e-6.
TEST(NumberFormat, OneFormatterTwoLayouts) {
    const struct {
        double value;
        const char* records;
        const char* general;
    } cases[] = {
        {1e15, "1000000000000000.0", "1e+15"}, {1e16, "1e+16", "1e+16"},   {0.00001, "0.00001", "1e-05"},
        {1e-6, "1e-6", "1e-06"},               {-2.5, "-2.5", "-2.5"},      {1.5e300, "1.5e+300", "1.5e+300"},
    };
    for (const auto& c : cases) {
        std::string records;
        std::string general;
        append_shortest(records, c.value);
        append_shortest(general, c.value, kGeneralWriterRange);
        EXPECT_EQ(records, c.records) << c.value;
        EXPECT_EQ(general, c.general) << c.value;
    }
}

}  // namespace
}  // namespace common::json
