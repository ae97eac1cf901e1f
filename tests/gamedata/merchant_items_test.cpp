/*
 * Checks the merchant item catalogue by looking up shipped items and by parsing small documents.
 * Unlike an unknown member or a missing icon, a bad item fails the whole parse.
 */
#include "gamedata/merchant_items.h"

#include <gtest/gtest.h>

namespace gamedata {
namespace {

TEST(MerchantItems, Catalogue) {
    EXPECT_EQ(merchant_item(1), nullptr);
    const auto* pet = merchant_item(534760001);
    ASSERT_NE(pet, nullptr);
    EXPECT_EQ(pet->kind, "pet");
    EXPECT_EQ(pet->target_id, 1002u);
    // An item may have no names, so a caller cannot count on finding one.
    const auto* nameless = merchant_item(535710065);
    ASSERT_NE(nameless, nullptr);
    EXPECT_TRUE(nameless->names.empty());

    auto parsed = parse_merchant_item_catalogue(
        R"({"version":1,"extra":[1,{"x":null}],"items":{"7":{"kind":"skin","targetId":5,"names":{"de":"A","en":"B"},"icon":null,"more":1},"8":{"kind":"pet","targetId":6,"names":{}}}})");
    ASSERT_TRUE(parsed) << parsed.error();
    // A null icon reads as no icon, just like the absent one of item 8.
    EXPECT_EQ(parsed->at(7), (MerchantItem{"skin", 5, {{"de", "A"}, {"en", "B"}}, std::nullopt}));
    EXPECT_FALSE(parsed->at(8).icon);
    // "names" is required even when empty, ids must be plain numbers within 32 bits, and "items"
    // itself must be present.
    for (const char* bad : {
             R"({"items":{"7":{"kind":"skin","targetId":5}}})",
             R"({"items":{"7":{"kind":"skin","kind":"pet","targetId":5,"names":{}}}})",
             R"({"items":{"x7":{"kind":"skin","targetId":5,"names":{}}}})",
             R"({"items":{"4294967296":{"kind":"skin","targetId":5,"names":{}}}})",
             R"({"items":{"7":{"kind":"skin","targetId":-5,"names":{}}}})",
             R"({"version":1})",
         }) {
        EXPECT_FALSE(parse_merchant_item_catalogue(bad)) << bad;
    }
}

}  // namespace
}  // namespace gamedata
