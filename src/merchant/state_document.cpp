/*
 * Turns the merchant view into one JSON object. Assembly asks for the view at the server's time
 * and then adds the process-wide runtime values, which come from outside the store. Serialisation
 * walks the finished view, and the same offer writer serves the main list, the lists inside the
 * tabs and the uncompared list, so an offer has one shape wherever it appears.
 */
#include "merchant/state_document.h"

#include "common/clock.h"
#include "merchant/runtime_state.h"
#include "merchant/view.h"
#include "services/server_clock.h"

namespace merchant {
namespace {

void write_good(common::json::Writer& w, const store::StockOffer& good) {
    w.begin_object();
    w.field("id", good.id);
    w.field("itemId", good.item_id);
    w.field("quantity", good.quantity);
    w.field("currency", good.currency);
    w.field("price", good.price);
    w.field("normalPrice", good.normal_price);
    w.field("priceStage", good.price_stage);
    w.field("purchased", good.purchased);
    w.end_object();
}

void write_offer(common::json::Writer& w, const store::MerchantOffer& offer) {
    w.begin_object();
    w.field("key", offer.key);
    w.field("kind", offer.kind);
    w.field("targetId", offer.target_id);
    w.key("names");
    w.begin_object();
    for (const auto& [language, name] : offer.names) w.field(language, name);
    w.end_object();
    w.key("good");
    write_good(w, offer.good);
    w.field("level", offer.level);
    w.field("refreshAtMs", offer.refresh_at_ms);
    w.field("icon", offer.icon);
    w.field("souls", offer.souls);
    w.field("category", offer.category);
    w.field("slot", offer.slot);
    w.field("status", offer.status);
    w.end_object();
}

}  // namespace

store::MerchantView assemble_merchant_state(store::StoreLock& store, int64_t wall_now_ms, int64_t offset_ms) {
    // The offset is added to the wall clock: wall time 10000 with offset -300 gives the view at
    // 9700. The same offset is then reported, so a reader can repeat the conversion.
    store::MerchantView state = current_merchant_view(store, wall_now_ms + offset_ms);
    state.background_state = merchant_runtime_state();
    state.background_available = merchant_helper_found();
    state.server_offset_ms = offset_ms;
    return state;
}

store::MerchantView assemble_merchant_state(store::StoreLock& store) {
    // Read once and passed on, so the view's time and the reported `serverOffsetMs` cannot come
    // from two different offsets.
    const int64_t offset = services::clock_offset_ms();
    return assemble_merchant_state(store, common::unix_time_ms(), offset);
}

void serialize_merchant_offer(common::json::Writer& w, std::string_view key,
                              const std::vector<store::MerchantOffer>& offers) {
    // The caller must have an object open, since a key is written first. An empty vector still
    // gives the key with an empty array.
    w.key(key);
    w.begin_array();
    for (const auto& offer : offers) write_offer(w, offer);
    w.end_array();
}

void serialize_background_available(common::json::Writer& w, bool value) { w.field("backgroundAvailable", value); }

void serialize_merchant_state(const store::MerchantView& state, std::string& out) {
    // The document is appended, so the room is counted from the present length. 128 is only a
    // starting amount; the string grows past it as offers are written.
    out.reserve(out.size() + 128);
    common::json::Writer w(out);
    w.begin_object();
    w.field("scope", state.scope);
    w.field("skinsKnown", state.skins_known);
    w.field("petsKnown", state.pets_known);
    w.field("stockKnown", state.stock_known);
    serialize_merchant_offer(w, "offers", state.offers);
    w.field("stockSignature", state.stock_signature);
    w.field("revision", state.revision);
    w.key("tabs");
    w.begin_array();
    for (const auto& tab : state.tabs) {
        w.begin_object();
        w.field("category", tab.category);
        w.field("refreshAtMs", tab.refresh_at_ms);
        serialize_merchant_offer(w, "entries", tab.entries);
        w.end_object();
    }
    w.end_array();
    w.field("nextRefreshAtMs", state.next_refresh_at_ms);
    w.field("serverOffsetMs", state.server_offset_ms);
    serialize_merchant_offer(w, "uncomparedOffers", state.uncompared_offers);
    w.field("stockComplete", state.stock_complete);
    if (state.background_state) w.field("backgroundState", *state.background_state);
    // The test asks whether a value is present, not whether it is true: a helper that was looked
    // for and not found is written as false, and the key is missing only before the first look.
    if (state.background_available) serialize_background_available(w, *state.background_available);
    if (state.skins_cached_at_ms) w.field("skinsCachedAtMs", *state.skins_cached_at_ms);
    w.end_object();
}

}  // namespace merchant
