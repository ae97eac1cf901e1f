/*
 * Exercises the step that completes shop readings after a purchase packet has been parsed. The
 * packet names an NPC entity, the store maps that entity to a mob code, and the metadata lists the
 * goods and caps for that code; goods the packet leaves out then get readings of zero. The tests
 * separate three outcomes: completed readings, readings passed on unchanged, and none at all for a
 * malformed packet. The last two cover the pair array reader and the routing that keeps other
 * opcodes out of the shop step.
 */
#include "protocol/decoders/checklist_readings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "game_frames.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;
using Json = nlohmann::json;

// Above 127, so its varint takes two bytes and one of the cuts falls inside it.
constexpr uint32_t kNpc = 4242;
// Must equal the key under commandNpcs below, because the goods are found through this code and
// not through the entity.
constexpr uint32_t kChecklistMob = 2941024;

// A small table of its own, handed to the function directly, so these results do not move with the
// shipped metadata.
Json shop_metadata() {
    return Json::parse(R"({
        "commandNpcs": {"2941024": {"goods": [134019901, 134019902, 134019903, 134019904]}},
        "commands": {"134019901": {"cap": 5}, "134019902": {"cap": 5}, "134019903": {"cap": 5},
                     "134019904": {"cap": 5}}
    })");
}

// 00 00, the NPC's entity, a count byte and (goods id, purchased) pairs.
Bytes purchase_payload(uint32_t entity, std::vector<std::pair<uint32_t, uint32_t>> bought) {
    // The count is a single byte, so at most 255 pairs fit. No opcode is written; the routing test
    // puts it in front.
    Bytes out = join({{0, 0}, varint(entity), {static_cast<uint8_t>(bought.size())}});
    for (const auto& [id, count] : bought) out = join({out, le32(id), le32(count)});
    return out;
}

// Keeps the order of the updates, which the tests compare. Updates of kinds other than these two
// are left out without notice.
std::vector<std::string> keys(const std::vector<store::ChecklistUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        if (const auto* r = std::get_if<store::SetReading>(&u)) out.push_back(r->key);
        if (const auto* r = std::get_if<store::SetReadingWithReset>(&u)) out.push_back(r->key);
    }
    return out;
}

// Each test gets a new store in which kNpc already has its mob code, the link the completion
// depends on.
class ShopReadings : public ::testing::Test {
protected:
    store::StoreHandle store = store::new_data_storage();
    void SetUp() override { store->data.mob_codes[kNpc] = kChecklistMob; }
    // Takes `parsed` by value because the function under test consumes it; the tests can then pass
    // the same list again and again.
    std::optional<std::vector<store::ChecklistUpdate>> complete(const Bytes& payload,
                                                                std::vector<store::ChecklistUpdate> parsed) {
        return complete_shop_readings(store.get(), view(payload), std::move(parsed), shop_metadata());
    }
};

TEST_F(ShopReadings, UnlistedGoodsGetZeroPlaceholders) {
    const std::vector<store::ChecklistUpdate> parsed = {store::SetReading{5, "shop_134019902", 3, 0, true}};
    const auto out = complete(purchase_payload(kNpc, {{134019902, 3}}), parsed);
    ASSERT_TRUE(out);
    // The parsed reading stays in front, and the three missing goods follow in the order the
    // metadata lists them.
    EXPECT_EQ(keys(*out), (std::vector<std::string>{"shop_134019902", "shop_134019901", "shop_134019903",
                                                    "shop_134019904"}));
    // A placeholder takes its cap from the metadata and has the value 0 and the shared flag.
    EXPECT_EQ((*out)[1], (store::ChecklistUpdate{store::SetReading{5, "shop_134019901", 0, 0, true}}));
}

// Here the packet is well formed but its purchases cannot be matched to the NPC, so the parsed
// readings must come back without placeholders. That differs from a malformed packet, where the
// result is empty.
TEST_F(ShopReadings, RecordedAsParsedWhenThePurchasesDoNotFit) {
    const std::vector<store::ChecklistUpdate> parsed = {store::SetReading{5, "shop_134019902", 6, 0, true}};
    EXPECT_EQ(keys(*complete(purchase_payload(kNpc, {{134019902, 6}}), parsed)),
              (std::vector<std::string>{"shop_134019902"}));  // above the cap
    EXPECT_EQ(keys(*complete(purchase_payload(kNpc, {{999, 1}}), parsed)),
              (std::vector<std::string>{"shop_134019902"}));  // not the NPC's goods
    EXPECT_EQ(keys(*complete(purchase_payload(kNpc + 1, {{134019902, 1}}), parsed)),
              (std::vector<std::string>{"shop_134019902"}));  // no mob code known
}

TEST_F(ShopReadings, MalformedShopPacketsRecordNothing) {
    const std::vector<store::ChecklistUpdate> parsed = {store::SetReading{5, "shop_134019902", 3, 0, true}};
    Bytes not_zero = purchase_payload(kNpc, {{134019902, 3}});
    // The second of the two leading bytes, both of which have to be zero.
    not_zero[1] = 1;
    EXPECT_FALSE(complete(not_zero, parsed));
    // The layout is right and the list is empty; entity 0 alone is the reason for the refusal.
    EXPECT_FALSE(complete(purchase_payload(0, {}), parsed));
    // Every cut of the purchase list drops the readings.
    const Bytes whole = purchase_payload(kNpc, {{134019902, 3}});
    // The payload has 13 bytes: two zeros, two for the entity, one count and one pair of eight.
    // Cuts 2 to 12 end before or inside the entity, before the count, or before the pair is
    // complete.
    for (size_t cut = 2; cut < whole.size(); ++cut) {
        EXPECT_FALSE(complete(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), parsed)) << cut;
    }
}

TEST(U64Array, BoundsAndPosition) {
    const Bytes p = join({{9}, le32(1), le32(2), le32(3), le32(4)});
    int64_t pos = 1;
    const auto two = read_u64_array(view(p), pos, 2);
    ASSERT_TRUE(two);
    // The lower four bytes come first in the pair.
    EXPECT_EQ((*two)[1], std::make_pair(3u, 4u));
    // Two elements of eight bytes from position 1 end at 17, which is also the end of the payload.
    EXPECT_EQ(pos, 17);
    pos = 1;
    EXPECT_FALSE(read_u64_array(view(p), pos, 3));
    // A failed read leaves the position untouched, so the caller can go on from where it was.
    EXPECT_EQ(pos, 1);
    EXPECT_FALSE(read_u64_array(view(p), pos, 1025));
}

TEST(ChecklistRouting, OtherOpcodesDoNotReachTheShopStep) {
    auto store = store::new_data_storage();
    auto processor = create_stream_processor(store, nullptr, nullptr);
    // With the mob code known, the shop step would have goods to fill in if it ran, so their
    // absence below means something.
    store->data.mob_codes[kNpc] = kChecklistMob;
    const Bytes frame = framed(join({{0x83, 0x56}, purchase_payload(kNpc, {{134019902, 3}})}));
    route_checklist_frame(*processor, view(frame));
    // As attendance it reads as no entries and trailing bytes: an empty batch,
    // without the shop's zero readings.
    const auto& queued = store->data.checklist.value.queued_updates;
    // An empty batch is still queued; the assertion also guards the index on the next line.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].update, (store::ChecklistUpdate{store::PacketBatch{{}, 0x8356}}));
}

}  // namespace
}  // namespace protocol
