#pragma once
// The travelling merchant's data for the character now played: the stock of
// each category, the character's skins with the skins cache content, and
// the last classification of the offers (the view the merchant pages show).
// The store holds one `MerchantSkinCache` under a mutex of its own; every
// user takes the store's lock first, then that mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/bonuses.h"

namespace store {

// One good of a stock list, as received (price already defaulted to the
// normal price when the packet gave none).
struct StockOffer {
    uint32_t id = 0;  // the good id
    uint32_t item_id = 0;
    uint64_t quantity = 0;
    uint8_t currency = 0;
    int64_t price = 0;
    int64_t normal_price = 0;
    uint8_t price_stage = 0;
    bool purchased = false;
    bool operator==(const StockOffer&) const = default;
};

// The latest stock list of one category, offers in wire order.
struct CategoryStock {
    std::vector<StockOffer> offers;
    int64_t refresh_at_ms = 0;
    uint8_t category = 0;
    bool operator==(const CategoryStock&) const = default;
};

// One classified offer. `status` is one of "purchased", "unknown", "owned",
// "newSkin", "newPet", "progress", "maxed".
struct MerchantOffer {
    std::string key;   // "<bonuses key or unconfirmed>:<refresh>:<item id>"
    std::string kind;  // "skin", "pet" or "unknown"
    uint32_t target_id = 0;
    std::map<std::string, std::string> names;
    StockOffer good;
    std::optional<uint8_t> level;  // the owned pet's level, pet offers while pets are known
    int64_t refresh_at_ms = 0;
    std::optional<std::string> icon;
    std::optional<uint32_t> souls;  // toward the highest level, 0..105
    uint8_t category = 0;
    uint64_t slot = 0;
    std::string status;
    bool operator==(const MerchantOffer&) const = default;
};

struct MerchantTab {
    uint8_t category = 0;
    int64_t refresh_at_ms = 0;
    std::vector<MerchantOffer> entries;
    bool operator==(const MerchantTab&) const = default;
};

// The merchant state the pages read; fields in their written order.
// `server_offset_ms`, `background_state` and `background_available` are
// left for the caller that shows the view.
struct MerchantView {
    std::optional<std::string> scope;
    bool skins_known = false;
    bool pets_known = false;
    bool stock_known = false;
    std::vector<MerchantOffer> offers;  // worth buying, one per item
    std::optional<std::string> stock_signature;  // 16 lower-case hex digits
    uint64_t revision = 0;
    std::vector<MerchantTab> tabs;
    std::optional<int64_t> next_refresh_at_ms;
    int64_t server_offset_ms = 0;
    std::vector<MerchantOffer> uncompared_offers;  // cannot be judged yet, one per item
    bool stock_complete = false;
    std::optional<std::string> background_state;
    std::optional<bool> background_available;
    std::optional<int64_t> skins_cached_at_ms;
    bool operator==(const MerchantView&) const = default;
};

// The last classification with the inputs it was made from.
struct MerchantMemo {
    MerchantView view;
    std::optional<std::vector<OwnedPet>> owned_pets;  // sorted by pet id, then level
    std::optional<std::vector<std::pair<uint32_t, uint32_t>>> pet_souls;  // ascending pet id
    int64_t valid_until_ms = 0;
};

struct SavedSkins {
    int64_t captured_at_ms = 0;
    std::map<uint32_t, uint32_t> skins;
    bool operator==(const SavedSkins&) const = default;
};

// The merchant state of the character now played (skins, stock, memo) and
// the skins cache ("merchant_skins_v1.json") content.
struct MerchantSkinCache {
    std::optional<std::string> path;        // the skins cache file; none until loaded
    std::map<std::string, SavedSkins> chars;  // saved characters by bonuses key
    // A cache file that was ignored at load: copied aside before the first
    // save replaces it.
    bool keep_ignored_file = false;
    std::optional<std::string> bound_key;  // the bonuses key the state belongs to
    int64_t bound_identity_ms = 0;         // identification time it was moved with
    // A skin list waiting for the own character's identification; its
    // `captured_at_ms` is the list's arrival.
    std::optional<SavedSkins> pending_capture;
    // The bound character's skins (a skin is owned when its value is not 0)
    // and when they were captured.
    std::optional<std::map<uint32_t, uint32_t>> confirmed_skins;
    std::optional<int64_t> captured_ms;
    bool restored = false;  // the confirmed skins came from the cache file
    std::map<uint8_t, CategoryStock> stock;  // by category
    // When a stock list arrived while no bonuses key was known, by category.
    std::map<uint8_t, int64_t> unscoped_stock_ms;
    uint64_t revision = 0;  // classifications computed
    std::optional<MerchantMemo> memo;
};

}  // namespace store
