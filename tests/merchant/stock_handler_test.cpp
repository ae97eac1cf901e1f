/*
 * Drives the merchant packet handler with built payloads and looks at what it leaves in the
 * store's skin cache and in the process-wide signal state. Stock lists, purchase notices, skin
 * lists and skin updates go through one feed function that also sets the time of arrival. The
 * desktop is replaced by answers the fixture holds, so a test decides whether the game is in front
 * and the cursor shown. Signal state is shared between tests and is therefore reset before each
 * one.
 */
#include "merchant/stock_handler.h"

#include <gtest/gtest.h>

#include "merchant/merchant_runtime.h"
#include "merchant/signals.h"
#include "merchant/stock_packets.h"
#include "packet_builder.h"

namespace merchant {
namespace {

using namespace merchant::test;

constexpr uint16_t kStock = 0x5691;
constexpr uint16_t kPurchase = 0x5695;
constexpr uint16_t kSkins = 0x8D5B;
constexpr uint16_t kSkinUpdate = 0x8D5C;

// A fresh store for each test, with the window questions answered from the fixture's own fields.
// Changing `in_front`, `cursor` or `window` in a test takes effect at the next question.
class StockHandlerTest : public testing::Test {
protected:
    // Must stay the first member: `s` and `state` are references into the storage it holds, and
    // members are initialized in the order they are declared.
    store::StoreHandle handle = store::new_data_storage();
    store::DataStorage& s = handle->data;
    store::MerchantSkinCache& state = s.merchant_skin_cache.value;
    int foreground_questions = 0;
    bool in_front = false;
    // Three answers are possible: shown, hidden, or nullopt when the desktop can't tell.
    std::optional<bool> cursor = true;
    platform::WindowHandle window = 1;

    void SetUp() override {
        set_window_questions(WindowQuestions{[this] { return std::optional<platform::WindowHandle>(window); },
                                             [this] {
                                                 ++foreground_questions;
                                                 return in_front;
                                             },
                                             [this] { return cursor; }});
        // The answer about the window in front is kept for a while. Without this, a test could be
        // given the answer of the one before it.
        reset_foreground_cache();
        merchant_cursor_seen = false;
        merchant_cursor_generation = 0;
        merchant_cursor_generation_taken = 0;
        merchant_cursor_watch_off = false;
        merchant_signal_floor = 0;
        set_current_merchant_session(0);
    }
    // The questions hold `this`, so they must be replaced before the fixture is destroyed.
    void TearDown() override { set_window_questions(WindowQuestions{}); }

    // This identity gives the key "1101:Aria:7"; the 3 is not part of it.
    void identify() {
        s.own_identity = store::CharIdentity{"Aria", 3, 7, 1101};
        s.last_own_char_ms = kNow;
    }
    // Goes through the parser as well, so a payload it refuses ends there.
    void feed(uint16_t opcode, const Bytes& payload, int64_t now = kNow) {
        handle_merchant_stock_packet(*handle, opcode, common::ByteView(payload.data.data(), payload.data.size()), now);
    }
};

// A list is kept when its refresh lies after now and at most eight days ahead: 8 x 86,400,000 ms =
// 691,200,000. The category is checked here too, since the parser lets 105 through.
TEST_F(StockHandlerTest, StockListsByRefreshAndCategory) {
    struct Case {
        const char* name;
        uint8_t category;
        int64_t refresh;
        bool stored;
    } cases[] = {
        {"eight days ahead", 101, kNow + 691'200'000, true},
        {"one ms more", 101, kNow + 691'200'001, false},
        {"due now", 101, kNow, false},
        {"category 105", 105, kRefresh, false},
        {"category 204", 204, kRefresh, true},
    };
    for (const Case& c : cases) {
        state.stock.clear();
        state.unscoped_stock_ms.clear();
        // An engaged memo is put in first so that its removal can be seen.
        state.memo = store::MerchantMemo{};
        feed(kStock, stock_list(c.category, {WireOffer{}}, c.refresh));
        EXPECT_EQ(state.stock.contains(c.category), c.stored) << c.name;
        // Unscoped: no character is known yet.
        EXPECT_EQ(state.unscoped_stock_ms.contains(c.category), c.stored) << c.name;
        if (c.stored) {
            EXPECT_EQ(state.unscoped_stock_ms.at(c.category), kNow) << c.name;
        }
        EXPECT_FALSE(state.memo) << c.name;  // dropped even when the list is not kept
    }
    // An empty list is kept as such.
    feed(kStock, stock_list(102, {}, kRefresh));
    EXPECT_TRUE(state.stock.at(102).offers.empty());

    // A malformed payload changes nothing, not even the memo.
    state.memo = store::MerchantMemo{};
    Bytes broken = stock_list(103, {}, kRefresh);
    // One byte after the trailer is enough for the parser to refuse the list.
    broken.u8(0);
    feed(kStock, broken);
    EXPECT_FALSE(state.stock.contains(103));
    EXPECT_TRUE(state.memo);

    // With a character known the stock is scoped and follows it.
    identify();
    // Categories 204 and 102 were still marked as unscoped. Binding to the character clears those
    // marks too, not only the one for 103.
    feed(kStock, stock_list(103, {WireOffer{}}, kRefresh), kNow + 10);
    EXPECT_EQ(state.bound_key, "1101:Aria:7");
    EXPECT_TRUE(state.stock.contains(103));
    EXPECT_TRUE(state.unscoped_stock_ms.empty());
}

TEST_F(StockHandlerTest, PurchaseNotices) {
    WireOffer first, second, again;
    first.id = 4;
    second.id = 9;
    feed(kStock, stock_list(101, {first, second}, kRefresh));
    // The notice names the good by id, not by position: 9 is the second offer.
    feed(kPurchase, Bytes().u16(0).u8(101).u32(9));
    EXPECT_FALSE(state.stock.at(101).offers[0].purchased);
    EXPECT_TRUE(state.stock.at(101).offers[1].purchased);
    // Arriving exactly at the refresh time already counts as too late.
    feed(kPurchase, Bytes().u16(0).u8(101).u32(4), kRefresh);  // the stock has turned over
    EXPECT_FALSE(state.stock.at(101).offers[0].purchased);
    feed(kPurchase, Bytes().u16(0).u8(102).u32(4));  // no stock for the category
    EXPECT_FALSE(state.stock.at(101).offers[0].purchased);
}

TEST_F(StockHandlerTest, SkinListWaitsForTheIdentification) {
    feed(kStock, stock_list(101, {WireOffer{}}, kRefresh));
    // Skins confirmed earlier are dropped when a new list arrives, as is the stock, because the
    // list may belong to another character.
    state.confirmed_skins = std::map<uint32_t, uint32_t>{{5'000'000, 1}};
    feed(kSkins, skin_list({{1'000'001, 1}}));
    EXPECT_TRUE(state.stock.empty());
    EXPECT_TRUE(state.unscoped_stock_ms.empty());
    EXPECT_FALSE(state.confirmed_skins);
    ASSERT_TRUE(state.pending_capture);
    EXPECT_EQ(state.pending_capture->captured_at_ms, kNow);

    // An update while pending goes into the capture.
    feed(kSkinUpdate, skin_update({{1'000'002, 2}, {1'000'001, 0}}));
    // The update changes 1,000,001 from 1 to 0 and adds 1,000,002. An entry with value 0 stays in
    // the map.
    EXPECT_EQ(state.pending_capture->skins, (SkinEntries{{1'000'001, 0}, {1'000'002, 2}}));

    // The character is identified 60 s later: committed, saved in memory
    // (the load never ran, so no file).
    s.own_identity = store::CharIdentity{"Aria", 3, 7, 1101};
    s.last_own_char_ms = kNow + 60'000;
    feed(kSkinUpdate, skin_update({{1'000'003, 3}}), kNow + 60'001);
    EXPECT_FALSE(state.pending_capture);
    EXPECT_EQ(state.confirmed_skins, (SkinEntries{{1'000'001, 0}, {1'000'002, 2}, {1'000'003, 3}}));
    // The capture keeps the time of the skin list, not that of the update which led to the commit.
    EXPECT_EQ(state.captured_ms, kNow);
    EXPECT_EQ(state.chars.at("1101:Aria:7").skins, *state.confirmed_skins);

    // A skin list after the identification stays pending.
    feed(kSkins, skin_list({{1'000'009, 9}}), kNow + 70'000);
    EXPECT_TRUE(state.pending_capture);
    EXPECT_FALSE(state.confirmed_skins);

    // An update with neither a capture nor skins is dropped.
    state.pending_capture.reset();
    feed(kSkinUpdate, skin_update({{1'000'004, 4}}));
    EXPECT_FALSE(state.confirmed_skins);
    EXPECT_FALSE(state.pending_capture);
}

TEST_F(StockHandlerTest, CursorSignalLatchesOnce) {
    const uint64_t start = merchant_signal_counter.load();
    in_front = true;
    feed(kStock, stock_list(104, {}, kRefresh));
    EXPECT_EQ(merchant_signal_counter.load(), start + 1);
    EXPECT_EQ(latest_merchant_signal()->code, 104);
    EXPECT_TRUE(merchant_cursor_seen.load());
    EXPECT_EQ(merchant_cursor_generation.load(), 1u);

    // Until the window has taken the generation, each stock list signals.
    feed(kStock, stock_list(103, {}, kRefresh));
    EXPECT_EQ(merchant_signal_counter.load(), start + 2);
    EXPECT_EQ(merchant_cursor_generation.load(), 1u);
    EXPECT_EQ(foreground_questions, 1);  // the same window within a second
    // The generation taken now equals the current one, which ends the signals though the game is
    // still in front.
    merchant_cursor_generation_taken = 1;
    feed(kStock, stock_list(101, {}, kRefresh));
    EXPECT_EQ(merchant_signal_counter.load(), start + 2);
}

TEST_F(StockHandlerTest, NoSignalWithoutTheGameInSight) {
    struct Case {
        const char* name;
        bool in_front;
        std::optional<bool> cursor;
        bool watch_off;
        uint64_t session;
        int64_t refresh;
        bool signalled;
    } cases[] = {
        {"looking at the game", true, true, false, 0, kRefresh, true},
        {"another window in front", false, true, false, 0, kRefresh, false},
        {"cursor hidden", true, false, false, 0, kRefresh, false},
        {"cursor unknown", true, std::nullopt, false, 0, kRefresh, false},
        {"watch off", true, true, true, 0, kRefresh, false},
        {"helper session accepted", true, true, false, 7, kRefresh, false},
        {"stock due now", true, true, false, 0, kNow, false},
    };
    for (const Case& c : cases) {
        // Run again by hand for each row, and before the row's values are set: it would put the
        // watch-off flag and the session back to their defaults.
        SetUp();
        state.stock.clear();
        in_front = c.in_front;
        cursor = c.cursor;
        merchant_cursor_watch_off = c.watch_off;
        set_current_merchant_session(c.session);
        const uint64_t before = merchant_signal_counter.load();
        feed(kStock, stock_list(201, {}, c.refresh));
        EXPECT_EQ(merchant_signal_counter.load() - before, c.signalled ? 1u : 0u) << c.name;
        EXPECT_EQ(merchant_cursor_seen.load(), c.signalled) << c.name;
        // The list is applied whatever the signal did.
        EXPECT_EQ(state.stock.contains(201), c.refresh > kNow) << c.name;
    }
    // The session marker outlives the fixture, so the value of the last row is not left to chance.
    set_current_merchant_session(0);
}

}  // namespace
}  // namespace merchant
