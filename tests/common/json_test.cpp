/*
 * Checks the two parsers of whole documents, the typed reader of object members, and the helpers
 * that build objects. The strict parser refuses a repeated key and the other keeps its last value;
 * size and nesting bounds are passed to both as arguments. ObjectReader works on a parsed
 * document: reads are made one after the other, the first failure is remembered, and finish()
 * reports it at the end. Errors are plain texts, which the tests compare in full or in part.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(ParseStrict, RefusesWhatLaxParsersAccept) {
    struct Case {
        const char* input;
        const char* error_part;
    };
    // The first three rows repeat a key at the top, in a nested object and in an object within an
    // array. The others have text after the value, a value cut short and no input.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate member \"a\""},
        {R"({"outer":{"x":1,"x":1}})", "duplicate member \"x\""},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate member \"k\""},
        {R"({"a":1} trailing)", "parse error"},
        {R"({"a":)", "parse error"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.input << " -> " << parsed.error();
    }
    // Same name in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])"));
}

TEST(ParseStrict, EnforcesTheSizeBound) {
    // The text is seven bytes long, so the bound is inclusive: 7 accepts it and 6 refuses it.
    EXPECT_TRUE(parse_strict("[1,2,3]", 7));
    auto refused = parse_strict("[1,2,3]", 6);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exceeds the limit"), std::string::npos);
}

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// Each level is an object with the single key a. For a depth of 2 the text is {"a":{"a":0}}; the
// innermost 0 adds no level.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "0";
    text += std::string(depth, '}');
    return text;
}

// Deep nesting is refused while parsing, before anything can walk it; the
// bound is the same for both readers.
TEST(ParseStrict, BoundsTheNesting) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each bound is tried at its last accepted depth and one past it. The mixed row has as many
    // objects as are allowed inside one array, so arrays and objects share one count. The rows of
    // 60,000 levels show that such input ends in an error and not in an exhausted stack.
    const Case cases[] = {
        {nested(kMaxNestingDepth), true},
        {nested(kMaxNestingDepth + 1), false},
        {nested_objects(kMaxNestingDepth), true},
        {nested_objects(kMaxNestingDepth + 1), false},
        {"[" + nested_objects(kMaxNestingDepth) + "]", false},
        {nested(60000), false},
        {nested_objects(60000), false},
    };
    for (const auto& c : cases) {
        for (auto parse : {&parse_strict, &parse_last_wins}) {
            // Default arguments do not carry over to function pointers, so the size and depth
            // bounds are spelled out here.
            auto parsed = parse(c.text, kDefaultMaxInputBytes, kMaxNestingDepth);
            EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.size();
            if (!c.accepted && !parsed) {
                EXPECT_EQ(parsed.error(), "arrays and objects nest deeper than 64 levels");
            }
        }
    }
    // The depth is the caller's choice: with a bound of 3, three levels pass and four do not.
    EXPECT_TRUE(parse_strict(nested(3), kDefaultMaxInputBytes, 3));
    EXPECT_FALSE(parse_strict(nested(4), kDefaultMaxInputBytes, 3));
}

TEST(ParseLastWins, KeepsTheLastOfARepeatedKey) {
    auto parsed = parse_last_wins(R"({"a":1,"b":{"c":2,"c":3},"a":4})");
    ASSERT_TRUE(parsed) << parsed.error();
    // The last value wins at both levels: a goes from 1 to 4, and c inside b from 2 to 3.
    EXPECT_EQ(parsed->dump(), R"({"a":4,"b":{"c":3}})");
    EXPECT_FALSE(parse_last_wins(R"({"a":1} x)"));
}

// A cache of 120,000 names is one object of small objects: both readers
// take it whole (it never finishes when each closed member costs a walk of
// its parent), and the checks still hold at the depth of the members.
TEST(ParseStrict, TakesAWideObjectOfObjects) {
    constexpr int kMembers = 120'000;
    // The text ends inside the names object, without its closing brace. Each variant below adds
    // its own last member, if it has one, and then closes both objects with two braces.
    std::string text = "{\"names\":{";
    for (int i = 0; i < kMembers; ++i) {
        if (i) text += ',';
        text += "\"m" + std::to_string(i) + "\":{\"en\":\"Skill " + std::to_string(i) + "\",\"de\":\"x\"}";
    }
    const std::string clean = text + "}}";
    for (auto parse : {&parse_strict, &parse_last_wins}) {
        auto parsed = parse(clean, kDefaultMaxInputBytes, kMaxNestingDepth);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& names = (*parsed)["names"];
        ASSERT_EQ(names.size(), static_cast<std::size_t>(kMembers));
        EXPECT_EQ(names["m0"]["en"], "Skill 0");
        EXPECT_EQ(names["m119999"]["en"], "Skill 119999");
    }
    // m5 was closed almost 120,000 members earlier, so the check has to remember every key of an
    // object that is still open.
    auto repeated = parse_strict(text + ",\"m5\":{}}}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate member \"m5\"");
    auto repeated_inside = parse_strict(text + ",\"last\":{\"en\":1,\"en\":2}}}");
    ASSERT_FALSE(repeated_inside);
    EXPECT_EQ(repeated_inside.error(), "duplicate member \"en\"");
    auto last = parse_last_wins(text + ",\"m5\":{}}}");
    ASSERT_TRUE(last) << last.error();
    // The later, empty m5 replaces the whole earlier object; the two are not merged.
    EXPECT_TRUE((*last)["names"]["m5"].empty());
}

TEST(ObjectReader, ChecksPresenceWidthAndSign) {
    // 255 and -2147483648 are the limits of their types and must be read unchanged. 256 and -1
    // serve the failing cases below, one too large for 8 bits and one negative for an unsigned
    // type.
    auto doc = parse_strict(R"({"u8":255,"big":256,"neg":-1,"i32":-2147483648,"s":"x","b":true,"f":1.5})").value();
    {
        ObjectReader r(doc);
        EXPECT_EQ(r.required<uint8_t>("u8"), 255);
        EXPECT_EQ(r.required<int32_t>("i32"), INT32_MIN);
        EXPECT_EQ(r.required<std::string>("s"), "x");
        EXPECT_TRUE(r.required<bool>("b"));
        EXPECT_DOUBLE_EQ(r.required<double>("f"), 1.5);
        EXPECT_EQ(r.optional<int>("absent"), std::nullopt);
        EXPECT_TRUE(r.finish());
    }
    struct Case {
        std::function<void(ObjectReader&)> read;
        const char* error;
    };
    // A wrong type gets the same text as a number out of range, naming the width and sign that
    // were asked for. The last row shows that an optional member may be absent but not of another
    // type.
    const Case cases[] = {
        {[](ObjectReader& r) { r.required<uint8_t>("big"); }, "member \"big\" in doc is not an unsigned 8-bit integer"},
        {[](ObjectReader& r) { r.required<uint32_t>("neg"); }, "member \"neg\" in doc is not an unsigned 32-bit integer"},
        {[](ObjectReader& r) { r.required<int16_t>("i32"); }, "member \"i32\" in doc is not a signed 16-bit integer"},
        {[](ObjectReader& r) { r.required<int>("s"); }, "member \"s\" in doc is not a signed 32-bit integer"},
        {[](ObjectReader& r) { r.required<int>("f"); }, "member \"f\" in doc is not a signed 32-bit integer"},
        {[](ObjectReader& r) { r.required<std::string>("missing"); }, "missing member \"missing\" in doc"},
        {[](ObjectReader& r) { r.optional<bool>("s"); }, "member \"s\" in doc is not a boolean"},
    };
    for (const auto& c : cases) {
        // Each case needs a new reader, because an error stays in it and would hide the next one.
        ObjectReader r(doc, "doc");
        c.read(r);
        auto status = r.finish();
        ASSERT_FALSE(status) << c.error;
        EXPECT_EQ(status.error(), c.error);
    }
}

TEST(ObjectReader, KeepsTheFirstError) {
    auto doc = Json::parse(R"({"a":"x"})");
    ObjectReader r(doc);
    r.required<int>("missing");
    // This read would fail too, as a is a string, but the earlier error stays. The reader was
    // given no name, so the text has no "in" part.
    r.required<int>("a");
    EXPECT_EQ(r.error(), "missing member \"missing\"");
    ObjectReader not_object(Json::array(), "settings");
    // The error is there before any member is read.
    EXPECT_EQ(not_object.error(), "settings is not an object");
}

TEST(Writer, LeavesOptionalsOutAndTagsEnums) {
    Json out = Json::object();
    put_optional(out, "present", std::optional<int>(3));
    // An absent optional adds no key at all, not even one with null.
    put_optional(out, "absent", std::optional<int>());
    EXPECT_EQ(out.dump(), R"({"present":3})");
    EXPECT_EQ(tagged("bossKill", {{"id", 7}}).dump(), R"({"id":7,"kind":"bossKill"})");
    EXPECT_EQ(tagged("none").dump(), R"({"kind":"none"})");
}

}  // namespace
}  // namespace common::json
