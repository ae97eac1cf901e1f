/*
 * Builds damage frames byte by byte, runs them through the decoder and checks the hits that reach
 * the store. Record holds the fields of one damage record with defaults for a plain hit, and each
 * test changes only what it is about. The tests go from whole frames and their amounts, flags and
 * layouts to skill codes folded to a base, then to records embedded in frames of other opcodes,
 * and end with dispatch and truncated input. The processor and store keep state between frames, so
 * most table cases start from a new DecodeFixture.
 */
#include "protocol/decoders/damage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <cstdint>
#include <variant>
#include <vector>

#include "damage_support.h"
#include "game_frames.h"
#include "i18n/lookup.h"
#include "test_paths.h"
#include "protocol/opcode_dispatch.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// Its low digits are all zero, so it carries no specialisations and is not a variant of another
// code.
constexpr uint32_t kDamageSkill = 11'020'000;

// One damage record: target, flags, sub-kind, actor, skill, one byte, damage
// type, the detail block, then `tail` (value code, amount and what follows).
struct Record {
    uint32_t target = kTarget;
    // The low four bits are the kind. Bits 0x01 and 0x02 also lengthen the detail block, so a test
    // that changes them has to resize `detail` too.
    uint32_t flags = 0x04;
    uint32_t sub_kind = 0;
    uint32_t actor = kActor;
    uint32_t skill = kDamageSkill;
    // Type 3 adds special code 2 to the hit; the default 1 adds none.
    uint32_t damage_type = 1;
    // Eight bytes is the size for kind 4. Bit 0x02 adds two and bit 0x01 adds four, so kind 5
    // needs 12, kind 6 needs 10 and flags 0x07 need 14. A wrong size shifts the tail, and the
    // amount is then read from the wrong bytes.
    Bytes detail = Bytes(8, 0);
    Bytes tail;

    // The skill is four fixed bytes while the numbers around it are varints, so record lengths
    // change with the values used.
    Bytes bytes() const {
        return join({varint(target), varint(flags), varint(sub_kind), varint(actor), le32(skill), {0x00},
                     varint(damage_type), detail, tail});
    }
};

// Value code 1 means that the number after it is the amount. With code 0 on kinds 5 and 6 a third
// value takes that place.
Bytes amount_tail(uint32_t amount) { return join({varint(1), varint(amount)}); }

// Joins the records as they are and adds no markers, so a test decides by itself where one stands
// or is left out.
Bytes damage_frame(std::initializer_list<Bytes> records) {
    Bytes body{0x04, 0x38};
    for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
    return framed(body);
}

// Stands in front of a record. The first record of a frame also reads without it, as the
// truncation test shows, but a later one does not.
Bytes marker() { return {0x01, 0x00}; }

// The argument `true` turns on the search for damage records inside frames of other opcodes, which
// the embedded tests rely on.
bool decode(DecodeFixture& f, const Bytes& frame) { return decode_damage(*f.processor, view(frame), true, false); }

TEST(DamageRecord, PlainHitReachesTheStore) {
    DecodeFixture f;
    Record r;
    r.tail = amount_tail(1234);
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].source_actor, kActor);
    EXPECT_EQ(hits[0].amount, 1234);
    EXPECT_EQ(hits[0].skill_code, kDamageSkill);
    EXPECT_EQ(hits[0].damage_type, 1u);
    // Detail bytes of zero and type 1 leave the set of special codes empty.
    EXPECT_EQ(hits[0].special_codes, 0u);
    EXPECT_FALSE(hits[0].dot);
}

TEST(DamageRecord, RecordsOfOneFrame) {
    DecodeFixture f;
    Record first;
    first.tail = amount_tail(100);
    Record second = first;
    second.tail = amount_tail(200);
    Record self = first;
    // Actor and target are now the same, which is the condition for dropping the record.
    self.target = kActor;

    // The second record lacks its marker: one hit.
    EXPECT_TRUE(decode(f, damage_frame({marker(), first.bytes(), second.bytes()})));
    EXPECT_EQ(f.hits_on(kTarget).size(), 1u);

    // A record on oneself is dropped, but the next one is still read.
    EXPECT_TRUE(decode(f, damage_frame({marker(), self.bytes(), marker(), second.bytes()})));
    const auto hits = f.hits_on(kTarget);
    // Both frames went into the same store: one hit from the first frame and one from the second.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].amount, 200);
    EXPECT_TRUE(f.hits_on(kActor).empty());
}

TEST(DamageRecord, SkillCodesAndKinds) {
    struct Case {
        uint32_t skill;
        uint32_t flags;
        bool read;
        uint32_t recorded;
    };
    // The short form is completed as code * 10 + 1, so 3,012,345 becomes 30,123,451. Valid codes
    // end at 299,999,999. Flags 0x07 set both length bits and test the longest block.
    const std::vector<Case> cases = {
        {3'012'345, 0x04, true, 30'123'451},  // the short form of a 30,xxx,xxx code
        {0, 0x04, false, 0},
        {300'000'000, 0x04, false, 0},
        {299'999'999, 0x04, true, 299'999'999},
        {kDamageSkill, 0x08, false, 0},  // kind 8
        {kDamageSkill, 0x07, true, kDamageSkill},
    };
    for (const Case& c : cases) {
        DecodeFixture f;
        Record r;
        r.skill = c.skill;
        r.flags = c.flags;
        // Both length bits can be set at once, so the two additions are separate: flags 0x07 give
        // 8 + 2 + 4 = 14 bytes.
        if (c.flags & 0x02) r.detail.resize(r.detail.size() + 2);
        if (c.flags & 0x01) r.detail.resize(r.detail.size() + 4);
        r.tail = amount_tail(500);
        EXPECT_EQ(decode(f, damage_frame({marker(), r.bytes()})), c.read) << c.skill;
        const auto hits = f.hits_on(kTarget);
        // A refused record must leave no hit behind, not just answer false.
        ASSERT_EQ(hits.size(), c.read ? 1u : 0u) << c.skill;
        if (c.read) {
            EXPECT_EQ(hits[0].skill_code, c.recorded);
        }
    }
}

TEST(DamageRecord, AmountsAndExtraHits) {
    struct Case {
        const char* name;
        uint32_t flags;
        Bytes tail;
        int32_t amount;
        uint32_t multi_hits;
        int32_t multi_damage;
    };
    // Extra hits are taken out of the amount: four of 200 from 1000 leave 200, and two of 300
    // leave 400. That happens only when the list is complete and its sum stays below the amount;
    // 600 against 500 is recorded but not deducted. An extra hit out of range stops the list,
    // which leaves the full amount and no extra damage. A count above 25 is not taken as a count,
    // and the next number may be the real one.
    const std::vector<Case> cases = {
        {"value code 0 and amount 10,000 on kind 5: a third value is the amount", 0x05,
         join({varint(0), varint(10'000), varint(4321)}), 4321, 0, 0},
        {"value code 0 on kind 6: a third value is the amount", 0x06, join({varint(0), varint(77), varint(900)}), 900,
         0, 0},
        {"four extra hits of 200", 0x04, join({amount_tail(1000), varint(4), varint(200), varint(200), varint(200),
                                                varint(200)}),
         200, 4, 800},
        {"an extra hit below 50 leaves the list incomplete", 0x04,
         join({amount_tail(1000), varint(3), varint(200), varint(49)}), 1000, 1, 0},
        {"an extra hit above max(A, 500,000)", 0x04,
         join({amount_tail(1000), varint(2), varint(200), varint(500'001)}), 1000, 1, 0},
        {"a first extra hit out of range: no list", 0x04, join({amount_tail(1000), varint(2), varint(20)}), 1000, 0,
         0},
        {"count 26 then a record marker: no extra hits", 0x04, join({amount_tail(1000), varint(26), {0x02, 0x00}}),
         1000, 0, 0},
        {"count 26 then a real count", 0x04, join({amount_tail(1000), varint(26), varint(2), varint(300), varint(300)}),
         400, 2, 600},
        {"extra hits that reach the amount are not deducted", 0x04,
         join({amount_tail(500), varint(2), varint(300), varint(300)}), 500, 2, 600},
        {"one extra hit standing for all under flags 0x36", 0x36,
         join({varint(1), varint(1000), varint(9), varint(10), varint(100)}), 100, 10, 1000},
        {"a trailer after the hit is read past", 0x04, join({amount_tail(700), {0x03, 0x00}, varint(12)}), 700, 0, 0},
    };
    for (const Case& c : cases) {
        DecodeFixture f;
        Record r;
        r.flags = c.flags;
        // Sizes the block from the flags, so that the tail starts where the decoder looks for the
        // value code.
        r.detail = Bytes(8 + ((c.flags & 0x02) ? 2 : 0) + ((c.flags & 0x01) ? 4 : 0), 0);
        r.tail = c.tail;
        EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()}))) << c.name;
        const auto hits = f.hits_on(kTarget);
        ASSERT_EQ(hits.size(), 1u) << c.name;
        // This is what remains for the main hit; the extra hits are held apart in the two fields
        // checked next.
        EXPECT_EQ(hits[0].amount, c.amount) << c.name;
        EXPECT_EQ(hits[0].multi_hits, c.multi_hits) << c.name;
        EXPECT_EQ(hits[0].multi_damage, c.multi_damage) << c.name;
    }
}

TEST(DamageRecord, AmountAboveTheCeilingEndsTheFrame) {
    DecodeFixture f;
    Record r;
    r.tail = amount_tail(100'000'000);
    // False means that nothing was read from the frame, and the count below covers hits on every
    // target.
    EXPECT_FALSE(decode(f, damage_frame({marker(), r.bytes()})));
    EXPECT_EQ(f.hit_count(), 0u);
}

TEST(DamageRecord, DetailFlagsAndSpecialisations) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t sub_kind;
        uint32_t damage_type;
        uint32_t skill;
        Bytes detail;
        std::vector<uint8_t> specials;
        std::vector<int> specs;  // 1..5
        uint8_t resource_kind;
    };
    // For kind 6, 1C in the first detail byte gives codes 5, 8 and 12, and 03 in the second gives
    // 0 and 1. When the first has 0x20, a varint stands between them: in 20 81 01 02 the second
    // byte is the 02. Reading 81 instead would give code 0 rather than 1. Specialisations are the
    // tens, hundreds and thousands digits of the skill: 12,345,431 gives 3, 4 and 5. The units
    // digit is not used, a thousands digit of 0 is passed over, and any other 0 or a 6 clears them
    // all.
    const std::vector<Case> cases = {
        {"critical", 0x04, 0, 3, kDamageSkill, Bytes(8, 0), {2}, {}, 0},
        {"kind 6, normal layout", 0x06, 0, 3, kDamageSkill, {0x1C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}, {8, 5, 12, 0, 1, 2}, {}, 0},
        {"kind 6, alternative layout", 0x46, 16, 1, kDamageSkill, {0x43, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 4, 6}, {}, 0},
        {"kind 6, a varint after D1 bit 0x20 moves D2", 0x06, 0, 1, kDamageSkill, {0x20, 0x81, 0x01, 0x02, 0, 0, 0, 0, 0, 0},
         {9, 1}, {}, 0},
        {"kind 4 does not read the detail flags", 0x04, 0, 1, kDamageSkill, {0x1C, 0x03, 0, 0, 0, 0, 0, 0}, {}, {}, 0},
        {"specialisations from the digits 12", 0x04, 0, 1, 12'340'121, Bytes(8, 0), {}, {1, 2}, 0},
        {"a digit 6 clears every specialisation", 0x04, 0, 1, 12'340'161, Bytes(8, 0), {}, {}, 0},
        {"three digits, each its own", 0x04, 0, 1, 12'345'431, Bytes(8, 0), {}, {3, 4, 5}, 0},
        {"a digit repeated counts once", 0x04, 0, 1, 12'341'121, Bytes(8, 0), {}, {1, 2}, 0},
        {"the thousands digit 0 is not read", 0x04, 0, 1, 12'340'431, Bytes(8, 0), {}, {3, 4}, 0},
        {"a 0 between digits clears them", 0x04, 0, 1, 12'341'031, Bytes(8, 0), {}, {}, 0},
        {"a 6 in front clears them", 0x04, 0, 1, 12'346'121, Bytes(8, 0), {}, {}, 0},
        {"below ten carries none", 0x04, 0, 1, 12'340'009, Bytes(8, 0), {}, {}, 0},
        {"seven-digit codes read the same digits", 0x04, 0, 1, 1'235'121, Bytes(8, 0), {}, {1, 2, 5}, 0},
        {"30,xxx,xxx codes carry none", 0x04, 0, 1, 30'000'121, Bytes(8, 0), {}, {}, 0},
    };
    for (const Case& c : cases) {
        DecodeFixture f;
        Record r;
        r.flags = c.flags;
        r.sub_kind = c.sub_kind;
        r.damage_type = c.damage_type;
        r.skill = c.skill;
        r.detail = c.detail;
        r.tail = amount_tail(900);
        EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()}))) << c.name;
        const auto hits = f.hits_on(kTarget);
        ASSERT_EQ(hits.size(), 1u) << c.name;
        // The ledger keeps the codes as a set: their order counts nowhere.
        std::vector<uint8_t> specials;
        for (uint8_t code = 0; code < 16; ++code) {
            // Bit n of the mask stands for special code n, so the loop turns the mask back into a
            // list of codes.
            if ((hits[0].special_codes >> code) & 1) specials.push_back(code);
        }
        EXPECT_THAT(specials, ::testing::UnorderedElementsAreArray(c.specials)) << c.name;
        for (int k = 1; k <= 5; ++k) {
            // Looks at all five marks, so one that is set without being expected fails as well.
            // Specialisation k sits in bit k - 1.
            const bool expected = std::find(c.specs.begin(), c.specs.end(), k) != c.specs.end();
            EXPECT_EQ(((hits[0].spec_marks >> (k - 1)) & 1) != 0, expected) << c.name << " spec " << k;
        }
        EXPECT_EQ(hits[0].resource_kind, c.resource_kind) << c.name;
    }
}

// Between two players a record is laid out otherwise: a detail byte with
// 0x20 grows the block by a varint, and without flag 0x20 no multi-hit count
// follows. Each frame is read once as a PvP pair and once between strangers,
// and the hit's amount and extra hits tell which layout was read.
TEST(DamageRecord, PvpPairsReadTheirOwnLayout) {
    struct Case {
        const char* name;
        uint32_t flags;
        Bytes detail;
        Bytes tail;
        int64_t pvp_amount;
        uint32_t pvp_multi_hits;
        int64_t other_amount;
        uint32_t other_multi_hits;
    };
    // The bytes are the same for both layouts. Where the count is read, the two extra hits are
    // found; where it is not, they stay unread and the hit counts as a single one.
    const Bytes extra_hits = join({amount_tail(900), varint(2), varint(300), varint(300)});
    // The event's amount is the hit's with its extra hits.
    const std::vector<Case> cases = {
        {"no count without flag 0x20", 0x04, Bytes(8, 0), extra_hits, 900, 0, 900, 2},
        {"flag 0x20 reads the count", 0x24, Bytes(8, 0), extra_hits, 900, 2, 900, 2},
        {"detail 0x20 grows the block", 0x04, {0x20, 0x81, 0x01, 0, 0, 0, 0, 0, 0}, amount_tail(900), 900, 0, 1, 0},
        {"a count above 25 ends the record", 0x24, Bytes(8, 0),
         join({amount_tail(900), varint(40), varint(2), varint(300), varint(300)}), 900, 0, 900, 2},
    };
    for (const Case& c : cases) {
        // The same frame goes through both readings, and only the store's set of players differs.
        for (const bool players : {true, false}) {
            DecodeFixture f;
            if (players) {
                // The lock ends with this block, before the decoder runs on the same store.
                std::unique_lock lock(f.store->mutex);
                // Actor and target are both entered, since it is the pair that selects the layout.
                f.store->data.players.insert(kActor);
                f.store->data.players.insert(kTarget);
            }
            Record r;
            r.flags = c.flags;
            r.detail = c.detail;
            r.tail = c.tail;
            // The answer is not looked at, because the recorded event tells which layout was used.
            decode(f, damage_frame({marker(), r.bytes()}));
            std::shared_lock lock(f.store->mutex);
            const auto& events = f.store->data.replay_recorder.event_ring;
            ASSERT_EQ(events.size(), 1u) << c.name << (players ? ", players" : ", strangers");
            // Copied into a named variable because `hit` points into it and is used until the end
            // of the loop body.
            const replay::Event event = events[0];
            const auto* hit = std::get_if<replay::HitEvent>(&event);
            ASSERT_NE(hit, nullptr) << c.name;
            // The event holds the whole 900 even with extra hits of 600. In the case with detail
            // 0x20, strangers take eight detail bytes, so the ninth, a 0, becomes the value code
            // and the 1 after it the amount.
            EXPECT_EQ(hit->amount, players ? c.pvp_amount : c.other_amount) << c.name << (players ? ", players" : "");
            EXPECT_EQ(hit->multi_hits, players ? c.pvp_multi_hits : c.other_multi_hits)
                << c.name << (players ? ", players" : "");
        }
    }
}

TEST(DamageRecord, PendingSkillCreditsTheCarrierHit) {
    DecodeFixture f;
    // Armed for kActor with the skill that the next carrier hit should be credited to.
    f.processor->pending_skill = PendingSkill{1, kActor, 17'730'000};
    Record r;
    r.skill = 99'745'942;
    r.tail = join({amount_tail(1000), varint(2), varint(100), varint(150)});
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].skill_code, 17'730'000u);
    // The extra hits are deducted here too: 1000 - 100 - 150 = 750.
    EXPECT_EQ(hits[0].amount, 750);
    // The pending skill is used up by one hit; if it stayed armed, later carrier hits would be
    // credited to it as well.
    EXPECT_EQ(f.processor->pending_skill.armed, 0u);

    // Another actor's carrier hit keeps its own code.
    f.processor->pending_skill = PendingSkill{1, kActor + 1, 17'730'000};
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    EXPECT_EQ(f.hits_on(kTarget).back().skill_code, 99'745'942u);
    // A hit by someone else does not use it up, so it is still waiting for its own actor.
    EXPECT_EQ(f.processor->pending_skill.armed, 1u);
}

TEST(DamageRecord, DotSkillsLinkActorAndTarget) {
    DecodeFixture f;
    // Damage-over-time skills are kept as the code divided by 100, here 110,200, and the link
    // recorded for the actor uses the same short form.
    f.processor->dot_skill_ids.insert(kDamageSkill / 100);
    Record r;
    r.tail = amount_tail(100);
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    EXPECT_EQ(f.processor->dot_skill_by_actor[kActor], kDamageSkill / 100);
    EXPECT_EQ(f.processor->dot_source_by_target[kTarget], kActor);
    // Together the three maps lead from actor to skill, from target to actor and from actor to
    // target.
    EXPECT_EQ(f.processor->dot_target_by_actor[kActor], kTarget);
}

// A frame of another opcode that carries a damage record; the synthetic
// frame needs a known skill, a damage type 1..3 and an amount.
Bytes carrier_frame(uint8_t salt, const Bytes& record) {
    // The record follows the damage opcode without a length or marker of its own. The salt changes
    // the carrier and leaves the record alone, so a test can send the same record in two different
    // frames.
    return framed(join({{0x77, 0x12, salt, 0x00}, {0x04, 0x38}, record}));
}

TEST(EmbeddedDamage, DecodedOnceAcrossFrames) {
    DecodeFixture f;
    Record r;
    r.skill = 30'000'001;
    r.tail = amount_tail(321);
    EXPECT_TRUE(decode(f, carrier_frame(1, r.bytes())));
    // The record is recognised by its own content, not by the frame around it, so a new salt does
    // not make it count again.
    EXPECT_FALSE(decode(f, carrier_frame(2, r.bytes())));  // same record, other carrier
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].amount, 321);
    EXPECT_EQ(f.processor->recent_embedded_damage_keys.size(), 1u);

    // Without scanning, or with an unknown skill, nothing is read.
    Record other = r;
    other.tail = amount_tail(999);
    // The record is new and its skill is known, so the scan switch is the only thing that keeps it
    // out.
    EXPECT_FALSE(decode_damage(*f.processor, view(carrier_frame(3, other.bytes())), false, false));
    other.skill = kDamageSkill;
    // A damage frame takes this code as it is, but inside another frame the skill has to be a
    // known one, and this fixture has no name for it.
    EXPECT_FALSE(decode(f, carrier_frame(4, other.bytes())));
    EXPECT_EQ(f.hits_on(kTarget).size(), 1u);
}

// The skill-name table the decoders look codes up in.
std::shared_ptr<i18n::SkillNameTable> skill_names(std::initializer_list<std::pair<int32_t, std::string>> names) {
    // Filled before a processor holds the table, so the lock and the revision that later changes
    // need play no part here.
    auto table = std::make_shared<i18n::SkillNameTable>();
    for (const auto& [code, name] : names) table->names[code] = name;
    return table;
}

TEST(SkillCodes, VariantsFoldToTheirNamedBase) {
    DecodeFixture f;
    f.processor->skill_name_table = skill_names(
        {{11'020'000, "Slash"}, {11'020'020, "Slash"}, {11'020'030, "Riposte"}, {11'030'050, ""}, {12'000'070, "Odd"}});
    struct Case {
        uint32_t code;
        uint32_t normalized;
        bool valid;
    };
    // A variant folds only if its base has a name and it has no different name of its own. Whether
    // a code is valid is a separate answer: 12,000,070 does not fold but is known by its own name,
    // and 13,000,010 does not fold and is unknown.
    const std::vector<Case> cases = {
        {11'020'010, 11'020'000, true},   // an unnamed variant of a named base
        {11'020'020, 11'020'000, true},   // a variant with the base's name
        {11'020'030, 11'020'030, true},   // its own name: kept, known by it
        {11'020'000, 11'020'000, true},
        {11'030'050, 11'030'050, false},  // an empty name is no name
        {12'000'070, 12'000'070, true},   // named, its base is not
        {13'000'010, 13'000'010, false},  // nothing named
        {30'000'005, 30'000'005, true},   // kept as it is, always known
        {0, 0, false},
        {300'000'000, 300'000'000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_skill_code(*f.processor, c.code), c.normalized) << c.code;
        EXPECT_EQ(is_valid_skill_code(*f.processor, c.code), c.valid) << c.code;
    }
    EXPECT_EQ(skill_name_by_code(f.processor->skill_name_table.get(), 11'020'030), "Riposte");
    // The lookup wants the exact code and does not fold, so a variant has to be normalized before
    // its name is asked for.
    EXPECT_EQ(skill_name_by_code(f.processor->skill_name_table.get(), 11'020'010), "");
    EXPECT_EQ(skill_name_by_code(nullptr, 11'020'000), "");

    // The answers are kept per processor until the names are refilled.
    {
        std::unique_lock lock(f.processor->skill_name_table->mutex);
        f.processor->skill_name_table->names.erase(11'020'000);
        // The new revision tells the processor that its remembered answers are out of date.
        // Without it the next check would still get the old base.
        f.processor->skill_name_table->revision.fetch_add(1);
    }
    // Its base has lost its name, so the variant stays what it is.
    EXPECT_EQ(normalize_skill_code(*f.processor, 11'020'010), 11'020'010u);
    {
        std::unique_lock lock(f.processor->skill_name_table->mutex);
        f.processor->skill_name_table->names[11'020'000] = "Slash";
        // Restoring the name needs a new revision as well, or the hit below would be recorded
        // under the variant.
        f.processor->skill_name_table->revision.fetch_add(1);
    }

    // A hit with a variant code is recorded under the base.
    Record r;
    r.skill = 11'020'010;
    r.tail = amount_tail(700);
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].skill_code, 11'020'000u);
}

// With the shipped names: a variant of Fury folds to it and shows its name,
// in a damage frame and embedded in another frame.
TEST(SkillCodes, ShippedNamesFoldVariants) {
    DecodeFixture f;
    i18n::NameTables tables;
    // Goes from the test folder up to the repository's data directory, so the test depends on the
    // English names found there.
    i18n::load_language_tables(tables, {}, std::filesystem::path(test_paths::folder_dir()) / ".." / ".." / "data", "en");
    f.processor->skill_name_table = tables.skill_names;
    Record r;
    r.skill = 12'780'057;
    r.tail = amount_tail(700);
    EXPECT_TRUE(decode(f, damage_frame({marker(), r.bytes()})));
    r.tail = amount_tail(701);
    EXPECT_TRUE(decode(f, carrier_frame(1, r.bytes())));
    Record unnamed = r;
    // Still unnamed in the shipped table, so the embedded record is refused even though a real
    // table is loaded.
    unnamed.skill = 13'000'010;
    unnamed.tail = amount_tail(702);
    EXPECT_FALSE(decode(f, carrier_frame(2, unnamed.bytes())));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 2u);
    // The direct hit and the embedded one must both end up under the base code.
    for (const auto& hit : hits) EXPECT_EQ(hit.skill_code, 12'780'000u);
    // Looks up the recorded code, not the sent one, since the name belongs to the base.
    EXPECT_EQ(skill_name_by_code(f.processor->skill_name_table.get(), hits[0].skill_code), "Fury");
}

// Damage records inside other frames count when their skill is a known one,
// not only a 30,xxx,xxx code.
TEST(EmbeddedDamage, NamedSkillsAreReadUnnamedOnesAreNot) {
    DecodeFixture f;
    f.processor->skill_name_table = skill_names({{11'020'000, "Slash"}});
    Record named;
    named.skill = 11'020'010;
    // Only the base is named; the variant counts as known because it folds to it.
    named.tail = amount_tail(321);
    EXPECT_TRUE(decode(f, carrier_frame(1, named.bytes())));
    Record unnamed = named;
    unnamed.skill = 13'000'010;
    unnamed.tail = amount_tail(322);
    EXPECT_FALSE(decode(f, carrier_frame(2, unnamed.bytes())));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].amount, 321);
    EXPECT_EQ(hits[0].skill_code, 11'020'000u);
}

TEST(EmbeddedDamage, OldestKeyMakesRoom) {
    DecodeFixture f;
    // A small limit lets the third record push out the first key.
    f.processor->embedded_damage_key_limit = 2;
    // The carrier is the same each time, so the amount alone makes these three records differ.
    for (uint32_t amount : {101u, 102u, 103u}) {
        Record r;
        r.skill = 30'000'001;
        r.tail = amount_tail(amount);
        EXPECT_TRUE(decode(f, carrier_frame(0, r.bytes())));
    }
    // The third key replaced the oldest one rather than adding to the set.
    EXPECT_EQ(f.processor->recent_embedded_damage_keys.size(), 2u);
    Record first;
    first.skill = 30'000'001;
    first.tail = amount_tail(101);
    EXPECT_TRUE(decode(f, carrier_frame(0, first.bytes())));  // its key was dropped
    // Three hits from the loop and the first record once more, now that it is no longer
    // remembered.
    EXPECT_EQ(f.hits_on(kTarget).size(), 4u);
}

TEST(DamageDispatch, FrameRoutedThroughTheDispatcher) {
    DecodeFixture f;
    Record r;
    r.tail = amount_tail(55);
    // Goes in through the dispatcher, so the frame has to find its decoder by its opcode.
    dispatch_frame(*f.processor, view(damage_frame({marker(), r.bytes()})));
    ASSERT_EQ(f.hits_on(kTarget).size(), 1u);
    // Sequence numbers of recorded hits start above zero.
    EXPECT_GT(f.hits_on(kTarget)[0].seq, 0u);
}

TEST(DamageDispatch, TruncatedFramesRecordNothing) {
    std::vector<Bytes> frames;
    {
        Record r;
        r.tail = amount_tail(1234);
        frames.push_back(damage_frame({marker(), r.bytes()}));
        Record six;
        six.flags = 0x06;
        six.detail = Bytes(10, 0x20);
        // 0x3C is 0x1C with 0x20 added, so the extra varint in the detail block is present and
        // cuts can fall around it.
        six.detail[0] = 0x3C;
        six.damage_type = 3;
        // The real amount is the third value. A cut right after the 88 leaves a number that could
        // pass for an amount, and it must not be recorded.
        six.tail = join({varint(0), varint(88), varint(150'000)});
        frames.push_back(damage_frame({six.bytes()}));
    }
    for (const Bytes& frame : frames) {
        DecodeFixture whole;
        // If the whole frame did not read, all the cuts below would pass without showing anything.
        ASSERT_TRUE(decode(whole, frame));
        for (size_t cut = 0; cut < frame.size(); ++cut) {
            DecodeFixture f;
            const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            // Here the length prefix still announces the full frame while the bytes end early.
            decode_damage(*f.processor, view(head), true, false);
            // The same payload in a frame whose prefix matches its size.
            if (cut >= 3) {
                // Leaves out the one-byte length in front so that framed() can write a fitting
                // one. From cut 3 on, both opcode bytes are there, and only the record itself is
                // incomplete.
                const Bytes body(frame.begin() + 1, frame.begin() + static_cast<std::ptrdiff_t>(cut));
                dispatch_frame(*f.processor, view(framed(body)));
            }
            // Covers both attempts, since they share this cut's fixture.
            EXPECT_EQ(f.hit_count(), 0u) << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace protocol
