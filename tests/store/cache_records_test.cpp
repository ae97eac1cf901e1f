/*
 * Checks how JSON text, or an already parsed JSON value, becomes the cached records for a
 * character's identity, bonuses and saved skins, and how bonuses are written back. Accepted inputs
 * are compared field by field or as whole records. Refused inputs go through one table-driven
 * helper that strips the position from the error, so a table states just the message. The tests
 * run from the smallest record outward: identity, then bonuses, then the skins map, then the
 * versioned envelopes around the maps. They share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "store/cache_records.h"

namespace store {
namespace {

// Error texts read from text end with the position; the tables here compare
// the message without it.
std::string without_position(const std::string& error) {
    const auto at = error.rfind(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// One table row: the input handed to the reader and the exact message expected, written without
// its position.
struct Refusal {
    std::string text;
    std::string error;
};

// Read is a template parameter so that readers with different result types can share the tables. A
// fatal assertion returns from this helper alone: once an input is wrongly accepted, the remaining
// rows are skipped, but the calling test goes on.
template <typename Read>
void expect_refusals(Read read, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        // The loop reports the same source line for each row, so the trace is what tells which
        // input failed.
        SCOPED_TRACE(c.text);
        auto result = read(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(without_position(result.error()), c.error);
        // The comparison above would also pass for an error with no position, so its presence is
        // checked separately.
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

// A record can be read by key or by place. The places follow the written key order (charNo,
// serverId, nickname, jobId), which differs from the struct's member order, so `[5, 2001, "Name",
// 7]` has to equal `{"Name", 5, 7, 2001}`. Unknown keys in the object form are skipped.
TEST(CacheRecords, CharIdentityFormsAndRefusals) {
    auto object = deserialize_char_identity(R"({"nickname":"Name","charNo":5,"serverId":2001,"jobId":7,"extra":[1]})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, (CharIdentity{"Name", 5, 7, 2001}));
    auto array = deserialize_char_identity(R"([5, 2001, "Name", 7])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (CharIdentity{"Name", 5, 7, 2001}));

    // The rows separate the kinds of failure: 65536 is one past the u16 maximum and is an invalid
    // value, while 1.0 and 1e3 are whole numbers but still an invalid type because of how they are
    // written. A short array reports how many elements it had.
    expect_refusals(deserialize_char_identity,
                    {
                        {"{}", "missing field `charNo`"},
                        {R"({"charNo":5,"serverId":1,"jobId":7})", "missing field `nickname`"},
                        {R"([5, 2001, "Name"])", "invalid length 3, expected struct CharIdentity with 4 elements"},
                        {R"([5, 2001, "Name", 7, 8])", "invalid length 5, expected fewer elements in array"},
                        {R"({"charNo":5,"serverId":65536,"nickname":"N","jobId":7})",
                         "invalid value: integer `65536`, expected u16"},
                        {R"({"charNo":-1,"serverId":1,"nickname":"N","jobId":7})",
                         "invalid value: integer `-1`, expected u32"},
                        {R"({"charNo":1.0,"serverId":1,"nickname":"N","jobId":7})",
                         "invalid type: floating point `1.0`, expected u32"},
                        {R"({"charNo":1e3,"serverId":1,"nickname":"N","jobId":7})",
                         "invalid type: floating point `1e3`, expected u32"},
                        {R"({"charNo":1,"serverId":1,"nickname":3,"jobId":7})",
                         "invalid type: integer `3`, expected a string"},
                        {R"({"charNo":1,"charNo":2,"serverId":1,"nickname":"N","jobId":7})",
                         "duplicate field `charNo`"},
                        {R"("text")", "invalid type: string \"text\", expected struct CharIdentity"},
                    });
    // An unknown key's value must still be well-formed; nothing may follow.
    EXPECT_FALSE(deserialize_char_identity(R"({"charNo":5,"serverId":1,"nickname":"N","jobId":7,"x":[})"));
    EXPECT_FALSE(deserialize_char_identity(R"({"charNo":5,"serverId":1,"nickname":"N","jobId":7} x)"));
    // Whitespace is the one thing accepted after the closing brace.
    EXPECT_TRUE(deserialize_char_identity("{\"charNo\":5,\"serverId\":1,\"nickname\":\"N\",\"jobId\":7} \n\t"));
}

// Lines and columns count from 1. On the second line `"serverId":` fills columns 1 to 11, so
// column 12 is the first digit of the refused number, not the place after it.
TEST(CacheRecords, ErrorPositionIsWhereReadingStopped) {
    auto read = deserialize_char_identity("{\"charNo\":5,\n\"serverId\":70000,\"nickname\":\"N\",\"jobId\":7}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid value: integer `70000`, expected u16 at line 2 column 12");
}

// Leaves out identity, ownedPets, petSouls, farmingPetIds, wings and equippedWingId, so reading it
// exercises their defaults.
constexpr const char* kMinimalBonuses = R"({"genus":[],"petCount":0,"petEffects":{}})";

// For ownedPets and petSouls, a missing key and null both give no value, whereas `[]` and `{}`
// give a value that is present and empty. Code that changes either reader must keep the two states
// apart.
TEST(CacheRecords, BonusesDefaultsAndNulls) {
    auto minimal = deserialize_local_player_bonuses(kMinimalBonuses);
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, LocalPlayerBonuses{});
    EXPECT_FALSE(minimal->owned_pets);
    EXPECT_FALSE(minimal->pet_souls);

    auto nulls = deserialize_local_player_bonuses(
        R"({"genus":[],"petCount":0,"petEffects":{},"ownedPets":null,"petSouls":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->owned_pets);
    EXPECT_FALSE(nulls->pet_souls);

    auto empties = deserialize_local_player_bonuses(
        R"({"genus":[],"petCount":0,"petEffects":{},"ownedPets":[],"petSouls":{}})");
    ASSERT_TRUE(empties) << empties.error();
    ASSERT_TRUE(empties->owned_pets);
    EXPECT_TRUE(empties->owned_pets->empty());
    ASSERT_TRUE(empties->pet_souls);
    EXPECT_TRUE(empties->pet_souls->empty());

    // Seven elements are enough in the array form: the places run up to petEffects, and the two
    // after it, wings and the equipped wing id, fall back to their defaults.
    auto seven = deserialize_local_player_bonuses(R"([{"charNo":1,"serverId":2,"nickname":"N","jobId":3},
        [["atk",1,2,3,-1,"stat","name"]], 4, null, null, [9], {"b":1,"a":2}])");
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->identity, (CharIdentity{"N", 1, 3, 2}));
    ASSERT_EQ(seven->genus.size(), 1u);
    EXPECT_EQ(seven->genus[0], (GenusSlot{"atk", 1, 2, 3, -1, "stat", "name"}));
    EXPECT_EQ(seven->farming_pet_ids, std::vector<uint32_t>{9});
    EXPECT_EQ(seven->pet_effects.begin()->first, "a");
    EXPECT_TRUE(seven->wings.empty());
    EXPECT_EQ(seven->equipped_wing_id, 0u);
}

TEST(CacheRecords, BonusesRefusals) {
    // The length in an array error is the index of the first element that may not be missing. For
    // `[]`, identity at index 0 has a default and genus at index 1 has none, giving 1. With three
    // elements, indexes 3 to 5 may be absent and petEffects at 6 may not, giving 6. Also,
    // identity, wings and farmingPetIds can be left out but refuse an explicit null.
    expect_refusals(
        deserialize_local_player_bonuses,
        {
            {"{}", "missing field `genus`"},
            {R"({"genus":[],"petCount":0})", "missing field `petEffects`"},
            {"[]", "invalid length 1, expected struct LocalPlayerBonuses with 9 elements"},
            {R"([{"charNo":1,"serverId":2,"nickname":"N","jobId":3},[],0])",
             "invalid length 6, expected struct LocalPlayerBonuses with 9 elements"},
            {R"({"identity":null,"genus":[],"petCount":0,"petEffects":{}})",
             "invalid type: null, expected struct CharIdentity"},
            {R"({"wings":null,"genus":[],"petCount":0,"petEffects":{}})", "invalid type: null, expected a sequence"},
            {R"({"farmingPetIds":null,"genus":[],"petCount":0,"petEffects":{}})",
             "invalid type: null, expected a sequence"},
            {R"({"genus":[],"petCount":-1,"petEffects":{}})", "invalid value: integer `-1`, expected u32"},
            {R"({"genus":[],"petCount":1.0,"petEffects":{}})", "invalid type: floating point `1.0`, expected u32"},
            {R"({"genus":[],"petCount":0,"petCount":1,"petEffects":{}})", "duplicate field `petCount`"},
            {R"({"genus":[{"genusType":"a","slot":256,"grade":0,"optid":0,"value":0,"stat":"","name":""}],
                 "petCount":0,"petEffects":{}})",
             "invalid value: integer `256`, expected u8"},
            {R"({"genus":[{}],"petCount":0,"petEffects":{}})", "missing field `genusType`"},
            {R"({"genus":[],"petCount":0,"petEffects":{},"wings":[{}]})", "missing field `wingId`"},
            {R"({"genus":[],"petCount":0,"petEffects":{"a":"1"}})", "invalid type: string \"1\", expected i64"},
            {R"({"genus":[],"petCount":0,"petEffects":{},"petSouls":{"x":1}})",
             "invalid value: expected key to be a number in quotes"},
            {R"({"genus":[],"petCount":0,"petEffects":{},"ownedPets":[{"petId":1}]})", "missing field `level`"},
        });
    // The nesting of unknown members is bounded.
    const std::string deep = std::string(R"({"genus":[],"petCount":0,"petEffects":{},"x":)") + std::string(500, '[') +
                             std::string(500, ']') + "}";
    EXPECT_FALSE(deserialize_local_player_bonuses(deep));
    // Oversize text is refused before parsing.
    const std::string big = std::string(kMinimalBonuses) + std::string(kMaxCacheRecordTextBytes, ' ');
    // The padding is plain whitespace after a valid record, so size is the sole reason for
    // refusal.
    auto oversize = deserialize_local_player_bonuses(big);
    ASSERT_FALSE(oversize);
    EXPECT_NE(oversize.error().find("larger than"), std::string::npos);
}

// Values are picked to make ordering and escaping visible: souls 2 and 10 sort differently as
// numbers and as text, petEffects are given as b then a, the farming ids run downward, and the
// nickname holds a quote and a non-ASCII letter. The count of 9 beside two owned pets shows that
// the two are not checked against each other.
LocalPlayerBonuses full_bonuses() {
    LocalPlayerBonuses b;
    b.identity = CharIdentity{"Zoë \"Q\"", 0x40000005, 7, 2101};
    b.genus = {GenusSlot{"attack", 1, 3, 12, 150, "Attack", "Fang"}, GenusSlot{"defense", 0, 0, 0, -4, "", ""}};
    b.pet_count = 9;
    b.owned_pets = std::vector<OwnedPet>{{4000001, 3}, {4000002, 0}};
    b.pet_souls = std::map<uint32_t, uint32_t>{{2, 5}, {10, 1}};
    b.farming_pet_ids = {4000002, 4000001};
    b.pet_effects = {{"b", 2}, {"a", -1}};
    b.wings = {WingEntry{501, "Feather", "Rare", 4, true, {{"hp", 100}}, {{"speed", 2}}}};
    b.equipped_wing_id = 501;
    return b;
}

TEST(CacheRecords, BonusesRoundTripThroughTheOneWriter) {
    const LocalPlayerBonuses b = full_bonuses();
    const std::string text = common::json::to_text(b);
    // Keys in stored order, souls in numeric key order, text maps by bytes.
    EXPECT_TRUE(
        text.starts_with(R"({"identity":{"charNo":1073741829,"serverId":2101,"nickname":"Zoë \"Q\"","jobId":7},"genus")"))
        << text;
    EXPECT_NE(text.find(R"("petSouls":{"2":5,"10":1},"farmingPetIds":[4000002,4000001],"petEffects":{"a":-1,"b":2})"),
              std::string::npos)
        << text;
    auto back = deserialize_local_player_bonuses(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, b);

    // The same text goes through the second reader, which starts from a parsed value, and must
    // give the same record.
    auto value = parse_local_player_bonuses_value(common::json::Json::parse(text));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, b);

    // Left out when absent or empty.
    const std::string minimal = common::json::to_text(LocalPlayerBonuses{});
    // Absent ownedPets and petSouls and an empty farmingPetIds are omitted, yet empty wings are
    // still written as `[]`.
    EXPECT_EQ(minimal, R"({"identity":{"charNo":0,"serverId":0,"nickname":"","jobId":0},"genus":[],"petCount":0,)"
                       R"("petEffects":{},"wings":[],"equippedWingId":0})");
}

// Errors are compared whole here, since a parsed value no longer has positions to report.
TEST(CacheRecords, ValueFormDiffersOnlyInRepeatsLengthAndPositions) {
    // The earlier parse kept one of the repeated keys: no duplicate error.
    auto repeated = parse_local_player_bonuses_value(
        common::json::Json::parse(R"({"genus":[],"petCount":1,"petCount":2,"petEffects":{}})"));
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->pet_count, 2u);

    // Ten elements against the nine the record has; the message gives the full length of the
    // array.
    auto long_array = parse_local_player_bonuses_value(
        common::json::Json::parse(R"([{"charNo":1,"serverId":2,"nickname":"N","jobId":3},[],0,null,null,[],{},[],0,1])"));
    ASSERT_FALSE(long_array);
    EXPECT_EQ(long_array.error(), "invalid length 10, expected fewer elements in array");

    auto wrong = parse_local_player_bonuses_value(common::json::Json::parse(R"({"genus":[],"petCount":-1})"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid value: integer `-1`, expected u32");
}

// Repeated keys inside the skins map are data, so the last one wins and "12" ends as 3. A repeated
// `skins` field of the record is refused as a duplicate.
TEST(CacheRecords, SavedSkinsMapKeys) {
    auto read = deserialize_saved_skins_map(
        R"({"b":{"captured_at_ms":5,"skins":{"12":1,"0":4294967295,"12":3}},"a":[6,{}]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("b").skins, (std::map<uint32_t, uint32_t>{{0, 4294967295u}, {12, 3}}));
    EXPECT_EQ(read->at("a").captured_at_ms, 6);

    std::vector<Refusal> cases;
    // None of these is an integer from first to last character, so each gets the key message. "-1"
    // and "4294967296" below do read as integers and fail on the u32 range instead.
    for (const char* key : {"x", " 12", "12x", "-", ""}) {
        cases.push_back({std::string(R"({"a":{"captured_at_ms":5,"skins":{")") + key + R"(":1}}})",
                         "invalid value: expected key to be a number in quotes"});
    }
    cases.push_back({R"({"a":{"captured_at_ms":5,"skins":{"-1":1}}})", "invalid value: integer `-1`, expected u32"});
    cases.push_back({R"({"a":{"captured_at_ms":5,"skins":{"4294967296":1}}})",
                     "invalid value: integer `4294967296`, expected u32"});
    cases.push_back({R"({"a":{}})", "missing field `captured_at_ms`"});
    cases.push_back({R"({"a":{"captured_at_ms":5,"skins":{},"skins":{}}})", "duplicate field `skins`"});
    cases.push_back({R"([])", "invalid type: sequence, expected a map"});
    expect_refusals(deserialize_saved_skins_map, cases);
}

// An envelope pairs a version `v` with a map `chars`, in that order when written as an array. The
// bare map reader takes the same entries with no envelope around them.
TEST(CacheRecords, Envelopes) {
    auto file = deserialize_bonuses_cache_file(std::string(R"({"v":7,"chars":{"k":)") + kMinimalBonuses + "}}");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->v, 7u);
    EXPECT_EQ(file->chars.size(), 1u);
    auto array = deserialize_bonuses_cache_file(R"([2, {}])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(array->chars.empty());
    auto missing = deserialize_bonuses_cache_file(R"({"chars":{}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(without_position(missing.error()), "missing field `v`");
    auto bare = deserialize_bonuses_map(std::string(R"({"k":)") + kMinimalBonuses + "}");
    ASSERT_TRUE(bare) << bare.error();

    // Both levels use the array form: the envelope as version and map, and the entry as capture
    // time and skins.
    auto skins = deserialize_skin_cache(R"([1, {"a":[1600000000000, {"1000000":2}]}])");
    ASSERT_TRUE(skins) << skins.error();
    EXPECT_EQ(skins->v, 1);
    auto wide = deserialize_skin_cache(R"({"v":256,"chars":{}})");
    ASSERT_FALSE(wide);
    EXPECT_EQ(without_position(wide.error()), "invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace store
