/*
 * Feeds hand-built creation frames to the NPC decoder and checks what lands in the store: an owner
 * link, an NPC code, a boss mark, a maximum HP or a name. Tests shape the outcome by seeding the
 * store's tables and the shared catalogue first, then send a frame either straight to the decoder
 * or through the dispatch, where the gate on the opcode's first byte is tested. The decoder is
 * exercised along two largely independent paths, finding an owner and registering the code, so
 * several tests assert both results for one frame. Store state persists between frames, so tests
 * use a new entity id or a new store when cases must not influence each other.
 */
#include "protocol/decoders/npc_create.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "game_frames.h"
#include "logging/logger.h"
#include "npc_support.h"
#include "protocol/opcode_dispatch.h"
#include "store/bosses.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kMasked = 2'009'112;   // listed boss; low 24 bits of 18,786,328
constexpr uint32_t kWorldBoss = 2'600'000;
constexpr uint32_t kSpirit = 2'920'125;

// Owner bytes follow this marker directly: the decoder is expected to read a varint right after
// these eight bytes.
const Bytes kMarker{0x80, 0x75, 0xD5, 0x2A, 0xBB, 0x03, 0x00, 0x00};
const Bytes kRunFF(8, 0xFF);

// The creation region after the entity id: three tag bytes and the code.
Bytes head(Bytes tags, uint32_t code) { return join({tags, le32(code)}); }

// Only ever lengthens: input already longer than `size` is returned whole, so a head can be padded
// to a fixed offset without losing bytes.
Bytes padded(Bytes bytes, size_t size) {
    bytes.resize(std::max(bytes.size(), size), 0);
    return bytes;
}

// Shared setup for decoder tests. The processor and the fixture hold the same catalogue object, so
// a test can change an entry after construction and expect the next frame to be judged by the
// changed entry.
struct NpcCreate : ::testing::Test {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<store::NpcNameTable> catalogue = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<StreamProcessor> processor;
    // Must be declared after `store`, because it binds to that object's data during
    // initialisation. A reference cannot be rebound, so tests that assign a new store have to go
    // through `store->data` instead.
    store::DataStorage& data = store->data;

    NpcCreate() {
        catalogue->npcs[kGoblin] = {"Goblin", false};
        catalogue->npcs[kBoss] = {"Ogre", true};
        catalogue->npcs[kMasked] = {"Wyrm", true};
        catalogue->npcs[kWorldBoss] = {"Titan", true};
        catalogue->npcs[kSpirit] = {"Spirit", false};
        catalogue->world_event_codes.insert(kWorldBoss);
        // Built last, once the catalogue is filled. The null second argument leaves out a
        // collaborator these tests do not need.
        processor = create_stream_processor(store, nullptr, catalogue);
    }

    // A 40 36 frame for `id` with `rest` after the id, decoded directly.
    void create(uint32_t id, const Bytes& rest, uint8_t first = 0x40) {
        const Bytes frame = framed(join({{first, 0x36}, varint(id), rest}));
        // The offset passed on is that of the entity id: the frame's own length prefix plus the
        // two opcode bytes. Calling the decoder directly skips the dispatch and its gate.
        decode_npc_create(*processor, view(frame), frame_header_length(view(frame)) + 2);
    }
    // Takes the whole route through the dispatch, so here the opcode's first byte does decide
    // whether the frame is decoded.
    void dispatch(const Bytes& frame) { dispatch_frame(*processor, view(frame)); }

    std::optional<uint32_t> owner_of(uint32_t entity) const { return store::summon_owner_of(*store, entity); }
    std::optional<uint32_t> code_of(uint32_t entity) const { return store::mob_code_of(*store, entity); }
};

// The head is 7 bytes and is padded to 30, so the marker starts 30 bytes after the id and the
// owner varint 38 bytes after it. The owner comes last, which the truncation test relies on.
Bytes marker_owner_rest(uint32_t owner) {
    return join({padded(head({0x33, 0x10, 0x00}, kGoblin), 30), kMarker, varint(owner)});
}

TEST_F(NpcCreate, MarkerOwnerLinksOnlyPlausibleOwners) {
    struct Case {
        uint32_t owner;
        bool linked;
    };
    // Both ends of the accepted range are inclusive: 100 and 99,999 link, while their neighbours
    // 99 and 100,000 do not.
    for (const Case c : {Case{5000, true}, Case{100, true}, Case{99'999, true}, Case{99, false}, Case{100'000, false}}) {
        // Entity 6000 is reused for each case, so a link left by an accepted owner would spoil a
        // later refusal. The processor has to be rebuilt too, since it works on the store it was
        // created with.
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, catalogue);
        logging::LogCapture logs{logging::Level::Info};
        create(6000, marker_owner_rest(c.owner));
        EXPECT_EQ(store::has_summon_owner(*store, 6000), c.linked) << c.owner;
        if (c.linked) {
            EXPECT_EQ(store::summon_owner_of(*store, 6000), c.owner);
            EXPECT_TRUE(store::is_summon_entity(*store, 6000));
            EXPECT_TRUE(logs.lines().empty()) << "the marker form logs nothing";
        }
        // Linked or not, the entity is registered as a mob.
        EXPECT_EQ(store::mob_code_of(*store, 6000), kGoblin) << c.owner;
    }
}

TEST_F(NpcCreate, LargeIdsAreFoldedEverywhere) {
    logging::LogCapture logs{logging::Level::Trace};
    // An id above 1,000,000 keeps its low 14 bits and gets bit 14 set: 1,234,567 & 0x3FFF is
    // 5,767, and adding 0x4000 gives 22,151. Both tables and the log lines must use the folded id,
    // or later lookups would miss the entity.
    create(1'234'567, marker_owner_rest(5000));
    EXPECT_EQ(owner_of(22'151), 5000u);
    EXPECT_EQ(code_of(22'151), kGoblin);
    EXPECT_FALSE(store::has_mob_code(*store, 1'234'567));
    EXPECT_FALSE(logs.matching("entity=22151").empty());
    EXPECT_TRUE(logs.matching("1234567").empty());
}

TEST_F(NpcCreate, NamedEntitiesAreNeverLinked) {
    data.nicknames[6000] = "Alice";
    data.nicknames[300] = "Bob";
    data.players.insert(300);
    // Two owner forms are tried on the named entity, the marker and then a player's name. Bob is a
    // known player, so the second frame does name somebody who exists; the nickname on 6000 itself
    // is what rules out a link.
    create(6000, marker_owner_rest(5000));
    create(6000, join({{0x01, 0x00, 0x01, 3}, Bytes{'B', 'o', 'b'}}));
    EXPECT_FALSE(store::has_summon_owner(*store, 6000));
    EXPECT_FALSE(store::has_mob_code(*store, 6000)) << "a named player is no mob";
}

TEST_F(NpcCreate, NameOwnerNeedsAKnownPlayerAndTwoCharacters) {
    // A nickname alone is enough to make 300 findable as an owner; the id is not in the player set
    // here.
    data.nicknames[300] = "Bob";
    // One-letter name that the frame for 6001 does match after normalising, so that refusal comes
    // from the two-character minimum and not from a failed lookup.
    data.nicknames[301] = "A";
    create(6000, join({{0x01, 0x00, 0x01, 3}, Bytes{'B', 'o', 'b'}, Bytes(8, 0)}));
    EXPECT_EQ(owner_of(6000), 300u);

    create(6001, join({{0x01, 0x00, 0x01, 2}, Bytes{'A', ' '}, Bytes(8, 0)}));  // normalises to "A"
    create(6002, join({{0x01, 0x00, 0x01, 3}, Bytes{'E', 'v', 'e'}, Bytes(8, 0)}));  // nobody's name
    EXPECT_FALSE(owner_of(6001));
    EXPECT_FALSE(owner_of(6002));
}

// 41 36 header: P, a first FF run at P + 2, the marker, the owner, then Q.
Bytes header_rest(uint32_t owner, uint8_t q_byte) {
    // With owner 700, a two-byte varint, the offsets after the id are: P at 0, the FF run at 2,
    // the marker at 10, the owner at 18 and Q at 20. The trailing zeros leave room for reads
    // beyond Q.
    return join({{0x41, 0x00}, kRunFF, kMarker, varint(owner), {q_byte, 0x02}, Bytes(20, 0)});
}

TEST_F(NpcCreate, HeaderOwnerFormTwoNeedsHeaderByte14To17) {
    struct Case {
        uint8_t q;
        bool linked;
    };
    // The first byte at Q must lie in 14 to 17 inclusive; 13 and 18 sit just outside. The owner
    // and the rest of the frame are the same in all four cases, so this byte alone decides.
    for (const Case c : {Case{13, false}, Case{14, true}, Case{17, true}, Case{18, false}}) {
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, catalogue);
        logging::LogCapture logs{logging::Level::Info};
        create(6000, header_rest(700, c.q));
        EXPECT_EQ(store::has_summon_owner(*store, 6000), c.linked) << int(c.q);
        EXPECT_EQ(logs.matching("[SPAWN_OWNER] summon=6000 owner=700 (create-packet owner header, op=4136)").size(),
                  c.linked ? 1u : 0u);
    }
}

TEST_F(NpcCreate, HeaderOwnerFormOneFindsTheRepeatedOwner) {
    // The owner stands here a second time, as a 32-bit value 17 bytes into Q (2 + 9 + 3 + 3). Q
    // starts with 0x10, which is 16 and within the range of the other form, but P is 0x40 and not
    // 0x41, so only the repeat can justify the link.
    const Bytes q = join({{0x10, 0x02}, Bytes(9, 0), {0x60, 0xFC, 0x44}, Bytes(3, 0), le32(700), Bytes(4, 0)});
    create(6000, join({{0x40, 0x00}, kRunFF, kMarker, varint(700), q}));
    EXPECT_EQ(owner_of(6000), 700u);

    // Without the repeat (and not a 41 byte at P) nothing matches.
    const Bytes no_repeat = join({{0x10, 0x02}, Bytes(9, 0), {0x60, 0xFC, 0x44}, Bytes(12, 0)});
    // This Q is 26 bytes against 25 in the matching frame, so the refusal is due to the missing
    // repeat and not to a frame that is too short.
    create(6001, join({{0x40, 0x00}, kRunFF, kMarker, varint(700), no_repeat}));
    EXPECT_FALSE(owner_of(6001));
}

TEST_F(NpcCreate, OnlyTheFirstFFRunIsAHeaderCandidate) {
    // The second run is followed by a well-formed marker, owner and Q byte (15), but the first run
    // has eight 0x11 bytes where the marker belongs. Falling through to the later run would link
    // 700, which must not happen.
    const Bytes rest = join({{0x41, 0x00}, kRunFF, Bytes(8, 0x11), kRunFF, kMarker, varint(700), {15, 0x02},
                             Bytes(20, 0)});
    create(6000, rest);
    EXPECT_FALSE(owner_of(6000));
}

TEST_F(NpcCreate, TrailerOwnerUsesTheLastPrimaryPattern) {
    // Both candidates are known players, so being known cannot decide between them; the position
    // in the trailer does, and 800 stands last.
    data.players.insert(800);
    data.players.insert(900);
    const Bytes rest = join({padded(head({0x00, 0x00, 0x00}, kGoblin), 12), kRunFF, Bytes(5, 0), {0x07, 0x02, 0x06},
                             le16(900), Bytes(3, 0), {0x07, 0x02, 0x01}, le16(901), Bytes(3, 0),
                             {0x07, 0x02, 0x06}, le16(800), Bytes(2, 0)});
    logging::LogCapture logs{logging::Level::Info};
    create(6000, rest);
    EXPECT_EQ(owner_of(6000), 800u);
    EXPECT_EQ(logs.matching("[SPAWN40_FF8] familiar=6000 owner=800").size(), 1u);

    // An owner the store does not know as a player is not linked.
    create(6001, join({padded(head({0, 0, 0}, kGoblin), 12), kRunFF, {0x07, 0x02, 0x01}, le16(555), Bytes(4, 0)}));
    EXPECT_FALSE(owner_of(6001));
    // Failing to find an owner does not stop registration: the code is still taken from the same
    // frame.
    EXPECT_EQ(code_of(6001), kGoblin);
}

TEST_F(NpcCreate, NpcNameIsRecordedOnlyWhenPlainText) {
    struct Case {
        std::string name;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"Goblin Scout", true},
        {"12", false},             // no letter
        {"Gob\nlin", false},       // control byte
        {"Gobl\xC3\xA9n", false},  // not ASCII
    };
    uint32_t id = 7000;
    for (const Case& c : cases) {
        const Bytes name(c.name.begin(), c.name.end());
        // The name follows the 7-byte head as 0x07, a length byte and the text. Each case gets its
        // own id, because a name recorded for one entity would otherwise still be there for the
        // next.
        create(++id, join({head({0, 0, 0}, kGoblin), {0x07, static_cast<uint8_t>(name.size())}, name, Bytes(4, 0)}));
        EXPECT_EQ(data.entity_names.contains(id), c.recorded) << c.name;
        if (c.recorded) {
            EXPECT_EQ(data.entity_names.at(id), c.name);
        }
    }
}

TEST_F(NpcCreate, NoOwnerAndNoNameStillRegistersAndShowsAtMost64Bytes) {
    logging::LogCapture logs{logging::Level::Trace};
    create(6000, padded(head({0x01, 0x02, 0x03}, kGoblin), 100));
    EXPECT_EQ(code_of(6000), kGoblin);
    const auto miss = logs.matching("[NPC40_MISS] entity=6000 bytes=[");
    ASSERT_EQ(miss.size(), 1u);
    // The line has an earlier bracket in its tag, so the search for the opening bracket starts
    // from "bytes=".
    const std::string bytes = miss[0].substr(miss[0].find('[', miss[0].find("bytes=")) + 1);
    // Each byte prints as two digits plus a separating space, without a space after the last: 64 *
    // 3 - 1 is 191 characters, and the closing bracket makes 192. The region is 100 bytes long, so
    // the limit really applies.
    EXPECT_EQ(bytes.size(), 64u * 3 - 1 + 1) << "64 bytes and the closing bracket";
}

TEST_F(NpcCreate, SignGateForOther4x36Frames) {
    struct Case {
        const char* name;
        uint8_t first;
        Bytes tags;
        uint32_t code;
        bool registered;
    };
    // With 4F 36, a listed code passes on its own, while an unlisted one needs 10 00 as the second
    // and third tag bytes; even then it must be in the NPC code range, which 1,999,999 is not. 40
    // 36 passes without these conditions, and 44 36 is refused even with a listed code.
    const std::vector<Case> cases = {
        {"listed code", 0x4F, {0x00, 0x05, 0x00}, kGoblin, true},
        {"unlisted code", 0x4F, {0x00, 0x05, 0x00}, 2'222'222, false},
        {"unlisted, 10 00 tags", 0x4F, {0x00, 0x10, 0x00}, 2'222'222, true},
        {"unlisted, 10 01 tags", 0x4F, {0x00, 0x10, 0x01}, 2'222'222, false},
        {"not an NPC code", 0x4F, {0x00, 0x10, 0x00}, 1'999'999, false},
        {"44 36 never", 0x44, {0x00, 0x05, 0x00}, kGoblin, false},
        {"40 36 always", 0x40, {0x00, 0x05, 0x00}, 2'222'222, true},
    };
    uint32_t id = 8000;
    for (const Case& c : cases) {
        ++id;
        dispatch(framed(join({{c.first, 0x36}, varint(id), head(c.tags, c.code)})));
        // Unlisted codes read at offset 3 are still trusted: only the gate decides.
        EXPECT_EQ(store::has_mob_code(*store, id), c.registered) << c.name;
    }
}

TEST_F(NpcCreate, TruncatedPayloadsLinkNothingPartial) {
    const Bytes full = join({{0x40, 0x36}, varint(6000), marker_owner_rest(5000)});
    const int64_t owner_end = static_cast<int64_t>(full.size());  // the owner varint ends the frame
    // The id 6000 takes two varint bytes, so the code is complete at byte 11. From there on a cut
    // frame registers the mob, whether or not an owner follows.
    const int64_t region_end = 2 + 2 + 7;                          // opcode, id, tags and code
    for (int64_t cut = 0; cut <= static_cast<int64_t>(full.size()); ++cut) {
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, catalogue);
        const Bytes body(full.begin(), full.begin() + cut);
        // The body carries no length prefix, so the id starts at offset 2.
        decode_npc_create(*processor, view(body), 2);
        // Only the full 44 bytes link. At 43 the owner 5000 (88 27) is cut to 0x88, whose
        // continuation bit promises another byte; accepting it would link a wrong, smaller id.
        EXPECT_EQ(store::has_summon_owner(*store, 6000), cut == owner_end) << cut;
        EXPECT_EQ(store::has_mob_code(*store, 6000), cut >= region_end) << cut;
    }
}

// --- Registration of the NPC code ---

TEST_F(NpcCreate, EmptyRegionAndUnreadableCodesRegisterNothing) {
    logging::LogCapture logs{logging::Level::Trace};
    create(6000, padded(head({0, 0, 0}, 0), 12));
    EXPECT_FALSE(store::has_mob_code(*store, 6000));
    EXPECT_EQ(logs.matching("[MOB_SCAN_SKIP] entity=6000 empty create region").size(), 1u);

    // An out-of-range code of a known player is not scanned for.
    data.players.insert(6001);
    // The bytes after the unusable code 5 hold a listed code that a scan could find. For a known
    // player the scan is skipped, since a chance match would turn the player into a mob.
    create(6001, join({head({1, 2, 3}, 5), le32(kGoblin)}));
    EXPECT_FALSE(store::has_mob_code(*store, 6001));
}

TEST_F(NpcCreate, MaskedCodeOnlyForCatalogueBosses) {
    // 18,786,328 is 0x011EA818 and out of range as a whole; dropping the top byte leaves 0x1EA818,
    // which is 2,009,112. The shortened value is trusted because the catalogue lists it as a boss.
    create(6000, padded(head({0, 0, 0}, 18'786'328), 12));
    EXPECT_EQ(code_of(6000), kMasked);
    EXPECT_TRUE(store::is_boss_entity(*store, 6000));
    EXPECT_EQ(store::registered_boss_code_of(*store, 6000), kMasked);

    // Not a boss: the scan finds the same bytes, but as an untrusted code
    // (no boss, no HP).
    catalogue->npcs[kMasked].is_boss = false;
    create(6001, join({padded(head({0, 0, 0}, 18'786'328), 28), varint(100), varint(200)}));
    EXPECT_EQ(code_of(6001), kMasked);
    EXPECT_FALSE(store::is_boss_entity(*store, 6001));
    EXPECT_FALSE(store::max_hp_of(*store, 6001).has_value());

    // Without a catalogue entry neither the shortened code nor the scan has anything to match, so
    // nothing is registered.
    catalogue->npcs.erase(kMasked);
    create(6002, padded(head({0, 0, 0}, 18'786'328), 12));
    EXPECT_FALSE(code_of(6002));
}

TEST_F(NpcCreate, ScannedCodeIsUntrustedAndKeepsAnEarlierCode) {
    // Code field out of range; a listed code lies eight bytes later.
    const Bytes scanned = join({head({1, 2, 3}, 77), Bytes(3, 0), {0x20, 0x0B, 0x20}, padded({}, 20), varint(100),
                                varint(200)});
    // Guards the three literal bytes above: if kGoblin changed, they would no longer spell its
    // code and the test would lose its meaning.
    ASSERT_EQ(0x200B20u, kGoblin);
    create(6000, scanned);
    EXPECT_EQ(code_of(6000), kGoblin);
    EXPECT_FALSE(store::max_hp_of(*store, 6000).has_value()) << "scanned codes carry no HP";

    // An untrusted code may fill a gap but may not overwrite: 6001 already has a code, so the
    // scanned one is reported as a ghost and dropped.
    data.mob_codes[6001] = kBoss;
    logging::LogCapture logs{logging::Level::Trace};
    create(6001, scanned);
    EXPECT_EQ(code_of(6001), kBoss);
    EXPECT_EQ(logs.matching("[MOB_KEEP] entity=6001 keep mob_code=2500000 (ignore ghost 2100000)").size(), 1u);
}

TEST_F(NpcCreate, TrustedBossReplacesAListedCodeOnlyOfADeadNpc) {
    data.mob_codes[6000] = kGoblin;
    // The remaining HP decides whether the entity id may have been taken over by a new NPC. At 500
    // the old code stays and no boss mark is set; at 0 the same frame replaces it.
    data.current_hp[6000] = 500;
    create(6000, padded(head({0, 0, 0}, kBoss), 12));
    EXPECT_EQ(code_of(6000), kGoblin);
    EXPECT_FALSE(store::is_boss_entity(*store, 6000));

    data.current_hp[6000] = 0;
    create(6000, padded(head({0, 0, 0}, kBoss), 12));
    EXPECT_EQ(code_of(6000), kBoss);
    EXPECT_TRUE(store::is_boss_entity(*store, 6000));
}

TEST_F(NpcCreate, FinalisedBossIsIgnoredForThreeSeconds) {
    const int64_t now = 1'700'000'000'000;
    common::NowOverride clock(now);
    // Time is fixed in two places, the global clock and the processor, so the age of the finalised
    // entry is exact to the millisecond.
    processor->replay_now = now;
    struct Case {
        int64_t finalised_ago;
        bool registered;
    };
    // The window is open at its end: an age of 2,999 ms is still ignored, 3,000 ms is registered
    // again.
    for (const Case c : {Case{2'999, false}, Case{3'000, true}}) {
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, catalogue);
        // Belongs to the processor, so it has to be set again after each rebuild.
        processor->replay_now = now;
        store->data.finalized_mob_codes[kBoss] = now - c.finalised_ago;
        logging::LogCapture logs{logging::Level::Info};
        create(6000, padded(head({0, 0, 0}, kBoss), 12));
        EXPECT_EQ(store::is_boss_entity(*store, 6000), c.registered) << c.finalised_ago;
        EXPECT_EQ(store->data.replay_ghosts.contains(6000), !c.registered);
        if (!c.registered) {
            // The skipped entity is remembered with the current time, not with the time the boss
            // was finalised.
            EXPECT_EQ(store->data.replay_ghosts.at(6000), now);
            EXPECT_EQ(logs.matching("[MOB_BOSS_SKIP] entity=6000 mob_code=2500000 finalized, ignoring replay").size(),
                      1u);
        }
    }
}

TEST_F(NpcCreate, KilledBossIsNotRevived) {
    // Both marks are set as they stand after a confirmed kill. A late creation frame must then not
    // give the entity its code back, even though the code itself is valid and trusted.
    data.bosses.insert(6000);
    data.confirmed_kills.insert(6000);
    create(6000, padded(head({0, 0, 0}, kBoss), 12));
    EXPECT_FALSE(store::has_mob_code(*store, 6000));
}

TEST_F(NpcCreate, WorldEventBossIsAnnounced) {
    create(6000, padded(head({0, 0, 0}, kWorldBoss), 12));
    ASSERT_EQ(data.world_events.size(), 1u);
    EXPECT_EQ(data.world_events[0].mob_code, kWorldBoss);
    EXPECT_EQ(data.world_events[0].name, "Titan");
}

TEST_F(NpcCreate, MaximumHpNeedsASanePair) {
    struct Case {
        uint64_t current;
        uint64_t maximum;
        std::optional<int64_t> recorded;
    };
    // A pair counts when current is at least 1 and not above maximum, and maximum fits in 32 bits:
    // 4,294,967,295 is kept, one more is refused. A refused pair records nothing rather than a
    // clamped value.
    const std::vector<Case> cases = {
        {100, 200, 200}, {5, 4, std::nullopt}, {0, 100, std::nullopt},
        {1, 4'294'967'295, 4'294'967'295}, {1, 4'294'967'296, std::nullopt},
    };
    uint32_t id = 6000;
    for (const Case& c : cases) {
        ++id;
        // The pair starts 28 bytes after the id, current first and maximum second, both as varints
        // of up to 64 bits.
        create(id, join({padded(head({0, 0, 0}, kGoblin), 28), varint(c.current), varint(c.maximum)}));
        EXPECT_EQ(store::max_hp_of(*store, id), c.recorded)
            << c.current << "/" << c.maximum;
    }
}

// --- Spirits of Elementalist players ---

TEST_F(NpcCreate, SpiritGoesToThePartysOnlyElementalist) {
    // Class 6 is the one that can own the spirit. Player 301 with class 2 shows that other players
    // do not make the choice ambiguous.
    data.players.insert(300);
    data.class_by_entity[300] = 6;
    data.players.insert(301);
    data.class_by_entity[301] = 2;
    logging::LogCapture logs{logging::Level::Info};
    create(6000, padded(head({0, 0, 0}, kSpirit), 12));
    EXPECT_EQ(owner_of(6000), 300u);
    EXPECT_TRUE(store::is_summon_entity(*store, 6000));
    EXPECT_EQ(code_of(6000), kSpirit);
    EXPECT_EQ(logs.matching("bound to the party's only Elementalist 300 (was_player=false)").size(), 1u);
}

TEST_F(NpcCreate, SpiritOwnerIsDeferredWithTwoElementalists) {
    for (uint32_t player : {300u, 301u}) {
        data.players.insert(player);
        data.class_by_entity[player] = 6;
    }
    // The entity was wrongly taken for a player before; recognising the spirit code must remove it
    // from the player set even though its owner stays open.
    data.players.insert(6000);
    logging::LogCapture logs{logging::Level::Info};
    create(6000, padded(head({0, 0, 0}, kSpirit), 12));
    EXPECT_FALSE(owner_of(6000));
    EXPECT_TRUE(data.spirits.contains(6000));
    EXPECT_FALSE(data.players.contains(6000));
    EXPECT_EQ(logs.matching("owner deferred, 2 Elementalists known (was_player=true)").size(), 1u);
}

TEST_F(NpcCreate, HeldMasterLinkWinsOverTheElementalistGuess) {
    data.players.insert(300);
    data.class_by_entity[300] = 6;
    data.nicknames[400] = "Master";
    // A link that arrived before the spirit itself waits here. It beats the guess, which would
    // have picked 300, and is used up once applied.
    data.held_spirit_links[6000] = 400;
    create(6000, padded(head({0, 0, 0}, kSpirit), 12));
    EXPECT_EQ(owner_of(6000), 400u);
    EXPECT_FALSE(data.held_spirit_links.contains(6000));
}

TEST_F(NpcCreate, SpiritAlreadyLinkedOrNamedIsLeftAlone) {
    data.players.insert(300);
    data.class_by_entity[300] = 6;
    // An existing owner is kept although 300 would be the only candidate, so a guess never
    // overrides a link already made.
    data.summon_owner[6000] = 777;
    create(6000, padded(head({0, 0, 0}, kSpirit), 12));
    EXPECT_EQ(owner_of(6000), 777u);

    data.nicknames[6001] = "Spiritname";
    logging::LogCapture logs{logging::Level::Info};
    create(6001, padded(head({0, 0, 0}, kSpirit), 12));
    EXPECT_FALSE(owner_of(6001));
    EXPECT_EQ(logs.matching("carries a spirit npc code but is named 'Spiritname'").size(), 1u);
}

// A reader never sees a spirit half-decided: once it is in the spirit set it
// already has its owner, because the whole decision is one write section.
TEST_F(NpcCreate, ReadersNeverSeeAHalfBoundSpirit) {
    data.players.insert(300);
    data.class_by_entity[300] = 6;
    constexpr uint32_t kFirst = 20'000;
    constexpr uint32_t kCount = 400;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> torn{0};
    // No fatal assertion may return from the test between here and the join, because destroying a
    // joinable std::thread ends the process.
    std::thread reader([&] {
        while (!done.load()) {
            // The shared lock is held over the whole sweep, so both lookups for an entity see the
            // same state; a gap between them can only come from a writer that released its lock
            // halfway.
            std::shared_lock lock(store->mutex);
            for (uint32_t e = kFirst; e < kFirst + kCount; ++e) {
                if (data.known_spirits.contains(e) && !data.summon_owner.contains(e)) torn.fetch_add(1);
            }
        }
    });
    for (uint32_t e = kFirst; e < kFirst + kCount; ++e) create(e, padded(head({0, 0, 0}, kSpirit), 12));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(owner_of(kFirst + kCount - 1), 300u);
}

TEST(NpcCreateReaders, Varint64) {
    struct Case {
        Bytes bytes;
        int64_t value;
        int64_t width;
    };
    // Width tells success from failure, not value: ten bytes with all 64 bits set also decode to
    // -1, but with width 10. The tenth byte supplies bit 63 (9 * 7), so 0x01 there with nothing
    // else set gives INT64_MIN, and a continuation bit in it is an error.
    const std::vector<Case> cases = {
        {{0x05}, 5, 1},
        {{0x80, 0x01}, 128, 2},
        {{0x80}, -1, -1},  // cut short
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, 10},  // all 64 bits set
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1},  // tenth byte bit 7
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, INT64_MIN, 10},
    };
    for (const Case& c : cases) {
        const Varint64Read read = read_varint64_at(view(c.bytes), 0);
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.width, c.width);
    }
    // Offset 1 is the end of a one-byte buffer, so the read must fail without touching memory.
    EXPECT_EQ(read_varint64_at(view(cases[0].bytes), 1).width, -1);
    EXPECT_EQ(fold_entity_id(1'000'000), 1'000'000u);
    // The first folded id: 1,000,001 & 0x3FFF is 577, which becomes 16,961 with bit 14 set. In the
    // next line an id with its top bit set comes back unchanged despite its size.
    EXPECT_EQ(fold_entity_id(1'000'001), (1'000'001u & 0x3FFF) | 0x4000);
    EXPECT_EQ(fold_entity_id(0x8000'0005), 0x8000'0005u);
}

}  // namespace
}  // namespace protocol
