/*
 * Turns the cached merchant stock into one view with a tab per current category, plus lists of the
 * offers still worth getting, one per item. Each offer is looked up in the item table, judged
 * against confirmed skins and owned pets, and given its soul count after the lists are built. The
 * result is kept in the state as a memo beside the pets and souls it was made from. The memo is
 * not compared with the stock, the skins or the bound key, so code that changes those must clear
 * it.
 */
#include "merchant/offers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "gamedata/merchant_items.h"

namespace merchant {
namespace {

// Cap of the soul count and also the mark of a finished pet: an offer that reaches it leaves the
// list of offers.
constexpr uint32_t kMaxSouls = 105;
// Souls needed to reach levels 0, 1 and 2.
constexpr std::array<uint32_t, 3> kSoulsToLevel = {0, 5, 30};
// One full row makes the stock complete: 101, 103 and 104 together do, while 101, 103 and 201 do
// not.
constexpr std::array<std::array<uint8_t, 3>, 4> kCompleteGroups = {{
    {101, 104, 103},
    {201, 204, 203},
    {101, 102, 103},
    {201, 202, 203},
}};

// The four words of SipHash state. No key is mixed into the start values, so equal bytes give the
// same hash in each run of the program.
struct SipState {
    uint64_t v0 = 0x736f6d6570736575ULL;
    uint64_t v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL;
    uint64_t v3 = 0x7465646279746573ULL;

    // Each step uses results of the ones before it, so changing their order or a rotation changes
    // the hashes.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Writes the low byte first whatever the machine's byte order, so signatures agree between
// machines: 258 in 4 bytes becomes 02 01 00 00.
void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

using PetList = std::vector<store::OwnedPet>;
using SoulList = std::vector<std::pair<uint32_t, uint32_t>>;

// Hashes the key and the current offers at fixed widths. Refresh times are left out, so a refresh
// that brings the same goods gives the same signature.
std::string stock_signature(const store::MerchantSkinCache& state, const std::vector<const store::CategoryStock*>& current) {
    std::string bytes;
    put_le(bytes, state.bound_key ? 1 : 0, 8);
    if (state.bound_key) {
        bytes += *state.bound_key;
        // The key varies in length. This closing byte does not occur in UTF-8 text, so the key
        // cannot run into the data after it.
        bytes.push_back(static_cast<char>(0xFF));
    }
    for (const store::CategoryStock* stock : current) {
        bytes.push_back(static_cast<char>(stock->category));
        std::vector<const store::StockOffer*> by_id;
        for (const auto& offer : stock->offers) by_id.push_back(&offer);
        // Sorted by id so that the order in which the offers arrived does not affect the
        // signature.
        std::stable_sort(by_id.begin(), by_id.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
        for (const store::StockOffer* offer : by_id) {
            put_le(bytes, offer->id, 4);
            put_le(bytes, offer->item_id, 4);
            put_le(bytes, offer->quantity, 8);
            put_le(bytes, offer->currency, 1);
            put_le(bytes, static_cast<uint64_t>(offer->price), 8);
            put_le(bytes, static_cast<uint64_t>(offer->normal_price), 8);
            put_le(bytes, offer->price_stage, 1);
            put_le(bytes, offer->purchased ? 1 : 0, 1);
        }
    }
    return fmt::format("{:016x}", siphash13(common::as_bytes(bytes)));
}

// One offer per item: a later one replaces the held one only when it costs
// less in the same currency.
void keep_cheapest(std::map<uint32_t, store::MerchantOffer>& set, const store::MerchantOffer& offer) {
    auto [held, inserted] = set.try_emplace(offer.good.item_id, offer);
    if (inserted) return;
    // A held price of 300 gives way to 250 in the same currency. At an equal price or in another
    // currency the offer met first stays.
    if (held->second.good.currency == offer.good.currency && offer.good.price < held->second.good.price) {
        held->second = offer;
    }
}

// Adds the souls spent on reaching the level to those held: level 1 with 12 held gives 5 + 12 =
// 17, and level 2 with 90 held gives 120, capped to 105. Without a level nothing changes; below
// level 3 with unknown souls, the count stays unset.
void apply_souls(store::MerchantOffer& offer, const std::optional<SoulList>& souls) {
    if (!offer.level) return;
    const uint8_t level = *offer.level;
    if (level >= 3) {
        offer.souls = kMaxSouls;
    } else if (souls) {
        uint32_t held = 0;
        // The search needs a list sorted by pet id, which it is because it was copied from a
        // std::map. Paired with 0, the id sorts before or equal to its own entry.
        const auto found = std::lower_bound(souls->begin(), souls->end(), std::make_pair(offer.target_id, uint32_t{0}));
        if (found != souls->end() && found->first == offer.target_id) held = found->second;
        const uint64_t total = uint64_t{kSoulsToLevel[level]} + held;
        offer.souls = static_cast<uint32_t>(std::min<uint64_t>(total, kMaxSouls));
    }
    // A purchased offer keeps that status even at the cap.
    if (offer.souls == kMaxSouls && !offer.good.purchased) offer.status = "maxed";
}

}  // namespace

// SipHash with one round per 8-byte word and three at the end.
uint64_t siphash13(common::ByteView data) {
    SipState s;
    const size_t n = data.size();
    const size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t{data[i + b]} << (8 * b);
        s.compress(m);
    }
    // The last word carries the length in its top byte and the leftover bytes below. For 11 bytes
    // that is one whole word, then 3 bytes with 11 on top; for a multiple of 8 it holds the length
    // alone.
    uint64_t last = uint64_t{n & 0xFF} << 56;
    for (size_t b = 0; b < n % 8; ++b) last |= uint64_t{data[whole + b]} << (8 * b);
    s.compress(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

store::MerchantView classify_merchant_offers(store::MerchantSkinCache& state, const std::optional<PetList>& owned_pets,
                                             const std::optional<std::map<uint32_t, uint32_t>>& pet_souls,
                                             int64_t now_ms) {
    const bool have_pets = owned_pets.has_value();
    PetList sorted_pets = have_pets ? *owned_pets : PetList{};
    // A fixed order lets the memo match whatever order the pets came in. With levels ascending,
    // the search below takes the lowest level of a pet listed twice.
    std::sort(sorted_pets.begin(), sorted_pets.end(), [](const auto& a, const auto& b) {
        return a.pet_id != b.pet_id ? a.pet_id < b.pet_id : a.level < b.level;
    });
    std::optional<PetList> pets;
    if (have_pets) pets = sorted_pets;
    std::optional<SoulList> souls;
    if (pet_souls) souls.emplace(pet_souls->begin(), pet_souls->end());

    if (state.memo && state.memo->owned_pets == pets && state.memo->pet_souls == souls &&
        now_ms < state.memo->valid_until_ms) {
        return state.memo->view;
    }

    store::MerchantView view;
    view.scope = state.bound_key;
    if (state.restored) view.skins_cached_at_ms = state.captured_ms;
    view.skins_known = state.bound_key && state.confirmed_skins;
    view.pets_known = state.bound_key && have_pets;

    std::vector<const store::CategoryStock*> current;
    for (const auto& [category, stock] : state.stock) {
        // A stock whose refresh time equals the present moment already counts as expired.
        if (stock.refresh_at_ms > now_ms) current.push_back(&stock);
    }
    const auto is_current = [&](uint8_t category) {
        auto found = state.stock.find(category);
        return found != state.stock.end() && found->second.refresh_at_ms > now_ms;
    };
    for (const auto& group : kCompleteGroups) {
        if (std::all_of(group.begin(), group.end(), is_current)) {
            view.stock_complete = true;
            break;
        }
    }

    const std::string prefix = state.bound_key.value_or("unconfirmed");
    std::map<uint32_t, store::MerchantOffer> judged;
    std::map<uint32_t, store::MerchantOffer> unjudged;
    for (const store::CategoryStock* stock : current) {
        view.stock_known = true;
        if (!view.next_refresh_at_ms || *view.next_refresh_at_ms > stock->refresh_at_ms) {
            view.next_refresh_at_ms = stock->refresh_at_ms;
        }
        store::MerchantTab tab;
        tab.category = stock->category;
        tab.refresh_at_ms = stock->refresh_at_ms;
        for (size_t slot = 0; slot < stock->offers.size(); ++slot) {
            const store::StockOffer& good = stock->offers[slot];
            store::MerchantOffer offer;
            if (const gamedata::MerchantItem* item = gamedata::merchant_item(good.item_id)) {
                offer.kind = item->kind;
                offer.target_id = item->target_id;
                offer.names = item->names;
                offer.icon = item->icon;
            } else {
                offer.kind = "unknown";
            }
            const bool skin = offer.kind == "skin";
            const bool pet = offer.kind == "pet";
            // Only offers whose collection is known can be compared with it. This also guards the
            // use of the confirmed skins below.
            const bool judgeable = (skin && view.skins_known) || (pet && view.pets_known);
            uint8_t level = 0;
            if (pet) {
                for (const auto& owned : sorted_pets) {
                    if (owned.pet_id == offer.target_id) {
                        level = owned.level;
                        break;
                    }
                }
            }
            if (good.purchased) {
                offer.status = "purchased";
            } else if (!judgeable) {
                offer.status = "unknown";
            } else if (skin) {
                auto found = state.confirmed_skins->find(offer.target_id);
                // A skin listed with the value 0 counts as not owned, just like one that is
                // missing.
                offer.status = found != state.confirmed_skins->end() && found->second != 0 ? "owned" : "newSkin";
            } else {
                offer.status = level == 0 ? "newPet" : level <= 2 ? "progress" : "maxed";
            }
            if (pet && view.pets_known) offer.level = level;
            // A refresh time of 5000 and item 42 without a bound key give "unconfirmed:5000:42".
            // Two slots with the same item in one stock share this key and differ in their slot.
            offer.key = fmt::format("{}:{}:{}", prefix, stock->refresh_at_ms, good.item_id);
            // Must be filled in before keep_cheapest, which reads item id, currency and price from
            // it.
            offer.good = good;
            offer.refresh_at_ms = stock->refresh_at_ms;
            offer.category = stock->category;
            offer.slot = slot;
            if ((skin || pet) && offer.status != "owned" && offer.status != "maxed" && offer.status != "purchased") {
                keep_cheapest(judgeable ? judged : unjudged, offer);
            }
            // Moved only after keep_cheapest has taken its own copy.
            tab.entries.push_back(std::move(offer));
        }
        view.tabs.push_back(std::move(tab));
    }

    if (view.stock_known) view.stock_signature = stock_signature(state, current);
    // The maps hand over their offers by ascending item id, independent of tab and slot.
    for (auto& [item, offer] : judged) view.offers.push_back(std::move(offer));
    for (auto& [item, offer] : unjudged) view.uncompared_offers.push_back(std::move(offer));

    for (auto& offer : view.offers) apply_souls(offer, souls);
    for (auto& offer : view.uncompared_offers) apply_souls(offer, souls);
    for (auto& tab : view.tabs) {
        for (auto& offer : tab.entries) apply_souls(offer, souls);
    }
    // A level 2 pet with 75 souls held reaches 30 + 75 = 105 and is removed here, while its tab
    // still shows it as "maxed".
    std::erase_if(view.offers, [](const auto& offer) { return offer.souls == kMaxSouls; });

    // Moves with each recomputation, even when the content came out the same; a memo hit returns
    // the old revision.
    state.revision += 1;
    view.revision = state.revision;
    // The view is copied because it is also returned. With no current stock there is no refresh to
    // wait for, so the memo then has no time limit.
    state.memo = store::MerchantMemo{view, std::move(pets), std::move(souls),
                                     view.next_refresh_at_ms.value_or(std::numeric_limits<int64_t>::max())};
    return view;
}

}  // namespace merchant
