/*
 * Checks the JSON form of a replay record and the strict Base64 that carries its frame bytes. One
 * record exists twice, as the text kFixture and as the object built by fixture(), and writing and
 * reading must turn each into the other exactly. The refusal cases change one spot of that text
 * through with() and look for the expected error. A change to the format therefore needs both
 * versions of the record changed together.
 */
#include "replay/replay_data.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_reader.h"

namespace replay {
namespace {

// Frames share their bytes as a constant vector, so copying a frame does not copy its data.
FrameBytes bytes_of(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

// Every optional shape: null available time, actors with and without mob code
// and owner, a server frame, segments with both and with one address, empty
// bytes, a buff with null optionals and a heal.
constexpr std::string_view kFixture =
    R"({"version":2,"startMs":1000,"fightStartMs":6000,"endMs":9000,"complete":false,"availableFromMs":null,)"
    R"("captureLossCount":1,"captureMissingBytes":18446744073709551615,)"
    R"("actors":[{"id":-1,"nickname":"Ann \"A\"","mobCode":null,"owner":null,"canonicalId":-1},)"
    R"({"id":5,"nickname":"","mobCode":2000100,"owner":-1,"canonicalId":5}],)"
    R"("initial":[{"kind":"map","atMs":900,"mapId":12}],)"
    R"("events":[{"kind":"death","atMs":1000,"actor":5}],)"
    R"("frames":[{"atMs":1000,"sequence":1,"direction":"serverFrame","flow":null,"bytes":"BhI0"},)"
    R"({"atMs":1001,"sequence":3,"direction":"serverTcp","flow":[7000,65535],"tcp":[4294967295,0],)"
    R"("endpoints":["10.0.0.1",null],"bytes":""},)"
    R"({"atMs":1002,"sequence":4,"direction":"clientTcp","flow":[1,2],"tcp":[3,4],)"
    R"("endpoints":["10.0.0.2","10.0.0.1"],"bytes":"AQ=="}],)"
    R"("buffs":[{"abnormalId":null,"effectLevel":null,"entityId":-1294967296,"skillCode":1,"slot":2,)"
    R"("startMs":3,"endMs":0,"casterId":0,"isToggle":true}],)"
    R"("heals":[{"healerId":1,"targetId":2,"skillCode":-3,"amount":4294967295,"eff":10,"tsMs":5}]})";

// Must match kFixture field by field. Fields not set here, such as version, complete and
// available_from_ms, rely on their defaults to produce the text.
ReplayData fixture() {
    ReplayData d;
    d.start_ms = 1000;
    d.fight_start_ms = 6000;
    d.end_ms = 9000;
    d.capture_loss_count = 1;
    // The largest 64-bit value: a reader that went through a double could not return it exactly.
    d.capture_missing_bytes = UINT64_MAX;
    d.actors = {{-1, "Ann \"A\"", std::nullopt, std::nullopt, -1}, {5, "", 2000100, -1, 5}};
    d.initial = {MapEvent{900, 12}};
    d.events = {DeathEvent{1000, 5}};
    // With no flow the key is still written, as null, while missing tcp and endpoints leave their
    // keys out. The bytes 06 12 34 become "BhI0".
    RawFrame server{1000, 1, "serverFrame", std::nullopt, std::nullopt, nullptr, bytes_of({6, 0x12, 0x34})};
    RawFrame tcp{1001,
                 3,
                 "serverTcp",
                 std::array<uint16_t, 2>{7000, 65535},
                 std::array<uint32_t, 2>{4294967295u, 0},
                 std::make_shared<const Endpoints>(Endpoints{"10.0.0.1", std::nullopt}),
                 bytes_of({})};
    RawFrame client{1002,
                    4,
                    "clientTcp",
                    std::array<uint16_t, 2>{1, 2},
                    std::array<uint32_t, 2>{3, 4},
                    std::make_shared<const Endpoints>(Endpoints{"10.0.0.2", "10.0.0.1"}),
                    bytes_of({1})};
    d.frames = {server, tcp, client};
    // Large ids are kept as signed numbers: -1294967296 has the same 32 bits as 3000000000.
    d.buffs = {BuffRecord{std::nullopt, std::nullopt, -1'294'967'296, 1, 2, 3, 0, 0, true}};
    d.heals = {HealRecord{1, 2, -3, 4294967295, 10, 5}};
    return d;
}

TEST(ReplayData, FixtureWrittenByteForByteAndReadBack) {
    const ReplayData d = fixture();
    const std::string text = common::json::to_text(d);
    EXPECT_EQ(text, kFixture);
    auto back = common::json::from_text<replay::ReplayData>(text);
    ASSERT_TRUE(back) << back.error();
    // The parsed frames own new buffers, so this holds only if equality compares the bytes and
    // endpoints themselves and not the pointers to them.
    EXPECT_EQ(*back, d);
    // Writing the parsed record again shows that reading lost nothing, including the difference
    // between null and absent keys.
    EXPECT_EQ(common::json::to_text(*back), kFixture);
}

// Objects may also come as arrays, whose values are matched by position. Absent values then need a
// null to hold their place, as in the first frame, whereas the object form may leave the key out.
TEST(ReplayData, ArrayFormsAndMissingOptionals) {
    // The whole record by position, with an actor, a frame and records in
    // array form; optional keys of the object forms left out.
    const std::string text =
        R"([2,1,2,3,true,null,0,0,[[1,"a",null,null,1]],[],[["death",5,6]],)"
        R"([[10,1,"serverFrame",null,null,null,"AAEC"],{"atMs":11,"sequence":2,"direction":"x","bytes":""}],)"
        R"([[null,null,1,2,3,4,5]],[[1,2,3,4,5,6]]])";
    auto d = common::json::from_text<replay::ReplayData>(text);
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(d->complete);
    EXPECT_FALSE(d->available_from_ms);
    ASSERT_EQ(d->frames.size(), 2u);
    EXPECT_EQ(*d->frames[0].bytes, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_FALSE(d->frames[1].flow || d->frames[1].tcp || d->frames[1].endpoints);
    // The buff array stops after seven values, so the caster and the toggle flag take their
    // defaults.
    EXPECT_EQ(d->buffs[0].caster_id, 0);
    EXPECT_FALSE(d->buffs[0].is_toggle);
    // An event in array form starts with its kind, then its time and actor.
    EXPECT_EQ(d->events[0], (Event{DeathEvent{5, 6}}));
}

// Returns kFixture with the first occurrence of from replaced. If from is not found, the test
// fails but continues with the unchanged text, so a case cannot silently test nothing.
std::string with(std::string_view from, std::string_view to) {
    std::string text(kFixture);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ReplayData, Refusals) {
    // An empty expected text means the input must be accepted: unknown keys are ignored even when
    // repeated, and an escaped "=" is decoded before Base64 sees it. Numbers are checked against
    // the width of their field, so 70000 fails as u16. "AR==" is refused because R leaves non-zero
    // bits behind the single byte, where Q in "AQ==" leaves zeros. An escaped line feed gets as
    // far as the Base64 check, but a raw one already fails as JSON.
    const std::pair<std::string, const char*> cases[] = {
        {with(R"(,"heals":[{"healerId":1,"targetId":2,"skillCode":-3,"amount":4294967295,"eff":10,"tsMs":5}])", ""),
         "missing field `heals`"},
        {with(R"("version":2,)", R"("version":2,"version":2,)"), "duplicate field `version`"},
        {with(R"("version":2,)", R"("version":2,"extra":[1,2],"extra":3,)"), ""},
        {with(R"("flow":[1,2])", R"("flow":[1,2,3])"), "invalid length 3, expected 2 elements in sequence"},
        {with(R"("flow":[1,2])", R"("flow":[70000,2])"), "invalid value: integer `70000`, expected u16"},
        {with(R"("tcp":[3,4])", R"("tcp":[4294967296,4])"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("sequence":1)", R"("sequence":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("id":5)", R"("id":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
        {with(R"("bytes":"AQ==")", R"("bytes":"AQ")"), "Invalid Base64 length"},
        {with(R"("bytes":"AQ==")", R"("bytes":"AQ=\n=")"), "Invalid Base64"},
        {with(R"("bytes":"AQ==")", R"("bytes":"AQ\u003d=")"), ""},  // the escape reads as "="
        {with(R"("bytes":"AQ==")", R"("bytes":"-_8=")"), "Invalid Base64 symbol"},
        {with(R"("bytes":"AQ==")", R"("bytes":"AR==")"), "Invalid Base64 last symbol"},
        {with(R"("bytes":"AQ==")", R"("bytes":"AQ=A")"), "Invalid Base64 padding"},
        {with(R"("bytes":"AQ==")", R"("bytes":null)"), "invalid type: null, expected a Base64 string"},
        {with(R"("endpoints":["10.0.0.1",null])", R"("endpoints":["10.0.0.1"])"),
         "invalid length 1, expected an array of length 2"},
        {with(R"({"id":5,)", R"({"id":5,"id":5,)"), "duplicate field `id`"},
        {with(R"("complete":false)", R"("complete":0)"), "invalid type: integer `0`, expected a boolean"},
        {"[2,1,2,3]", "invalid length 4, expected struct ReplayData with 14 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct ReplayData"},
        {with(R"("heals")", R"("heals")").append(" 1"), "trailing characters"},
        {with(R"("bytes":"AQ==")", "\"bytes\":\"AQ=\n=\""), "control character"},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = common::json::from_text<replay::ReplayData>(text);
        // The first character tells an accepted case from a refusal.
        if (*expected == '\0') {
            EXPECT_TRUE(parsed) << text << ": " << parsed.error();
            continue;
        }
        ASSERT_FALSE(parsed) << text;
        // Only a part of the message is required, so the rest of its wording may vary.
        EXPECT_NE(parsed.error().find(expected), std::string::npos) << parsed.error();
    }
}

TEST(Base64, RoundTripAndStrictness) {
    // Lengths 0 to 7 cover every remainder by three, so no padding, one sign and two signs all
    // occur.
    for (size_t n = 0; n < 8; ++n) {
        std::vector<uint8_t> bytes(n);
        // The values differ from byte to byte and wrap at 256: the second is 0xF0 + 37 = 277,
        // stored as 21.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i * 37);
        std::string text;
        common::append_base64(text, bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = common::decode_base64_strict(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
    // Covers cut groups, padding in the wrong place, unused bits that are not zero ("AB==" and
    // "AAB="), data after padding, and white space.
    for (const char* bad : {"A", "AB", "ABC", "A===", "=AAA", "AA=A", "AB==", "AAB=", "AA==AA==", "AA A", "AA\nA"}) {
        EXPECT_FALSE(common::decode_base64_strict(bad)) << bad;
    }
    // Uses both special signs of the standard alphabet. The same bytes in the URL form, "-_8=",
    // are among the refusals above.
    EXPECT_EQ(*common::decode_base64_strict("+/8="), (std::vector<uint8_t>{0xFB, 0xFF}));
}

}  // namespace
}  // namespace replay
