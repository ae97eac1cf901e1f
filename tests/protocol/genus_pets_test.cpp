/*
 * Checks how genus slots, pets and wings are found in raw bytes, how pet souls turn into levels,
 * and how the results reach the store and the cache file. The scan tests hide built patterns
 * between filler bytes and compare the capture that comes back. The soul tests change a
 * LocalPlayerBonuses record directly. The store tests go through a processor under a fixed clock:
 * before the own character is known, changes go to a pending login capture with a 60,000 ms
 * window; afterwards they go to that character's record and are saved.
 */
#include "protocol/decoders/genus_pets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/clock.h"
#include "game_frames.h"
#include "protocol/stream_processor.h"
#include "store/cache_records.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;
using store::LocalPlayerBonuses;
using store::OwnedPet;
using store::StatMap;

constexpr uint32_t kBrawler = 30'100'300;  // catalogued wings
constexpr uint32_t kLesser = 30'200'600;
constexpr uint32_t kSpecial = 30'100'700;

Bytes fill(size_t n) { return Bytes(n, 0xFF); }  // matches no pattern

// Twelve bytes: index, grade, 16-bit stat, 64-bit value. The index has to count up from 0 within a
// group.
Bytes entry(uint8_t index, uint16_t stat, uint64_t value, uint8_t grade = 4) {
    return join({{index, grade}, le16(stat), le64(value)});
}
// A group head with entry 0 and further entries 1.. at the given gaps.
Bytes group(std::vector<size_t> gaps, uint16_t stat = 1) {
    // Three head bytes, then entry 0 with value 100. gaps[k] is the number of filler bytes before
    // entry k + 1, so group({0, 5}) has three entries, the last one five bytes behind the second.
    Bytes out = join({{3, 1, 2}, entry(0, stat, 100)});
    for (size_t k = 0; k < gaps.size(); ++k) {
        out = join({out, fill(gaps[k]), entry(static_cast<uint8_t>(k + 1), static_cast<uint16_t>(stat + k + 1), 200 + k)});
    }
    return out;
}
// Four leading bytes, then id and level as 32-bit values, 12 bytes in all. Pets joined without
// filler form one run.
Bytes pet(uint32_t id, uint32_t level) { return join({{0xAA, 0xBB, 0xCC, 0xDD}, le32(id), le32(level)}); }
Bytes wing(uint32_t id, uint8_t level) { return join({le32(id), {level}}); }
// A head of 1 and four zeros, the count, then a position byte and an id per wing. Positions run
// from 1 unless given; a given list must be as long as ids, since it is indexed by the same j.
Bytes equipped(std::vector<uint32_t> ids, std::vector<uint8_t> positions = {}) {
    Bytes out = {1, 0, 0, 0, 0, static_cast<uint8_t>(ids.size())};
    for (size_t j = 0; j < ids.size(); ++j) {
        out = join({out, {positions.empty() ? static_cast<uint8_t>(j + 1) : positions[j]}, le32(ids[j])});
    }
    return out;
}
// The pattern starts at offset 7 and does not touch the end, so it has to be searched for on both
// counts.
Bytes between_fills(Bytes body) { return join({fill(7), body, fill(9)}); }

std::vector<std::string> genus_types(const LocalPlayerBonuses& b) {
    std::vector<std::string> out;
    for (const auto& slot : b.genus) out.push_back(slot.genus_type + "/" + std::to_string(slot.slot));
    return out;
}

TEST(GenusPetsScan, GenusGroups) {
    // A group needs at least three valid entries. One bad entry or a gap above five therefore
    // leaves too few here, and the result is no capture at all rather than a shorter one.
    struct Case {
        const char* name;
        Bytes buffer;
        size_t slots;  // 0: no capture at all
    } cases[] = {
        {"three entries", between_fills(group({0, 0})), 3},
        {"two entries are dropped", between_fills(group({0})), 0},
        {"gap of five is found", between_fills(group({0, 5})), 3},
        {"gap of six ends the group", between_fills(group({0, 6})), 0},
        {"nine entries, a tenth is never read",
         between_fills(join({group({0, 1, 2, 3, 4, 5, 0, 0}), entry(9, 30, 1)})), 9},
        {"stat 1,999 and value 9,999,999 are valid",
         between_fills(join({{3, 1, 2}, entry(0, 1'999, 9'999'999), entry(1, 5, 1), entry(2, 5, 2)})), 3},
        {"stat 2,000 is not", between_fills(join({{3, 1, 2}, entry(0, 2'000, 1), entry(1, 5, 1), entry(2, 5, 2)})), 0},
        {"value 10,000,000 is not",
         between_fills(join({{3, 1, 2}, entry(0, 5, 1), entry(1, 5, 10'000'000), entry(2, 5, 2)})), 0},
        {"grade 0 is not", between_fills(join({{3, 1, 2}, entry(0, 5, 1, 0), entry(1, 5, 1), entry(2, 5, 2)})), 0},
        {"head byte 10 is not", between_fills(join({{3, 1, 10}, entry(0, 5, 1), entry(1, 5, 1), entry(2, 5, 2)})), 0},
        {"cut off by the buffer's end", [] {
             // No filler follows, so the third entry really runs out of buffer: 38 of 39 bytes
             // remain, which hold two whole entries, one too few.
             Bytes b = group({0, 0});
             b.pop_back();
             return b;
         }(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto capture = parse_genus_pets_bundle(view(c.buffer));
        if (c.slots == 0) {
            EXPECT_FALSE(capture);
            continue;
        }
        ASSERT_TRUE(capture);
        EXPECT_EQ(capture->genus.size(), c.slots);
        // Finding genus slots alone must leave the pet and wing fields untouched; owned_pets stays
        // unset, which is not the same as an empty list.
        EXPECT_EQ(capture->pet_count, 0u);
        EXPECT_FALSE(capture->owned_pets);
        EXPECT_TRUE(capture->wings.empty());
    }

    // Slots carry the stat table's token and name; an unknown stat id leaves
    // both empty and the other fields set.
    const auto capture = parse_genus_pets_bundle(view(between_fills(join({{3, 1, 2}, entry(0, 1, 11, 7), entry(1, 168, 22, 2),
                                                                   entry(2, 19, 33)}))));
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->genus.size(), 3u);
    EXPECT_EQ(capture->genus[0], (store::GenusSlot{"Cogni", 0, 7, 1, 11, "AGI", "Precision"}));
    EXPECT_EQ(capture->genus[1], (store::GenusSlot{"Cogni", 1, 2, 168, 22, "", ""}));
    EXPECT_EQ(capture->genus[2], (store::GenusSlot{"Cogni", 2, 4, 19, 33, "FixingDamage", "Attack Bonus"}));

    // Groups are typed by the order they are found; the sixth is "Unknown".
    Bytes six;
    // Four filler bytes are within the allowed gap, yet the groups stay apart. Read as entry 3,
    // the next head 3, 1, 2 would give grade 1 and stat 2, but a value of 0x64000104, far above
    // the limit.
    for (int g = 0; g < 6; ++g) six = join({six, group({0, 0}), fill(4)});
    const auto typed = parse_genus_pets_bundle(view(six));
    ASSERT_TRUE(typed);
    const auto types = genus_types(*typed);
    // Three slots per group, so group g starts at index 3 * g, and 17 is the last slot of the
    // sixth.
    ASSERT_EQ(types.size(), 18u);
    EXPECT_EQ(types[0], "Cogni/0");
    EXPECT_EQ(types[3], "Fera/0");
    EXPECT_EQ(types[6], "Natura/0");
    EXPECT_EQ(types[9], "Varian/0");
    EXPECT_EQ(types[12], "Special/0");
    EXPECT_EQ(types[17], "Unknown/2");
}

TEST(GenusPetsScan, PetsWingsAndTheEquippedList) {
    // The longest pet run wins, the earlier on a tie; level 6 ends a run.
    const auto pets = parse_genus_pets_bundle(view(between_fills(join({pet(1001, 1), pet(1002, 2), fill(5), pet(1003, 3),
                                                                pet(1004, 4), fill(5), pet(1005, 5), pet(1006, 6)}))));
    ASSERT_TRUE(pets);
    EXPECT_EQ(pets->pet_count, 2u);
    // Two runs of two tie and the first is kept. Pet 1005 stands alone, because 1006 has level 6.
    EXPECT_EQ(pets->owned_pets, (std::vector<OwnedPet>{{1001, 1}, {1002, 2}}));
    const auto longer = parse_genus_pets_bundle(
        view(between_fills(join({pet(1001, 1), fill(5), pet(1002, 2), pet(1003, 3), pet(1500, 5)}))));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->owned_pets, (std::vector<OwnedPet>{{1002, 2}, {1003, 3}, {1500, 5}}));
    // Each pet fails by itself: 999 and 1501 lie outside the accepted ids, and level 0 is refused
    // for a valid id.
    EXPECT_FALSE(parse_genus_pets_bundle(view(between_fills(join({pet(999, 1), pet(1501, 1), pet(1001, 0)})))));

    // Wings need a run of three catalogued ids; the level stays within 10.
    EXPECT_FALSE(parse_genus_pets_bundle(view(between_fills(join({wing(kBrawler, 3), wing(kLesser, 2)})))));
    // The id in the middle is not in the catalogue and splits the run, so neither side reaches
    // three.
    EXPECT_FALSE(parse_genus_pets_bundle(
        view(between_fills(join({wing(kBrawler, 3), wing(30'100'301, 2), wing(kLesser, 1)})))));
    // Level 11 rules out the first wing, and the two that remain are too few.
    EXPECT_FALSE(parse_genus_pets_bundle(view(between_fills(join({wing(kBrawler, 11), wing(kLesser, 2), wing(kSpecial, 0)})))));
    const auto wings = parse_genus_pets_bundle(
        view(between_fills(join({wing(kBrawler, 10), wing(kLesser, 2), wing(kSpecial, 0), fill(3), equipped({kLesser})}))));
    ASSERT_TRUE(wings);
    ASSERT_EQ(wings->wings.size(), 3u);
    // The equipped list follows three filler bytes behind the wings. It sets the id and also the
    // equipped flag of the matching entry, here the second.
    EXPECT_EQ(wings->equipped_wing_id, kLesser);
    const store::WingEntry& brawler = wings->wings[0];
    EXPECT_EQ(brawler.wing_id, kBrawler);
    EXPECT_EQ(brawler.name, "Brawler Wings");
    EXPECT_EQ(brawler.grade, "Unique");
    EXPECT_EQ(brawler.level, 10);
    EXPECT_FALSE(brawler.equipped);
    // The bytes hold just id and level, so name, grade and stats have to come from the catalogue.
    EXPECT_EQ(brawler.equip_stats.at("HPMax"), 500);
    EXPECT_EQ(brawler.owned_effects.at("AmplifyWeaponDamage"), 200);
    EXPECT_TRUE(wings->wings[1].equipped);
    EXPECT_TRUE(wings->wings[2].owned_effects.empty());

    // The equipped list alone: a capture with only the wing id.
    const auto only = parse_genus_pets_bundle(view(between_fills(equipped({kSpecial, kBrawler}))));
    ASSERT_TRUE(only);
    LocalPlayerBonuses expected;
    // With two wings in the list, the id at position 1 is taken. Comparing the whole record proves
    // that the other fields keep their defaults.
    expected.equipped_wing_id = kSpecial;
    EXPECT_EQ(*only, expected);

    // The small parser returns just the wing id. It checks the entire list before answering: a
    // wrong second position, an uncatalogued second wing or a missing last byte refuses the list
    // even though the first wing is fine.
    struct Case {
        const char* name;
        Bytes buffer;
        std::optional<uint32_t> wing;
    } lists[] = {
        {"one wing", between_fills(equipped({kBrawler})), kBrawler},
        {"the first of sixteen", between_fills(equipped(std::vector<uint32_t>(16, kLesser))), kLesser},
        {"count 17", between_fills(equipped(std::vector<uint32_t>(17, kLesser))), std::nullopt},
        {"positions 1, 3", between_fills(equipped({kBrawler, kLesser}, {1, 3})), std::nullopt},
        {"an uncatalogued wing", between_fills(equipped({kBrawler, 30'100'301})), std::nullopt},
        {"cut off", [] {
             Bytes b = equipped({kBrawler, kLesser});
             b.pop_back();
             return b;
         }(),
         std::nullopt},
        // A refused list is passed over one byte at a time: a list right
        // after a bad one is found.
        {"after a bad list", between_fills(join({{1, 0, 0, 0, 0, 17}, equipped({kLesser})})), kLesser},
    };
    for (const auto& c : lists) EXPECT_EQ(parse_genus_pets_small(view(c.buffer)), c.wing) << c.name;

    // The list head is searched for many offsets at a time: found wherever it
    // starts and whatever follows, the buffer's last bytes included, and a
    // head near by that is not a list does not hide it.
    for (size_t before = 0; before < 40; ++before) {
        for (size_t after : {size_t{0}, size_t{3}, size_t{17}}) {
            const Bytes list = join({fill(before), equipped({kBrawler}), fill(after)});
            EXPECT_EQ(parse_genus_pets_small(view(list)), kBrawler) << before << " before, " << after << " after";
            // The decoy has a proper head but count 0, and the real list starts right behind it.
            // Skipping further than the decoy's own bytes after the refusal would miss that list.
            const Bytes decoy = join({fill(before), {1, 0, 0, 0, 0, 0}, equipped({kLesser}), fill(after)});
            EXPECT_EQ(parse_genus_pets_small(view(decoy)), kLesser) << before << " before the decoy";
        }
    }
}

// The bundle sums the rows of levels 1..L of each pet's group; the pet
// collection counts the row of the pet's own level only.
TEST(GenusPetsScan, PetEffectsByPath) {
    const auto capture = parse_genus_pets_bundle(view(between_fills(join({pet(1004, 3), pet(1019, 2), pet(1002, 1)}))));
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->pet_count, 3u);
    // GroundVehicleSpeed shows the difference between the paths: 6 here, where the rows of the
    // lower levels are added in, and 3 below, where one row per pet counts.
    EXPECT_EQ(capture->pet_effects,
              (StatMap{{"Accuracy", 3}, {"DEX", 1}, {"GroundVehicleSpeed", 6}, {"HPMax", 10}}));

    LocalPlayerBonuses record;
    apply_owned_pets(record, {{1004, 3}, {1019, 2}, {1002, 1}, {1001, 2}});
    EXPECT_EQ(record.pet_count, 4u);
    EXPECT_EQ(record.owned_pets, (std::vector<OwnedPet>{{1004, 3}, {1019, 2}, {1002, 1}, {1001, 2}}));
    EXPECT_EQ(record.pet_effects, (StatMap{{"Accuracy", 2},
                                           {"AdditionalHitRate", 30},
                                           {"DEX", 1},
                                           {"DamageRatio", 10},
                                           {"DefensePierce", 30},
                                           {"DefenseRatio", 10},
                                           {"GroundVehicleSpeed", 3},
                                           {"HPMax", 10},
                                           {"SPMax", 1000}}));
    // Two pets of one group at level 2 add the level-2 row twice.
    apply_owned_pets(record, {{1004, 2}, {1004, 2}});
    // The level-2 row gives Accuracy 1 and GroundVehicleSpeed 2, doubled here. Stats from the
    // previous call are gone, because each call works the totals out afresh instead of adding to
    // them.
    EXPECT_EQ(record.pet_effects, (StatMap{{"Accuracy", 2}, {"GroundVehicleSpeed", 4}}));
    apply_owned_pets(record, {});
    EXPECT_EQ(record.pet_count, 0u);
    EXPECT_TRUE(record.pet_effects.empty());
    // An empty list is still a known list: owned_pets stays set and holds nothing.
    EXPECT_TRUE(record.owned_pets && record.owned_pets->empty());
}

// Sets both optionals even when the arguments are empty. That matters, because a record whose
// pet_souls is unset does not count souls at all, as the farming test shows.
LocalPlayerBonuses with_souls(std::vector<OwnedPet> pets, std::map<uint32_t, uint32_t> souls) {
    LocalPlayerBonuses r;
    r.owned_pets = std::move(pets);
    r.pet_souls = std::move(souls);
    return r;
}

TEST(GenusPetsSouls, ThresholdsCapAndSaturation) {
    // The steps cost 5, 25 and 80 souls, and the rest carries over: 20 + 30 = 50 at level 1 buys
    // level 2 and leaves 25. Reaching level 3 drops the rest, so 200 souls end at 0, not 90. A pet
    // already at level 3 keeps its old count. Sums stop at the 32-bit maximum: 4,294,967,290 + 100
    // would wrap to 94, which pays for level 2 only and would leave 69.
    struct Case {
        const char* name;
        LocalPlayerBonuses record;
        PetSoulPairs pairs;
        std::vector<OwnedPet> pets;
        std::map<uint32_t, uint32_t> souls;
    } cases[] = {
        {"4 souls: counted, not owned", with_souls({}, {}), {{1004, 4}}, {}, {{1004, 4}}},
        {"the fifth soul buys level 1", with_souls({}, {{1004, 4}}), {{1004, 1}}, {{1004, 1}}, {{1004, 0}}},
        {"200 at once: level 3, count 0", with_souls({}, {}), {{1004, 200}}, {{1004, 3}}, {{1004, 0}}},
        {"level 2 with 70 gains 10", with_souls({{1004, 2}}, {{1004, 70}}), {{1004, 10}}, {{1004, 3}}, {{1004, 0}}},
        {"level 1 with 20 gains 30", with_souls({{1004, 1}}, {{1004, 20}}), {{1004, 30}}, {{1004, 2}}, {{1004, 25}}},
        {"level 3 is skipped", with_souls({{1004, 3}}, {{1004, 9}}), {{1004, 50}}, {{1004, 3}}, {{1004, 9}}},
        {"amount 0 inserts a count", with_souls({}, {}), {{1004, 0}}, {}, {{1004, 0}}},
        {"saturates", with_souls({{1004, 1}}, {{1004, 4'294'967'290u}}), {{1004, 100}}, {{1004, 3}}, {{1004, 0}}},
        {"saturates below the threshold", with_souls({}, {{1004, 3}}), {{1004, 4'294'967'295u}}, {{1004, 3}},
         {{1004, 0}}},
        {"new pets are kept sorted", with_souls({{1004, 1}}, {}), {{1002, 5}}, {{1002, 1}, {1004, 1}},
         {{1002, 0}}},
    };
    // Taken by reference because the call changes the record in place.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(apply_genus_pet_pairs(c.record, c.pairs));
        EXPECT_EQ(*c.record.owned_pets, c.pets);
        EXPECT_EQ(*c.record.pet_souls, c.souls);
        EXPECT_EQ(c.record.pet_count, c.pets.size());
    }
}

TEST(GenusPetsSouls, FarmingList) {
    // Most recent first, no duplicates; amount 0 leaves the list alone.
    LocalPlayerBonuses farming;
    // Each gain moves its pet to the front: 1003, then 1001 before it, then 1003 again. Pet 1002
    // gains nothing and never enters the list.
    EXPECT_TRUE(apply_genus_pet_pairs(farming, {{1003, 2}, {1001, 1}, {1003, 5}, {1002, 0}}));
    EXPECT_EQ(farming.farming_pet_ids, (std::vector<uint32_t>{1003, 1001}));
    // Without souls only the list moves, and only a changed list counts.
    EXPECT_FALSE(apply_genus_pet_pairs(farming, {{1003, 1}}));
    EXPECT_FALSE(apply_genus_pet_pairs(farming, {{1001, 0}}));
    EXPECT_TRUE(apply_genus_pet_pairs(farming, {{1001, 1}}));
    EXPECT_EQ(farming.farming_pet_ids, (std::vector<uint32_t>{1001, 1003}));
    EXPECT_FALSE(farming.pet_souls);
    EXPECT_FALSE(farming.owned_pets);
    // With souls the record changed even when the list did not.
    LocalPlayerBonuses souls = with_souls({{1004, 3}}, {});
    souls.farming_pet_ids = {1004};
    // Pet 1004 is at level 3 and already heads the list, so nothing visible moves, yet the call
    // reports a change.
    EXPECT_TRUE(apply_genus_pet_pairs(souls, {{1004, 1}}));
}

// Gives each test an empty data folder and a fresh store pointing to it, so that saved() shows
// exactly what the test caused to be written.
class GenusPetsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::path(::testing::TempDir()) / ("genus_pets_" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, since a stale cache
        // file would look like a save.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        store->data.data_dir.value = folder.string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Reads the cache back from disk. The result is empty when the file cannot be opened and also
    // when its text cannot be decoded.
    std::optional<store::BonusesCacheFile> saved() const {
        std::ifstream in(folder / "genus_pets_cache.json");
        if (!in) return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto file = store::deserialize_bonuses_cache_file(text);
        return file ? std::optional(*file) : std::nullopt;
    }

    static constexpr int64_t kT0 = 1'700'000'000'000;
    // In the cache this character's key is "2101:Me:7", built from the last field, the name and
    // the third field; the 5 is not part of it.
    const store::CharIdentity me{"Me", 5, 7, 2101};
    std::filesystem::path folder;
    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);
};

TEST_F(GenusPetsStoreTest, SoulGainsDuringLoginReachThePendingCaptureForItsWindowOnly) {
    // The window includes its last millisecond: a gain at 60,000 counts, one at 60,001 does not.
    for (int64_t after : {int64_t{60'000}, int64_t{60'001}}) {
        SCOPED_TRACE(after);
        // Set again on each pass, so the second one does not start with the pet gained in the
        // first.
        store->data.pending_login_bonuses = std::make_pair(kT0, with_souls({}, {}));
        common::NowOverride at(kT0 + after);
        // Five souls are exactly the price of level 1, so an applied gain shows up as one owned
        // pet.
        handle_genus_pets_packet(*processor, {{1004, 5}});
        const auto& held = store->data.pending_login_bonuses->second;
        // Past the window the capture is left in place unchanged, not removed; that is why it can
        // still be read here.
        EXPECT_EQ(held.owned_pets->size(), after == 60'000 ? 1u : 0u);
        EXPECT_FALSE(store->data.own_bonuses);
        EXPECT_FALSE(saved());
    }
}

TEST_F(GenusPetsStoreTest, SoulGainsUpdateTheOwnCharacterAndAreSaved) {
    common::NowOverride at(kT0);
    // Without an own character, or without a record of it, nothing happens.
    handle_genus_pets_packet(*processor, {{1004, 5}});
    store->data.own_identity = me;
    store->data.last_own_char_ms = kT0;
    // The identity is known now, but there is no record to add souls to, and none is created for
    // it.
    handle_genus_pets_packet(*processor, {{1004, 5}});
    EXPECT_FALSE(store->data.own_bonuses);
    EXPECT_FALSE(saved());

    // The cache entry of the own character is the record when the current
    // bonuses are another character's.
    LocalPlayerBonuses cached = with_souls({{1004, 1}}, {{1004, 20}});
    cached.identity = me;
    store->data.bonuses_by_character["2101:Me:7"] = cached;
    LocalPlayerBonuses other = with_souls({}, {});
    other.identity = store::CharIdentity{"Other", 9, 3, 2101};
    // The other character has souls set as well, so the identity is what must rule this record
    // out.
    store->data.own_bonuses = other;
    handle_genus_pets_packet(*processor, {{1004, 5}});
    const auto& entry = store->data.bonuses_by_character.at("2101:Me:7");
    EXPECT_EQ(entry.owned_pets, (std::vector<OwnedPet>{{1004, 2}}));
    EXPECT_EQ(entry.pet_souls->at(1004), 0u);
    EXPECT_EQ(entry.farming_pet_ids, (std::vector<uint32_t>{1004}));
    // The effects are worked out again for the new level, using the level-2 row alone.
    EXPECT_EQ(entry.pet_effects, (StatMap{{"Accuracy", 1}, {"GroundVehicleSpeed", 2}}));
    auto file = saved();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->chars.at("2101:Me:7").owned_pets, entry.owned_pets);
}

TEST_F(GenusPetsStoreTest, EquippedWingIsHeldUntilTheOwnCharacterIsKnown) {
    {
        common::NowOverride at(kT0);
        // No own character is set yet, so the wing starts a pending capture stamped with the
        // current time.
        record_equipped_wing(*processor, kLesser);
        ASSERT_TRUE(store->data.pending_login_bonuses);
        EXPECT_EQ(store->data.pending_login_bonuses->first, kT0);
        EXPECT_EQ(store->data.pending_login_bonuses->second.equipped_wing_id, kLesser);
    }
    {
        // Within the window the held capture stays and takes the new wing.
        common::NowOverride at(kT0 + 60'000);
        record_equipped_wing(*processor, kBrawler);
        // The stamp is not renewed, so the window keeps running from the first capture however
        // many wings arrive.
        EXPECT_EQ(store->data.pending_login_bonuses->first, kT0);
        EXPECT_EQ(store->data.pending_login_bonuses->second.equipped_wing_id, kBrawler);
    }
    {
        // Past it a fresh capture replaces it.
        common::NowOverride at(kT0 + 60'001);
        // A marker: if the old capture were reused instead of replaced, this slot would still be
        // there.
        store->data.pending_login_bonuses->second.genus.push_back(store::GenusSlot{"Cogni", 0, 1, 1, 1, "", ""});
        record_equipped_wing(*processor, kSpecial);
        EXPECT_EQ(store->data.pending_login_bonuses->first, kT0 + 60'001);
        EXPECT_TRUE(store->data.pending_login_bonuses->second.genus.empty());
        // While the wing is only pending, neither the store's own wing id nor the cache file may
        // change.
        EXPECT_EQ(store->data.equipped_wing_id, 0u);
        EXPECT_FALSE(saved());
    }

    // With the own character known the wing is merged into its bonuses and
    // saved.
    store->data.pending_login_bonuses.reset();
    common::NowOverride at(kT0 + 100'000);
    store->data.own_identity = me;
    // The own character was last seen 10,000 ms before the current time.
    store->data.last_own_char_ms = kT0 + 90'000;
    LocalPlayerBonuses current;
    current.identity = me;
    // The worn wing starts as Brawler, so the change has to clear one flag and set another, not
    // just replace the id.
    current.wings = {store::WingEntry{kBrawler, "Brawler Wings", "Unique", 3, true, {}, {}},
                     store::WingEntry{kLesser, "Lesser Daeva Wings", "Common", 1, false, {}, {}}};
    current.equipped_wing_id = kBrawler;
    store->data.own_bonuses = current;
    record_equipped_wing(*processor, kLesser);
    // The wing id is kept in two places, on the store and in the bonuses, and both have to follow.
    EXPECT_EQ(store->data.equipped_wing_id, kLesser);
    ASSERT_TRUE(store->data.own_bonuses);
    EXPECT_EQ(store->data.own_bonuses->equipped_wing_id, kLesser);
    EXPECT_FALSE(store->data.own_bonuses->wings[0].equipped);
    EXPECT_TRUE(store->data.own_bonuses->wings[1].equipped);
    auto file = saved();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->chars.at("2101:Me:7").equipped_wing_id, kLesser);
    EXPECT_FALSE(store->data.pending_login_bonuses);
}

}  // namespace
}  // namespace protocol
