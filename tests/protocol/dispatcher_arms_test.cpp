/*
 * Builds game frames byte by byte and checks how three kinds are read: main target selection (34
 * 38), summon link (04 8D) and NPC parent record (41 36). The parse functions are called directly
 * on good and broken bytes, and dispatch_frame is then run to see which log lines appear and what
 * changes in the store. Processors made without a store can only be judged by their log lines,
 * while the ArmsOnStore tests look into the store itself. The builder functions spell out the wire
 * layout, so a layout change in a parser has to be matched in them.
 */
#include "protocol/dispatcher_arms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game_frames.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// The payload is three zero bytes and one varint that must end exactly on the last byte. The id
// has to fit in 31 bits, so 0x7FFFFFFF passes and 0x80000000 does not. Four varint bytes carry 28
// bits, which leaves room for 4 more in the fifth; 0x10 there would be bit 32.
TEST(MainTargetSelection, PayloadShape) {
    struct Case {
        Bytes payload;
        std::optional<uint32_t> id;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0x7F}, 127},
        {{0, 0, 0, 0x7F, 0x00}, std::nullopt},                     // a byte after the varint
        {{0, 1, 0, 0x7F}, std::nullopt},                           // nonzero head
        {{0, 0, 0}, std::nullopt},                                 // no varint
        {join({{0, 0, 0}, varint(0x7FFF'FFFF)}), 0x7FFF'FFFF},     // bit 31 clear
        {join({{0, 0, 0}, varint(0x8000'0000)}), std::nullopt},    // bit 31 set
        {{0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},   // fifth byte above 15
        {{0, 0, 0, 0x80}, std::nullopt},                           // truncated
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_main_target_selection(view(c.payload)), c.id) << ::testing::PrintToString(c.payload);
    }
}

TEST(MainTargetSelection, LogsEverySelectionOfAWholeFrame) {
    logging::LogCapture logs{logging::Level::Info};
    // With no store attached there is nowhere to look up a nickname, hence name=None in the
    // expected line.
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    const Bytes frame = framed({0x34, 0x38, 0, 0, 0, 0x7F});
    dispatch_frame(*processor, view(frame));
    dispatch_frame(*processor, view(frame));
    // A frame shorter than its prefix claims is not whole.
    Bytes cut = frame;
    // The first byte holds the length, so raising it by one claims a byte that is not there. This
    // third dispatch must add no line, which keeps the count at 2.
    cut[0] += 1;
    dispatch_frame(*processor, view(cut));
    EXPECT_EQ(logs.matching("[GAME_TARGET_SELECTED] actor=127 name=None").size(), 2u);
}

// Summon varint, four bytes, owner varint, one varint, name length, name.
Bytes summon_frame(uint32_t summon, uint32_t owner, uint8_t name_length, std::string_view name) {
    // The length byte is passed apart from the name so that a case can claim more than follows, as
    // 6 does with the five letters of "Alice".
    Bytes body = join({{0x04, 0x8D}, varint(summon), {1, 2, 3, 4}, varint(owner), varint(5), {name_length}});
    body.insert(body.end(), name.begin(), name.end());
    return framed(body);
}

TEST(SummonLink, IdsAndName) {
    struct Case {
        Bytes frame;
        bool linked;
        int64_t name_length;
    };
    // An id of 99 is refused in either role, and a summon cannot own itself. A bad name does not
    // void the link, it only comes back with length 0. The last row spells 150 by hand as the
    // varint 0x96 0x01.
    const std::vector<Case> cases = {
        {summon_frame(150, 300, 5, "Alice"), true, 5},
        {summon_frame(99, 300, 5, "Alice"), false, 0},
        {summon_frame(150, 99, 5, "Alice"), false, 0},
        {summon_frame(150, 150, 5, "Alice"), false, 0},
        {summon_frame(150, 300, 37, std::string(37, 'a')), true, 0},  // name too long: link only
        {summon_frame(150, 300, 6, "Alice"), true, 0},                 // name runs past the frame
        {framed({0x04, 0x8D, 0x96, 0x01, 1, 2, 3}), false, 0},          // frame ends in the skipped bytes
    };
    for (const Case& c : cases) {
        // Offset 3 steps over the length byte and the two opcode bytes, so reading starts at the
        // summon varint.
        const auto link = parse_summon_link(view(c.frame), 3);
        ASSERT_EQ(link.has_value(), c.linked) << ::testing::PrintToString(c.frame);
        if (!link) continue;
        EXPECT_EQ(link->summon, 150u);
        EXPECT_EQ(link->owner, 300u);
        EXPECT_EQ(link->name_length, c.name_length);
        if (c.name_length > 0) {
            // name_offset counts from the start of the frame, not from the offset handed to the
            // parser, so it indexes the frame directly.
            EXPECT_EQ(std::string(c.frame.begin() + link->name_offset,
                                  c.frame.begin() + link->name_offset + link->name_length),
                      "Alice");
        }
    }
}

// The defaults make a valid record, so each case below changes just the field it is about.
struct ParentFields {
    uint32_t entity = 5000;
    uint32_t code = 2'100'000;
    std::optional<int32_t> owner = 400;  // none: A bit 4 clear
    uint16_t extra_a = 0;                // more A bits
    uint16_t b = 0;
    Bytes entries;  // count and entries
    Bytes tail_extra;
};

// The smallest record for the given flags; the optional parts each flag
// calls for are filled with zero bytes.
Bytes parent_payload(const ParentFields& f) {
    // A bit 4 is derived from the owner, so the flag and the four owner bytes written further down
    // cannot disagree.
    const uint16_t a = static_cast<uint16_t>(f.extra_a | (f.owner ? 0x0010 : 0));
    Bytes p = join({varint(f.entity), le16(a), {0x00}, le32(f.code), le16(f.b), Bytes(18, 0)});
    // Bytes added for B bits 0 to 5, in that order. All six together, as in the "B flags" case,
    // add 12 + 4 + 2 + 12 + 12 + 4 = 46.
    const int b_skips[6] = {12, 4, 2, 12, 12, 4};
    for (int i = 0; i < 6; ++i) {
        if (f.b & (1 << i)) p.resize(p.size() + b_skips[i], 0);
    }
    // B bit 6 makes the block one byte longer and B bit 8 adds another, so the "B flags" case gets
    // 54 bytes instead of 52.
    p = join({p, {0x00, 0x00, 0x00}, Bytes((f.b & 0x40 ? 53 : 52) + (f.b & 0x0100 ? 1 : 0), 0)});
    p = join({p, f.entries.empty() ? Bytes{0x00} : f.entries});
    if (f.owner) p = join({p, le32(static_cast<uint32_t>(*f.owner))});
    p = join({p, {0x00}, Bytes(4, 0)});  // count (6) = 0, then four bytes
    if (a & 0x0100) p.resize(p.size() + 4, 0);
    p = join({p, {0x00}});  // count (4) = 0
    return join({p, f.tail_extra});
}

// An expected owner of 0 means accepted without an owner, while an empty one means the whole
// record is refused. 2,100,000 is accepted as a code, 1,999,999 and 3,000,000 are not. The record
// must also use up its payload, so one spare byte is enough to refuse it.
TEST(NpcParentRecord, Grammar) {
    struct Case {
        const char* name;
        ParentFields fields;
        std::optional<int32_t> owner;  // expected; none: rejected
    };
    ParentFields one_entry;
    // Count 1, then flags 0, a varint, twenty bytes, one byte, one bit byte.
    one_entry.entries = join({{0x01, 0x00, 0x05}, Bytes(20, 0), {0x00, 0x00}});
    ParentFields b_flags;
    b_flags.b = 0x003F | 0x0040 | 0x0100;
    ParentFields a_bit_8;
    a_bit_8.extra_a = 0x0100;
    ParentFields no_owner;
    no_owner.owner = std::nullopt;
    ParentFields low_code;
    low_code.code = 1'999'999;
    ParentFields high_code;
    high_code.code = 3'000'000;
    ParentFields self_owner;
    self_owner.owner = 5000;
    ParentFields negative_owner;
    negative_owner.owner = -1;
    ParentFields leftover;
    leftover.tail_extra = {0x00};
    ParentFields zero_entity;
    zero_entity.entity = 0;

    const std::vector<Case> cases = {
        {"plain", {}, 400},
        {"one entry", one_entry, 400},
        {"B flags", b_flags, 400},
        {"A bit 8", a_bit_8, 400},
        {"no owner", no_owner, 0},
        {"code below range", low_code, std::nullopt},
        {"code above range", high_code, std::nullopt},
        {"owner is the entity", self_owner, std::nullopt},
        {"negative owner", negative_owner, std::nullopt},
        {"one byte left over", leftover, std::nullopt},
        {"entity 0", zero_entity, std::nullopt},
    };
    for (const Case& c : cases) {
        const Bytes payload = parent_payload(c.fields);
        const auto record = parse_npc_parent_record(view(payload));
        ASSERT_EQ(record.has_value(), c.owner.has_value()) << c.name;
        if (!record) continue;
        EXPECT_EQ(record->owner, *c.owner) << c.name;
        EXPECT_EQ(record->entity, c.fields.entity) << c.name;
        EXPECT_EQ(record->npc_code, c.fields.code) << c.name;
    }
    // Every truncation of a valid record is rejected.
    const Bytes whole = parent_payload(one_entry);
    for (size_t n = 0; n < whole.size(); ++n) {
        // The shortened copy is a temporary that lives until the end of the statement, so the view
        // into it stays valid during the call.
        EXPECT_FALSE(parse_npc_parent_record(view(Bytes(whole.begin(), whole.begin() + n)))) << n;
    }
}

TEST(NpcParentRecord, LogsTheParentOfAnUnnamedEntity) {
    logging::LogCapture logs{logging::Level::Debug};
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    dispatch_frame(*processor, view(framed(join({{0x41, 0x36}, parent_payload({})}))));
    EXPECT_EQ(logs.matching("[NPC_PARENT] entity=5000 npc=2100000 owner=400").size(), 1u);
}

// The arms against a real store.
struct ArmsOnStore : ::testing::Test {
    // The order of these members matters, because the processor and the reference are both
    // initialised from the store. The reference stays bound to the first store, so a test that
    // replaces the store has to go through store->data.
    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);
    store::DataStorage& data = store->data;

    void dispatch(const Bytes& frame) { dispatch_frame(*processor, view(frame)); }
};

TEST_F(ArmsOnStore, MainTargetIsSetOnceAndNamed) {
    logging::LogCapture logs{logging::Level::Info};
    data.nicknames[127] = "Al\"ice";
    // Taken after the nickname is written, so only what the dispatches add is measured. Selecting
    // the same actor twice logs twice but raises the counter once; switching to actor 16 raises it
    // again.
    const uint64_t before = data.identity_generation;
    const Bytes frame = framed({0x34, 0x38, 0, 0, 0, 0x7F});
    dispatch(frame);
    dispatch(frame);
    EXPECT_EQ(data.main_target, 127u);
    EXPECT_EQ(data.identity_generation, before + 1);
    EXPECT_EQ(logs.matching(R"([GAME_TARGET_SELECTED] actor=127 name=Some("Al\"ice"))").size(), 2u);

    dispatch(framed({0x34, 0x38, 0, 0, 0, 0x10}));
    EXPECT_EQ(data.main_target, 16u);
    EXPECT_EQ(data.identity_generation, before + 2);
}

TEST_F(ArmsOnStore, SummonLinkRecordsTheOwner) {
    struct Case {
        const char* name;
        bool summon_already;
        bool owner_known;
        std::optional<uint32_t> owner;
    };
    const std::vector<Case> cases = {
        {"forced to a known player", false, true, 300},
        {"forced to a stranger", false, false, std::nullopt},
        {"known summon", true, false, 300},
    };
    for (const Case& c : cases) {
        // Each case gets a new store, and the processor must be rebuilt after it because it was
        // created on the previous one. Otherwise ids inserted by an earlier case could decide a
        // later one.
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, nullptr);
        // Either condition is enough for the link to be kept: the summon is already known as one,
        // or the owner is a known player. With neither, no owner is recorded.
        if (c.summon_already) store->data.summons.insert(150);
        if (c.owner_known) store->data.players.insert(300);
        dispatch_frame(*processor, view(summon_frame(150, 300, 5, "Alice")));
        const auto& owners = store->data.summon_owner;
        // This stops the test on a mismatch, since at() below throws when the entry is missing.
        ASSERT_EQ(owners.contains(150), c.owner.has_value()) << c.name;
        if (c.owner) {
            EXPECT_EQ(owners.at(150), *c.owner) << c.name;
        }
    }
}

TEST_F(ArmsOnStore, NpcParentAppendsTheMobAndItsOwner) {
    dispatch(framed(join({{0x41, 0x36}, parent_payload({})})));
    EXPECT_EQ(data.mob_codes.at(5000), 2'100'000u);
    EXPECT_EQ(data.summon_owner.at(5000), 400u);
    EXPECT_TRUE(data.summons.contains(5000));

    // Owner field 0: the entity stops being a summon.
    ParentFields no_owner;
    no_owner.owner = std::nullopt;
    dispatch(framed(join({{0x41, 0x36}, parent_payload(no_owner)})));
    EXPECT_FALSE(data.summon_owner.contains(5000));
    EXPECT_FALSE(data.summons.contains(5000));
}

TEST_F(ArmsOnStore, NpcParentLeavesANamedPlayerAlone) {
    logging::LogCapture logs{logging::Level::Debug};
    // A nickname under the record's entity id is enough to have the whole record ignored: no mob
    // code, no owner and no log line.
    data.nicknames[5000] = "Alice";
    dispatch(framed(join({{0x41, 0x36}, parent_payload({})})));
    EXPECT_FALSE(data.mob_codes.contains(5000));
    EXPECT_FALSE(data.summon_owner.contains(5000));
    EXPECT_TRUE(logs.matching("[NPC_PARENT]").empty());
}

}  // namespace
}  // namespace protocol
