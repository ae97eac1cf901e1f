#include "merchant/view.h"

#include <gtest/gtest.h>

#include "packet_builder.h"

namespace merchant {
namespace {

using namespace merchant::test;

class MerchantViewTest : public testing::Test {
protected:
    store::StoreHandle handle = store::new_data_storage();
    store::DataStorage& s = handle->data;

    void SetUp() override {
        s.own_identity = store::CharIdentity{"Aria", 3, 7, 1101};
        s.last_own_char_ms = kNow - 1000;
        auto& state = s.merchant_skin_cache.value;
        state.stock[101] = store::CategoryStock{{store::StockOffer{1, kPetItem, 1, 1, 5, 5, 0, false}}, kNow + 60'000, 101};
        state.unscoped_stock_ms[101] = kNow - 1500;  // seen just before the identification
    }
    store::LocalPlayerBonuses bonuses(store::CharIdentity identity, uint8_t level) {
        store::LocalPlayerBonuses b;
        b.identity = std::move(identity);
        b.owned_pets = std::vector<store::OwnedPet>{{1002, level}};
        b.pet_souls = std::map<uint32_t, uint32_t>{{1002, 1}};
        return b;
    }
};

TEST_F(MerchantViewTest, UsableServerIds) {
    struct Case {
        uint16_t server;
        bool usable;
    } cases[] = {{1150, true}, {1151, false}, {1100, false}, {1600, false}, {2099, false}, {2550, true}, {1101, true}};
    for (const Case& c : cases) {
        s.own_identity->server_id = c.server;
        const auto view = current_merchant_view(*handle, kNow);
        EXPECT_EQ(view.scope.has_value(), c.usable) << c.server;
        if (c.usable) {
            EXPECT_EQ(*view.scope, std::to_string(c.server) + ":Aria:7");
        }
    }
}

TEST_F(MerchantViewTest, PetSources) {
    // Current bonuses of this character.
    s.own_bonuses = bonuses(*s.own_identity, 2);
    auto view = current_merchant_view(*handle, kNow);
    ASSERT_TRUE(view.pets_known);
    EXPECT_EQ(view.tabs.at(0).entries.at(0).level, 2);
    EXPECT_EQ(view.tabs.at(0).entries.at(0).souls, 31u);

    // Current bonuses of another character: the cache entry under the key.
    s.own_bonuses = bonuses(store::CharIdentity{"Other", 4, 7, 1101}, 2);
    s.bonuses_by_character["1101:Aria:7"] = bonuses(*s.own_identity, 1);
    view = current_merchant_view(*handle, kNow);
    EXPECT_EQ(view.tabs.at(0).entries.at(0).level, 1);

    // Neither: no pets.
    s.bonuses_by_character.clear();
    view = current_merchant_view(*handle, kNow);
    EXPECT_TRUE(view.scope);
    EXPECT_FALSE(view.pets_known);

    // A pending login capture: no key, no pets.
    s.own_bonuses = bonuses(*s.own_identity, 2);
    s.pending_login_bonuses.emplace(kNow, store::LocalPlayerBonuses{});
    view = current_merchant_view(*handle, kNow);
    EXPECT_FALSE(view.scope);
    EXPECT_FALSE(view.pets_known);
    s.pending_login_bonuses.reset();

    // An empty nickname: no key, no cached pets, but current bonuses of the
    // same character number still count (they are judged only with a key).
    s.own_identity->nickname = "";
    s.own_bonuses = bonuses(store::CharIdentity{"", 3, 7, 1101}, 2);
    s.bonuses_by_character["1101::7"] = bonuses(*s.own_identity, 1);
    view = current_merchant_view(*handle, kNow);
    EXPECT_FALSE(view.scope);
    EXPECT_FALSE(view.pets_known);
    EXPECT_EQ(s.merchant_skin_cache.value.memo->owned_pets, (std::vector<store::OwnedPet>{{1002, 2}}));
}

}  // namespace
}  // namespace merchant
