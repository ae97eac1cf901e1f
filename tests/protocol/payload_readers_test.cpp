/*
 * Checks small readers on hand-made bytes, many of them through tables with values on both sides
 * of a limit. The byte readers answer bad input with a plain refusal: a position without a name,
 * an empty optional or ok set to false. The describe_entity and is_assist_relevant tables build a
 * new store for each row, so that nothing set for one row reaches the next.
 */
#include "protocol/payload_readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "game_frames.h"
#include "protocol/decoders/nickname_scans.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// The result is the position after the name. A leading zero is stepped over first: 00 03 41 42 43
// gives 1 + 1 + 3 = 5. Without a readable name the result is the start, or one past the skipped
// zero, as 00 00 41 gives 1. A length of 36 is accepted and 37 is not.
TEST(SkipShortName, Positions) {
    struct Case {
        Bytes data;
        int64_t pos;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x03, 0x41, 0x42, 0x43}, 0, 5},
        {{0x00, 0x00, 0x41}, 0, 1},        // the second zero is a length of 0
        {{0x05, 0x41, 0x42}, 0, 0},        // too short
        {{0x03, 0xFF, 0xFE, 0xFD}, 0, 0},  // not UTF-8
        {{0x00}, 0, 1},
        {{0x41}, 3, 3},  // past the end
        {join({{37}, Bytes(37, 'a')}), 0, 0},
        {join({{36}, Bytes(36, 'a')}), 0, 37},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skip_short_name(view(c.data), c.pos), c.expected) << ::testing::PrintToString(c.data);
    }
}

// The second argument is where the name ends, the third the lowest index its length byte may have.
// From end 6, the 5 at index 0 matches the five letters between. A zero after the name is stepped
// over, so end 7 works as well.
TEST(FindNameBefore, Probes) {
    const Bytes alice = {0x05, 'A', 'l', 'i', 'c', 'e'};
    EXPECT_EQ(find_name_before(view(alice), 6, 0), "Alice");
    const Bytes trailing = join({alice, {0x00}});
    EXPECT_EQ(find_name_before(view(trailing), 7, 0), "Alice");
    // The length byte must not lie before the lower bound.
    EXPECT_EQ(find_name_before(view(alice), 6, 1), std::nullopt);
    // A leading space or bracket fails the first-character test.
    const Bytes spaced = {0x06, ' ', 'A', 'l', 'i', 'c', 'e'};
    EXPECT_EQ(find_name_before(view(spaced), 7, 0), std::nullopt);
    // The length is right, 0x0A for 5 + 5 characters, so the bracket alone causes the refusal.
    const Bytes bracket = {0x0A, '[', 'T', 'a', 'g', ']', 'A', 'l', 'i', 'c', 'e'};
    EXPECT_EQ(find_name_before(view(bracket), 11, 0), std::nullopt);
    // Ends beyond the data are clamped, not read.
    EXPECT_EQ(find_name_before(view(alice), 60, 0), "Alice");
}

TEST(HpMpBody, ExactShape) {
    const auto body = [](uint32_t entity, uint32_t current, uint32_t max, size_t tail, uint8_t last) {
        Bytes out = join({varint(entity), varint(current), varint(max), Bytes(tail, 0)});
        // Without a tail, back() would be the last byte of the maximum, and last would overwrite
        // it.
        if (tail > 0) out.back() = last;
        return out;
    };
    const auto ok = decode_hp_mp_body(view(body(1, 0, 1, 25, 1)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->entity, 1u);
    EXPECT_EQ(ok->current, 0u);
    EXPECT_EQ(ok->maximum, 1u);
    EXPECT_TRUE(ok->flag);
    EXPECT_FALSE(decode_hp_mp_body(view(body(1, 0, 1, 25, 0)))->flag);

    // The rows made by body each break one rule. The raw bytes are a varint whose fifth byte adds
    // 16 << 28 = 2^32, one past the largest 32-bit value.
    const std::vector<Bytes> rejected = {
        body(1, 0, 1, 24, 1),          body(1, 0, 1, 26, 1),         body(1, 0, 1, 25, 2),
        body(10'000'000, 0, 1, 25, 1), body(1, 0, 0, 25, 1),         body(1, 5, 4, 25, 1),
        body(0, 0, 1, 25, 1),          Bytes{0x80, 0x80, 0x80, 0x80, 0x10},
    };
    for (const Bytes& b : rejected) EXPECT_FALSE(decode_hp_mp_body(view(b))) << ::testing::PrintToString(b);
}

Bytes floats(std::initializer_list<float> values) {
    Bytes out;
    for (float v : values) {
        uint32_t bits = 0;
        // Copying the bits lets NaN and infinity through unchanged.
        std::memcpy(&bits, &v, sizeof bits);
        out = join({out, le32(bits)});
    }
    return out;
}

TEST(ReadPosition, BoundsAndRange) {
    // 1 + 12 = 13 bytes, so index 1 leaves exactly the twelve a position needs. The limit of
    // 1,000,000 is itself accepted.
    const Bytes good = join({{0xAA}, floats({1'000'000.0f, -2.5f, 0.0f})});
    const auto p = read_position(view(good), 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 1'000'000.0f);
    EXPECT_EQ(p->y, -2.5f);
    EXPECT_FALSE(read_position(view(good), 2));  // eleven bytes left
    EXPECT_FALSE(read_position(view(good), -1));
    // Floats near a million are 0.0625 apart, so the extra half is kept and the value really lies
    // below the limit.
    EXPECT_FALSE(read_position(view(floats({1.0f, -1'000'000.5f, 0.0f})), 0));
    // NaN fails every ordered comparison, so a test for too large or too small alone would let it
    // through.
    EXPECT_FALSE(read_position(view(floats({1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()})), 0));
    EXPECT_FALSE(read_position(view(floats({std::numeric_limits<float>::infinity(), 2.0f, 3.0f})), 0));
}

TEST(OpcodeLogSlot, FourHundredPerOpcode) {
    // The count is kept between calls, separately for each opcode pair, so this loop needs 12 38
    // to be unused before it.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(take_opcode_log_slot(0x12, 0x38)) << i;
    EXPECT_FALSE(take_opcode_log_slot(0x12, 0x38));
    EXPECT_TRUE(take_opcode_log_slot(0x12, 0x39));
}

TEST(DescribeEntity, UnknownEntityIsItsId) { EXPECT_EQ(describe_entity(nullptr, 42), "e=42"); }

TEST(DescribeEntity, MobCodeBossMarkAndHpShare) {
    struct Case {
        bool mob;
        bool boss;
        // Empty leaves the key out of the store, unlike a stored 0: 0 of 3 prints hp=0.0%.
        std::optional<int64_t> hp;
        std::optional<int64_t> max_hp;
        std::string text;
    };
    const std::vector<Case> cases = {
        {false, true, 50, 200, "e=7"},  // no mob code: the id alone
        {true, false, std::nullopt, std::nullopt, "e=7 mob=2100000"},
        {true, true, 50, 200, "e=7 mob=2100000 boss hp=25.0%"},
        {true, false, 0, 3, "e=7 mob=2100000 hp=0.0%"},
        {true, false, 1, 3, "e=7 mob=2100000 hp=33.3%"},
        {true, false, 50, 0, "e=7 mob=2100000"},           // no maximum to divide by
        {true, false, -1, 200, "e=7 mob=2100000"},         // no HP reading
        {true, false, std::nullopt, 200, "e=7 mob=2100000"},
    };
    for (const Case& c : cases) {
        const store::StoreHandle store = store::new_data_storage();
        auto& data = store->data;
        if (c.mob) data.mob_codes[7] = 2'100'000;
        if (c.boss) data.bosses.insert(7);
        if (c.hp) data.current_hp[7] = *c.hp;
        if (c.max_hp) data.max_hp[7] = *c.max_hp;
        EXPECT_EQ(describe_entity(store.get(), 7), c.text);
    }
}

// Entity 1 acts on entity 2. The main switch must be on; then the actor picks the gate,
// boss_assist_enabled for a boss and player_assist_enabled for others.
TEST(AssistRelevant, GateSwitches) {
    struct Case {
        bool enabled;
        bool bosses;
        bool others;
        bool actor_is_boss;
        bool relevant;
    };
    const std::vector<Case> cases = {
        {true, true, true, false, true},    {true, true, true, true, true},
        {false, true, true, false, false},  {false, true, true, true, false},
        {true, false, true, true, false},   {true, false, true, false, true},
        {true, true, false, false, false},  {true, true, false, true, true},
    };
    EXPECT_FALSE(is_assist_relevant(nullptr, 1, 2));
    for (const Case& c : cases) {
        const store::StoreHandle store = store::new_data_storage();
        auto& data = store->data;
        data.assist_enabled = c.enabled;
        data.boss_assist_enabled = c.bosses;
        data.player_assist_enabled = c.others;
        if (c.actor_is_boss) data.bosses.insert(1);
        EXPECT_EQ(is_assist_relevant(store.get(), 1, 2), c.relevant)
            << c.enabled << c.bosses << c.others << c.actor_is_boss;
    }
}

// The layout is a flag byte, an optional string, the value and trailing bytes. With 0x01 the end
// is 1 + 1 + 2 + 4 = 8. 0x1E sets 2, 4, 8 and 16, which together need eight bytes after the value:
// 1 + 4 + 8 = 13.
TEST(ReadFlaggedU32, Parts) {
    struct Case {
        Bytes data;
        bool ok;
        uint32_t value;
        uint64_t end;
    };
    const std::vector<Case> cases = {
        {join({{0x00}, le32(7)}), true, 7, 5},
        {join({{0x01, 0x02, 'h', 'i'}, le32(7)}), true, 7, 8},
        {join({{0x1E}, le32(7), Bytes(8, 0)}), true, 7, 13},  // bits 1, 2, 3 and 16 or more
        {join({{0x1E}, le32(7), Bytes(7, 0)}), false, 0, 0},
        {join({{0x20}, le32(7)}), false, 0, 0},  // flags of 32
        {join({{0x01, 0x02, 0xFF, 0xFE}, le32(7)}), false, 0, 0},  // string not UTF-8
        {{0x00, 1, 2, 3}, false, 0, 0},
    };
    for (const Case& c : cases) {
        PayloadCursor cursor(view(c.data));
        const FlaggedU32 read = read_flagged_u32(cursor);
        EXPECT_EQ(read.ok, c.ok) << ::testing::PrintToString(c.data);
        if (!c.ok) continue;
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(cursor.pos, c.end);
    }
}

}  // namespace
}  // namespace protocol
