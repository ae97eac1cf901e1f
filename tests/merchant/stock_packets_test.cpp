/*
 * Checks the merchant packet parsers on their own, without a store. Payloads come from the shared
 * builder, or are written byte by byte where the place of a flag byte matters. The tables pair a
 * payload with whether it must be accepted, and accepted lists are also cut at each shorter length
 * to show that no part of one passes as a whole. The last test goes through the opcode and checks
 * which packet type comes back.
 */
#include "merchant/stock_packets.h"

#include <gtest/gtest.h>

#include "packet_builder.h"

namespace merchant {
namespace {

using namespace merchant::test;

// The view points into `b` and copies nothing. A temporary lives until the end of the full
// expression, so it can be parsed in the same statement, but its view must not be kept.
common::ByteView view(const Bytes& b) { return {b.data.data(), b.data.size()}; }

// Ids run from 1 to n, because an id of 0 or a repeated one is refused and would hide what the
// count does.
std::vector<WireOffer> numbered(size_t n) {
    std::vector<WireOffer> offers(n);
    for (size_t i = 0; i < n; ++i) offers[i].id = static_cast<uint32_t>(i + 1);
    return offers;
}

TEST(StockList, Layouts) {
    // Starts from a valid offer and lets the case change it, so a refusal comes from that change.
    const auto with = [](auto change) {
        WireOffer o;
        change(o);
        return stock_list(101, {o}, kRefresh);
    };
    Bytes trailing = stock_list(101, {WireOffer{}}, kRefresh);
    trailing.u8(0);
    Bytes short_count = stock_list(101, numbered(2), kRefresh);
    // Byte 0 is the category and byte 1 the count, which is a varint but takes a single byte below
    // 128.
    short_count.data[1] = 3;  // three offers announced, bytes for two
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"no offers", stock_list(101, {}, kRefresh), true},
        {"64 offers", stock_list(101, numbered(64), kRefresh), true},
        {"65 offers", stock_list(101, numbered(65), kRefresh), false},
        {"same good twice", stock_list(101, {WireOffer{}, WireOffer{}}, kRefresh), false},
        {"byte after the trailer", trailing, false},
        {"count beyond the bytes", short_count, false},
        {"category 0", stock_list(0, {}, kRefresh), false},
        {"category 105 (kept to the store's rule)", stock_list(105, {}, kRefresh), true},
        {"refresh at the earliest", stock_list(101, {}, 1'600'000'000'000), true},
        {"refresh before the earliest", stock_list(101, {}, 1'599'999'999'999), false},
        {"refresh at the latest", stock_list(101, {}, 2'500'000'000'000), true},
        {"refresh after the latest", stock_list(101, {}, 2'500'000'000'001), false},
        {"reserved at its bound", stock_list(101, {}, kRefresh, 1'000'000), true},
        {"reserved past its bound", stock_list(101, {}, kRefresh, 1'000'001), false},
        {"good id 0", with([](WireOffer& o) { o.id = 0; }), false},
        {"item id 0", with([](WireOffer& o) { o.item = 0; }), false},
        {"quantity 0", with([](WireOffer& o) { o.quantity = 0; }), false},
        {"quantity at its bound", with([](WireOffer& o) { o.quantity = 1'000'000; }), true},
        {"quantity past its bound", with([](WireOffer& o) { o.quantity = 1'000'001; }), false},
        {"price stage 15", with([](WireOffer& o) { o.stage = 15; }), true},
        {"price stage 16", with([](WireOffer& o) { o.stage = 16; }), false},
        {"currency 0", with([](WireOffer& o) { o.currency = 0; }), false},
        {"negative normal price", with([](WireOffer& o) { o.normal_price = -1; }), false},
        {"negative price", with([](WireOffer& o) { o.price = -1; }), false},
        {"price above normal", with([](WireOffer& o) { o.price = 501; }), false},
        {"price above normal, not given", with([](WireOffer& o) { o.price = 501; o.price_given = false; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_stock_list(view(c.payload)).has_value(), c.accepted) << c.name;
        if (!c.accepted) continue;
        // Stops one byte short of the full length, which was accepted just above. Each shorter
        // prefix has to be refused, the empty one included.
        for (size_t cut = 0; cut < c.payload.data.size(); ++cut) {
            EXPECT_FALSE(parse_stock_list(common::ByteView(c.payload.data.data(), cut))) << c.name << " cut " << cut;
        }
    }
}

TEST(StockList, OffersAndPriceRule) {
    WireOffer given;
    given.id = 7;
    given.item = 534760001;
    given.quantity = 3;
    given.stage = 2;
    given.currency = 4;
    given.normal_price = 900;
    given.price = 450;
    given.purchased = true;
    WireOffer default_price;
    default_price.id = 8;
    // The price on the wire is 0 but its flag is off, so the parser puts the normal price of 500
    // in its place.
    default_price.price = 0;
    default_price.price_given = false;
    auto list = parse_stock_list(view(stock_list(203, {given, default_price}, kRefresh)));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->category, 203);
    EXPECT_EQ(list->refresh_at_ms, kRefresh);
    ASSERT_EQ(list->offers.size(), 2u);
    // The parsed offer has currency before price, normal price and stage, while the packet sends
    // the stage first and the normal price before the price.
    EXPECT_EQ(list->offers[0], (store::StockOffer{7, 534760001, 3, 4, 450, 900, 2, true}));
    EXPECT_EQ(list->offers[1], (store::StockOffer{8, 515810008, 1, 1, 500, 500, 0, false}));
}

// Written out by hand: five offers take flag bytes after the first and the
// fifth offer only.
TEST(StockList, FlagBytesCarryAcrossOffers) {
    // The 34 bytes of one offer without flags: normal price 100 and price 60, so the parsed price
    // tells whether the given flag was read as set.
    const auto offer = [](Bytes& b, uint32_t id) {
        b.u32(id).u32(515810008).u64(1).u8(0).u8(1).i64(100).i64(60);
    };
    Bytes b;
    b.u8(101).u8(5);
    offer(b, 1);
    // Offers 1..4: price given, price given + purchased, nothing, purchased.
    b.u8(0b10'00'11'01);
    // The byte above is read from its lowest bits, two for each offer: 01 for offer 1, then 11, 00
    // and 10. That uses up its eight bits, so offers 2 to 4 follow without a flag byte of their
    // own.
    offer(b, 2);
    offer(b, 3);
    offer(b, 4);
    offer(b, 5);
    b.u8(0b11);  // offer 5: price given + purchased
    b.i64(kRefresh).u32(0);
    auto list = parse_stock_list(view(b));
    ASSERT_TRUE(list);
    // Price 60 where the given flag is set and 100, the normal price, where it is not.
    const std::vector<std::pair<int64_t, bool>> expected = {{60, false}, {60, true}, {100, false}, {100, true}, {60, true}};
    ASSERT_EQ(list->offers.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list->offers[i].price, expected[i].first) << i;
        EXPECT_EQ(list->offers[i].purchased, expected[i].second) << i;
    }
}

// A notice is exactly seven bytes: two reserved that must be 0, one for the category and four for
// the good.
TEST(PurchaseNotice, Layouts) {
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"notice", Bytes().u16(0).u8(101).u32(9), true},
        {"eight bytes", Bytes().u16(0).u8(101).u32(9).u8(0), false},
        {"reserved not 0", Bytes().u16(1).u8(101).u32(9), false},
        {"category 0", Bytes().u16(0).u8(0).u32(9), false},
        {"good 0", Bytes().u16(0).u8(101).u32(0), false},
        {"six bytes", Bytes().u16(0).u8(101).u16(9).u8(0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_purchase_notice(view(c.payload)).has_value(), c.accepted) << c.name;
    }
    EXPECT_EQ(parse_purchase_notice(view(cases[0].payload)), (PurchaseNotice{101, 9}));
}

// A skin list's tails: tagged list, id list with a packed flag each, one
// byte, group list A, group list B with three packed flags and a varint.
struct SkinTails {
    // A count of 0 makes a tail empty, so a case replaces just the tail it is about.
    Bytes tagged = Bytes().u8(0);
    Bytes ids = Bytes().u8(0);
    Bytes group_a = Bytes().u8(0);
    Bytes group_b = Bytes().u8(0);
    Bytes build(const Bytes& skins) const {
        Bytes b = skins;
        // The order is fixed. The single byte between the id list and the groups has no bound
        // tested here: 0x42 is accepted as well as the 7 of the shared builder.
        b.append(tagged).append(ids).u8(0x42).append(group_a).append(group_b);
        return b;
    }
};

TEST(SkinPackets, Layouts) {
    // Written with the larger id first, while the parsed map is ordered by id. The first entry
    // holds the largest id and the largest value accepted.
    const Bytes skins = skin_entries({{999'999'999, 1'000'000}, {1'000'000, 0}});
    SkinTails plain;
    SkinTails with_all;
    with_all.tagged = Bytes().u8(2).u8(1).u32(0).u8(2).u32(0);
    // Three ids: their flags take one flag byte after the first id.
    with_all.ids = Bytes().u8(3).u32(10).u8(0b101).u32(11).u32(12);
    // Two groups: tag 1 with one entry of 14 bytes, then tag 2 with none.
    with_all.group_a = Bytes().u8(2).u8(1).u8(1).u8(5).u8(0).u64(0).u32(0).u8(2).u8(0);
    // Group B: the id list's flag byte has 5 bits left, so the first entry's
    // three flags need no byte; the second entry's take 2 more, then a new
    // flag byte for its last flag.
    with_all.group_b = Bytes().u8(1).u8(9).u8(2).u8(1).u8(0).varint(300).u8(2).u8(0).u8(0x01).varint(0xFFFFFFFF);
    SkinTails dup_ids = plain;
    // The second id follows directly, as the flag byte after the first still has seven bits free.
    dup_ids.ids = Bytes().u8(2).u32(10).u8(0).u32(10);
    SkinTails dup_group = plain;
    dup_group.group_a = Bytes().u8(2).u8(1).u8(0).u8(1).u8(0);
    SkinTails dup_entry = plain;
    // The first entry takes a flag byte before its varint; the second, with the same tag 3, uses
    // three of the five bits left and has none.
    dup_entry.group_b = Bytes().u8(1).u8(1).u8(2).u8(3).u8(0).u8(0).u8(0).u8(3).u8(0).u8(0);
    SkinTails many_groups = plain;
    many_groups.group_a = Bytes().u8(33);
    // The tags 0 to 32 all differ, so only the number of groups can be the reason for the refusal.
    for (int i = 0; i < 33; ++i) many_groups.group_a.u8(static_cast<uint8_t>(i)).u8(0);
    SkinTails big_varint = plain;
    // The fifth byte of a varint starts at bit 28, so 0x10 there means 2^32, one more than 32 bits
    // hold. The largest value, 0xFFFFFFFF, ends in 0x0F and is accepted in the full case above.
    big_varint.group_b = Bytes().u8(1).u8(1).u8(1).u8(3).u8(0).u8(0).raw({0x80, 0x80, 0x80, 0x80, 0x10});
    SkinTails dup_tag = plain;
    dup_tag.tagged = Bytes().u8(2).u8(1).u32(0).u8(1).u32(0);

    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"skin list, empty tails", plain.build(skins), true},
        {"skin list, every tail", with_all.build(skins), true},
        {"skin list, id twice", dup_ids.build(skins), false},
        {"skin list, group tag twice", dup_group.build(skins), false},
        {"skin list, entry tag twice in a group", dup_entry.build(skins), false},
        {"skin list, 33 groups", many_groups.build(skins), false},
        {"skin list, varint fifth byte 16", big_varint.build(skins), false},
        {"skin list, tag twice", dup_tag.build(skins), false},
        {"skin list, skin id 1,000,000,000", plain.build(skin_entries({{1'000'000'000, 1}})), false},
        {"skin list, value 1,000,001", plain.build(skin_entries({{1'000'000, 1'000'001}})), false},
        {"skin list, skin twice", plain.build(skin_entries({{1'000'000, 1}, {1'000'000, 2}})), false},
    };
    for (const Case& c : cases) {
        const auto list = parse_skin_list(view(c.payload));
        EXPECT_EQ(list.has_value(), c.accepted) << c.name;
        if (!c.accepted) continue;
        // Both accepted cases give the same skins: the contents of the tails don't change them.
        EXPECT_EQ(list->skins, (SkinEntries{{1'000'000, 0}, {999'999'999, 1'000'000}})) << c.name;
        for (size_t cut = 0; cut < c.payload.data.size(); ++cut) {
            EXPECT_FALSE(parse_skin_list(common::ByteView(c.payload.data.data(), cut))) << c.name << " cut " << cut;
        }
        Bytes longer = c.payload;
        longer.u8(0);
        EXPECT_FALSE(parse_skin_list(view(longer))) << c.name;
    }

    // An update has the skins and one tagged list only, and is held to its exact length in the
    // same way.
    const Bytes update = skin_update({{1'000'001, 3}});
    EXPECT_EQ(parse_skin_update(view(update)), (SkinUpdate{{{1'000'001, 3}}}));
    for (size_t cut = 0; cut < update.data.size(); ++cut) {
        EXPECT_FALSE(parse_skin_update(common::ByteView(update.data.data(), cut))) << cut;
    }
    Bytes longer = update;
    longer.u8(0);
    EXPECT_FALSE(parse_skin_update(view(longer)));
}

TEST(MerchantPacket, ByOpcode) {
    const Bytes stock = stock_list(101, {}, kRefresh);
    EXPECT_TRUE(std::holds_alternative<StockList>(*parse_merchant_packet(0x5691, view(stock))));
    EXPECT_FALSE(parse_merchant_packet(0x9156, view(stock)));  // wire bytes the other way round
    EXPECT_TRUE(std::holds_alternative<PurchaseNotice>(
        *parse_merchant_packet(0x5695, view(Bytes().u16(0).u8(101).u32(9)))));
    // A list without skins is valid, and so is an update.
    EXPECT_TRUE(std::holds_alternative<SkinList>(*parse_merchant_packet(0x8D5B, view(skin_list({})))));
    EXPECT_TRUE(std::holds_alternative<SkinUpdate>(*parse_merchant_packet(0x8D5C, view(skin_update({})))));
    // The payload is a valid update, so it is the unknown opcode alone that gives no packet.
    EXPECT_FALSE(parse_merchant_packet(0x8D5D, view(skin_update({}))));
}

}  // namespace
}  // namespace merchant
