/*
 * Answers the merchant pages' requests. The two queries each read one application state and fail
 * when it is not managed; the other two need no state, one checking which window calls and the
 * other passing a retry request on.
 */
#include "app/merchant_commands.h"

#include "app/app_handle.h"
#include "config/settings.h"
#include "merchant/cards.h"
#include "merchant/runtime_state.h"
#include "merchant/state_document.h"
#include "store/data_storage.h"

namespace app {

Result<std::string> get_cloud_merchant_offers(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    if (!store) return fail(argument_error(call.command, "state", "state not managed"));
    std::string document;
    merchant::serialize_merchant_state(merchant::assemble_merchant_state(*store), document);
    return document;
}

Result<std::string> get_merchant_card_state(const CommandCall& call) {
    auto settings = call.app.state<config::Settings>();
    if (!settings) return fail(argument_error(call.command, "state", "state not managed"));
    // Without a card the page still gets an answer, the null one.
    return merchant::merchant_card_state_json(*settings).value_or(std::string(kNullAnswer));
}

// Only the caller's window label is tested; nothing is recorded here.
Result<std::string> merchant_cards_ready(const CommandCall& call) {
    if (call.window_label != merchant::kMerchantCardWindow) return fail("Not the merchant card window");
    return std::string(kNullAnswer);
}

Result<std::string> retry_cloud_merchant_background(const CommandCall&) {
    merchant::request_merchant_retry();
    return std::string(kNullAnswer);
}

}  // namespace app
