/*
 * Builds player frames byte by byte, decodes them and checks what ends up in the store. The
 * PlayerSpawn tests read one entity back as a set of optionals, so a missing value differs from a
 * zero. The region has to be recorded before a frame is decoded, because it decides whether combat
 * power is bound. The SpawnTail tests need no store: they hand raw tails to the individual readers
 * and look at what is returned.
 */
#include "protocol/decoders/player_spawn.h"

#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include "logging/logger.h"
#include "player_frames.h"
#include "protocol/opcode_dispatch.h"
#include "store/classify.h"
#include "store/identities.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

struct Seen {
    std::optional<std::string> name;
    std::optional<uint8_t> class_index;
    std::optional<uint16_t> server;
    std::optional<std::string> tag;
    std::optional<int64_t> max_hp;
    std::optional<int64_t> hp;
    std::optional<uint64_t> gear_score;
    std::optional<uint64_t> combat_power;
};

// Uses find because operator[] would insert a missing key and cannot be called on a const map.
template <typename Map, typename Key>
auto find_opt(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

struct PlayerSpawn : ::testing::Test {
    DecodeFixture f;

    void decode(const Bytes& frame) { decode_player_spawn(*f.processor, view(frame)); }

    // Takes the shared lock itself, so a caller must not already hold the store mutex: locking a
    // std::shared_mutex twice on one thread is undefined behaviour.
    Seen seen(uint32_t entity) const {
        std::shared_lock lock(f.store->mutex);
        const auto& s = f.store->data;
        Seen out;
        out.name = find_opt(s.nicknames, entity);
        out.class_index = find_opt(s.class_by_entity, entity);
        out.server = find_opt(s.entity_server, entity);
        out.tag = find_opt(s.server_tags, entity);
        out.max_hp = find_opt(s.max_hp, entity);
        out.hp = find_opt(s.current_hp, entity);
        if (auto gs = find_opt(s.gear_score_by_entity_named, entity)) out.gear_score = gs->gear_score;
        if (auto cp = find_opt(s.combat_power_by_entity_named, entity)) out.combat_power = cp->combat_power;
        return out;
    }
};

Bytes full_tail(int64_t power) { return join({hp_block(5000, 8000), gear_score_block(45, 2345), power_trailer(power)}); }

Bytes other_character(uint32_t entity, std::string_view name, uint32_t job, const Bytes& tail) {
    return framed(join({{0x45, 0x36}, name_record(entity, name), le32(job), tail}));
}

TEST_F(PlayerSpawn, OtherCharacterStatusRecordsTheWholePlayer) {
    store::record_region(*f.store, "TW");
    decode(other_character(4321, "[SIE]Kaiser", 26, full_tail(123'456)));
    const Seen p = seen(4321);
    EXPECT_EQ(p.name, "Kaiser");
    EXPECT_EQ(p.class_index, 4);  // job 25..28: Sorcerer
    EXPECT_EQ(p.server, 1001);
    EXPECT_EQ(p.tag, "SIE");
    EXPECT_EQ(p.max_hp, 8000);
    EXPECT_EQ(p.hp, 5000);
    EXPECT_EQ(p.gear_score, 2345u);
    EXPECT_EQ(p.combat_power, 123'456u);
}

TEST_F(PlayerSpawn, ThroughTheDispatcherTheSameFrameIsDecodedOnce) {
    store::record_region(*f.store, "TW");
    Recorder recorder;
    f.processor->split_observer = &recorder;
    dispatch_frame(*f.processor, view(other_character(4322, "Mira", 30, full_tail(99'000))));
    EXPECT_TRUE(recorder.ran("player_spawn_early"));
    EXPECT_FALSE(recorder.ran("player_spawn"));
    EXPECT_EQ(seen(4322).name, "Mira");
    EXPECT_EQ(seen(4322).class_index, 5);
}

TEST_F(PlayerSpawn, JobCodesMapToClassesInBlocksOfFour) {
    struct Case {
        uint32_t job;
        std::optional<uint8_t> class_index;
    };
    // The cases sit on block edges. Blocks start at 5, so job 21 is in block (21 - 5) / 4 = 4, yet
    // its class is 6: class numbers do not follow block order. Jobs 41 and 44 bound a gap without
    // a class, 45 and 48 share class 8 with 40, and 49 is past the end.
    const Case cases[] = {{5, 0},  {12, 1}, {13, 2}, {20, 3},           {21, 6},           {28, 4},
                          {32, 5}, {33, 7}, {40, 8}, {41, std::nullopt}, {44, std::nullopt}, {45, 8},
                          {48, 8}, {49, std::nullopt}};
    uint32_t entity = 5000;
    for (const Case& c : cases) {
        // A new id for each case, 5001 to 5014, keeps a class stored earlier from showing up where
        // none is expected.
        ++entity;
        decode(other_character(entity, "Jobber", c.job, {}));
        EXPECT_EQ(seen(entity).class_index, c.class_index) << c.job;
    }
}

Bytes spawn_metadata(uint32_t entity, const Bytes& after_id) { return framed(join({{0x44, 0x36}, varint(entity), after_id})); }

// The length is a single byte, so a name must stay at or below 255 bytes for it to match the text.
Bytes spawn_name(uint8_t marker, std::string_view name, uint32_t job) {
    return join({{marker, static_cast<uint8_t>(name.size())}, text(name), le32(job)});
}

// A name field may start at 12 positions after the id. For 600 the 07 field takes 1 + 1 + 2 + 4 =
// 8 bytes, so the 17 field starts at offset 8 and wins. For 603 the zero byte and the 11 bytes of
// "Early" push it to offset 12, one past the last position 11.
TEST_F(PlayerSpawn, MetadataPrefersMarkerSeventeenAndAcceptsSevenAlone) {
    decode(spawn_metadata(600, join({spawn_name(0x07, "Ea", 9), spawn_name(0x17, "Lt", 9)})));
    EXPECT_EQ(seen(600).name, "Lt");
    decode(spawn_metadata(603, join({{0x00}, spawn_name(0x07, "Early", 9), spawn_name(0x17, "Later", 9)})));
    EXPECT_EQ(seen(603).name, "Early") << "the 17 field starts beyond the 12 positions";
    decode(spawn_metadata(601, join({spawn_name(0x07, "Sev", 9), Bytes(3, 0)})));
    EXPECT_EQ(seen(601).name, "Sev");
    EXPECT_EQ(seen(601).class_index, 1);
    // Job 50 is above the highest mapped code 48, so "Zz" is rejected despite its 17 marker and
    // the search goes on to "Right" at offset 8.
    decode(spawn_metadata(602, join({{0x17, 0x02, 'Z', 'z'}, le32(50), spawn_name(0x17, "Right", 16)})));
    EXPECT_EQ(seen(602).name, "Right") << "a name with an implausible job code is passed over";
}

TEST_F(PlayerSpawn, MetadataEntityIdsOutsideTheRangeAreIgnored) {
    for (uint32_t id : {0u, 10'000'000u}) {
        decode(spawn_metadata(id, spawn_name(0x17, "Nobody", 9)));
        EXPECT_FALSE(seen(id).name) << id;
    }
}

// The region is read at decode time: combat power stays unset under KR and is bound under TW,
// while gear score and hp are stored under KR too.
TEST_F(PlayerSpawn, MetadataTailRecordsStatsAndTheRegionDecidesCombatPower) {
    store::record_region(*f.store, "KR");
    {
        logging::LogCapture logs{logging::Level::Info};
        decode(spawn_metadata(700, join({spawn_name(0x17, "Korean", 9), full_tail(55'555)})));
        EXPECT_EQ(logs.matching("[PLAYER_SPAWN_GS] actor=700 name='Korean' gs=2345").size(), 1u);
        EXPECT_EQ(logs.matching("cp_candidate=55555 cp_bound=false").size(), 1u);
        // The logged class is the raw job code 9, not the class index 1 that the job maps to.
        EXPECT_EQ(logs.matching("[OTHER_NICK] entity=700 name='Korean' class=9").size(), 1u);
    }
    EXPECT_EQ(seen(700).gear_score, 2345u);
    EXPECT_EQ(seen(700).combat_power, std::nullopt);
    EXPECT_EQ(seen(700).max_hp, 8000);

    store::record_region(*f.store, "TW");
    decode(spawn_metadata(701, join({spawn_name(0x17, "Taiwan", 9), full_tail(66'666)})));
    EXPECT_EQ(seen(701).combat_power, 66'666u);
}

// Two gear score blocks with different values leave no single answer, so none is stored. The power
// trailer is judged separately and is still bound.
TEST_F(PlayerSpawn, AmbiguousGearScoreStillAllowsCombatPower) {
    store::record_region(*f.store, "TW");
    const Bytes tail = join({gear_score_block(45, 2345), gear_score_block(50, 3000), power_trailer(77'777)});
    logging::LogCapture logs{logging::Level::Info};
    decode(spawn_metadata(800, join({spawn_name(0x17, "Twice", 9), tail})));
    EXPECT_EQ(seen(800).gear_score, std::nullopt);
    EXPECT_EQ(seen(800).combat_power, 77'777u);
    EXPECT_EQ(logs.matching("gs=None cp_candidate=77777 cp_bound=true").size(), 1u);
}

// A length mismatch costs a frame its tail stats, while name and class are still stored. Both
// frame types follow this rule.
TEST_F(PlayerSpawn, AFrameOfTheWrongLengthBindsNameAndClassOnly) {
    store::record_region(*f.store, "TW");
    for (const bool other : {true, false}) {
        const uint32_t entity = other ? 900 : 901;
        Bytes frame = other ? other_character(entity, "Loose", 9, full_tail(12'345))
                            : spawn_metadata(entity, join({spawn_name(0x17, "Loose", 9), full_tail(12'345)}));
        frame.push_back(0x00);  // one byte more than the prefix declares
        decode(frame);
        const Seen p = seen(entity);
        EXPECT_TRUE(p.name) << other;
        EXPECT_EQ(p.class_index, 1) << other;
        EXPECT_FALSE(p.max_hp || p.gear_score || p.combat_power) << other;
    }
}

TEST_F(PlayerSpawn, NamesWithMarkupAreKeptAsPlainText) {
    decode(other_character(950, "Ann<b>&'\"", 9, {}));
    EXPECT_EQ(seen(950).name, "Ann<b>&'\"");
}

TEST(SpawnTail, CombatPowerTrailerForms) {
    struct Case {
        const char* form;
        Bytes tail;
        std::optional<int64_t> power;
    };
    const Bytes marker = le32(533'460'004);
    // B and C are both 23 bytes long and differ in where the power starts: offset 14 in B, after
    // the byte 03, and offset 13 in C. In the tail with byte 1, reading at offset 13 would give 1
    // + 41'000 * 256 = 10'496'001, which must not be returned either.
    const Case cases[] = {
        {"A", power_trailer(40'000), 40'000},
        {"A other marker", power_trailer(40'000, 533'460'006), 40'000},
        {"A unknown marker", power_trailer(40'000, 533'460'002), std::nullopt},
        {"A zero power", power_trailer(0), std::nullopt},
        {"B", join({{0x09}, marker, le32(5000), le32(12), {0x03}, le64(41'000), {0x00}}), 41'000},
        {"C", join({{0x09}, marker, le32(5000), le32(12), le64(42'000), {0x00, 0x01}}), 42'000},
        {"byte 1 before power", join({{0x09}, marker, le32(5000), le32(12), {0x01}, le64(41'000), {0x00}}),
         std::nullopt},
        {"v too small", join({{0x09}, marker, le32(99), le32(12), le64(42'000), {0x00, 0x00}}), std::nullopt},
        {"c too large", join({{0x09}, marker, le32(5000), le32(129), le64(42'000), {0x00, 0x00}}), std::nullopt},
        {"short", Bytes(20, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = read_combat_power_candidate(view(c.tail));
        EXPECT_EQ(got ? std::optional<int64_t>(got->combat_power) : std::nullopt, c.power) << c.form;
    }
}

// Current may equal maximum, but the maximum has to be above 0; 4'294'967'296 is 2^32, one more
// than a 32-bit unsigned number can hold.
TEST(SpawnTail, HpBlockChecks) {
    EXPECT_TRUE(read_spawn_hp_block(view(hp_block(10, 10))));
    EXPECT_FALSE(read_spawn_hp_block(view(hp_block(11, 10)))) << "current above maximum";
    EXPECT_FALSE(read_spawn_hp_block(view(hp_block(0, 0)))) << "maximum 0";
    EXPECT_FALSE(read_spawn_hp_block(view(hp_block(1, 4'294'967'296)))) << "maximum too large";
    Bytes bad_float = hp_block(10, 10);
    bad_float[7] = 0x7F;  // the first float becomes NaN-ish or huge
    // With 7F above it, this byte completes an all-ones exponent and sets mantissa bits, so the
    // little-endian float in bytes 4..7 is NaN, for which comparisons such as < and > are false.
    bad_float[6] = 0xFF;
    EXPECT_FALSE(read_spawn_hp_block(view(bad_float)));
    const Bytes whole = hp_block(10, 10);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        EXPECT_FALSE(read_spawn_hp_block(view(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))))) << cut;
    }
}

TEST(SpawnTail, GearScoreNeedsRoomAfterTheMarkerAndOneMatch) {
    const Bytes one = gear_score_block(45, 2345);
    EXPECT_EQ(scan_gear_score(view(one), 0).value, 2345);
    const Bytes cut(one.begin(), one.end() - 1);
    // The second argument is the value handed back when nothing is found, so 7 comes back
    // unchanged here.
    EXPECT_FALSE(scan_gear_score(view(cut), 7).found);
    EXPECT_EQ(scan_gear_score(view(cut), 7).value, 7);
    // Two complete blocks, 2345 and 2346, count as no match rather than as the first or the last.
    const Bytes two = join({one, gear_score_block(45, 2346)});
    EXPECT_FALSE(scan_gear_score(view(two), 0).found);
}

}  // namespace
}  // namespace protocol
