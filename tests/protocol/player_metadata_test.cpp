/*
 * Sends hand-made frames to three player handlers and checks the store and the captured log lines.
 * The fixture gives each test its own processor and store; within a test their state carries over,
 * and several checks rely on that order. Store locks are held in short scopes or at the end of a
 * test, so that no handler runs while the test holds the mutex.
 */
#include "protocol/decoders/player_metadata.h"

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

struct PlayerMetadata : ::testing::Test {
    DecodeFixture f;
    void sync(uint32_t id) {
        const Bytes frame = framed(join({{0x20, 0x36}, varint(id), {0x00}}));
        handle_local_player_sync(*f.processor, view(frame));
    }
    void metadata(const Bytes& frame) { handle_player_metadata_048d(*f.processor, view(frame)); }
    void inspected(const Bytes& frame) { handle_inspected_stats(*f.processor, view(frame)); }
};

TEST_F(PlayerMetadata, ClientSyncBindsOnlyWhenNothingIsBound) {
    {
        logging::LogCapture logs{logging::Level::Info};
        // This id is out of range and must leave nothing bound, so that 777 still arrives as the
        // first one.
        sync(10'000'000);
        EXPECT_FALSE(store::local_player_id_copy(*f.store));
        sync(777);
        EXPECT_EQ(store::local_player_id_copy(*f.store), 777);
        EXPECT_EQ(logs.matching("[CLIENT_SYNC] local_player_id=777").size(), 1u);
    }
    // Debug level catches quieter lines too, so the empty result below means more than no Info
    // line. That check has to precede sync(778), which does log.
    logging::LogCapture logs{logging::Level::Debug};
    sync(777);
    EXPECT_TRUE(logs.matching("CLIENT_SYNC").empty()) << "the bound id again changes nothing";
    {
        // The bound player is fighting, so the binding is not suspect.
        std::unique_lock lock(f.store->mutex);
        auto& fight = f.store->data.target_fights[900];
        fight.last_hit_ms = 1'000;
        fight.actors.edit()[777].damage = 10;
    }
    sync(778);  // the binding is active: kept
    EXPECT_EQ(store::local_player_id_copy(*f.store), 777);
    EXPECT_EQ(logs.matching("[CLIENT_SYNC] zoneEntityID=778 ignored").size(), 1u);
}

Bytes string_field(std::string_view s) { return join({varint(s.size()), text(s)}); }

Bytes names_048d(uint32_t entity, uint16_t server, std::string_view name, bool flag_byte = false) {
    Bytes head = flag_byte ? Bytes{0xF3, 0x04, 0x8D} : Bytes{0x04, 0x8D};
    return framed(join({head, varint(9), le32(0), varint(entity), le16(server), string_field(name),
                        string_field("guild"), {0, 0}, varint(300), Bytes(6, 0)}));
}

TEST_F(PlayerMetadata, NamesArmBindsTheNicknameAndAKnownServersTag) {
    // The length 6 is given because a plain literal would end at its first zero byte. The two
    // zeros reach the handler and are gone from the stored name.
    metadata(names_048d(4000, 1001, std::string("Siel\0\0", 6)));
    EXPECT_EQ(store::player_name_of(*f.store, 4000), "Siel");
    // Server 1019 has no tag, yet the name is still stored.
    metadata(names_048d(4001, 1019, "Nowhere", true));
    EXPECT_EQ(store::player_name_of(*f.store, 4001), "Nowhere");
    std::shared_lock lock(f.store->mutex);
    EXPECT_EQ(f.store->data.server_tags.at(4000), "SIE");
    EXPECT_FALSE(f.store->data.server_tags.contains(4001));
}

TEST_F(PlayerMetadata, NamesArmNeedsTheExactLength) {
    Bytes longer = names_048d(4002, 1001, "Extra");
    // Dropping the old length byte and framing again makes the length right, so the refusal must
    // come from the surplus byte in the body.
    longer = framed(join({Bytes(longer.begin() + 1, longer.end()), {0x00}}));
    metadata(longer);
    EXPECT_FALSE(store::player_name_of(*f.store, 4002));
    const Bytes good = names_048d(4003, 1001, "Cut");
    // Here the old length byte stays and promises more than the cut frame holds.
    for (size_t cut = 3; cut < good.size(); ++cut) metadata(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(store::player_name_of(*f.store, 4003));
}

// Character detail: three bytes, the name, job, level, gear score, server,
// then the stat blocks.
Bytes detail(std::string_view name, uint32_t job, uint32_t level, uint32_t gs, uint16_t server, const Bytes& stats) {
    return framed(join({{0x50, 0x36, 0, 0, 0, static_cast<uint8_t>(name.size())}, text(name), le32(job), {0, 0},
                        le32(level), le32(0), le32(gs), le16(server), stats}));
}

Bytes power_block(const Bytes& marker, int64_t power) {
    // The count of 2 is followed by two entries of two 32-bit numbers, (1, 0) and (7, 3).
    return join({marker, le64(static_cast<uint64_t>(power)), varint(2), le32(1), le32(0), le32(7), le32(3)});
}

const Bytes kLong{0x04, 0x06, 0x0E, 0x10, 0x14};
const Bytes kShort{0x03, 0x0E, 0x10, 0x14};

TEST_F(PlayerMetadata, InspectedStatsTakeCombatPowerFromExactlyOneBlock) {
    struct Case {
        const char* what;
        Bytes stats;
        const char* log;
    };
    // The 9s in the first rows show that a block need not start the stats. In the third row two
    // blocks fit exactly: after the long marker come eight power bytes, a count of 1 and the entry
    // (1, 0); after the short one the power is 01 01 and six zeros, 257, and the last zero is a
    // count of 0. Two matches give no power.
    const Case cases[] = {
        {"long", join({Bytes(4, 9), power_block(kLong, 88'000)}), "cp=Some(88000)"},
        {"short", join({Bytes(4, 9), power_block(kShort, 77'000)}), "cp=Some(77000)"},
        // The short block starts inside the long block's power; both end the payload.
        {"both", join({kLong, {0, 0, 0, 0}, kShort, {1}, {1, 0, 0, 0, 0, 0, 0, 0}}), "cp=None"},
        {"negative entry", join({kLong, le64(5), varint(1), le32(0), le32(0)}), "cp=None"},
        {"extra byte", join({power_block(kLong, 88'000), {0}}), "cp=None"},
    };
    for (const Case& c : cases) {
        logging::LogCapture logs{logging::Level::Info};
        inspected(detail("Looked", 9, 50, 3100, 1001, c.stats));
        EXPECT_EQ(logs.matching(std::string("[INSPECTED_STATS] name='Looked' server=1001 gs=3100 ") + c.log).size(), 1u)
            << c.what;
    }
    std::shared_lock lock(f.store->mutex);
    // 77,000 replaced the 88,000 of the first row, and the three rows without a power left it in
    // place.
    EXPECT_EQ(f.store->data.combat_power_by_server_name.at({1001, "Looked"}), 77'000u);
}

TEST_F(PlayerMetadata, InspectedStatsNeedAServerOfTheLocalService) {
    const Bytes frame = detail("Abroad", 9, 50, 3100, 1101, power_block(kLong, 90'000));
    inspected(frame);
    {
        std::shared_lock lock(f.store->mutex);
        EXPECT_FALSE(f.store->data.combat_power_by_server_name.contains({1101, "Abroad"}));
    }
    // The same frame is refused before this call and accepted after it, so the recorded region
    // makes the difference.
    store::record_region(*f.store, "EU");
    inspected(frame);
    std::shared_lock lock(f.store->mutex);
    EXPECT_EQ(f.store->data.combat_power_by_server_name.at({1101, "Abroad"}), 90'000u);
}

TEST_F(PlayerMetadata, InspectedStatsRejectBadFields) {
    logging::LogCapture logs{logging::Level::Info};
    inspected(detail("Job", 4, 50, 3100, 1001, {}));
    inspected(detail("Lvl", 9, 100, 3100, 1001, {}));
    Bytes loose = detail("Loose", 9, 50, 3100, 1001, {});
    // Added after framing, so the length byte does not count it.
    loose.push_back(0);
    inspected(loose);
    const Bytes good = detail("Short", 9, 50, 3100, 1001, {});
    for (size_t cut = 0; cut < good.size(); ++cut) inspected(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    EXPECT_TRUE(logs.matching("INSPECTED_STATS").empty());
}

}  // namespace
}  // namespace protocol
