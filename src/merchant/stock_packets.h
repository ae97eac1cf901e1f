#pragma once
// Strict readers of the merchant's four game packets: the stock list of one
// category (91 56), a purchase notice (95 56), the character's full skin
// list (5B 8D) and a skin update (5C 8D). A payload (the bytes after the two
// opcode bytes) that breaks any rule, or leaves a byte unread, is refused
// whole.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "common/byte_view.h"
#include "store/merchant_state.h"

namespace merchant {

// Opcodes as the decoder hands them over: the first wire byte in the low
// 8 bits.
inline constexpr uint16_t kStockListOpcode = 0x5691;       // 91 56
inline constexpr uint16_t kPurchaseNoticeOpcode = 0x5695;  // 95 56
inline constexpr uint16_t kSkinListOpcode = 0x8D5B;        // 5B 8D
inline constexpr uint16_t kSkinUpdateOpcode = 0x8D5C;      // 5C 8D

using SkinEntries = std::map<uint32_t, uint32_t>;  // skin id -> value

struct StockList {
    uint8_t category = 0;
    std::vector<store::StockOffer> offers;  // wire order
    int64_t refresh_at_ms = 0;
    bool operator==(const StockList&) const = default;
};

struct PurchaseNotice {
    uint8_t category = 0;
    uint32_t good_id = 0;
    bool operator==(const PurchaseNotice&) const = default;
};

struct SkinList {
    SkinEntries skins;
    bool operator==(const SkinList&) const = default;
};

struct SkinUpdate {
    SkinEntries skins;
    bool operator==(const SkinUpdate&) const = default;
};

using MerchantPacket = std::variant<StockList, PurchaseNotice, SkinList, SkinUpdate>;

std::optional<StockList> parse_stock_list(common::ByteView payload);
std::optional<PurchaseNotice> parse_purchase_notice(common::ByteView payload);
std::optional<SkinList> parse_skin_list(common::ByteView payload);
std::optional<SkinUpdate> parse_skin_update(common::ByteView payload);
// By opcode; none for another opcode or a refused payload.
std::optional<MerchantPacket> parse_merchant_packet(uint16_t opcode, common::ByteView payload);

}  // namespace merchant
