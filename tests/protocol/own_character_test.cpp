/*
 * Feeds 33 36 records to decode_own_character() and checks what it binds: the local player id and
 * server, the name, class, level and gear score in the store, and own_entity_id on the processor.
 * Accepted records may lack a gear score or carry an invalid server; rejected ones must leave both
 * store and processor unbound.
 */
#include "protocol/decoders/own_character.h"

#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include "logging/logger.h"
#include "player_frames.h"
#include "store/identities.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

Bytes own_frame(const Bytes& payload) { return framed(join({{0x33, 0x36}, payload})); }

struct OwnCharacter : ::testing::Test {
    DecodeFixture f;
    void decode(const Bytes& frame) { decode_own_character(*f.processor, view(frame)); }

    // Returns a copy of the value, or nullopt for a missing key. A class that was never stored
    // therefore cannot pass for class 0.
    template <typename Map, typename Key>
    static std::optional<typename Map::mapped_type> get(const Map& map, const Key& key) {
        auto it = map.find(key);
        return it == map.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST_F(OwnCharacter, BindsTheLocalPlayerAndItsCharacter) {
    logging::LogCapture logs{logging::Level::Info};
    decode(own_frame(own_character_payload(1234, "Hero", 1001, 7, 45, 2500)));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 1234);
    EXPECT_EQ(store::player_name_of(*f.store, 1234), "Hero");
    EXPECT_EQ(store::store_server_id(*f.store), 1001);
    EXPECT_EQ(f.processor->own_entity_id, 1234);
    EXPECT_EQ(logs.matching("[OWN_CHAR] entity=1234 name='Hero' bound local_player_id").size(), 1u);
    // The maps are read straight from the store's data, so the shared lock is held until the test
    // ends.
    std::shared_lock lock(f.store->mutex);
    const auto& s = f.store->data;
    EXPECT_EQ(get(s.class_by_entity, 1234u), 0) << "job 7: Gladiator, bound twice without harm";
    EXPECT_EQ(get(s.level_by_name, std::string("Hero")), 45);
    EXPECT_EQ(get(s.gear_score_by_entity, 1234u), 2500u);
    EXPECT_EQ(get(s.gear_score_by_name, std::string("Hero")), 2500);
}

TEST_F(OwnCharacter, APayloadEndingAfterTheLevelRecordsNoGearScore) {
    decode(own_frame(own_character_payload(1235, "Short", 1001, 9, 10, std::nullopt)));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 1235);
    std::shared_lock lock(f.store->mutex);
    // Tests presence, not value: a stored score of 0 would fail here too.
    EXPECT_FALSE(get(f.store->data.gear_score_by_entity, 1235u));
}

// 1001 is accepted as a server id and 1019 is not. The player is bound all the same; just the
// server stays unset.
TEST_F(OwnCharacter, AnInvalidServerIsNotRecordedAsTheLocalServer) {
    decode(own_frame(own_character_payload(1236, "Lost", 1019, 9, 10, 100)));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 1236);
    EXPECT_FALSE(store::store_server_id(*f.store));
}

TEST_F(OwnCharacter, RejectedRecordsBindNothing) {
    const Bytes good = own_character_payload(1237, "Whole", 1001, 9, 10, 100);
    // Every cut short of the level.
    for (size_t cut = 0; cut + 2 < good.size(); ++cut) {
        // own_frame() computes the length anew for each cut, so the frame is well formed and the
        // record alone is short. The longest cut drops three bytes, since a record that still has
        // its level would be accepted.
        decode(own_frame(Bytes(good.begin(), good.begin() + static_cast<long>(cut))));
    }
    // An entity id that is too large, a name with a control character, and a complete record under
    // opcode 33 37.
    decode(own_frame(own_character_payload(10'000'000, "TooBig", 1001, 9, 10, 100)));
    decode(own_frame(own_character_payload(1238, std::string("Bad\x01", 4), 1001, 9, 10, 100)));
    decode(framed(join({{0x33, 0x37}, own_character_payload(1239, "Other", 1001, 9, 10, 100)})));
    // One check after all the rejected records: a single accepted one would have set these ids.
    EXPECT_FALSE(store::local_player_id_copy(*f.store));
    EXPECT_EQ(f.processor->own_entity_id, 0);
}

}  // namespace
}  // namespace protocol
