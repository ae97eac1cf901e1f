/*
 * Drives the merchant signal counter, the dismissal that acknowledges signals, and the card JSON
 * built from the pending signal and the stored settings. Requests go in through
 * record_merchant_signal, which advances the counter only when it accepts one; the pending card
 * and its JSON are then read back and compared. The counter, floor, acknowledged token and cursor
 * values are globals that outlive a test, so expectations are worked out from the counter's
 * current value instead of from fixed numbers.
 */
#include "merchant/cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "merchant/signals.h"
#include "test_folder.h"

namespace merchant {
namespace {

class CardsTest : public testing::Test {
protected:
    // Must stay above settings: members are initialised in declaration order, and settings needs
    // the folder's path.
    merchant_test::TestFolder folder;
    config::Settings settings{folder.path() / "settings.json"};

    // The signal counter and the acknowledged token are not reset here, so a test has to read the
    // counter before it can expect a token.
    void SetUp() override {
        merchant_signal_floor = 0;
        merchant_cursor_generation = 0;
        merchant_cursor_generation_taken = 0;
        merchant_cursor_watch_off = false;
    }
    void set(const std::string& name, const std::string& value) {
        // A failed ASSERT here returns from this helper only; the calling test is marked failed
        // but goes on.
        ASSERT_TRUE(settings.set_setting(std::string(kCardSettingPrefix) + name, value));
    }
};

TEST_F(CardsTest, CategoriesFloorAndTokens) {
    const uint64_t start = merchant_signal_counter.load();
    // These four lie just outside the accepted runs 101 to 104 and 201 to 204. A refused request
    // must not use up a token.
    for (uint8_t refused : {100, 105, 200, 205}) record_merchant_signal(refused, 1000);
    EXPECT_EQ(merchant_signal_counter.load(), start);
    uint64_t expected = start;
    for (uint8_t accepted : {101, 104, 201, 204}) {
        record_merchant_signal(accepted, 1000);
        ++expected;
        ASSERT_EQ(merchant_signal_counter.load(), expected);
        // The newest request's token is the counter; the card is its category.
        ASSERT_EQ(pending_merchant_card(), (MerchantSignal{expected, accepted, 1000})) << int(accepted);
    }

    // A dismissal at T: nothing pending, T refused, T + 1 accepted.
    dismiss_merchant_cards(50'000);
    EXPECT_EQ(card_acknowledged_token.load(), expected);
    EXPECT_EQ(pending_merchant_card(), std::nullopt);
    EXPECT_EQ(merchant_card_state_json(settings), std::nullopt);
    record_merchant_signal(102, 50'000);
    EXPECT_EQ(pending_merchant_card(), std::nullopt);
    EXPECT_EQ(merchant_signal_counter.load(), expected);
    record_merchant_signal(102, 50'001);
    EXPECT_EQ(pending_merchant_card(), (MerchantSignal{expected + 1, 102, 50'001}));
    // No setting is stored in this test, so the size 3 and the offsets 0 are the defaults.
    EXPECT_EQ(merchant_card_state_json(settings),
              R"({"token":)" + std::to_string(expected + 1) + R"(,"category":102,"uiSize":3,"offsetX":0,"offsetY":0})");

    // The dismissal's other halves: the cursor generation is taken, the
    // watch goes off and stays off; the acknowledged token never goes back.
    merchant_cursor_generation = 4;
    dismiss_merchant_cards(60'000);
    EXPECT_EQ(merchant_cursor_generation_taken.load(), 4u);
    EXPECT_TRUE(merchant_cursor_watch_off.load());
    // Puts the acknowledged token ahead of the counter, so a dismissal that simply copied the
    // counter would lower it.
    card_acknowledged_token = expected + 100;
    dismiss_merchant_cards(70'000);
    EXPECT_EQ(card_acknowledged_token.load(), expected + 100);
    // Brings the token back level with the counter; left 100 ahead, it would carry over into later
    // tests in the same process.
    card_acknowledged_token = merchant_signal_counter.load();
    merchant_signal_floor = 0;
}

// Requests from many threads: the one left as the latest is the newest.
TEST_F(CardsTest, ConcurrentRequestsKeepTheNewest) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Every request has the same time, so the newest can be told only by its sequence. 101
            // + t % 4 stays within 101 to 104, so none is refused for its category.
            for (int i = 0; i < 2000; ++i) record_merchant_signal(static_cast<uint8_t>(101 + t % 4), 10'000);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(latest_merchant_signal()->sequence, merchant_signal_counter.load());
}

TEST_F(CardsTest, SettingTable) {
    // The result column is the value after clamping. Text that is no plain int32 gives the
    // fallback: "2147483648" is one too large and yields 0, not 500, while "-2147483648" still
    // fits and is clamped to -500.
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        int32_t fallback, low, high, result;
    } cases[] = {
        {"uiSize", "0", 3, 1, 5, 1},       {"uiSize", "9", 3, 1, 5, 5},
        {"uiSize", "-3", 3, 1, 5, 1},      {"uiSize", "+4", 3, 1, 5, 4},
        {"uiSize", " 4", 3, 1, 5, 3},      {"uiSize", "abc", 3, 1, 5, 3},
        {"uiSize", std::nullopt, 3, 1, 5, 3}, {"uiSize", "4 ", 3, 1, 5, 3},
        {"uiSize", "+", 3, 1, 5, 3},       {"uiSize", "+-4", 3, 1, 5, 3},
        {"uiSize", "4.0", 3, 1, 5, 3},     {"offsetX", "600", 0, -500, 500, 500},
        {"offsetX", "-501", 0, -500, 500, -500}, {"offsetX", "99999999999", 0, -500, 500, 0},
        {"offsetX", "+0", 0, -500, 500, 0}, {"offsetY", "2147483648", 0, -500, 500, 0},
        {"offsetY", "-2147483648", 0, -500, 500, -500}, {"offsetY", "-0042", 0, -500, 500, -42},
    };
    for (const Case& c : cases) {
        // Each row gets its own settings file, so the row without a stored value cannot pick up
        // one from an earlier row.
        merchant_test::TestFolder fresh;
        config::Settings own(fresh.path() / "settings.json");
        if (c.stored) {
            ASSERT_TRUE(own.set_setting(std::string(kCardSettingPrefix) + c.name, *c.stored));
        }
        EXPECT_EQ(std::clamp(read_card_setting(own, c.name, c.fallback), c.low, c.high), c.result)
            << c.name << " " << c.stored.value_or("(missing)");
    }
    EXPECT_EQ(read_card_setting(settings, "uiSize", 3), 3);
    set("uiSize", "-3");
    EXPECT_EQ(read_card_setting(settings, "uiSize", 3), -3);  // the ranges are the answer's
}

TEST_F(CardsTest, AnswerCarriesTheSettingsWithinTheirRanges) {
    set("uiSize", "0");
    set("offsetX", "-501");
    set("offsetY", "77");
    record_merchant_signal(203, 100'000);
    const uint64_t token = merchant_signal_counter.load();
    // Here the clamping is done by the answer itself: 0 becomes 1, -501 becomes -500, and 77 is in
    // range and passes unchanged.
    EXPECT_EQ(merchant_card_state_json(settings),
              R"({"token":)" + std::to_string(token) + R"(,"category":203,"uiSize":1,"offsetX":-500,"offsetY":77})");
    dismiss_merchant_cards(100'000);
    merchant_signal_floor = 0;
}

}  // namespace
}  // namespace merchant
