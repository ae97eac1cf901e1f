/*
 * Checks the scanners that search a run of raw bytes for known records, wherever in it they start.
 * The builders lay out the records, mostly with filler around them, a scanner is called on the
 * buffer, and the store is asked for names, owners, codes, scores or the bound local player. The
 * first test goes through the frame splitter instead, to see which bytes it hands to the scan.
 * Names bound beforehand matter, since some results are attached only to players already known.
 */
#include "protocol/raw_scanners.h"

#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include "logging/logger.h"
#include "npc_support.h"
#include "player_frames.h"
#include "protocol/frame_splitter.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

class ScanCounter : public SplitObserver {
public:
    void on_frame(ByteView) override {}
    void on_bundle(ByteView, ByteView) override {}
    // The bytes are copied because the view refers to the splitter's input, which need not outlive
    // the call.
    void on_raw_scan(ByteView consumed) override { spans.emplace_back(consumed.begin(), consumed.end()); }
    std::vector<Bytes> spans;
};

struct RawScanners : ::testing::Test {
    DecodeFixture f;
    RawScanners() { f.name_npc(kGoblin, false); }
    std::optional<std::string> name_of(uint32_t entity) { return store::player_name_of(*f.store, entity); }
};

TEST_F(RawScanners, RunOncePerSplitOverTheConsumedBytesOnly) {
    ScanCounter counter;
    f.processor->split_observer = &counter;
    const Bytes sync = framed(join({{0x20, 0x36}, varint(5555), {0}}));
    const Bytes other = framed({0x99, 0x99, 1, 2, 3});
    // Two whole frames and the head of a third.
    const Bytes bytes = join({other, other, Bytes(sync.begin(), sync.end() - 2)});
    // Both whole frames are covered by one scan. The third lacks two bytes, so it is neither
    // consumed nor scanned.
    const uint64_t consumed = split_frames(*f.processor, view(bytes));
    ASSERT_EQ(counter.spans.size(), 1u);
    EXPECT_EQ(counter.spans[0].size(), consumed);
    EXPECT_EQ(consumed, 2 * other.size());
    split_frames(*f.processor, view(Bytes{0, 0, 0}));
    EXPECT_EQ(counter.spans.size(), 1u) << "three bytes or fewer are not scanned";
}

Bytes summon_record(uint32_t summon, uint32_t owner, std::string_view name) {
    return join({{0x04, 0x8D}, varint(summon), Bytes(6, 0), varint(owner), {0xE0, 0x07}, short_name(name), {0}});
}

TEST_F(RawScanners, SummonOwnerLinksPlausibleOwnersOnly) {
    store::bind_nickname_locked(*f.store, 4000, "Tamer");  // the store links only to known players
    scan_raw_summon_owner(*f.processor, view(summon_record(9000, 4000, "Tamer")));
    EXPECT_EQ(store::summon_owner_of(*f.store, 9000), 4000u);
    scan_raw_summon_owner(*f.processor, view(summon_record(9004, 4004, "Newcomer")));
    EXPECT_EQ(name_of(4004), "Newcomer");
    // 99 is below and 100,000 above the accepted owner ids, and 9002 would own itself.
    for (const auto& [summon, owner] : {std::pair{9001u, 99u}, std::pair{9002u, 9002u}, std::pair{9003u, 100'000u}}) {
        scan_raw_summon_owner(*f.processor, view(summon_record(summon, owner, "Nobody")));
        EXPECT_FALSE(store::summon_owner_of(*f.store, summon)) << summon;
    }
}

Bytes embedded_own(uint32_t entity, std::string_view name, std::optional<uint16_t> gs) {
    // The leading filler puts the record at offset 2, so it has to be found by searching.
    return join({{0x11, 0x22, 0x33, 0x36}, own_character_payload(entity, name, 1001, 9, 30, gs), {0x44, 0x55}});
}

TEST_F(RawScanners, EmbeddedOwnCharacterBindsTheLocalPlayerOnlyWhenNoneIsBound) {
    logging::LogCapture logs{logging::Level::Info};
    scan_raw_own_character(*f.processor, view(embedded_own(2200, "Embed", 1800)));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 2200);
    EXPECT_EQ(name_of(2200), "Embed");
    EXPECT_EQ(f.processor->own_entity_id, 2200);
    EXPECT_EQ(logs.matching("[EMB_3336] bound local_player_id=2200").size(), 1u);
    EXPECT_EQ(logs.matching("[EMB_3336] gs=1800").size(), 1u);

    scan_raw_own_character(*f.processor, view(embedded_own(2201, "Second", std::nullopt)));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 2200) << "a bound local player stays";
    EXPECT_EQ(name_of(2201), "Second") << "but the character is named";
    EXPECT_EQ(logs.matching("bound local_player_id").size(), 1u);
}

TEST_F(RawScanners, ARecordStraddlingTheEndOfTheSpanIsNotFound) {
    const Bytes whole = embedded_own(2300, "Straddle", std::nullopt);
    // Cut inside the level.
    const Bytes cut(whole.begin(), whole.end() - 4);
    // Four bytes are gone: the two filler bytes and the last two of the record. A partial record
    // must leave neither a binding nor a name.
    scan_raw_own_character(*f.processor, view(cut));
    EXPECT_FALSE(store::local_player_id_copy(*f.store));
    EXPECT_FALSE(name_of(2300));
}

TEST_F(RawScanners, ClientSyncRecordNeverBindsAMob) {
    {
        // The inner scope releases the lock before the scanner runs; a std::shared_mutex may not
        // be locked again by the thread that holds it.
        std::unique_lock lock(f.store->mutex);
        f.store->data.players.insert(3300);
        // Entity 3300 is a known player and a mob at once, so it is the mob code that prevents the
        // binding.
        f.store->data.mob_codes[3300] = kGoblin;
    }
    scan_raw_local_player_id(*f.processor, view(join({{0x01, 0x20, 0x36}, varint(3300), {0, 0, 0}})));
    EXPECT_FALSE(store::local_player_id_copy(*f.store));

    store::bind_nickname_locked(*f.store, 3301, "Player");
    logging::LogCapture logs{logging::Level::Info};
    scan_raw_local_player_id(*f.processor, view(join({{0x01, 0x20, 0x36}, varint(3301), {0, 0, 0}})));
    EXPECT_EQ(store::local_player_id_copy(*f.store), 3301);
    EXPECT_EQ(logs.matching("[EMB_2036] local_player_id=3301").size(), 1u);
}

// Server, name, level, 0, gear score, combat power, five zeros, 06 00 36.
Bytes gear_record(std::string_view name, uint32_t level, uint32_t m17, uint32_t gs, uint32_t cp) {
    // The record carries no entity id, so the name is the sole link to a player.
    return join({Bytes(4, 0xAA), le16(1001), short_name(name), le32(level), le32(m17), le32(gs), le32(cp), Bytes(5, 0),
                 {0x06, 0x00, 0x36}, Bytes(4, 0xAA)});
}

TEST_F(RawScanners, GearScoreRecordsByName) {
    store::bind_nickname_locked(*f.store, 3400, "Geared");
    // Geared is bound to 3400, so its scores also reach the tables by entity. For Plain the combat
    // power 9,999 is too low and is left out while the gear score stays. Odd, with 1 where 0 is
    // required, and Huge, with gear score 10,000, are rejected whole.
    scan_raw_gear_score(*f.processor, view(gear_record("Geared", 50, 0, 2800, 150'000)));
    scan_raw_gear_score(*f.processor, view(gear_record("Plain", 50, 0, 2700, 9'999)));
    scan_raw_gear_score(*f.processor, view(gear_record("Odd", 50, 1, 2600, 150'000)));
    scan_raw_gear_score(*f.processor, view(gear_record("Huge", 50, 0, 10'000, 150'000)));
    std::shared_lock lock(f.store->mutex);
    const auto& s = f.store->data;
    EXPECT_EQ(s.gear_score_by_name.at("Geared"), 2800);
    EXPECT_EQ(s.gear_score_by_entity.at(3400), 2800u);
    EXPECT_EQ(s.combat_power_by_name.at("Geared"), 150'000);
    EXPECT_EQ(s.combat_power_by_entity.at(3400), 150'000u);
    EXPECT_EQ(s.gear_score_by_name.at("Plain"), 2700);
    EXPECT_FALSE(s.combat_power_by_name.contains("Plain"));
    EXPECT_FALSE(s.gear_score_by_name.contains("Odd"));
    EXPECT_FALSE(s.gear_score_by_name.contains("Huge"));
}

TEST_F(RawScanners, EmbeddedSpawnRecordsReachTheNameScanAndTheNpcParser) {
    // The six AA bytes after the name form no mapped job code, yet the name is accepted here.
    scan_raw_embedded_spawn(*f.processor,
                            view(join({{0x05, 0x44, 0x36}, varint(2500), {0x17}, short_name("Lynx"), Bytes(6, 0xAA)})));
    EXPECT_EQ(name_of(2500), "Lynx");

    Bytes npc_rest = join({{0x33, 0x10, 0x00}, le32(kGoblin)});
    npc_rest.resize(30, 0);
    scan_raw_embedded_spawn(*f.processor, view(join({{0x05, 0x40, 0x36}, varint(2600), npc_rest})));
    EXPECT_EQ(store::mob_code_of(*f.store, 2600), kGoblin);

    // An id above 1,000,000 is checked under its folded key.
    store::append_mob(*f.store, 0x4001, 2'200'000, true);
    // The record carries kGoblin, but the entry under 0x4001 keeps 2,200,000: the key folded from
    // 1,048,577 is already taken, and the scan does not overwrite it.
    scan_raw_embedded_spawn(*f.processor, view(join({{0x05, 0x42, 0x36}, varint(1'048'577), npc_rest})));
    EXPECT_EQ(store::mob_code_of(*f.store, 0x4001), 2'200'000u);
}

TEST_F(RawScanners, AllScannersSurviveEveryTruncation) {
    // The last byte 90 has its high bit set, so the id it begins asks for another byte that is not
    // there.
    const Bytes mixed = join({summon_record(9100, 4100, "Tamer"), embedded_own(2400, "Owner", 1500),
                              gear_record("Geared", 50, 0, 2800, 150'000),
                              {0x05, 0x44, 0x36}, varint(2501), {0x17}, short_name("Lynx"), {0x20, 0x36, 0x90}});
    // Both ends are included, from the empty span to the whole buffer. There are no expectations:
    // the test passes if the scanners return for each length. A new fixture per cut keeps one
    // result from affecting the next.
    for (size_t cut = 0; cut <= mixed.size(); ++cut) {
        auto fixture = std::make_unique<DecodeFixture>();
        const ByteView span = view(mixed).first(cut);
        scan_raw_summon_owner(*fixture->processor, span);
        scan_raw_own_character(*fixture->processor, span);
        scan_raw_local_player_id(*fixture->processor, span);
        scan_raw_id_samples(*fixture->processor, span);
        scan_raw_embedded_spawn(*fixture->processor, span);
        scan_raw_gear_score(*fixture->processor, span);
    }
}

}  // namespace
}  // namespace protocol
