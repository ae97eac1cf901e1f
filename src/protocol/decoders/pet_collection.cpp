/*
 * Parses two pet messages into plain containers, using the pet id range as the main check on
 * alignment. The first bad value or short read discards everything gathered so far, so a caller
 * gets a full result or none.
 */
#include "protocol/byte_util.h"
#include "protocol/decoders/pet_collection.h"

namespace protocol {
namespace {

constexpr uint32_t kMinPet = 1000;
constexpr uint32_t kMaxPet = 1500;
constexpr uint32_t kMaxEntries = 512;

bool is_pet_id(uint32_t id) { return id >= kMinPet && id <= kMaxPet; }

}  // namespace

std::optional<GenusPetList> parse_genus_pet_list(ByteView payload) {
    // The fixed header takes four bytes and the first count at least one more, so the header read
    // below cannot fail.
    if (payload.size() <= 4) return std::nullopt;
    PayloadCursor c(payload);
    const uint32_t header = *c.read_u32_le();
    if (header != 0 && !is_pet_id(header)) return std::nullopt;

    GenusPetList list;
    const auto first_count = read_varint(c, 15);
    if (!first_count || *first_count > kMaxEntries) return std::nullopt;
    for (uint32_t i = 0; i < *first_count; ++i) {
        // One check covers the three reads. The id must appear twice in a row with the same value;
        // if a later record repeats an id, its value replaces the earlier one.
        if (c.remaining() < 12) return std::nullopt;
        const uint32_t id = *c.read_u32_le();
        const uint32_t again = *c.read_u32_le();
        const uint32_t value = *c.read_u32_le();
        if (id != again || !is_pet_id(id) || value < 1 || value > 3) return std::nullopt;
        list.first[id] = static_cast<uint8_t>(value);
    }
    const auto second_count = read_varint(c, 15);
    if (!second_count || *second_count > kMaxEntries) return std::nullopt;
    for (uint32_t i = 0; i < *second_count; ++i) {
        if (c.remaining() < 8) return std::nullopt;
        const uint32_t id = *c.read_u32_le();
        const uint32_t value = *c.read_u32_le();
        if (!is_pet_id(id)) return std::nullopt;
        list.second[id] = value;
    }
    // The count is only peeked, so its own byte is still part of `remaining`. A count of 2 needs
    // at least 3 + 10 = 13 bytes; extra bytes are accepted.
    const auto tail = c.peek_u8();
    if (!tail || c.remaining() < 3 + int64_t{5} * *tail) return std::nullopt;
    return list;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parse_pet_collection(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    const size_t count = payload[0];
    // The size must match exactly: 3 pairs need 1 + 24 = 25 bytes. An empty collection gives none,
    // and repeated ids are kept as separate pairs.
    if (count == 0 || payload.size() != 1 + 8 * count) return std::nullopt;
    PayloadCursor c(payload, 1);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = *c.read_u32_le();
        const uint32_t value = *c.read_u32_le();
        if (!is_pet_id(id)) return std::nullopt;
        pairs.emplace_back(id, value);
    }
    return pairs;
}

}  // namespace protocol
