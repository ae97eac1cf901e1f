/*
 * Feeds hand-made 05 38 and 06 38 frames to the decoder and checks the hits in the store and the
 * links on the processor. periodic_frame writes the common layout, where owner 0 means no owner.
 * Two tests go through dispatch_frame and so cover the routing by opcode too; the others call the
 * handler directly. Hits and links stay in a DecodeFixture between frames, so the loops over cases
 * and cuts take a new one each time.
 */
#include "protocol/decoders/periodic_damage.h"

#include <gtest/gtest.h>

#include <vector>

#include "damage_support.h"
#include "game_frames.h"
#include "protocol/opcode_dispatch.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kOwner = 1300;

// The bytes in extra follow the damage, where effect 0x0A has its additional skill.
Bytes periodic_frame(uint32_t target, uint8_t effect, uint32_t actor, uint32_t owner, uint32_t raw_skill,
                     uint32_t damage, Bytes extra = {}) {
    return framed(join({{0x05, 0x38}, varint(target), {effect}, varint(actor), varint(owner), le32(raw_skill),
                        varint(damage), extra}));
}

TEST(PeriodicDamage, ApplicationBecomesADotHit) {
    DecodeFixture f;
    dispatch_frame(*f.processor, view(periodic_frame(kTarget, 0x02, kActor, kOwner, 11'020'055, 321)));
    const auto hits = f.hits_on(kTarget);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].dot);
    // The raw code is divided by 100 and the remainder dropped: 11,020,055 becomes 110,200.
    EXPECT_EQ(hits[0].skill_code, 110'200u);
    EXPECT_EQ(hits[0].amount, 321);
    EXPECT_EQ(hits[0].owner_hint, kOwner);
    // The links are keyed by the owner when there is one.
    EXPECT_EQ(f.processor->dot_skill_by_actor.at(kOwner), 110'200u);
    EXPECT_EQ(f.processor->dot_source_by_target.at(kTarget), kOwner);
    EXPECT_EQ(f.processor->dot_target_by_actor.at(kOwner), kTarget);
}

TEST(PeriodicDamage, Cases) {
    struct Case {
        const char* name;
        Bytes frame;
        size_t hits;
        uint32_t skill;
    };
    // The division decides two rows: 199 gives 1 and is kept, 99 gives 0 and is dropped. A hit by
    // the target on itself counts only when an owner is named.
    const std::vector<Case> cases = {
        {"extra skill with three bytes: none", periodic_frame(kTarget, 0x0A, kActor, 0, 11'020'055, 10, {1, 2, 3}), 1,
         110'200},
        {"extra skill 0: no copy", periodic_frame(kTarget, 0x0A, kActor, 0, 11'020'055, 10, le32(0)), 1, 110'200},
        {"extra skill: the hit is still recorded", periodic_frame(kTarget, 0x0A, kActor, 0, 11'020'055, 10,
                                                                    le32(17'000'000)),
         1, 110'200},
        {"own target with an owner", periodic_frame(kTarget, 0x02, kTarget, kOwner, 11'020'055, 10), 1, 110'200},
        {"own target without an owner", periodic_frame(kTarget, 0x02, kTarget, 0, 11'020'055, 10), 0, 0},
        {"raw skill 199 is skill 1", periodic_frame(kTarget, 0x02, kActor, 0, 199, 10), 1, 1},
        {"raw skill 99 is skill 0", periodic_frame(kTarget, 0x02, kActor, 0, 99, 10), 0, 0},
        {"damage 0", periodic_frame(kTarget, 0x02, kActor, 0, 11'020'055, 0), 0, 0},
        {"unknown effect", periodic_frame(kTarget, 0x03, kActor, 0, 11'020'055, 10), 0, 0},
    };
    for (const Case& c : cases) {
        DecodeFixture f;
        handle_periodic_damage_frame(*f.processor, view(c.frame));
        const auto hits = f.hits_on(kTarget);
        ASSERT_EQ(hits.size(), c.hits) << c.name;
        // Rows that expect no hit have an empty list, so hits[0] may be read only here.
        if (c.hits == 1) {
            EXPECT_EQ(hits[0].skill_code, c.skill) << c.name;
        }
    }
}

TEST(PeriodicDamage, OwnerlessLinksUseTheActor) {
    DecodeFixture f;
    handle_periodic_damage_frame(*f.processor, view(periodic_frame(kTarget, 0x02, kActor, 0, 11'020'055, 10)));
    // With owner 0 the actor takes the owner's place, both as source and as key.
    EXPECT_EQ(f.processor->dot_source_by_target.at(kTarget), kActor);
    EXPECT_EQ(f.processor->dot_target_by_actor.at(kActor), kTarget);
}

TEST(PeriodicDamage, NpcLink) {
    DecodeFixture f;
    // The link id stands where an application has its damage.
    const auto link = [](uint32_t link_id) {
        return framed(join({{0x05, 0x38}, varint(kTarget), {0x30}, varint(1), varint(2), le32(3), varint(link_id)}));
    };
    handle_periodic_damage_frame(*f.processor, view(link(kTarget)));
    // This check must come first: once the other frame has set observed_npc, the field no longer
    // shows whether a link to the target itself was ignored.
    EXPECT_EQ(f.processor->observed_npc, 0u);
    handle_periodic_damage_frame(*f.processor, view(link(777)));
    EXPECT_EQ(f.processor->observed_npc, kTarget);
}

TEST(PeriodicTicks, NeverChangeState) {
    DecodeFixture f;
    const std::string before = f.fingerprint();
    for (const Bytes& frame : {framed(join({{0x06, 0x38}, varint(kActor), varint(kTarget), varint(50)})),
                               framed(join({{0x06, 0x38}, varint(kTarget), varint(40)}))}) {
        dispatch_frame(*f.processor, view(frame));
    }
    EXPECT_EQ(f.fingerprint(), before);
    EXPECT_TRUE(f.processor->dot_source_by_target.empty());
    EXPECT_EQ(f.processor->observed_npc, 0u);
}

TEST(PeriodicDamage, TruncatedPayloadsChangeNothing) {
    const std::vector<Bytes> frames = {periodic_frame(kTarget, 0x02, kActor, kOwner, 11'020'055, 321),
                                       periodic_frame(kTarget, 0x0A, kActor, 0, 11'020'055, 321, le32(17'000'000))};
    for (size_t k = 0; k < frames.size(); ++k) {
        const Bytes& frame = frames[k];
        // The second frame cut inside its extra skill still holds a whole
        // application, recorded without the extra skill.
        const size_t whole_from = k == 1 ? frame.size() - 4 : frame.size();
        // Starting at 3 keeps the length byte and the opcode. The last cut loses the final damage
        // byte: 321 is the varint C1 02, and the C1 left over announces a byte that is not there.
        for (size_t cut = 3; cut < whole_from; ++cut) {
            DecodeFixture f;
            const Bytes body(frame.begin() + 1, frame.begin() + static_cast<std::ptrdiff_t>(cut));
            const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            // Each cut is tried in two ways. body leaves out the one-byte length and is framed
            // again, so the length fits but the fields run out; head keeps the old length, which
            // now promises more bytes than there are.
            handle_periodic_damage_frame(*f.processor, view(framed(body)));
            handle_periodic_damage_frame(*f.processor, view(head));
            EXPECT_EQ(f.hit_count(), 0u) << "cut at " << cut;
            EXPECT_TRUE(f.processor->dot_source_by_target.empty()) << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace protocol
