/*
 * Checks how cached merchant stock, together with a character's skins, pets and souls, is turned
 * into a view of tabs, offers worth showing and offers that couldn't be compared. Small builders
 * fill a MerchantSkinCache, and each classification test passes it to classify_merchant_offers
 * with a fixed time, which decides what stock is current. The cache also holds the memo of the
 * last result, so repeated calls on one state depend on their order. The hash behind the stock
 * signature is checked on its own first, so a wrong signature can be told from a wrong hash.
 */
#include "merchant/offers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "packet_builder.h"

namespace merchant {
namespace {

using namespace merchant::test;

using store::CategoryStock;
using store::MerchantOffer;
using store::MerchantSkinCache;
using store::MerchantView;
using store::OwnedPet;
using store::StockOffer;

// Catalogue rows: a skin (target 30067101), a pet (target 1002, kPetItem), a
// skin without names (target 10009101).
constexpr uint32_t kSkinItem = 515810008;
// Still gets an entry in the view, with an empty map of names.
constexpr uint32_t kNamelessSkinItem = 535710065;
// Has no catalogue row: its entry gets kind "unknown" and target 0, and it is left out of the
// uncompared offers.
constexpr uint32_t kUnknownItem = 999;

// The second price is at least 500 and not below the first: a price of 400 is stored with 500, a
// price of 600 with 600.
StockOffer good(uint32_t id, uint32_t item, int64_t price = 500, uint8_t currency = 1, bool purchased = false) {
    return StockOffer{id, item, 1, currency, price, std::max<int64_t>(price, 500), 0, purchased};
}

// Replaces what the category held before. The number is both the map's key and a field of the
// record, and the two have to agree.
void put(MerchantSkinCache& state, uint8_t category, std::vector<StockOffer> offers, int64_t refresh = kRefresh) {
    state.stock[category] = CategoryStock{std::move(offers), refresh, category};
}

// A cache bound to a character, which the tests about judged offers need. Tests without a
// character start from a plain MerchantSkinCache.
MerchantSkinCache keyed_state() {
    MerchantSkinCache state;
    state.bound_key = "1101:Aria:7";
    state.confirmed_skins = std::map<uint32_t, uint32_t>{};
    state.captured_ms = kNow - 10;
    return state;
}

// Returns the first match, or null. The pointer leads into the given vector, so it mustn't outlive
// the view that holds it.
const MerchantOffer* find(const std::vector<MerchantOffer>& offers, uint32_t item) {
    for (const auto& offer : offers) {
        if (offer.good.item_id == item) return &offer;
    }
    return nullptr;
}

// SipHash-1-3, both keys 0: CPython 3.11's bytes hash (its "siphash13")
// run with PYTHONHASHSEED=0, printed as an unsigned 64-bit value.
TEST(StockSignature, SipHash13AgainstCPython) {
    // SipHash reads words of 8 bytes and pads the rest. Lengths 8 and 64 leave no remainder, 1 and
    // 9 leave one byte, and 15 leaves seven, the longest possible.
    std::vector<uint8_t> counting(64);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    const std::string_view abc = "abcdefghi";
    const auto bytes = [](std::string_view s) { return common::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    EXPECT_EQ(siphash13(bytes(abc.substr(0, 1))), 0x407448d2b89b1813ULL);
    EXPECT_EQ(siphash13(bytes(abc.substr(0, 8))), 0x3f7b849c0b8e35eaULL);
    EXPECT_EQ(siphash13(bytes(abc)), 0xf89b34a3d11eb6e5ULL);
    EXPECT_EQ(siphash13(common::ByteView(counting.data(), 15)), 0xf30eb725bb91c9eaULL);
    EXPECT_EQ(siphash13(common::ByteView(counting.data(), 64)), 0x75e05fd5bbc870c6ULL);
}

// The signature's input layout, hashed by the same independent hasher.
TEST(StockSignature, CoversScopeAndCurrentStockById) {
    MerchantSkinCache state = keyed_state();
    put(state, 103, {StockOffer{5, kSkinItem, 1, 1, 0, 0, 15, false}});
    // Goods 9 and 3 stand out of id order, and category 103 was put in before 101, so the input
    // isn't already sorted.
    put(state, 101, {StockOffer{9, kSkinItem, 1, 2, 100, 100, 0, false}, StockOffer{3, kPetItem, 2, 1, 400, 500, 1, true}});
    put(state, 104, {StockOffer{1, kSkinItem, 1, 1, 1, 1, 0, false}}, kNow);  // not current
    // Any change to the order, width or choice of the hashed fields changes this value and the one
    // below.
    EXPECT_EQ(classify_merchant_offers(state, std::nullopt, std::nullopt, kNow).stock_signature, "3f84a268e96f45b5");

    // Stock without a bound character still gets a signature.
    MerchantSkinCache unscoped;
    put(unscoped, 201, {StockOffer{1, 1, 1, 1, 1, 1, 0, false}});
    EXPECT_EQ(classify_merchant_offers(unscoped, std::nullopt, std::nullopt, kNow).stock_signature, "882c43f4536f2a40");
}

TEST(Classification, WithoutACharacterNothingIsJudged) {
    MerchantSkinCache state;
    // The skin is listed here and the pet below, yet both entries come out "unknown": without a
    // bound key these lists aren't taken as the character's.
    state.confirmed_skins = std::map<uint32_t, uint32_t>{{30067101, 1}};
    put(state, 101,
        {good(1, kSkinItem), good(2, kPetItem), good(3, kUnknownItem), good(4, kNamelessSkinItem, 500, 1, true)});
    const std::vector<OwnedPet> pets = {{1002, 1}};
    const MerchantView view = classify_merchant_offers(state, pets, std::nullopt, kNow);
    EXPECT_FALSE(view.scope);
    EXPECT_FALSE(view.skins_known);
    EXPECT_FALSE(view.pets_known);
    EXPECT_TRUE(view.stock_known);
    EXPECT_TRUE(view.offers.empty());
    ASSERT_EQ(view.tabs.size(), 1u);
    const auto& entries = view.tabs[0].entries;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].status, "unknown");
    // "unconfirmed" takes the place of the character's key, followed by the refresh time and the
    // item.
    EXPECT_EQ(entries[0].key, "unconfirmed:" + std::to_string(kRefresh) + ":515810008");
    EXPECT_EQ(entries[0].names.at("en"), "Restored Recon Team (Skin: Breastplate)");
    EXPECT_EQ(entries[0].icon, "Icon_GM_0067_T05_Torso.webp");
    EXPECT_EQ(entries[1].status, "unknown");
    // Left unset although the pets passed in give level 1 for this target.
    EXPECT_FALSE(entries[1].level);
    EXPECT_EQ(entries[2].kind, "unknown");
    EXPECT_EQ(entries[2].target_id, 0u);
    // The purchase is marked in the stock itself, so it can be told without knowing the character.
    EXPECT_EQ(entries[3].status, "purchased");
    EXPECT_TRUE(entries[3].names.empty());
    // Slots count from zero in the order of the stock.
    EXPECT_EQ(entries[3].slot, 3u);
    // The skin and the pet, not the unknown item nor the purchased one.
    ASSERT_EQ(view.uncompared_offers.size(), 2u);
    EXPECT_EQ(view.uncompared_offers[0].good.item_id, kSkinItem);
    EXPECT_EQ(view.uncompared_offers[1].good.item_id, kPetItem);
}

TEST(Classification, SkinsAndCheaperDuplicates) {
    // The same skin is offered at 500 in category 101 and at 400 in 103. In one currency the
    // cheaper offer is kept; in two currencies the amounts can't be compared and the first one
    // stays.
    struct Case {
        const char* name;
        // Being in the map isn't enough to own a skin: a value of 0 counts as lacking.
        uint32_t value;
        uint8_t second_currency;
        const char* status;
        int expected_category;  // of the one offer kept in `offers`, 0 for none
    } cases[] = {
        {"lacking skin (value 0), same currency", 0, 1, "newSkin", 103},
        {"lacking skin, other currency", 0, 2, "newSkin", 101},
        {"owned skin", 1, 1, "owned", 0},
    };
    for (const Case& c : cases) {
        MerchantSkinCache state = keyed_state();
        state.confirmed_skins = std::map<uint32_t, uint32_t>{{30067101, c.value}};
        put(state, 101, {good(1, kSkinItem, 500)});
        put(state, 103, {good(2, kSkinItem, 400, c.second_currency)});
        const MerchantView view = classify_merchant_offers(state, std::nullopt, std::nullopt, kNow);
        EXPECT_TRUE(view.skins_known) << c.name;
        // The tab of category 101 keeps its entry and status even when the offer from 103 is the
        // one chosen.
        EXPECT_EQ(view.tabs.at(0).entries.at(0).status, c.status) << c.name;
        EXPECT_EQ(view.tabs.at(0).entries.at(0).key, "1101:Aria:7:" + std::to_string(kRefresh) + ":515810008");
        if (c.expected_category == 0) {
            EXPECT_TRUE(view.offers.empty()) << c.name;
        } else {
            ASSERT_EQ(view.offers.size(), 1u) << c.name;
            EXPECT_EQ(view.offers[0].category, c.expected_category) << c.name;
        }
        EXPECT_TRUE(view.uncompared_offers.empty()) << c.name;
    }
}

TEST(Classification, PetLevelsAndSouls) {
    struct Case {
        const char* name;
        // A pet that isn't owned shows level 0 in its entry, unlike the unset level when no
        // character is bound.
        std::optional<uint8_t> level;  // none: not owned
        std::optional<uint32_t> souls;  // none: no souls given
        bool purchased;
        const char* status;
        // At level 2, 30 is added to the souls given and the sum is cut at 105: 74 gives 104 and
        // "progress", 75 gives 105 and "maxed", 80 would be 110 and shows 105. Level 3 reaches 105
        // without known souls; level 1 without them has no value. The case with 0xFFFFFFFF fails
        // if the sum wraps at 32 bits.
        std::optional<uint32_t> offer_souls;
        bool in_offers;
    } cases[] = {
        {"level 2, 75 souls", 2, 75, false, "maxed", 105, false},
        {"level 2, 74 souls", 2, 74, false, "progress", 104, true},
        {"level 3, no souls known", 3, std::nullopt, false, "maxed", 105, false},
        {"level 1, no souls known", 1, std::nullopt, false, "progress", std::nullopt, true},
        {"not owned, 3 souls", std::nullopt, 3, false, "newPet", 3, true},
        {"purchased, souls reach 105", 2, 80, true, "purchased", 105, false},
        {"level 1, souls past 32 bits", 1, 0xFFFFFFFF, false, "maxed", 105, false},
    };
    for (const Case& c : cases) {
        MerchantSkinCache state = keyed_state();
        put(state, 201, {good(1, kPetItem, 500, 1, c.purchased)});
        // Another pet is present in each case, so the list isn't empty when the offered one is
        // missing, and its level 3 mustn't be taken for the offered pet's.
        std::vector<OwnedPet> pets = {{1001, 3}};
        if (c.level) pets.push_back({1002, *c.level});
        std::optional<std::map<uint32_t, uint32_t>> souls;
        if (c.souls) souls = std::map<uint32_t, uint32_t>{{1002, *c.souls}};
        const MerchantView view = classify_merchant_offers(state, pets, souls, kNow);
        EXPECT_TRUE(view.pets_known) << c.name;
        const auto& entry = view.tabs.at(0).entries.at(0);
        EXPECT_EQ(entry.status, c.status) << c.name;
        EXPECT_EQ(entry.level, c.level.value_or(0)) << c.name;
        EXPECT_EQ(entry.souls, c.offer_souls) << c.name;
        // Maxed and purchased pets stay in the tab but not among the offers.
        EXPECT_EQ(find(view.offers, kPetItem) != nullptr, c.in_offers) << c.name;
    }
}

TEST(Classification, CompleteStockGroups) {
    // Of the groups starting with 101, those with 103 and either 102 or 104 are complete; 102 and
    // 104 without 103 are not.
    struct Case {
        std::vector<uint8_t> categories;
        bool complete;
    } cases[] = {
        {{101, 104, 103}, true},
        {{101, 102, 104}, false},
        {{201, 202, 203}, true},
        {{101, 102, 103}, true},
        {{201, 204}, false},
    };
    for (const Case& c : cases) {
        MerchantSkinCache state;
        // The categories hold no goods: an empty category still counts as received stock.
        for (uint8_t category : c.categories) put(state, category, {});
        EXPECT_EQ(classify_merchant_offers(state, std::nullopt, std::nullopt, kNow).stock_complete, c.complete)
            << c.categories.size();
    }
    // A category whose refresh is now is not current.
    MerchantSkinCache state;
    put(state, 101, {});
    put(state, 104, {});
    // The same three categories as the first complete case above, but this one has run out, so its
    // tab goes too.
    put(state, 103, {}, kNow);
    const MerchantView view = classify_merchant_offers(state, std::nullopt, std::nullopt, kNow);
    EXPECT_FALSE(view.stock_complete);
    EXPECT_EQ(view.tabs.size(), 2u);
}

TEST(Classification, StockDueNowIsNotKnown) {
    MerchantSkinCache state = keyed_state();
    // The refresh time itself is already too late, so this stock is current up to the millisecond
    // before it. The signature and next refresh are then unset, not zero.
    put(state, 101, {good(1, kSkinItem)}, kNow);
    const MerchantView view = classify_merchant_offers(state, std::nullopt, std::nullopt, kNow);
    EXPECT_FALSE(view.stock_known);
    EXPECT_FALSE(view.stock_signature);
    EXPECT_FALSE(view.next_refresh_at_ms);
    EXPECT_TRUE(view.tabs.empty());
}

TEST(Classification, MemoKeepsTheRevisionUntilSomethingChanges) {
    MerchantSkinCache state = keyed_state();
    state.restored = true;
    // Five milliseconds later than category 104, so the view's next refresh has to be the earlier
    // of the two.
    put(state, 101, {good(1, kSkinItem)}, kRefresh + 5);
    put(state, 104, {good(2, kPetItem)}, kRefresh);
    const std::vector<OwnedPet> pets = {{1002, 2}, {1001, 1}};
    const std::vector<OwnedPet> reordered = {{1001, 1}, {1002, 2}};
    const MerchantView first = classify_merchant_offers(state, pets, std::nullopt, kNow);
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.next_refresh_at_ms, kRefresh);
    EXPECT_EQ(first.skins_cached_at_ms, kNow - 10);
    // Same pets in another order: a memo hit.
    EXPECT_EQ(classify_merchant_offers(state, reordered, std::nullopt, kNow + 1), first);
    // Other inputs, or the earliest refresh reached: computed again.
    EXPECT_EQ(classify_merchant_offers(state, reordered, std::map<uint32_t, uint32_t>{}, kNow).revision, 2u);
    // Same inputs, but category 104 runs out at this moment while 101 lasts five milliseconds
    // more.
    EXPECT_EQ(classify_merchant_offers(state, reordered, std::map<uint32_t, uint32_t>{}, kRefresh).revision, 3u);
    // A dropped memo (an accepted packet) too.
    state.memo.reset();
    // Goes on from 3 instead of starting again at 1, so the revision outlives the memo. Inputs and
    // time are those of the call before, so the reset is what causes the new result.
    EXPECT_EQ(classify_merchant_offers(state, reordered, std::map<uint32_t, uint32_t>{}, kRefresh).revision, 4u);

    // No current stock: valid until the memo is dropped.
    MerchantSkinCache empty;
    const MerchantView none = classify_merchant_offers(empty, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(empty.memo->valid_until_ms, std::numeric_limits<int64_t>::max());
    // One below the limit, because a memo stops being valid when its time is reached.
    EXPECT_EQ(classify_merchant_offers(empty, std::nullopt, std::nullopt, std::numeric_limits<int64_t>::max() - 1),
              none);
}

}  // namespace
}  // namespace merchant
