/*
 * Checks the merchant state's JSON text and the view it is written from. A table compares whole
 * documents byte for byte, so key order, nulls and left-out fields are part of what is fixed. A
 * second test calls the smaller writing functions inside an object that the caller opens and
 * closes. The last feeds a stock list through the packet handler into a fresh store and assembles
 * the view from that store, with clock and server offset passed in.
 */
#include "merchant/state_document.h"

#include <gtest/gtest.h>

#include "merchant/runtime_state.h"
#include "merchant/stock_handler.h"
#include "packet_builder.h"

namespace merchant {
namespace {

using store::MerchantOffer;
using store::MerchantView;

// An offer with level, icon and souls unset, so they are written as null. StockOffer takes id,
// item, quantity, currency, price, normal price, price stage, purchased: here 400 is the price and
// 500 the normal price, the reverse of their order in the packet.
MerchantOffer bare_offer() {
    MerchantOffer offer;
    offer.key = "unconfirmed:5:7";
    offer.kind = "unknown";
    offer.good = store::StockOffer{3, 7, 1, 2, 400, 500, 1, false};
    offer.refresh_at_ms = 5;
    offer.category = 101;
    offer.slot = 0;
    offer.status = "unknown";
    return offer;
}

// Starts from an empty string because the serializer appends to its output.
std::string written(const MerchantView& view) {
    std::string out;
    serialize_merchant_state(view, out);
    return out;
}

TEST(MerchantStateDocument, WriterTable) {
    // The stretch of text that is the same in the cases without offers, from "offers" to
    // "nextRefreshAtMs", with its closing comma.
    const std::string empty_lists =
        R"("offers":[],"stockSignature":null,"revision":0,"tabs":[],"nextRefreshAtMs":null,)";
    struct Case {
        const char* name;
        MerchantView view;
        std::string json;
    };
    std::vector<Case> cases;

    cases.push_back({"absent scope, signature and refresh are null; absent optionals left out", MerchantView{},
                     R"({"scope":null,"skinsKnown":false,"petsKnown":false,"stockKnown":false,)" + empty_lists +
                         R"("serverOffsetMs":0,"uncomparedOffers":[],"stockComplete":false})"});

    MerchantView negative;
    negative.server_offset_ms = -1250;
    negative.background_state = "needs-admin";
    cases.push_back({"a negative offset and the state word", negative,
                     R"({"scope":null,"skinsKnown":false,"petsKnown":false,"stockKnown":false,)" + empty_lists +
                         R"("serverOffsetMs":-1250,"uncomparedOffers":[],"stockComplete":false,)"
                         R"("backgroundState":"needs-admin"})"});

    MerchantView tail;
    // False is set on purpose: an available flag that is set to false is still written, while one
    // left unset is missing from the text.
    tail.background_available = false;
    tail.skins_cached_at_ms = 1700000000000;
    cases.push_back({"available and cache time written when present, state word still absent", tail,
                     R"({"scope":null,"skinsKnown":false,"petsKnown":false,"stockKnown":false,)" + empty_lists +
                         R"("serverOffsetMs":0,"uncomparedOffers":[],"stockComplete":false,)"
                         R"("backgroundAvailable":false,"skinsCachedAtMs":1700000000000})"});

    MerchantView full;
    // The quote inside the scope must come out as \" or the document would end the string early.
    full.scope = "1101:A\"ria:7";
    full.skins_known = true;
    full.pets_known = true;
    full.stock_known = true;
    MerchantOffer pet = bare_offer();
    pet.kind = "pet";
    pet.target_id = 1002;
    // Inserted out of order: written in code order.
    pet.names.emplace("zh-Hans", "宠物");
    pet.names.emplace("de", "Tier");
    pet.names.emplace("en", "Pet");
    pet.level = 2;
    pet.icon = "pet.png";
    pet.souls = 104;
    pet.slot = 1;
    pet.status = "progress";
    pet.good.purchased = true;
    // 2^64 - 1, the largest value of the type: passing through a signed number or a double on the
    // way to the text would change its digits. The revision below uses the same value.
    pet.good.quantity = 18446744073709551615ULL;
    full.offers = {pet};
    full.stock_signature = "00ab00ab00ab00ab";
    full.revision = 18446744073709551615ULL;
    // The first tab shows the comma between two entries, the second that a tab without offers
    // keeps an empty "entries" array.
    full.tabs = {store::MerchantTab{101, 5, {bare_offer(), pet}}, store::MerchantTab{204, 9, {}}};
    full.next_refresh_at_ms = 5;
    full.server_offset_ms = 7;
    full.uncompared_offers = {bare_offer()};
    full.stock_complete = true;
    full.background_state = "ready";
    const std::string bare =
        R"({"key":"unconfirmed:5:7","kind":"unknown","targetId":0,"names":{},)"
        R"("good":{"id":3,"itemId":7,"quantity":1,"currency":2,"price":400,"normalPrice":500,"priceStage":1,"purchased":false},)"
        R"("level":null,"refreshAtMs":5,"icon":null,"souls":null,"category":101,"slot":0,"status":"unknown"})";
    const std::string pet_json =
        R"({"key":"unconfirmed:5:7","kind":"pet","targetId":1002,"names":{"de":"Tier","en":"Pet","zh-Hans":"宠物"},)"
        R"("good":{"id":3,"itemId":7,"quantity":18446744073709551615,"currency":2,"price":400,"normalPrice":500,"priceStage":1,"purchased":true},)"
        R"("level":2,"refreshAtMs":5,"icon":"pet.png","souls":104,"category":101,"slot":1,"status":"progress"})";
    cases.push_back({"every field", full,
                     R"({"scope":"1101:A\"ria:7","skinsKnown":true,"petsKnown":true,"stockKnown":true,"offers":[)" +
                         pet_json + R"(],"stockSignature":"00ab00ab00ab00ab","revision":18446744073709551615,)" +
                         R"("tabs":[{"category":101,"refreshAtMs":5,"entries":[)" + bare + "," + pet_json +
                         R"(]},{"category":204,"refreshAtMs":9,"entries":[]}],"nextRefreshAtMs":5,"serverOffsetMs":7,)" +
                         R"("uncomparedOffers":[)" + bare + R"(],"stockComplete":true,"backgroundState":"ready"})"});

    for (const Case& c : cases) EXPECT_EQ(written(c.view), c.json) << c.name;

    // Appends to what the output holds.
    std::string out = "x";
    // The 11 characters compared are the old "x" and the first ten of the document, up to the n of
    // null.
    serialize_merchant_state(MerchantView{}, out);
    EXPECT_EQ(out.substr(0, 11), "x{\"scope\":n");
}

// The caller's writer sets the comma between the two pieces, and the offer list takes its key as
// an argument, so the same function can serve "entries" as well as other lists.
TEST(MerchantStateDocument, PiecesOnAWriter) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    serialize_merchant_offer(w, "entries", {});
    serialize_background_available(w, true);
    w.end_object();
    EXPECT_EQ(out, R"({"entries":[],"backgroundAvailable":true})");
}

// The merchant state of one stock list taken by the stock handler: its
// offers with their statuses, the runtime's word and the offset used.
TEST(MerchantStateDocument, AssembledAfterAStockList) {
    using namespace merchant::test;
    store::StoreHandle handle = store::new_data_storage();
    // Fixed answers stand in for the desktop: no active window, game not in front, cursor hidden.
    // The result then doesn't depend on the machine the test runs on.
    set_window_questions(WindowQuestions{[] { return std::nullopt; }, [] { return false; },
                                         [] { return std::optional<bool>(false); }});
    // Offer 2 is item 999 with quantity 1, stage 0, currency 1, normal price 700 and price 600.
    const Bytes list = stock_list(101, {WireOffer{1, 515810008}, WireOffer{2, 999, 1, 0, 1, 700, 600}}, kRefresh);
    handle_merchant_stock_packet(*handle, 0x5691, common::ByteView(list.data.data(), list.data.size()), kNow);
    set_window_questions(WindowQuestions{});

    // Server time is the clock plus the offset: kNow - 500 - 250 is well before the refresh, so
    // the tab is current. In the last check kRefresh + 250 - 250 is exactly the refresh, and the
    // tab is gone.
    const MerchantView state = assemble_merchant_state(*handle, kNow - 500, -250);
    EXPECT_EQ(state.server_offset_ms, -250);
    EXPECT_EQ(state.background_state, merchant_runtime_state());
    ASSERT_EQ(state.tabs.size(), 1u);
    ASSERT_EQ(state.tabs[0].entries.size(), 2u);
    EXPECT_EQ(state.tabs[0].entries[0].kind, "skin");
    // No skin list was fed to this store, so there is nothing to compare the skin with.
    EXPECT_EQ(state.tabs[0].entries[0].status, "unknown");
    EXPECT_EQ(state.tabs[0].entries[1].status, "unknown");
    EXPECT_EQ(state.next_refresh_at_ms, kRefresh);
    ASSERT_EQ(state.uncompared_offers.size(), 1u);  // the skin; item 999 is not in the catalogue

    // Not current at the server time of its refresh.
    EXPECT_TRUE(assemble_merchant_state(*handle, kRefresh + 250, -250).tabs.empty());
}

}  // namespace
}  // namespace merchant
