/*
 * Checks how buff and heal records are read from JSON and written back. Texts go through
 * from_text, which takes a record as an object or as a positional array, and the tests look at the
 * records it yields or at the error it leaves. A record is also written with to_text, compared as
 * text and read again. Refused inputs sit in tables that pair a text with its expected error.
 */
#include "replay/timeline_records.h"

#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace replay {
namespace {

using common::json::from_text;
using common::json::to_text;
using Buffs = std::vector<BuffRecord>;
using Heals = std::vector<HealRecord>;
constexpr auto kPretty = common::json::Writer::Style::Pretty;

TEST(BuffRecords, DefaultsArrayLengthsAndRoundTrip) {
    // Arrays need at least 7 of the 9 values, since the last two have defaults: lengths 7, 8 and 9
    // are all read here. The unknown key "other" is skipped.
    auto read = from_text<Buffs>(
        R"([{"entityId":-1294967296,"skillCode":1,"slot":2,"startMs":3,"endMs":4,"other":{"x":1}},)"
        R"({"abnormalId":null,"effectLevel":255,"entityId":1,"skillCode":1,"slot":2,"startMs":3,"endMs":4,)"
        R"("casterId":9,"isToggle":true},[null,null,1,2,3,4,5],[7,1,1,2,3,4,5,6],[7,1,1,2,3,4,5,6,true]])");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 5u);
    const BuffRecord& first = (*read)[0];
    // The id keeps its 32 bits when seen as unsigned: -1294967296 + 4294967296 = 3000000000.
    EXPECT_EQ(static_cast<uint32_t>(first.entity_id), 3'000'000'000u);
    EXPECT_FALSE(first.abnormal_id || first.effect_level);
    EXPECT_EQ(first.caster_id, 0);
    EXPECT_FALSE(first.is_toggle);
    EXPECT_EQ((*read)[1].effect_level, 255);
    EXPECT_EQ((*read)[3].caster_id, 6);
    EXPECT_FALSE((*read)[3].is_toggle);
    EXPECT_TRUE((*read)[4].is_toggle);

    const std::string text = to_text(Buffs{first});
    // Writing spells out absent optionals as null and defaults as values, and drops the unknown
    // key.
    EXPECT_EQ(text, R"([{"abnormalId":null,"effectLevel":null,"entityId":-1294967296,"skillCode":1,"slot":2,)"
                    R"("startMs":3,"endMs":4,"casterId":0,"isToggle":false}])");
    auto back = from_text<Buffs>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->front(), first);

    EXPECT_EQ(to_text(Buffs{}, kPretty), "[]");
    EXPECT_EQ(to_text(Heals{HealRecord{1, 2, 3, 4, 5, 6}}, kPretty), "[\n  {\n    \"healerId\": 1,\n    \"targetId\": 2,\n    \"skillCode\": 3,\n    \"amount\": 4,\n"
                      "    \"eff\": 5,\n    \"tsMs\": 6\n  }\n]");
}

TEST(TimelineRecords, Refusals) {
    // Required fields are reported in field order, so an object with only endMs names entityId
    // first. A casterId may be left out but not be null. Too short and too long arrays give
    // different messages.
    const std::pair<const char*, const char*> buffs[] = {
        {R"([{"entityId":1,"skillCode":1,"startMs":3,"endMs":4}])", "missing field `slot`"},
        {R"([{"entityId":1,"skillCode":1,"slot":1,"slot":2,"startMs":3,"endMs":4}])", "duplicate field `slot`"},
        {R"([{"endMs":1}])", "missing field `entityId`"},
        {R"([{"entityId":1,"skillCode":1,"slot":-1,"startMs":3,"endMs":4}])", "expected u32"},
        {R"([{"effectLevel":256,"entityId":1,"skillCode":1,"slot":1,"startMs":3,"endMs":4}])", "expected u8"},
        {R"([{"entityId":1,"skillCode":1,"slot":1,"startMs":3,"endMs":4,"casterId":null}])", "invalid type: null"},
        {R"([[null,null,1,2,3,4]])", "invalid length 6, expected struct BuffRecord with 9 elements"},
        {R"([[null,null,1,2,3,4,5,6,true,1]])", "invalid length 10, expected 9 elements in sequence"},
        {R"([3])", "expected struct BuffRecord"},
    };
    for (const auto& [text, expected] : buffs) {
        auto r = from_text<Buffs>(text);
        ASSERT_FALSE(r) << text;
        // The expected text is only a part of the error, so the rest of the message may change
        // freely.
        EXPECT_NE(r.error().find(expected), std::string::npos) << text << ": " << r.error();
    }
    const std::pair<const char*, const char*> heals[] = {
        {R"([{"healerId":1,"targetId":2,"skillCode":3,"amount":4,"tsMs":6}])", "missing field `eff`"},
        {R"([{"tsMs":6}])", "missing field `healerId`"},
        {R"([[1,2,3,4,5]])", "invalid length 5, expected struct HealRecord with 6 elements"},
        {R"([[1,2,3,4,5,6,7]])", "invalid length 7, expected 6 elements in sequence"},
        {R"([{"healerId":1.5}])", "invalid type: floating point `1.5`, expected i32"},
    };
    for (const auto& [text, expected] : heals) {
        auto r = from_text<Heals>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(expected), std::string::npos) << text << ": " << r.error();
    }
    // A negative skillCode is valid, unlike a negative slot.
    EXPECT_TRUE(from_text<Heals>(R"([{"healerId":1,"targetId":2,"skillCode":-3,"amount":4,"eff":5,"tsMs":6,"x":1}])"));
    // The result is the zero-based position of the field, which is also its place in the array
    // form; names are case-sensitive.
    EXPECT_EQ(visit_buff_record_field("slot"), 4u);
    EXPECT_FALSE(visit_buff_record_field("Slot"));
    EXPECT_EQ(visit_heal_record_field("tsMs"), 5u);
}

}  // namespace
}  // namespace replay
