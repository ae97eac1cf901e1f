/*
 * Decodes merchant payloads strictly: a short read, a value out of range, a repeated id or tag, or
 * bytes left at the end refuses the whole payload, so callers never get a partial result. Sections
 * whose content is not kept are still walked, because the end check and the position of later flag
 * bits depend on them. The stock list and the skin list each pass a single flag reader through
 * their sections, so the order of reads must match the wire exactly.
 */
#include "merchant/stock_packets.h"

#include <bitset>
#include <unordered_set>

#include "protocol/decoders/small_readers.h"
#include "protocol/wire.h"

namespace merchant {
namespace {

using protocol::CountRead;
using protocol::PayloadCursor;

constexpr uint32_t kMaxOffers = 64;
constexpr uint64_t kMaxQuantity = 1'000'000;
constexpr uint8_t kMaxPriceStage = 15;
// These bounds also keep later arithmetic on the refresh time far from overflow, such as the stock
// handler's subtraction of its 8-day limit.
constexpr int64_t kEarliestRefreshMs = 1'600'000'000'000;
constexpr int64_t kLatestRefreshMs = 2'500'000'000'000;
constexpr uint32_t kMaxReserved = 1'000'000;
constexpr uint32_t kMaxIdList = 8192;
constexpr uint32_t kMaxGroups = 32;
constexpr uint32_t kMaxGroupEntries = 64;

// Flags are single bits taken least significant first from a flag byte; a
// new flag byte is read at the current position only when the last one is
// used up, so unused bits carry over to later flags of the same payload.
struct PackedFlags {
    uint8_t bits = 0;
    int left = 0;

    // An empty result means the payload ended, which differs from a flag that is false. A flag
    // byte of 6 yields false, true, true, then five times false.
    std::optional<bool> take(PayloadCursor& cursor) {
        if (left == 0) {
            const auto byte = cursor.read_u8();
            if (!byte) return std::nullopt;
            bits = *byte;
            left = 8;
        }
        const bool flag = bits & 1;
        bits >>= 1;
        --left;
        return flag;
    }
};

// The limit is checked before callers reserve memory or loop, so a huge count in the payload costs
// nothing.
std::optional<uint32_t> read_count(PayloadCursor& cursor, uint32_t element_size, uint32_t limit) {
    const CountRead count = protocol::cursor_read_count(cursor, element_size);
    if (!count.ok || count.count > limit) return std::nullopt;
    return count.count;
}

std::optional<store::StockOffer> read_offer(PayloadCursor& cursor, PackedFlags& flags) {
    // These fixed fields take 4 + 4 + 8 + 1 + 1 + 8 + 8 = 34 bytes, the element size the stock
    // list passes when reading its count. Adding a field here means changing that number too.
    const auto id = cursor.read_u32_le();
    const auto item = cursor.read_u32_le();
    const auto quantity = cursor.read_u64_le();
    const auto stage = cursor.read_u8();
    const auto currency = cursor.read_u8();
    const auto normal_price = cursor.read_i64_le();
    const auto price = cursor.read_i64_le();
    if (!id || !item || !quantity || !stage || !currency || !normal_price || !price) return std::nullopt;
    // A price equal to the normal price passes; 500 against a normal price of 400 refuses the
    // payload. This holds even when the flag read below says the price is not to be used.
    if (*id == 0 || *item == 0 || *quantity < 1 || *quantity > kMaxQuantity || *stage > kMaxPriceStage ||
        *currency == 0 || *normal_price < 0 || *price < 0 || *price > *normal_price) {
        return std::nullopt;
    }
    // The flags come after the fixed fields, two per offer, so one flag byte serves four offers:
    // it follows the first offer's fields, and the next one follows the fifth's.
    const auto price_given = flags.take(cursor);
    if (!price_given) return std::nullopt;
    const auto purchased = flags.take(cursor);
    if (!purchased) return std::nullopt;
    store::StockOffer offer;
    offer.id = *id;
    offer.item_id = *item;
    offer.quantity = *quantity;
    offer.currency = *currency;
    // With price 800, normal price 1000 and the flag clear, the offer costs 1000; with the flag
    // set it costs 800.
    offer.price = *price_given ? *price : *normal_price;
    offer.normal_price = *normal_price;
    offer.price_stage = *stage;
    offer.purchased = *purchased;
    return offer;
}

// Skin entries then a tagged list: what both skin packets start with.
std::optional<SkinEntries> read_skin_head(PayloadCursor& cursor) {
    auto skins = protocol::read_goods_quantities(cursor);
    if (!skins || !protocol::check_keyed_entries(cursor)) return std::nullopt;
    return skins;
}

// The ids are checked for repeats and then discarded. The flag's value is ignored as well, but
// each one must be taken so that the bits left over line up for the flags read later.
bool read_id_list(PayloadCursor& cursor, PackedFlags& flags) {
    const auto count = read_count(cursor, 1, kMaxIdList);
    if (!count) return false;
    std::unordered_set<uint32_t> seen;
    seen.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        const auto id = cursor.read_u32_le();
        if (!id || !seen.insert(*id).second || !flags.take(cursor)) return false;
    }
    return true;
}

// A group list: groups of a tag (unique in the list) with entries of a tag
// (unique in the group) and a body that `read_entry` reads.
template <class ReadEntry>
bool read_group_list(PayloadCursor& cursor, ReadEntry&& read_entry) {
    const auto groups = read_count(cursor, 1, kMaxGroups);
    if (!groups) return false;
    // One bit for each possible tag byte, so no tag can fall outside the set.
    std::bitset<256> group_tags;
    for (uint32_t g = 0; g < *groups; ++g) {
        const auto tag = cursor.read_u8();
        if (!tag || group_tags.test(*tag)) return false;
        group_tags.set(*tag);
        const auto entries = read_count(cursor, 1, kMaxGroupEntries);
        if (!entries) return false;
        // Declared inside the loop, so an entry tag may appear again in another group but not
        // twice in the same one.
        std::bitset<256> entry_tags;
        for (uint32_t e = 0; e < *entries; ++e) {
            const auto entry_tag = cursor.read_u8();
            if (!entry_tag || entry_tags.test(*entry_tag)) return false;
            entry_tags.set(*entry_tag);
            if (!read_entry()) return false;
        }
    }
    return true;
}

}  // namespace

// A count of zero is valid and gives an empty list, provided the closing refresh time and reserved
// number are there.
std::optional<StockList> parse_stock_list(common::ByteView payload) {
    PayloadCursor cursor(payload);
    const auto category = cursor.read_u8();
    if (!category || *category == 0) return std::nullopt;
    const auto count = read_count(cursor, 34, kMaxOffers);
    if (!count) return std::nullopt;
    StockList list;
    list.category = *category;
    list.offers.reserve(*count);
    PackedFlags flags;
    for (uint32_t i = 0; i < *count; ++i) {
        auto offer = read_offer(cursor, flags);
        if (!offer) return std::nullopt;
        // A plain scan is enough: with at most 64 offers it makes no more than 2016 comparisons.
        for (const auto& earlier : list.offers) {
            if (earlier.id == offer->id) return std::nullopt;
        }
        list.offers.push_back(*offer);
    }
    const auto refresh = cursor.read_i64_le();
    const auto reserved = cursor.read_u32_le();
    if (!refresh || !reserved || *refresh < kEarliestRefreshMs || *refresh > kLatestRefreshMs ||
        *reserved > kMaxReserved || !cursor.at_end()) {
        return std::nullopt;
    }
    list.refresh_at_ms = *refresh;
    return list;
}

std::optional<PurchaseNotice> parse_purchase_notice(common::ByteView payload) {
    // The fields fill 2 + 1 + 4 = 7 bytes exactly, so the size test also rules out trailing bytes.
    if (payload.size() != 7) return std::nullopt;
    PayloadCursor cursor(payload);
    const auto reserved = cursor.read_u16_le();
    const auto category = cursor.read_u8();
    const auto good = cursor.read_u32_le();
    if (!reserved || !category || !good || *reserved != 0 || *category == 0 || *good == 0) return std::nullopt;
    return PurchaseNotice{*category, *good};
}

std::optional<SkinList> parse_skin_list(common::ByteView payload) {
    PayloadCursor cursor(payload);
    auto skins = read_skin_head(cursor);
    if (!skins) return std::nullopt;
    // Shared by the id list and the second group list. After 5 ids, 3 bits remain, and the first
    // entry of the second list uses them without reading a new byte.
    PackedFlags flags;
    if (!read_id_list(cursor, flags) || !cursor.skip(1)) return std::nullopt;
    // Entries of the first group list have a fixed body of 13 bytes and take no flags, so they
    // leave the leftover bits alone.
    const bool a_ok = read_group_list(cursor, [&] { return cursor.skip(1 + 8 + 4); });
    if (!a_ok) return std::nullopt;
    const bool b_ok = read_group_list(cursor, [&] {
        if (!cursor.skip(1)) return false;
        // Only the presence of these three flags matters; their values are dropped, like the
        // number after them.
        for (int i = 0; i < 3; ++i) {
            if (!flags.take(cursor)) return false;
        }
        return protocol::read_varint_u32(cursor).has_value();
    });
    if (!b_ok || !cursor.at_end()) return std::nullopt;
    return SkinList{std::move(*skins)};
}

// The same head as the full skin list with nothing after it, so a full list's extra sections make
// it fail the end check here.
std::optional<SkinUpdate> parse_skin_update(common::ByteView payload) {
    PayloadCursor cursor(payload);
    auto skins = read_skin_head(cursor);
    if (!skins || !cursor.at_end()) return std::nullopt;
    return SkinUpdate{std::move(*skins)};
}

// An unknown opcode and a payload that fails its parser both give an empty result, so the caller
// cannot tell them apart.
std::optional<MerchantPacket> parse_merchant_packet(uint16_t opcode, common::ByteView payload) {
    // Built in place: a moved-from temporary variant makes GCC 12 warn of
    // an uninitialised vector in its destructor.
    auto packet = [](auto&& value) {
        using Kind = std::decay_t<decltype(value)>;
        return std::optional<MerchantPacket>(std::in_place, std::in_place_type<Kind>, std::forward<decltype(value)>(value));
    };
    switch (opcode) {
        case kStockListOpcode:
            if (auto list = parse_stock_list(payload)) return packet(std::move(*list));
            return std::nullopt;
        case kPurchaseNoticeOpcode:
            if (auto notice = parse_purchase_notice(payload)) return packet(*notice);
            return std::nullopt;
        case kSkinListOpcode:
            if (auto list = parse_skin_list(payload)) return packet(std::move(*list));
            return std::nullopt;
        case kSkinUpdateOpcode:
            if (auto update = parse_skin_update(payload)) return packet(std::move(*update));
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace merchant
