/*
 * Builds buff frames byte by byte and checks both what the strict decoders accept and what
 * `handle_buff_frame` leaves in the store. An `Entry` is serialised into an apply or heartbeat
 * frame; `payload_of` strips the header for direct decoder calls, while `feed` hands over the
 * whole frame. Frames the strict decoders refuse can still take effect through more lenient
 * readers, so several tests first assert the refusal and then feed the same frame. Time is pinned
 * through `replay_now` or a clock override, which makes the expected end times exact.
 */
#include "protocol/decoders/abnormal_update.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "assist/combat_assist.h"
#include "common/clock.h"
#include "game_frames.h"
#include "i18n/lookup.h"
#include "store/buffs.h"
#include "store_probe.h"
#include "test_paths.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kBuffedEntity = 5;
// Skill 30,010,000: a code the decoders know without a name table.
constexpr uint32_t kAbnormal = 300'100'000;
// The skill is the abnormal id without its last decimal digit; later tests rely on the same rule,
// with 201 giving skill 20 and 101 giving skill 10.
constexpr uint32_t kBuffSkill = kAbnormal / 10;

// One entry as it stands on the wire. The slot is the first member, so `Entry{5}` changes the slot
// alone and keeps the other defaults. Durations are milliseconds, and -1 means permanent.
struct Entry {
    uint32_t slot = 3;
    uint32_t abnormal = kAbnormal;
    int64_t duration = 10'000;
    std::optional<uint32_t> caster = 9;
    uint8_t level = 2;
    uint8_t state = 0;
    std::optional<std::array<float, 3>> position;

    Bytes bytes() const {
        // Bit 0x01 announces the caster varint and bit 0x10 the three position floats, so a flag
        // must be set exactly when its field is written. The default entry takes 25 bytes: flags
        // 1, slot 1, id 4, duration 8, filler 8, caster 1, level and state 2.
        const uint8_t flags = (caster ? 0x01 : 0) | (position ? 0x10 : 0);
        Bytes out = join({{flags}, varint(slot), le32(abnormal), le64(duration), Bytes(8, 0xEE)});
        if (caster) out = join({out, varint(*caster)});
        out = join({out, {level, state}});
        if (position) out = join({out, f32((*position)[0]), f32((*position)[1]), f32((*position)[2])});
        return out;
    }
};

// `extra` lands after the last counted entry, which lets a test add bytes that the count does not
// cover.
Bytes apply_frame(uint32_t entity, const std::vector<Entry>& entries, Bytes extra = {}) {
    Bytes body = join({{0x2A, 0x38}, varint(entity), varint(entries.size())});
    for (const auto& e : entries) body = join({body, e.bytes()});
    return framed(join({body, extra}));
}

// A heartbeat carries exactly one entry and therefore no count before it.
Bytes heartbeat_frame(uint32_t entity, const Entry& e) { return framed(join({{0x2B, 0x38}, varint(entity), e.bytes()})); }

// Skips one length byte and two opcode bytes. The frame must hold at least these three, and a
// longer length prefix would shift the payload.
ByteView payload_of(const Bytes& frame) { return view(frame).subspan(3); }

class BuffFrames : public ::testing::Test {
protected:
    DecodeFixture f;
    void SetUp() override { f.processor->replay_now = kT0; }
    void feed(const Bytes& frame) { handle_buff_frame(*f.processor, view(frame)); }
    // Returns a copy, so the result stays usable after the lock is released. A test that already
    // holds the store's mutex reads `data` directly instead of calling this or `ended`, which
    // would lock it a second time.
    std::optional<store::ActiveEffect> effect(uint32_t entity, uint32_t slot) {
        std::shared_lock lock(f.store->mutex);
        const auto& table = f.store->data.effects_by_entity;
        auto it = table.find(entity);
        if (it == table.end() || !it->second.contains(slot)) return std::nullopt;
        return it->second.at(slot);
    }
    std::deque<store::BuffRecord> ended() {
        std::shared_lock lock(f.store->mutex);
        return f.store->data.ended_buffs.records();
    }
};

TEST_F(BuffFrames, ApplyRefreshAndEnd) {
    feed(apply_frame(kBuffedEntity, {Entry{}}));
    auto e = effect(kBuffedEntity, 3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->skill_code, kBuffSkill);
    EXPECT_EQ(e->caster_id, 9u);
    EXPECT_EQ(e->start_ms, kT0);
    EXPECT_EQ(e->end_ms, kT0 + 10'000);
    EXPECT_EQ(e->abnormal_id, kAbnormal);
    EXPECT_EQ(e->level, 2);

    f.processor->replay_now = kT0 + 4000;
    Entry refresh;
    refresh.duration = 20'000;
    refresh.state = 2;  // accepted in a heartbeat, not ended
    feed(heartbeat_frame(kBuffedEntity, refresh));
    e = effect(kBuffedEntity, 3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start_ms, kT0);
    // A refresh keeps the start and counts the new duration from its own frame: 4,000 + 20,000 =
    // 24,000, not added to the old end.
    EXPECT_EQ(e->end_ms, kT0 + 24'000);

    Entry end = refresh;
    end.state = 3;
    feed(heartbeat_frame(kBuffedEntity, end));
    EXPECT_FALSE(effect(kBuffedEntity, 3));
    ASSERT_EQ(ended().size(), 1u);
    // The record ends when the ending frame arrives, at 4,000, and not at the planned 24,000.
    EXPECT_EQ(ended()[0].end_ms, kT0 + 4000);
}

TEST_F(BuffFrames, StrictRulesOfTheUpdate) {
    Entry state2;
    state2.state = 2;
    EXPECT_FALSE(decode_abnormal_update(payload_of(apply_frame(kBuffedEntity, {state2})), false));
    EXPECT_TRUE(decode_abnormal_update(payload_of(heartbeat_frame(kBuffedEntity, state2)), true));

    // A count of zero is a valid update with no entries, which differs from a refused one. A
    // single byte left over after the entries, or entity 0, refuses the whole update.
    auto empty = decode_abnormal_update(payload_of(apply_frame(kBuffedEntity, {})), false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(decode_abnormal_update(payload_of(apply_frame(kBuffedEntity, {Entry{}}, {0x00})), false));
    EXPECT_FALSE(decode_abnormal_update(payload_of(apply_frame(0, {Entry{}})), false));

    Entry far;
    far.position = std::array<float, 3>{1'000'001.0f, 0, 0};
    EXPECT_FALSE(decode_abnormal_update(payload_of(apply_frame(kBuffedEntity, {far})), false));
    far.position = std::array<float, 3>{1, std::nanf(""), 0};
    EXPECT_FALSE(decode_abnormal_update(payload_of(apply_frame(kBuffedEntity, {far})), false));

    // Every shorter payload is rejected.
    const Bytes whole = apply_frame(kBuffedEntity, {Entry{}});
    // Starts at 3 because `payload_of` needs the header; that first cut leaves an empty payload.
    for (size_t len = 3; len < whole.size(); ++len) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(decode_abnormal_update(payload_of(cut), false)) << len;
    }
}

TEST_F(BuffFrames, EmptyUpdateAndShortFramesChangeNothing) {
    feed(apply_frame(kBuffedEntity, {}));
    const Bytes whole = apply_frame(kBuffedEntity, {Entry{}});
    // Cut before the lenient reader finds an id and duration.
    for (size_t len = 3; len < 15; ++len) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        // Gives the shortened frame a length of its own, the kept bytes plus one. The longest cut
        // keeps 14 bytes: 11 up to the end of the id and 3 of the four duration bytes the lenient
        // reader needs.
        cut[0] = static_cast<uint8_t>(len + 1);
        feed(cut);
    }
    std::shared_lock lock(f.store->mutex);
    EXPECT_TRUE(f.store->data.effects_by_entity.empty());
    EXPECT_TRUE(f.store->data.ended_buffs.empty());
}

TEST_F(BuffFrames, PermanentPassiveSelfAuraAndPosition) {
    Entry aura;
    aura.abnormal = 201;  // passive on every server
    aura.duration = -1;
    aura.caster = kBuffedEntity;
    aura.position = std::array<float, 3>{10.f, 20.f, 30.f};
    feed(apply_frame(kBuffedEntity, {aura}));

    std::shared_lock lock(f.store->mutex);
    const auto& s = f.store->data;
    // The aura is filed under its skill, 201 / 10 = 20, for the entity that is both its target and
    // its caster.
    EXPECT_TRUE(s.self_auras.at(kBuffedEntity).contains(20u));
    EXPECT_FALSE(s.effects_by_entity.contains(kBuffedEntity));  // passives stay out of the buff table
    ASSERT_EQ(s.replay_recorder.event_ring.size(), 1u);
    // The entry's position reaches the replay as a movement of the buffed entity; `std::get`
    // throws if the event is of another kind.
    const auto move = std::get<replay::PositionEvent>(s.replay_recorder.event_ring[0]);
    EXPECT_EQ(move.actor, static_cast<int32_t>(kBuffedEntity));
    EXPECT_EQ(move.source, replay::PositionSource::Move);
}

TEST_F(BuffFrames, PermanentTrackedAbnormalIsAToggle) {
    Entry toggle;
    toggle.duration = -1;
    feed(apply_frame(kBuffedEntity, {toggle}));
    auto e = effect(kBuffedEntity, 3);
    ASSERT_TRUE(e);
    // Permanent effects get a fixed end marker, since adding -1 to the start would make them end
    // before they began.
    EXPECT_EQ(e->end_ms, store::kToggleEndMs);

    Entry unknown;
    unknown.slot = 4;
    unknown.abnormal = 123'450;  // skill 12,345: no name, not tracked
    feed(apply_frame(kBuffedEntity, {unknown}));
    EXPECT_FALSE(effect(kBuffedEntity, 4));
}

TEST_F(BuffFrames, CataloguedAbnormalOfAnUnknownSkillIsTracked) {
    // Abnormal 101 is in the combat-effects catalogue; skill 10 has no name.
    Entry listed;
    listed.slot = 5;
    listed.abnormal = 101;
    feed(apply_frame(kBuffedEntity, {listed}));
    const auto e = effect(kBuffedEntity, 5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->skill_code, 10u);
    EXPECT_EQ(e->abnormal_id, 101u);
    // Handling the frame also notes which abnormal belongs to the skill, in a state outside the
    // fixture that has its own mutex.
    auto& assist_state = assist::combat_assist_state();
    std::shared_lock lock(assist_state.mutex);
    EXPECT_EQ(assist_state.value.skill_abnormals.at(10), 101u);
}

TEST_F(BuffFrames, ShippedSkillNamesGateAbnormals) {
    i18n::NameTables tables;
    i18n::load_language_tables(tables, {}, std::filesystem::path(test_paths::folder_dir()) / ".." / ".." / "data", "en");
    f.processor->skill_name_table = tables.skill_names;
    Entry fury;
    fury.slot = 6;
    fury.abnormal = 127'800'571;  // a variant of Fury
    Entry unnamed;
    unnamed.slot = 7;
    unnamed.abnormal = 131'000'011;
    // Both entries travel in one frame, so this also shows that an entry without a known skill
    // name does not take its neighbour down with it.
    feed(apply_frame(kBuffedEntity, {fury, unnamed}));
    const auto e = effect(kBuffedEntity, 6);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->abnormal_id, 127'800'571u);
    EXPECT_FALSE(effect(kBuffedEntity, 7));
}

TEST_F(BuffFrames, RemovalStrictAndLenient) {
    feed(apply_frame(7, {Entry{5}, Entry{6}}));
    ASSERT_TRUE(effect(7, 5) && effect(7, 6));
    // After entity 7 and count 2, each removal is three bytes: 00, the slot, then one more byte.
    // The lenient form below lacks the leading 00, so the strict decoder refuses it and the
    // handler still removes both slots.
    const Bytes strict = framed({0x2C, 0x38, 0x07, 0x02, 0x00, 0x05, 0xAA, 0x00, 0x06, 0xBB});
    ASSERT_TRUE(decode_abnormal_removal(payload_of(strict)));
    feed(strict);
    EXPECT_FALSE(effect(7, 5));
    EXPECT_FALSE(effect(7, 6));
    EXPECT_EQ(ended().size(), 2u);

    feed(apply_frame(7, {Entry{5}, Entry{6}}));
    const Bytes lenient = framed({0x2C, 0x38, 0x07, 0x02, 0x05, 0xAA, 0x06, 0xBB});
    EXPECT_FALSE(decode_abnormal_removal(payload_of(lenient)));
    feed(lenient);
    EXPECT_FALSE(effect(7, 5));
    EXPECT_FALSE(effect(7, 6));
    EXPECT_EQ(ended().size(), 4u);

    feed(framed({0x2C, 0x38}));  // no entity: nothing
    feed(framed({0x2F, 0x38, 0x07, 0x01, 0x00, 0x05, 0xAA}));  // the marker frame is not read
    EXPECT_EQ(ended().size(), 4u);
}

TEST_F(BuffFrames, LenientApplyReadsStacks) {
    // Type bytes FF 01 make the strict reader fail at the flags byte.
    const Bytes frame = framed(join({{0x2A, 0x38}, varint(kBuffedEntity), {0xFF, 0x01}, varint(7), le32(kAbnormal),
                                     le32(5000), Bytes(12, 0), varint(9), varint(4), Bytes(4, 0)}));
    ASSERT_FALSE(decode_abnormal_update(payload_of(frame), false));
    f.processor->replay_now.reset();
    feed(frame);
    auto e = effect(kBuffedEntity, 7);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->skill_code, kBuffSkill);
    EXPECT_EQ(e->caster_id, 9u);
    // The varint after the caster is read as the stack count, here 4.
    EXPECT_EQ(e->stacks, 4u);
    EXPECT_EQ(e->abnormal_id, kAbnormal);
}

TEST_F(BuffFrames, LenientHeartbeatRefreshesTheSlot) {
    feed(apply_frame(kBuffedEntity, {Entry{7}}));
    // Entity, two skipped bytes, a slot varint, then id, duration, 12 bytes, caster.
    const Bytes frame = framed(join({{0x2B, 0x38}, varint(kBuffedEntity), {0x00, 0x00}, varint(7), le32(kAbnormal),
                                     le32(60'000), Bytes(12, 0), varint(9), Bytes(4, 0)}));
    ASSERT_FALSE(decode_abnormal_update(payload_of(frame), true));
    {
        // The lenient readers take the thread's clock, not the frame time.
        common::NowOverride now(kT0 + 1000);
        feed(frame);
    }
    auto e = effect(kBuffedEntity, 7);
    ASSERT_TRUE(e);
    // 1,000 from the overridden clock plus the 60,000 duration. `replay_now` is still kT0, so
    // taking the frame time would give 60,000 and fail here.
    EXPECT_EQ(e->end_ms, kT0 + 61'000);
}

}  // namespace
}  // namespace protocol
