/*
 * Checks four small payload readers, for remaining HP, compact hits, goods quantities and keyed
 * entries, mostly through tables of named payloads that are either accepted or refused. The HP and
 * hit readers take a whole payload and refuse leftover bytes. The two list readers move a
 * PayloadCursor instead, which must stand at the end after a successful read. One test sends a
 * compact hit through dispatch_frame to see it recorded in the store.
 */
#include "protocol/decoders/small_readers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "game_frames.h"
#include "hp_support.h"
#include "protocol/opcode_dispatch.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

TEST(RemainHp, Payloads) {
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
        std::optional<int64_t> hp;
        std::optional<int64_t> max_hp;
    };
    // Entity 5, flags 02, one entry: tag 0 and an eight-byte value, where 10 27 is 0x2710 =
    // 10,000. Flag 02 announces a counted list of such nine-byte entries; flag 01 puts a counted
    // list of five-byte entries ahead of it. Tag 0 is the HP and tag 7 the maximum. HP may be 0
    // but the maximum may not, and a second HP entry refuses the payload.
    const Bytes base{0x05, 0x02, 0x01, 0x00, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
    Bytes longer = base;
    longer.push_back(0);
    const std::vector<Case> cases = {
        {"HP only", base, true, 10'000, std::nullopt},
        {"one byte too many", longer, false, std::nullopt, std::nullopt},
        {"maximum 0", join({{0x05, 0x02, 0x01}, hp_entry(7, 0)}), false, std::nullopt, std::nullopt},
        {"HP and maximum", join({{0x05, 0x02, 0x02}, hp_entry(7, 8'000'000'000), hp_entry(0, 0)}), true, 0,
         8'000'000'000},
        {"two HP entries", join({{0x05, 0x02, 0x02}, hp_entry(0, 1), hp_entry(0, 2)}), false, std::nullopt,
         std::nullopt},
        {"other tags are ignored", join({{0x05, 0x02, 0x01}, hp_entry(3, -5)}), true, std::nullopt, std::nullopt},
        {"negative HP", join({{0x05, 0x02, 0x01}, hp_entry(0, -1)}), false, std::nullopt, std::nullopt},
        {"five-byte entries are skipped", join({{0x05, 0x03, 0x01, 1, 2, 3, 4, 5, 0x01}, hp_entry(0, 9)}), true, 9,
         std::nullopt},
        {"no entries at all", {0x05, 0x00}, true, std::nullopt, std::nullopt},
        {"flags 4", {0x05, 0x04}, false, std::nullopt, std::nullopt},
        {"entity 0", {0x00, 0x00}, false, std::nullopt, std::nullopt},
        {"count larger than the entries", {0x05, 0x02, 0x02, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, std::nullopt,
         std::nullopt},
        {"empty", {}, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = read_remain_hp(view(c.payload));
        // A wrong outcome ends the test here, so the optional is never read while empty.
        ASSERT_EQ(r.has_value(), c.accepted) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->entity, 5u) << c.name;
        EXPECT_EQ(r->hp, c.hp) << c.name;
        EXPECT_EQ(r->max_hp, c.max_hp) << c.name;
    }
}

// Target, flags word, actor, skill, one byte, the skipped byte, the type
// byte, a long varint, 9 bytes, a varint, then what `flags` asks for and
// 2 bytes.
Bytes compact_hit(uint16_t flags, uint32_t target, uint32_t actor, uint32_t skill, uint8_t type, Bytes middle = {},
                  Bytes end = {}) {
    return join({varint(target), le16(flags), varint(actor), le32(skill), {0x00}, {0x00}, {type}, varint(300),
                 Bytes(9, 0xAA), varint(7), middle, {0x00, 0x00}, end});
}

TEST(CompactHit, Payloads) {
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    };
    // The low bits of the type byte give the kind, so 0x43 yields 3 and 0x40 is refused. With
    // flags 0x1002 bit 12 can still use the type byte's second bit and no extra byte is needed.
    // Flags 0x0162 bring three counted lists: two varints (1 and 300), one four-byte value (9),
    // and an empty one whose count must still be there.
    const std::vector<Case> cases = {
        {"plain", compact_hit(0x0002, 5000, 1200, 11'020'000, 0x43), true},
        {"flags bit 2", compact_hit(0x0006, 5000, 1200, 11'020'000, 0x43), false},
        {"flags bit 15", compact_hit(0x8002, 5000, 1200, 11'020'000, 0x43), false},
        {"actor is target", compact_hit(0x0002, 5000, 5000, 11'020'000, 0x43), false},
        {"skill 0", compact_hit(0x0002, 5000, 1200, 0, 0x43), false},
        {"type without its low bits", compact_hit(0x0002, 5000, 1200, 11'020'000, 0x40), false},
        {"one byte left over", join({compact_hit(0x0002, 5000, 1200, 11'020'000, 0x43), {0x00}}), false},
        // Bit 4 takes the type byte's second bit; bit 12 then finds the pool
        // empty and skips one byte.
        {"bit pool used up", compact_hit(0x1012, 5000, 1200, 11'020'000, 0x43, {}, {0x00}), true},
        {"bit pool not used up", compact_hit(0x1002, 5000, 1200, 11'020'000, 0x43), true},
        {"counted lists", compact_hit(0x0162, 5000, 1200, 11'020'000, 0x43,
                                      join({varint(2), varint(1), varint(300), varint(1), le32(9), varint(0)})),
         true},
        {"flags at 0x2000 add four bytes", compact_hit(0x2002, 5000, 1200, 11'020'000, 0x43, {}, le32(1)), true},
    };
    for (const Case& c : cases) {
        const auto hit = read_compact_hit(view(c.payload));
        ASSERT_EQ(hit.has_value(), c.accepted) << c.name;
        if (!hit) continue;
        EXPECT_EQ(hit->target, 5000u) << c.name;
        EXPECT_EQ(hit->actor, 1200u) << c.name;
        EXPECT_EQ(hit->skill, 11'020'000u) << c.name;
        EXPECT_EQ(hit->kind, 0x03) << c.name;
    }
    // Every cut of an accepted payload is rejected.
    for (const Case& c : cases) {
        // Refused payloads are left out, as cutting one could make it valid: the case with one
        // byte left over becomes the plain hit when its last byte goes.
        if (!c.accepted) continue;
        for (size_t cut = 0; cut < c.payload.size(); ++cut) {
            EXPECT_FALSE(read_compact_hit(ByteView(c.payload.data(), cut))) << c.name << " cut " << cut;
        }
    }
}

TEST(CompactHit, FallbackRecordsTheHitWithItsKindMarks) {
    DecodeFixture f;
    const Bytes frame = framed(join({{0x04, 0x38}, compact_hit(0x0002, 5000, 1200, 11'020'000, 0x43)}));
    dispatch_frame(*f.processor, view(frame));
    const auto hits = f.hits_on(5000);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].source_actor, 1200u);
    EXPECT_EQ(hits[0].skill_code, 11'020'000u);
    // Type byte 0x43 has kind 3, which is stored as bits 3 and 4: 8 + 16 = 24.
    EXPECT_EQ(hits[0].special_codes, (1u << 3) | (1u << 4));
    EXPECT_GT(hits[0].seq, 0u);
}

// The count is passed apart from the entries, so a test can announce more entries than it writes.
Bytes goods(std::initializer_list<std::pair<uint32_t, uint32_t>> entries, uint64_t count) {
    Bytes out = varint(count);
    for (auto [id, quantity] : entries) out = join({out, le32(id), le32(quantity)});
    return out;
}

TEST(GoodsQuantities, Entries) {
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"empty list", goods({}, 0), true},
        {"bounds", goods({{999'999'999, 1'000'000}, {1'000'000, 0}}, 2), true},
        {"id too small", goods({{999'999, 1}}, 1), false},
        {"id too large", goods({{1'000'000'000, 1}}, 1), false},
        {"quantity too large", goods({{1'000'000, 1'000'001}}, 1), false},
        {"id twice", goods({{1'000'000, 1}, {1'000'000, 2}}, 2), false},
        {"count beyond the bytes", goods({{1'000'000, 1}}, 2), false},
        {"fifth count byte above 15", {0x81, 0x80, 0x80, 0x80, 0x10}, false},
    };
    for (const Case& c : cases) {
        PayloadCursor cursor(view(c.payload));
        const auto read = read_goods_quantities(cursor);
        EXPECT_EQ(read.has_value(), c.accepted) << c.name;
        if (read) {
            EXPECT_TRUE(cursor.at_end()) << c.name;
        }
    }
    // The ids are written in falling order, so the comparison shows that each quantity stays with
    // its id once the map has sorted them.
    const Bytes two = goods({{1'000'002, 5}, {1'000'001, 7}}, 2);
    PayloadCursor cursor(view(two));
    EXPECT_EQ(read_goods_quantities(cursor), (std::map<uint32_t, uint32_t>{{1'000'001, 7}, {1'000'002, 5}}));

    // 8,192 entries are read, 8,193 are not.
    for (uint32_t n : {8192u, 8193u}) {
        Bytes many = varint(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Each id is different and every announced entry is present, so only the count can get
            // the longer list refused.
            Bytes entry = join({le32(1'000'000 + i), le32(1)});
            many.insert(many.end(), entry.begin(), entry.end());
        }
        PayloadCursor at(view(many));
        EXPECT_EQ(read_goods_quantities(at).has_value(), n == 8192) << n;
    }
}

TEST(KeyedEntries, Lists) {
    // Each entry is a one-byte key and a four-byte value. With repeat_key the second entry takes
    // key 0 again, so three entries have the keys 0, 0 and 2. At most 65 entries are built, so the
    // cast to a byte never makes two keys equal by accident.
    const auto keyed = [](uint32_t n, bool repeat_key) {
        Bytes out = varint(n);
        for (uint32_t i = 0; i < n; ++i) out = join({out, {static_cast<uint8_t>(repeat_key && i == 1 ? 0 : i)}, le32(i)});
        return out;
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"none", keyed(0, false), true},
        {"64 entries", keyed(64, false), true},
        {"65 entries", keyed(65, false), false},
        {"a key twice", keyed(3, true), false},
        {"entry cut short", {0x01, 0x05, 0x00, 0x00, 0x00}, false},
    };
    for (const Case& c : cases) {
        PayloadCursor cursor(view(c.payload));
        EXPECT_EQ(check_keyed_entries(cursor), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(cursor.at_end()) << c.name;
        }
    }
}

}  // namespace
}  // namespace protocol
