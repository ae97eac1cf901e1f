#include <gtest/gtest.h>

#include "store/cache_records.h"

namespace store {
namespace {

TEST(CacheRecords, CharIdentityForms) {
    auto object = deserialize_char_identity(R"({"nickname":"Name","charNo":5,"serverId":2001,"jobId":7,"extra":[1]})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, (CharIdentity{"Name", 5, 7, 2001}));
    auto array = deserialize_char_identity(R"([5, 2001, "Name", 7])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (CharIdentity{"Name", 5, 7, 2001}));

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"{}", "missing field `charNo`"},
        {R"([5, 2001, "Name"])", "invalid length 3, expected struct CharIdentity with 4 elements"},
        {R"([5, 2001, "Name", 7, 8])", "invalid length 5, expected fewer elements in array"},
        {R"({"charNo":5,"serverId":65536,"nickname":"N","jobId":7})", "invalid value: integer `65536`, expected u16"},
        {R"({"charNo":-1,"serverId":1,"nickname":"N","jobId":7})", "invalid value: integer `-1`, expected u32"},
        {R"({"charNo":1.0,"serverId":1,"nickname":"N","jobId":7})", "invalid type: floating point `1`, expected u32"},
        {R"({"charNo":1,"serverId":1,"nickname":3,"jobId":7})", "invalid type: integer `3`, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct CharIdentity"},
    };
    for (const auto& c : cases) {
        auto read = deserialize_char_identity(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    EXPECT_FALSE(deserialize_char_identity(R"({"charNo":1,"charNo":2,"serverId":1,"nickname":"N","jobId":7})"));
    EXPECT_FALSE(deserialize_char_identity(R"({"charNo":5,"serverId":1,"nickname":"N","jobId":7,"x":[})"));
}

TEST(CacheRecords, SavedSkinsMap) {
    auto read = deserialize_saved_skins_map(R"({"b":{"captured_at_ms":5,"skins":{"12":1,"0":4294967295}},"a":[6,{}]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("b").skins, (std::map<uint32_t, uint32_t>{{0, 4294967295u}, {12, 1}}));
    EXPECT_EQ(read->at("a").captured_at_ms, 6);

    for (const char* key : {"x", " 12", "12x", "-", ""}) {
        auto bad = deserialize_saved_skins_map(std::string(R"({"a":{"captured_at_ms":5,"skins":{")") + key + R"(":1}}})");
        ASSERT_FALSE(bad) << key;
        EXPECT_EQ(bad.error(), "invalid value: expected key to be a number in quotes") << key;
    }
    auto negative = deserialize_saved_skins_map(R"({"a":{"captured_at_ms":5,"skins":{"-1":1}}})");
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error(), "invalid value: integer `-1`, expected u32");
    EXPECT_FALSE(deserialize_saved_skins_map(R"({"a":{"captured_at_ms":5,"skins":{"4294967296":1}}})"));
    auto missing = deserialize_saved_skins_map(R"({"a":{}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `captured_at_ms`");
}

}  // namespace
}  // namespace store
