#pragma once
// The merchant item catalogue (data/merchant_items.json, compiled in): for
// each item the travelling merchant may sell, whether it grants a skin or a
// pet, which one, its display names by language and its icon file. Parsed
// once, on first use, and read without a lock afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace gamedata {

struct MerchantItem {
    std::string kind;  // "skin" or "pet" in the shipped document
    uint32_t target_id = 0;  // the skin or pet the item grants
    std::map<std::string, std::string> names;  // language code -> name, as given
    std::optional<std::string> icon;
    bool operator==(const MerchantItem&) const = default;
};

using MerchantItemCatalogue = std::unordered_map<uint32_t, MerchantItem>;

// Reads the document: only "items" is read (item id as decimal text ->
// item); "kind", "targetId" and "names" are required, "icon" may be absent
// or null, other members are skipped.
Result<MerchantItemCatalogue> parse_merchant_item_catalogue(std::string_view text);

// The compiled-in catalogue, built by the first caller; a document that
// does not parse leaves it empty, with the reason logged.
const MerchantItemCatalogue& merchant_item_catalogue();

// The item of that id, or nullptr.
const MerchantItem* merchant_item(uint32_t item_id);

}  // namespace gamedata
