/*
 * Checks the JSON text form of replay events in both directions. Sample events are turned into
 * text and compared with exact strings, or read back and compared with the originals, while
 * hand-written texts exercise the reader alone, both where it accepts and where it gives an error.
 * The float formatting is tested first because coordinates and facings in the written events
 * depend on it. The sample list is shared by two tests, one of which picks its entries by index,
 * so its order matters.
 */
#include "replay/replay_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_reader.h"
#include "common/number_format.h"

namespace replay {
namespace {

// The parameter is the general Event, so a single kind passed in, as WrittenForms does with a
// PositionEvent, is converted first and its text carries the "kind" tag.
std::string text_of(const Event& e) {
    std::string out;
    out += common::json::to_text(e);
    return out;
}

// A text that reads without error gives "(read)". No expected message begins that way, so a case
// that wrongly succeeds fails its check and shows why.
std::string error_of(std::string_view text) {
    auto parsed = common::json::from_text<replay::Event>(text);
    return parsed ? std::string("(read)") : parsed.error();
}

// The same value is written at both widths because the digits depend on the type: 0.1f needs only
// "0.1" to be told from its float neighbours, but as a double it needs "0.10000000149011612". The
// switch to an exponent also differs: 1.5e13f becomes "1.5e+13" while its double stays
// "15000000266240.0". The float nearest 123456789 is 123456792, which as a float shortens to eight
// digits padded with a zero, "123456790.0".
TEST(FloatForms, ShortestDigitsInBothRanges) {
    struct Case {
        float value;
        const char* as_f32;
        const char* as_f64;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {100.0f, "100.0", "100.0"},
        {0.5f, "0.5", "0.5"},
        {0.0f, "0.0", "0.0"},
        {-0.0f, "-0.0", "-0.0"},
        {0.1f, "0.1", "0.10000000149011612"},
        {1e-5f, "0.00001", "9.999999747378752e-6"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {1e-7f, "1e-7", "1.0000000116860974e-7"},
        {1e12f, "1000000000000.0", "999999995904.0"},
        {1.5e13f, "1.5e+13", "15000000266240.0"},
        {123456789.0f, "123456790.0", "123456792.0"},
        {nan, "null", "null"},
        {inf, "null", "null"},
        {-inf, "null", "null"},
    };
    for (const auto& c : cases) {
        std::string f32;
        std::string f64;
        common::append_shortest(f32, c.value);
        // Widening a float to double is exact, so differences between the two texts come from the
        // formatting, not from the value.
        common::append_shortest(f64, static_cast<double>(c.value));
        EXPECT_EQ(f32, c.as_f32);
        EXPECT_EQ(f64, c.as_f64);
    }
}

// WrittenForms uses indexes 0, 1, 3, 4, 7 and 11 of this list, so add new samples at the end. Keep
// NaN out: it is unequal to itself and would fail the round trip. Optional fields appear both set
// and empty.
std::vector<Event> one_of_each() {
    // The actor is 3,000,000,000 stored in a signed 32-bit field: 3,000,000,000 - 4,294,967,296 =
    // -1,294,967,296. The amount is too large for 32 bits, so narrowing it anywhere on the way
    // would show.
    HitEvent hit{.at_ms = 1000,
                 .actor = -1'294'967'296,
                 .target = 7,
                 .skill = 1'100'010,
                 .damage_type = 3,
                 .amount = 12345678901,
                 .multi_hits = 2,
                 .multi_damage = 400,
                 .owner_hint = 0,
                 .dot = false,
                 .heal = false,
                 .resource_kind = 0,
                 .critical = true,
                 .flags = {true, false, true, false, false}};
    return {
        hit,
        PositionEvent{1001, 5, {100.0f, -0.5f, 1e-7f}, std::nullopt, PositionSource::Spawn},
        PositionEvent{1001, 5, {1, 2, 3}, 0.25f, PositionSource::Arrival},
        HpEvent{1002, 5, 900, std::nullopt},
        HpEvent{1002, 5, std::nullopt, 1000},
        CastEvent{1003, 9, 0, 1'500'000, 2500, {1.5f, 2, 3}, -0.0f},
        AimEvent{1004, 9, 11, 299'999'999, {0, 0, 0}, 3.0f},
        DeathEvent{1005, 2'147'483'647},
        ReviveEvent{1006, 5, ReviveSource::OwnAction},
        SpiritstoneEvent{1007, 5, std::nullopt},
        SpiritstoneEvent{1007, 5, -3},
        MapEvent{1008, 4'294'967'295u},
        GaugeEvent{1009, 9, std::nullopt, std::nullopt, GaugeState::Broken},
        GaugeEvent{1009, 9, 50, 100, GaugeState::Open},
        BossTargetEvent{1010, std::nullopt},
        BossTargetEvent{1010, -5},
    };
}

TEST(ReplayEvent, EveryKindWritesAndReadsBack) {
    for (const Event& e : one_of_each()) {
        const std::string text = text_of(e);
        auto back = common::json::from_text<replay::Event>(text);
        // Stops the test on failure, since the lines below dereference the result.
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, e) << text;
        // Catches what equality cannot: 0.0 equals -0.0, so a lost sign in the cast sample's
        // facing of -0.0 shows only when the texts are compared.
        EXPECT_EQ(text_of(*back), text);
    }
}

TEST(ReplayEvent, WrittenForms) {
    const auto events = one_of_each();
    // The key order is part of the expected text and is not the struct's member order: "amount"
    // comes before "damageType", and "ownerHint" follows "critical".
    EXPECT_EQ(text_of(events[0]),
              R"({"kind":"hit","atMs":1000,"actor":-1294967296,"target":7,"skill":1100010,"amount":12345678901,)"
              R"("damageType":3,"dot":false,"multiHits":2,"multiDamage":400,"heal":false,"resourceKind":0,)"
              R"("critical":true,"ownerHint":0,"flags":[true,false,true,false,false]})");
    EXPECT_EQ(text_of(events[1]),
              R"({"kind":"position","atMs":1001,"actor":5,"xyz":[100.0,-0.5,1e-7],"facing":null,"source":"spawn"})");
    // An empty optional keeps its key and is written as null rather than left out.
    EXPECT_EQ(text_of(events[3]), R"({"kind":"hp","atMs":1002,"actor":5,"hp":900,"maxHp":null})");
    EXPECT_EQ(text_of(events[4]), R"({"kind":"hp","atMs":1002,"actor":5,"hp":null,"maxHp":1000})");
    EXPECT_EQ(text_of(events[7]), R"({"kind":"death","atMs":1005,"actor":2147483647})");
    EXPECT_EQ(text_of(events[11]), R"({"kind":"map","atMs":1008,"mapId":4294967295})");
    // Non-finite floats are written null, element by element.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(text_of(PositionEvent{1, 2, {nan, 1, 2}, nan, PositionSource::Move}),
              R"({"kind":"position","atMs":1,"actor":2,"xyz":[null,1.0,2.0],"facing":null,"source":"move"})");
}

TEST(ReplayEvent, ReaderForms) {
    // "kind" last, unknown keys of any value skipped, integers read as floats.
    auto e = common::json::from_text<replay::Event>(
        R"( {"atMs":7,"actor":3000000000,"xyz":[100,2,3],"x":{"a":[1,{"b":null}]},"x":1,"kind":"position","source":"move"} )");
    ASSERT_FALSE(e);  // 3,000,000,000 is outside i32
    // The unknown key "x" appears twice and is still skipped, whereas a repeated known field is an
    // error, as ReaderErrors shows.
    e = common::json::from_text<replay::Event>(
        R"( {"atMs":7,"actor":-1294967296,"xyz":[100,2,3],"x":{"a":[1,{"b":null}]},"x":1,"source":"move","kind":"position"} )");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (Event{PositionEvent{7, -1'294'967'296, {100, 2, 3}, std::nullopt, PositionSource::Move}}));
    // Casting back to unsigned adds 2^32, which restores the id 3,000,000,000.
    EXPECT_EQ(static_cast<uint32_t>(std::get<PositionEvent>(*e).actor), 3'000'000'000u);

    // Array form: the tag, then every field in order.
    e = common::json::from_text<replay::Event>(R"(["gauge",5,9,null,null,"broken"])");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (Event{GaugeEvent{5, 9, std::nullopt, std::nullopt, GaugeState::Broken}}));
    // The final null cannot be dropped: without it the array has three fields after the tag, and
    // ReaderErrors expects that to be refused.
    e = common::json::from_text<replay::Event>(R"(["hp",1,2,3,null])");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (Event{HpEvent{1, 2, 3, std::nullopt}}));
}

TEST(ReplayEvent, ReaderErrors) {
    // Array lengths in the messages leave out the tag, so ["death",1] has length 1. Too few fields
    // name the variant and its field count, while too many give only the count. Numbers convert
    // one way: the reader takes 100 for a float, but refuses 1.0 and 1e3 for an integer.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"atMs":1,"actor":2})", "missing field `kind` at line 1 column 21"},
        {R"({"kind":"death","kind":"death","atMs":1,"actor":2})", "duplicate field `kind`"},
        {R"({"kind":"death","atMs":1,"atMs":1,"actor":2})", "duplicate field `atMs`"},
        {R"({"kind":"death","atMs":1})", "missing field `actor`"},
        {R"({"kind":"Hit"})",
         "unknown variant `Hit`, expected one of `hit`, `position`, `hp`, `cast`, `aim`, `death`, `revive`, "
         "`spiritstone`, `map`, `gauge`, `bossTarget`"},
        {R"({"kind":"heal"})", "unknown variant `heal`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Event"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"cast","atMs":1,"actor":2,"target":3,"skill":4,"castMs":5,"aimXyz":[1,2,3]})",
         "missing field `facing`"},
        {R"({"kind":"aim","atMs":1,"actor":2,"target":3,"skill":4,"xyz":[1,2,3],"facing":null})",
         "invalid type: null, expected f32"},
        {R"({"kind":"aim","atMs":1,"actor":2,"target":3,"skill":4,"xyz":[1,2,3,4],"facing":1})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"kind":"aim","atMs":1,"actor":2,"target":3,"skill":4,"xyz":[1,2],"facing":1})",
         "invalid length 2, expected an array of length 3"},
        {R"({"kind":"aim","atMs":1,"actor":2,"target":3,"skill":4,"xyz":[1,null,2],"facing":1})",
         "invalid type: null, expected f32"},
        {R"({"kind":"aim","atMs":1,"actor":2,"target":3,"skill":4,"xyz":5,"facing":1})",
         "invalid type: integer `5`, expected an array of length 3"},
        {R"({"kind":"death","atMs":1.0,"actor":2})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"kind":"death","atMs":1e3,"actor":2})", "invalid type: floating point `1e3`, expected i64"},
        {R"({"kind":"map","atMs":1,"mapId":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"revive","atMs":1,"actor":2,"source":"teleport"})", "unknown variant `teleport`"},
        {R"(["death",1])", "invalid length 1, expected struct variant Event::Death with 2 elements"},
        {R"(["death",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["hp",1,2,3])", "invalid length 3, expected struct variant Event::Hp with 4 elements"},
        {R"({"kind":"death","atMs":1,"actor":2} x)", "trailing characters"},
        {R"({"kind":"death","atMs":1,"actor":2)", "EOF while parsing an object"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string error = error_of(text);
        // Only the start of the message is compared, so a case can leave out the position or the
        // list of variants. The first case does pin the position: its text has 20 characters, and
        // column 21 is just past them.
        EXPECT_TRUE(error.starts_with(expected)) << text << "\n  got: " << error;
    }
}

TEST(ReplayEvent, EqualityAndSavedBossEvents) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Event a = AimEvent{1, 2, 3, 4, {nan, 0, 0}, 1};
    EXPECT_NE(a, a);  // NaN equals nothing
    // Fields compare as floats do, so events differing only in the sign of a zero are equal
    // although their texts differ.
    EXPECT_EQ((Event{AimEvent{1, 2, 3, 4, {0.0f, 0, 0}, 1}}), (Event{AimEvent{1, 2, 3, 4, {-0.0f, 0, 0}, 1}}));
    // Both hold the time 1 and actor 2, so the kind itself must take part in the comparison.
    EXPECT_NE((Event{DeathEvent{1, 2}}), (Event{ReviveEvent{1, 2, ReviveSource::Hp}}));

    // The set is keyed by the event's written text. The two gauges differ in time and give two
    // entries, the repeated boss target gives one, and the death event adds none: 2 + 1 + 0 = 3.
    std::set<std::string> seen;
    note_saved_boss_event(seen, GaugeEvent{1, 9, 5, 10, GaugeState::Open});
    note_saved_boss_event(seen, GaugeEvent{2, 9, 5, 10, GaugeState::Open});
    note_saved_boss_event(seen, BossTargetEvent{3, 4});
    note_saved_boss_event(seen, BossTargetEvent{3, 4});
    note_saved_boss_event(seen, DeathEvent{3, 4});
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen.contains(R"({"kind":"bossTarget","atMs":3,"target":4})"));
}

}  // namespace
}  // namespace replay
