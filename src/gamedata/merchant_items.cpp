/*
 * Turns an embedded JSON document into a map from item id to item and answers lookups in it. A
 * lookup goes through merchant_item to the shared catalogue, whose first use fetches the text and
 * hands it to the parser, which reads each entry with read_item. Errors travel back up as text,
 * gaining the item id on the way, and are logged where the catalogue is built. From then on the
 * map does not change.
 */
#include "gamedata/merchant_items.h"

#include <charconv>

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kMerchantItemsLog = "gamedata::merchant_items";
constexpr const char* kMerchantItemsDocument = "data/merchant_items.json";
constexpr size_t kMaxDocumentBytes = 16u * 1024u * 1024u;

// Leading zeros pass, so "7" and "007" are the same id. from_chars reports overflow, so
// "4294967295" is read and "4294967296" is refused.
std::optional<uint32_t> decimal_u32(std::string_view text) {
    uint32_t value = 0;
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<MerchantItem> read_item(const common::json::Json& value) {
    if (!value.is_object()) return tl::unexpected(std::string("not an object"));
    MerchantItem item;
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return tl::unexpected(std::string("\"kind\" missing or not text"));
    item.kind = kind->get<std::string>();
    const auto target = value.find("targetId");
    // The value is compared at 64 bits before it is narrowed, because a cast of 4294967296 would
    // give 0. A negative or fractional number is not stored as unsigned and is refused too.
    if (target == value.end() || !target->is_number_unsigned() || target->get<uint64_t>() > UINT32_MAX) {
        return tl::unexpected(std::string("\"targetId\" missing or not an unsigned 32-bit number"));
    }
    item.target_id = static_cast<uint32_t>(target->get<uint64_t>());
    const auto names = value.find("names");
    if (names == value.end() || !names->is_object()) return tl::unexpected(std::string("\"names\" missing or not an object"));
    for (const auto& [language, name] : names->items()) {
        if (!name.is_string()) return tl::unexpected("name \"" + language + "\" is not text");
        item.names.emplace(language, name.get<std::string>());
    }
    if (const auto icon = value.find("icon"); icon != value.end() && !icon->is_null()) {
        if (!icon->is_string()) return tl::unexpected(std::string("\"icon\" is not text"));
        item.icon = icon->get<std::string>();
    }
    return item;
}

}  // namespace

Result<MerchantItemCatalogue> parse_merchant_item_catalogue(std::string_view text) {
    auto document = common::json::parse_strict(text, kMaxDocumentBytes);
    if (!document) return tl::unexpected(document.error());
    if (!document->is_object()) return tl::unexpected(std::string("the document is not an object"));
    const auto items = document->find("items");
    if (items == document->end() || !items->is_object()) return tl::unexpected(std::string("\"items\" missing or not an object"));
    MerchantItemCatalogue catalogue;
    catalogue.reserve(items->size());
    for (const auto& [key, value] : items->items()) {
        const auto id = decimal_u32(key);
        if (!id) return tl::unexpected("item id \"" + key + "\" is not an unsigned 32-bit number");
        auto item = read_item(value);
        if (!item) return tl::unexpected("item " + key + ": " + item.error());
        // emplace keeps the first entry when two keys spell the same id; the second is dropped
        // without an error.
        catalogue.emplace(*id, std::move(*item));
    }
    return catalogue;
}

const MerchantItemCatalogue& merchant_item_catalogue() {
    // The static is filled once, even when several threads arrive together, and a failed load is
    // kept as well: an empty catalogue is not tried again.
    static const MerchantItemCatalogue catalogue = [] {
        const auto text = common::embedded_file(kMerchantItemsDocument);
        if (!text) {
            LOG_WARN(kMerchantItemsLog, "{} is not compiled in; merchant offers stay unknown", kMerchantItemsDocument);
            return MerchantItemCatalogue{};
        }
        auto parsed = parse_merchant_item_catalogue(*text);
        if (!parsed) {
            LOG_WARN(kMerchantItemsLog, "generated Cloud Merchant item catalogue: {}; merchant offers stay unknown",
                     parsed.error());
            return MerchantItemCatalogue{};
        }
        return std::move(*parsed);
    }();
    return catalogue;
}

const MerchantItem* merchant_item(uint32_t item_id) {
    const auto& catalogue = merchant_item_catalogue();
    const auto found = catalogue.find(item_id);
    // The pointer leads into the static catalogue, which does not change once built, so callers
    // may keep it.
    return found == catalogue.end() ? nullptr : &found->second;
}

}  // namespace gamedata
