#pragma once
// Builds the merchant's packet payloads for the tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "store/merchant_state.h"

namespace merchant::test {

constexpr int64_t kNow = 1'700'000'000'000;
// A stock list's refresh time, an hour on.
constexpr int64_t kRefresh = kNow + 3'600'000;
// A pet's catalogue item (pet 1002).
constexpr uint32_t kPetItem = 534760001;

struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
    Bytes& varint(uint64_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            if (v) b |= 0x80;
            data.push_back(b);
        } while (v);
        return *this;
    }
    Bytes& raw(std::initializer_list<uint8_t> bytes) {
        data.insert(data.end(), bytes);
        return *this;
    }
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
};

struct WireOffer {
    uint32_t id = 1;
    uint32_t item = 515810008;
    uint64_t quantity = 1;
    uint8_t stage = 0;
    uint8_t currency = 1;
    int64_t normal_price = 500;
    int64_t price = 500;
    bool price_given = true;
    bool purchased = false;
};

// A stock list; the flag bytes go where the reader takes them: right after
// an offer's 34 bytes whenever the last flag byte is used up.
inline Bytes stock_list(uint8_t category, const std::vector<WireOffer>& offers, int64_t refresh,
                        uint32_t reserved = 0) {
    Bytes b;
    b.u8(category).varint(offers.size());
    size_t flag_at = 0;
    int used = 8;
    for (const auto& o : offers) {
        b.u32(o.id).u32(o.item).u64(o.quantity).u8(o.stage).u8(o.currency).i64(o.normal_price).i64(o.price);
        for (bool flag : {o.price_given, o.purchased}) {
            if (used == 8) {
                flag_at = b.data.size();
                b.u8(0);
                used = 0;
            }
            if (flag) b.data[flag_at] |= static_cast<uint8_t>(1u << used);
            ++used;
        }
    }
    b.i64(refresh).u32(reserved);
    return b;
}

inline Bytes skin_entries(const std::vector<std::pair<uint32_t, uint32_t>>& skins) {
    Bytes b;
    b.varint(skins.size());
    for (auto [id, value] : skins) b.u32(id).u32(value);
    return b;
}

// A skin update: skins, then an empty tagged list.
inline Bytes skin_update(const std::vector<std::pair<uint32_t, uint32_t>>& skins) {
    return skin_entries(skins).u8(0);
}

// A skin list with empty tails: tagged list, id list, one byte, groups A, B.
inline Bytes skin_list(const std::vector<std::pair<uint32_t, uint32_t>>& skins) {
    return skin_entries(skins).u8(0).u8(0).u8(7).u8(0).u8(0);
}

}  // namespace merchant::test
