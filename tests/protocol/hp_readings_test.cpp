/*
 * Feeds hand-built HP frames to the two HP handlers and checks what reaches the store: maximum HP,
 * current HP, and the boss flag that a large maximum earns a damaged entity. Small builders supply
 * the bytes, and a test sends them either through dispatch_frame, which picks the handler by
 * opcode, or straight to a handler. Tests that loop over cases build a new DecodeFixture for each
 * one, so no reading or hit carries over.
 */
#include "protocol/decoders/hp_readings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "game_frames.h"
#include "hp_support.h"
#include "logging/logger.h"
#include "protocol/opcode_dispatch.h"
#include "store_probe.h"
#include "store/bosses.h"
#include "store/hits.h"
#include "store/registry.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// BossFallback spells this id out in its log pattern as entity=5000, so the two must change
// together.
constexpr uint32_t kHpEntity = 5000;

Bytes hp_mp_frame(uint32_t entity, uint32_t hp, uint32_t max_hp, Bytes before_opcode = {}) {
    Bytes tail(25, 0);
    tail.back() = 1;
    return framed(join({before_opcode, {0x1B, 0x92}, varint(entity), varint(hp), varint(max_hp), tail}));
}

// The count comes from entries, so it agrees with the bytes that follow. An entry's tag decides
// what its value means: 7 is the maximum, 0 the current HP.
Bytes remain_hp_frame(uint32_t entity, std::vector<Bytes> entries) {
    Bytes body = join({{0x00, 0x8D}, varint(entity), {0x02}, varint(entries.size())});
    for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
    return framed(body);
}

// Makes the target count as damaged, which the boss fallback requires. The hit goes straight into
// the store, so no damage frame has to be decoded first.
void take_damage(DecodeFixture& f, uint32_t target) {
    store::HitPacket hit;
    hit.actor_id = 1200;
    hit.target_id = target;
    hit.amount = 100;
    hit.skill_code = 11'020'000;
    hit.at_ms = store::store_now_ms();
    store::record_hit(*f.store, hit, false);
}

bool is_boss(DecodeFixture& f, uint32_t entity) { return store::is_boss_entity(*f.store, entity); }

TEST(HpMp, RecordsMaximumAndCurrentHp) {
    DecodeFixture f;
    dispatch_frame(*f.processor, view(hp_mp_frame(kHpEntity, 700, 1000)));
    EXPECT_EQ(store::max_hp_of(*f.store, kHpEntity), 1000);
    std::shared_lock lock(f.store->mutex);
    EXPECT_EQ(f.store->data.current_hp.at(kHpEntity), 700);
}

TEST(HpMp, FlagByteBeforeTheOpcode) {
    DecodeFixture f;
    dispatch_frame(*f.processor, view(hp_mp_frame(kHpEntity, 700, 1000, {0xF3})));
    EXPECT_EQ(store::max_hp_of(*f.store, kHpEntity), 1000);
}

TEST(HpMp, BossFallback) {
    struct Case {
        const char* name;
        uint32_t max_hp;
        bool damaged;
        bool mob_code;
        bool boss;
    };
    // Three conditions must hold together: a maximum of at least 5,000,000, earlier damage and no
    // known mob code. The first row meets them all and each later row breaks exactly one.
    const std::vector<Case> cases = {
        {"large and damaged", 5'000'000, true, false, true},
        {"just below the threshold", 4'999'999, true, false, false},
        {"never damaged", 5'000'000, false, false, false},
        {"known mob", 50'000'000, true, true, false},
    };
    for (const Case& c : cases) {
        DecodeFixture f;
        if (c.damaged) take_damage(f, kHpEntity);
        if (c.mob_code) store::set_mob_code(*f.store, kHpEntity, 2'100'001);
        logging::LogCapture logs{logging::Level::Info};
        handle_hp_mp_frame(*f.processor, view(hp_mp_frame(kHpEntity, c.max_hp, c.max_hp)));
        EXPECT_EQ(is_boss(f, kHpEntity), c.boss) << c.name;
        EXPECT_EQ(logs.matching("[HP_BOSS_FALLBACK] entity=5000").size(), c.boss ? 1u : 0u) << c.name;
    }
}

TEST(HpMp, DamageOnALargeTargetRegistersItOnce) {
    DecodeFixture f;
    // The maximum is known before the damage here, the reverse of BossFallback, so the damage path
    // has to raise the flag. The second, identical hit must find the entity registered and log
    // nothing more.
    store::record_max_hp(*f.store, kHpEntity, 9'000'000);
    logging::LogCapture logs{logging::Level::Info};
    const Bytes hit = framed(join({{0x04, 0x38, 0x01, 0x00}, varint(kHpEntity), varint(4), varint(0), varint(1200),
                                   le32(11'020'000), {0x00}, varint(1), Bytes(8, 0), varint(1), varint(500)}));
    dispatch_frame(*f.processor, view(hit));
    dispatch_frame(*f.processor, view(hit));
    EXPECT_TRUE(is_boss(f, kHpEntity));
    EXPECT_EQ(logs.matching("[HP_BOSS_FALLBACK]").size(), 1u);
}

TEST(RemainHp, MaximumAndHp) {
    DecodeFixture f;
    dispatch_frame(*f.processor, view(remain_hp_frame(kHpEntity, {hp_entry(7, 2'000)})));
    EXPECT_EQ(store::max_hp_of(*f.store, kHpEntity), 2'000);
    {
        // The lock has its own block because the next dispatch updates the store, and this thread
        // must have let go of the mutex by then.
        std::shared_lock lock(f.store->mutex);
        EXPECT_FALSE(f.store->data.current_hp.contains(kHpEntity));
    }
    dispatch_frame(*f.processor, view(remain_hp_frame(kHpEntity, {hp_entry(0, 1'500)})));
    std::shared_lock lock(f.store->mutex);
    EXPECT_EQ(f.store->data.current_hp.at(kHpEntity), 1'500);
}

TEST(HpFrames, TruncatedPayloadsChangeNothing) {
    // The first maximum, 6,000,000, is past the boss threshold, so a cut frame accepted after the
    // recorded hit could change the boss flag as well as the HP.
    const std::vector<Bytes> frames = {hp_mp_frame(kHpEntity, 700, 6'000'000),
                                       remain_hp_frame(kHpEntity, {hp_entry(7, 2'000), hp_entry(0, 5)})};
    for (const Bytes& frame : frames) {
        for (size_t cut = 3; cut < frame.size(); ++cut) {
            DecodeFixture f;
            take_damage(f, kHpEntity);
            const std::string before = f.fingerprint();
            // Re-framing gives the shortened body a length that fits it, so the handler has to
            // notice the missing fields itself. The head variant below keeps the original first
            // byte, which promises more than is there.
            const Bytes body(frame.begin() + 1, frame.begin() + static_cast<std::ptrdiff_t>(cut));
            handle_hp_mp_frame(*f.processor, view(framed(body)));
            handle_remain_hp_frame(*f.processor, view(framed(body)));
            const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            handle_hp_mp_frame(*f.processor, view(head));
            handle_remain_hp_frame(*f.processor, view(head));
            EXPECT_EQ(f.fingerprint(), before) << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace protocol
