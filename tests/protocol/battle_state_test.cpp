/*
 * Feeds hand-built frames to the handlers for battle state, death events and death packets, then
 * checks what they changed in the store. A boss that leaves combat is finalised at once if its
 * code is known, or held as a candidate until a death packet names the code. Remaining HP blocks
 * the kill. Tests that expect no change compare the fixture's fingerprint before and after. The
 * store is shared through its mutex, so each direct access takes the lock in a small scope and
 * lets go before the next helper locks it again.
 */
#include "protocol/decoders/battle_state.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "game_frames.h"
#include "logging/logger.h"
#include "protocol/opcode_dispatch.h"
#include "store_probe.h"
#include "store/bosses.h"
#include "store/registry.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kBossEntity = 5000;
constexpr uint32_t kBossCode = 2'400'001;

// Layout is opcode 21 8D, the entity varint, s0, s1 and filler. In these tests s1 = 0 means
// leaving combat and s1 = 1 being in it, while s0 decides how many trailing bytes must follow.
Bytes battle_frame(uint32_t entity, uint8_t s0, uint8_t s1, size_t trailing) {
    return framed(join({{0x21, 0x8D}, varint(entity), {s0, s1}, Bytes(trailing, 0x11)}));
}

Bytes death_event_frame(uint32_t entity, uint32_t kind) {
    return framed(join({{0x41, 0x36}, varint(entity), varint(9), varint(kind)}));
}

Bytes death_packet_frame(uint32_t code) { return framed(join({{0x2E, 0x57}, le32(code)})); }

// Goes through the store's own eviction call instead of writing a table by hand. Tests run it
// before the frame that takes the boss out of combat.
void make_boss(DecodeFixture& f, uint32_t entity) { store::evict_stale_bosses(*f.store, entity); }

// Takes the store mutex itself, so a caller must not already hold it.
bool has_battle_state(DecodeFixture& f, uint32_t entity) {
    std::shared_lock lock(f.store->mutex);
    return f.store->data.battle_state.contains(entity);
}

bool is_finalized(DecodeFixture& f, uint32_t code) {
    std::shared_lock lock(f.store->mutex);
    return f.store->data.finalized_mob_codes.contains(code);
}

TEST(BattleState, PayloadShape) {
    struct Case {
        const char* name;
        Bytes frame;
        bool accepted;
    };
    // The accepted lengths are exact: s0 = 1 goes with 8 trailing bytes and not 7, s0 = 0 with
    // none and not 1. The last case puts a flag byte before the opcode, which must not hide the
    // frame.
    const std::vector<Case> cases = {
        {"s0 = 1 with 8 trailing bytes", battle_frame(kBossEntity, 1, 1, 8), true},
        {"s0 = 1 with 7 trailing bytes", battle_frame(kBossEntity, 1, 1, 7), false},
        {"s0 = 0 alone", battle_frame(kBossEntity, 0, 1, 0), true},
        {"s0 = 0 and one more byte", battle_frame(kBossEntity, 0, 1, 1), false},
        {"s1 = 2", battle_frame(kBossEntity, 0, 2, 0), false},
        {"entity 10,000,000", battle_frame(10'000'000, 0, 1, 0), false},
        {"flag byte before the opcode", framed(join({{0xF1, 0x21, 0x8D}, varint(kBossEntity), {0, 1}})), true},
    };
    for (const Case& c : cases) {
        // A new fixture per case, otherwise a row left by an accepted frame would make a later
        // refused one look accepted.
        DecodeFixture f;
        handle_battle_state_frame(*f.processor, view(c.frame));
        EXPECT_EQ(has_battle_state(f, kBossEntity), c.accepted) << c.name;
    }
}

TEST(BattleState, PlayerLeavingCombatOnlyChangesTheBattleTable) {
    DecodeFixture f;
    {
        std::unique_lock lock(f.store->mutex);
        // Registers the same entity number as a player, so the leave-combat frame must not be
        // taken for a boss death.
        f.store->data.players.insert(kBossEntity);
    }
    const std::string before = f.fingerprint();
    handle_battle_state_frame(*f.processor, view(battle_frame(kBossEntity, 0, 0, 0)));
    EXPECT_TRUE(has_battle_state(f, kBossEntity));
    {
        std::unique_lock lock(f.store->mutex);
        // Removes the one row the frame is meant to add. If the fingerprint then equals the
        // earlier one, the handler touched nothing else that it covers.
        f.store->data.battle_state.erase(kBossEntity);
    }
    EXPECT_EQ(f.fingerprint(), before);
}

TEST(BattleState, BossWithKnownHpIsNotAKill) {
    DecodeFixture f;
    make_boss(f, kBossEntity);
    store::set_mob_code(*f.store, kBossEntity, kBossCode);
    {
        std::unique_lock lock(f.store->mutex);
        // HP of 1000 on record contradicts a death, so the handler logs the doubt and neither
        // finalises the code nor marks the entity dead.
        f.store->data.current_hp[kBossEntity] = 1'000;
    }
    logging::LogCapture logs{logging::Level::Info};
    handle_battle_state_frame(*f.processor, view(battle_frame(kBossEntity, 0, 0, 0)));
    EXPECT_EQ(logs.matching("[DEATH_UNCORROBORATED] entity=5000 left combat while HP=1000").size(), 1u);
    EXPECT_FALSE(is_finalized(f, kBossCode));
    EXPECT_FALSE(store::is_dead(*f.store, kBossEntity));
}

TEST(BattleState, BossLeavingCombatWithItsCodeIsFinalised) {
    DecodeFixture f;
    f.name_npc(kBossCode, true);
    make_boss(f, kBossEntity);
    store::set_mob_code(*f.store, kBossEntity, kBossCode);
    // No HP is recorded here, unlike in the test before, so leaving combat with a known boss code
    // is enough for a kill.
    handle_battle_state_frame(*f.processor, view(battle_frame(kBossEntity, 0, 0, 0)));
    EXPECT_EQ(store::registered_boss_code_of(*f.store, kBossEntity), kBossCode);
    EXPECT_TRUE(is_finalized(f, kBossCode));
    EXPECT_TRUE(store::is_dead(*f.store, kBossEntity));

    // Back in combat: the death is undone.
    handle_battle_state_frame(*f.processor, view(battle_frame(kBossEntity, 0, 1, 0)));
    EXPECT_FALSE(store::is_dead(*f.store, kBossEntity));
}

TEST(BossDeathPacket, NamesTheCandidateOnce) {
    DecodeFixture f;
    f.name_npc(kBossCode, true);
    f.name_npc(2'100'001, false);
    make_boss(f, kBossEntity);
    // The boss has no mob code yet, so its death can't be finalised and the entity is parked in
    // codeless_dead_boss for a later packet.
    handle_battle_state_frame(*f.processor, view(battle_frame(kBossEntity, 0, 0, 0)));
    {
        std::shared_lock lock(f.store->mutex);
        EXPECT_EQ(f.store->data.codeless_dead_boss, kBossEntity);
    }
    // A code the NPC table does not mark as a boss leaves the candidate.
    handle_death_packet_frame(*f.processor, view(death_packet_frame(2'100'001)));
    EXPECT_FALSE(store::registered_boss_code_of(*f.store, kBossEntity));

    logging::LogCapture logs{logging::Level::Info};
    handle_death_packet_frame(*f.processor, view(death_packet_frame(kBossCode)));
    // The second identical packet finds no candidate left to name, so the kill line must appear
    // once and not twice.
    handle_death_packet_frame(*f.processor, view(death_packet_frame(kBossCode)));
    EXPECT_EQ(store::registered_boss_code_of(*f.store, kBossEntity), kBossCode);
    EXPECT_EQ(store::mob_code_of(*f.store, kBossEntity), kBossCode);
    EXPECT_TRUE(is_finalized(f, kBossCode));
    EXPECT_EQ(logs.matching("[KILL_BOSS_DEATHPKT] entity=5000 mob_code=2400001").size(), 1u);
}

TEST(DeathEvent, KindThreeKills) {
    DecodeFixture f;
    f.name_npc(kBossCode, true);
    // The mob code is set but make_boss is not called: registering the boss is left to the kill
    // itself, as the log line below shows.
    store::set_mob_code(*f.store, kBossEntity, kBossCode);
    const std::string before = f.fingerprint();
    handle_death_event_frame(*f.processor, view(death_event_frame(kBossEntity, 2)));
    EXPECT_EQ(f.fingerprint(), before);

    logging::LogCapture logs{logging::Level::Info};
    // Sent through dispatch_frame instead of the handler, so this also checks that opcode 41 36 is
    // routed to it.
    dispatch_frame(*f.processor, view(death_event_frame(kBossEntity, 3)));
    EXPECT_EQ(logs.matching("[KILL_BOSS] entity=5000 mob_code=2400001 registered at kill time").size(), 1u);
    EXPECT_TRUE(store::is_boss_entity(*f.store, kBossEntity));
    EXPECT_TRUE(is_finalized(f, kBossCode));
    EXPECT_TRUE(store::is_dead(*f.store, kBossEntity));
    EXPECT_TRUE(store::is_confirmed_kill(*f.store, kBossEntity));
}

TEST(BattleFrames, TruncatedPayloadsChangeNothing) {
    const std::vector<Bytes> frames = {battle_frame(kBossEntity, 1, 0, 8), battle_frame(kBossEntity, 0, 0, 0),
                                       death_event_frame(kBossEntity, 3), death_packet_frame(kBossCode)};
    for (const Bytes& frame : frames) {
        // Starts at 3, where the length byte and the two opcode bytes are left. For the death
        // packet the cuts 3 to 6 keep 0 to 3 of its four code bytes.
        for (size_t cut = 3; cut < frame.size(); ++cut) {
            DecodeFixture f;
            f.name_npc(kBossCode, true);
            make_boss(f, kBossEntity);
            // Parks a candidate first, so a death packet read from too few bytes would have
            // something to change and would show in the fingerprint.
            store::hold_codeless_dead_boss(*f.store, kBossEntity);
            const std::string before = f.fingerprint();
            const Bytes body(frame.begin() + 1, frame.begin() + static_cast<std::ptrdiff_t>(cut));
            const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            // Each cut is tried in two forms: reframed, so that the length prefix matches the
            // shorter body, and raw, where the old prefix promises more than is there. All three
            // handlers get both, so foreign opcodes are covered as well.
            for (const Bytes& part : {framed(body), head}) {
                handle_battle_state_frame(*f.processor, view(part));
                handle_death_event_frame(*f.processor, view(part));
                handle_death_packet_frame(*f.processor, view(part));
            }
            EXPECT_EQ(f.fingerprint(), before) << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace protocol
