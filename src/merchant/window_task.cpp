/*
 * Keeps the app's windows supplied with the merchant state. Each pass sleeps, decides whether the
 * feature is in use, and if a rebuild is due assembles a fresh view and emits it when its
 * signature has changed. The last view, kept in previous_, marks the task as active and supplies
 * the next refresh time.
 */
#include "merchant/window_task.h"

#include <array>

#include "merchant/cards.h"
#include "merchant/signals.h"
#include "merchant/state_document.h"

namespace merchant {
namespace {

using std::chrono::milliseconds;

// The windows that get the document, in this order.
constexpr std::array<std::string_view, 3> kStateWindows = {"main", "tool_merchant", kMerchantCardWindow};

bool on(const MerchantWindowDeps& deps, std::string_view key) { return deps.setting(key) == "true"; }

}  // namespace

// The "merchant" feature is a precondition for all three ways of use. The overlay setting counts
// only while the "notifications" feature is on as well.
bool merchant_in_use(const MerchantWindowDeps& deps) {
    if (!deps.feature_enabled("merchant")) return false;
    if (on(deps, "tools.merchant.enabled")) return true;
    if (on(deps, "vavUzuve.cloudMerchantBackground")) return true;
    return deps.feature_enabled("notifications") && on(deps, "notify.overlay");
}

MerchantWindowTask::MerchantWindowTask(MerchantWindowDeps deps) : deps_(std::move(deps)) {
    // Only hooks the caller left empty get the live versions, so supplied ones stay in force.
    if (!deps_.card_request_counter) deps_.card_request_counter = [] { return merchant_signal_counter.load(); };
    if (!deps_.dismiss_cards) deps_.dismiss_cards = dismiss_merchant_cards;
    // So that the first active pass rebuilds at once.
    last_rebuild_ = deps_.monotonic_now() - std::chrono::seconds(2);
}

void MerchantWindowTask::close_card_window() {
    if (deps_.windows && deps_.windows->has_window(kMerchantCardWindow)) {
        (void)deps_.windows->destroy_window(kMerchantCardWindow);
    }
}

bool MerchantWindowTask::rebuild_due() {
    // An active pass sleeps 950 + 50 = 1000 ms beforehand, which normally meets this limit by
    // itself.
    if (deps_.monotonic_now() - last_rebuild_ >= std::chrono::seconds(1)) return true;
    if (deps_.card_request_counter() != 0) return true;
    if (previous_ && previous_->next_refresh_at_ms) {
        // Refresh times are on the server's clock: with wall time 10000 and offset 500, a refresh
        // at 10400 is already due.
        const int64_t server_now = deps_.wall_ms() + deps_.clock_offset_ms();
        if (server_now >= *previous_->next_refresh_at_ms) return true;
    }
    return false;
}

void MerchantWindowTask::pass() {
    if (previous_) {
        deps_.dismiss_cards(deps_.wall_ms());
        close_card_window();
        deps_.sleep(milliseconds(950));
    }
    deps_.sleep(milliseconds(50));

    // Read before the decision: a change made after it ends the wait below.
    const uint64_t seen = deps_.settings_revision ? deps_.settings_revision() : 0;
    if (!merchant_in_use(deps_)) {
        if (deps_.windows && deps_.windows->has_window(kMerchantCardWindow)) {
            deps_.dismiss_cards(deps_.wall_ms());
            (void)deps_.windows->destroy_window(kMerchantCardWindow);
        }
        // Forgetting the view lets the first pass after switching on again skip the 950 ms wait at
        // the top.
        previous_.reset();
        if (deps_.wait_settings_change) {
            deps_.wait_settings_change(seen, kUnusedWait);
        } else {
            deps_.sleep(milliseconds(950));
        }
        return;
    }
    if (!rebuild_due()) return;

    store::MerchantView state = deps_.assemble();
    // Only these three values decide whether to emit; a change elsewhere in the view goes out only
    // if one of them changes too.
    Signature signature{state.revision, state.background_state, state.server_offset_ms};
    if (signature != last_emitted_) {
        std::string document;
        for (std::string_view label : kStateWindows) {
            if (!deps_.windows || !deps_.windows->has_window(label)) continue;
            // Serialized on the first open window and reused for the rest; with no window open the
            // work is skipped.
            if (document.empty()) serialize_merchant_state(state, document);
            deps_.emit(kMerchantStateEvent, document);
        }
        last_emitted_ = std::move(signature);
    }
    // Set even when nothing was emitted, because the limit applies to assembling the view.
    last_rebuild_ = deps_.monotonic_now();
    previous_ = std::move(state);
}

void MerchantWindowTask::run_forever() {
    for (;;) pass();
}

}  // namespace merchant
