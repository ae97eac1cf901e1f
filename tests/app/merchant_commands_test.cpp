// The merchant commands on the headless core: the state document after one
// stock list, the pending card, the card window check and the retry flag.
#include "app/merchant_commands.h"

#include <gtest/gtest.h>

#include "app/invoke_helper.h"
#include "common/clock.h"
#include "common/json.h"
#include "config/settings.h"
#include "merchant/packet_builder.h"
#include "merchant/runtime_state.h"
#include "merchant/signals.h"
#include "merchant/stock_handler.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

// Keeps its own handles to the store and settings that the app manages, so a test can put in a
// packet or a setting directly and then ask a command about it. The signals, the retry request and
// the window questions live in the merchant namespace instead, so each test must reset the ones it
// touches.
class MerchantCommandsTest : public ::testing::Test {
protected:
    MerchantCommandsTest() {
        app.manage<store::StoreLock>(store);
        app.manage<config::Settings>(settings);
    }
    // The label names the window the call comes from, which some commands check. The arguments are
    // an empty object in each call.
    Result<std::string> call(const std::string& command, const std::string& label = "main") {
        auto invoked = testing::invoke(app, command, "{}", label);
        EXPECT_TRUE(invoked.dispatched) << command;
        return invoked.answer.value_or(fail("no answer"));
    }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<config::Settings> settings =
        std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
};

TEST_F(MerchantCommandsTest, OffersAfterOneStockList) {
    using namespace merchant::test;
    // Refreshing an hour from the wall clock now, so that the list is current.
    const int64_t now = common::unix_time_ms();
    // Fixed answers stand in for the real window questions while the packet is handled, so the
    // result does not depend on the desktop. They are put back right after the packet, before the
    // command runs.
    merchant::set_window_questions(merchant::WindowQuestions{[] { return std::nullopt; }, [] { return false; },
                                                             [] { return std::optional<bool>(false); }});
    // Qualified: other app tests bring a Bytes of their own into this namespace.
    const merchant::test::Bytes list =
        stock_list(104, {WireOffer{1, 515810008}, WireOffer{2, 534760001, 1, 0, 2, 900, 800, true, true}},
                   now + 3'600'000);
    // The packet goes straight into the store the app manages, without a capture. Its refresh time
    // is 3,600,000 ms after the same now that is passed here.
    merchant::handle_merchant_stock_packet(*store, 0x5691, common::ByteView(list.data.data(), list.data.size()), now);
    merchant::set_window_questions(merchant::WindowQuestions{});

    auto answer = call("get_cloud_merchant_offers");
    ASSERT_TRUE(answer) << answer.error();
    const Json doc = Json::parse(*answer);
    // Compared with the current value rather than a fixed text, since this test does not set that
    // state.
    EXPECT_EQ(doc["backgroundState"], merchant::merchant_runtime_state());
    EXPECT_TRUE(doc["stockKnown"]);
    EXPECT_TRUE(doc["scope"].is_null());
    // Absence has to be asked with contains: on a const document, operator[] requires the key to
    // exist.
    EXPECT_FALSE(doc.contains("backgroundAvailable"));
    ASSERT_EQ(doc["tabs"].size(), 1u);
    EXPECT_EQ(doc["tabs"][0]["category"], 104);
    const Json& entries = doc["tabs"][0]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["kind"], "skin");
    EXPECT_EQ(entries[0]["status"], "unknown");  // no character: nothing to compare with
    EXPECT_EQ(entries[1]["kind"], "pet");
    EXPECT_EQ(entries[1]["status"], "purchased");
    // The offer was built with both 900 and 800; the price shown is the 800.
    EXPECT_EQ(entries[1]["good"]["price"], 800);
    EXPECT_EQ(entries[1]["slot"], 1);
    // One of the two offers counts as uncompared, in line with the single "unknown" status above.
    EXPECT_EQ(doc["uncomparedOffers"].size(), 1u);
    EXPECT_EQ(doc["stockSignature"].get<std::string>().size(), 16u);
}

TEST_F(MerchantCommandsTest, CardStateReadyAndRetry) {
    // Clears what an earlier test in this process may have left pending. The null answer below
    // then proves that the later card comes from the signal recorded here.
    merchant::merchant_signal_floor = 0;
    merchant::dismiss_merchant_cards(0);
    EXPECT_EQ(call("get_merchant_card_state"), "null");
    merchant::record_merchant_signal(201, 5);
    // The stored 9 is not passed on as it is: the card below says 5. The offsets, which are not
    // stored here, come out as 0.
    ASSERT_TRUE(settings->set_setting("tools.merchant.cards.uiSize", "9"));
    auto card = call("get_merchant_card_state", "tool_bosses");  // any page may ask
    ASSERT_TRUE(card);
    // The token is read from the live counter, because signals recorded by other tests may already
    // have moved it.
    EXPECT_EQ(*card, R"({"token":)" + std::to_string(merchant::merchant_signal_counter.load()) +
                         R"(,"category":201,"uiSize":5,"offsetX":0,"offsetY":0})");
    merchant::dismiss_merchant_cards(5);
    EXPECT_EQ(call("get_merchant_card_state"), "null");
    merchant::merchant_signal_floor = 0;

    EXPECT_EQ(call("merchant_cards_ready", "tool_merchantCards"), "null");
    // The label must match exactly: the last one differs from the accepted label by a single
    // capital.
    for (const char* label : {"tool_merchant", "main", "tool_merchantcards"}) {
        auto refused = call("merchant_cards_ready", label);
        ASSERT_FALSE(refused) << label;
        EXPECT_EQ(refused.error(), "Not the merchant card window");
    }

    // Two retries before the supervisor's next cycle act as one.
    (void)merchant::take_merchant_retry_request();
    EXPECT_EQ(call("retry_cloud_merchant_background"), "null");
    EXPECT_EQ(call("retry_cloud_merchant_background"), "null");
    // Taking the request also clears it, so two retries give one true and then false: a flag, not
    // a count.
    EXPECT_TRUE(merchant::take_merchant_retry_request());
    EXPECT_FALSE(merchant::take_merchant_retry_request());
}

}  // namespace
}  // namespace app
