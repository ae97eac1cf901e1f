/*
 * Checks how player names found in raw frames become bound to entities in the store. Most tests
 * build one record layout, run scan_frame_names over it and then read the name, and sometimes the
 * server tag, back from the store; a false result goes with a name that stayed unbound. The last
 * two tests call the metadata handler and bind_name_from_packet directly. Within a test the store
 * is shared between scans, so each attempt uses an entity id whose earlier state is known.
 */
#include "protocol/decoders/nickname_scans.h"

#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include "logging/logger.h"
#include "player_frames.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

struct NicknameScans : ::testing::Test {
    DecodeFixture f;
    bool scan(const Bytes& frame) { return scan_frame_names(*f.processor, view(frame)); }
    std::optional<std::string> name_of(uint32_t entity) { return store::player_name_of(*f.store, entity); }
    // Looks up with find because a shared lock does not allow the insertion that operator[] could
    // make. The tag is copied into the result while the lock is still held.
    std::optional<std::string> tag_of(uint32_t entity) {
        std::shared_lock lock(f.store->mutex);
        auto it = f.store->data.server_tags.find(entity);
        return it == f.store->data.server_tags.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST_F(NicknameScans, AnchoredNamesNeedAnEntityOfAtLeast100Nearby) {
    // The byte after 0x36 is the entity as a varint: 5 is refused here, and 0x78, which is 120,
    // passes below in the same layout.
    EXPECT_FALSE(scan(join({{0x36, 0x05, 0, 0, 0, 0x07}, short_name("Kael"), {0}})));
    EXPECT_FALSE(name_of(5));
    EXPECT_TRUE(scan(join({{0x36, 0x78, 0, 0, 0, 0x07}, short_name("Kael"), {0}})));
    EXPECT_EQ(name_of(120), "Kael");
    // 65 bytes after the anchor is too far.
    EXPECT_FALSE(scan(join({{0x36, 0x79}, Bytes(65, 0), {0x07}, short_name("Kael"), {0}})));
    EXPECT_FALSE(name_of(121));
}

Bytes marked(uint32_t entity, std::string_view name) { return join({{0, 0}, varint(entity), {0xF0, 0xA3}, short_name(name)}); }

TEST_F(NicknameScans, MarkedNamesKeepTheLongestAndBindOnlyInCompany) {
    // Entity 5000 appears twice and the six-letter name wins over the four-letter one. Entity 6000
    // is the company that lets both be bound.
    EXPECT_TRUE(scan(join({marked(5000, "Abcd"), marked(5000, "Abcdef"), marked(6000, "Other"), {0}})));
    EXPECT_EQ(name_of(5000), "Abcdef");
    EXPECT_EQ(name_of(6000), "Other");

    // With no second entity in the frame the name is parked in held_nicknames instead of being
    // bound, and the scan reports false.
    EXPECT_FALSE(scan(join({marked(7000, "Lonely"), {0}})));
    EXPECT_FALSE(name_of(7000));
    std::shared_lock lock(f.store->mutex);
    EXPECT_EQ(f.store->data.held_nicknames.at(7000), "Lonely");
}

TEST_F(NicknameScans, ALoneCjkMarkedNameIsBound) {
    // The six bytes are two Hangul syllables in UTF-8. They are bound at once, where the equally
    // lone Latin name above was only held.
    EXPECT_TRUE(scan(join({marked(7100, "\xED\x95\x9C\xEA\xB8\x80"), {0}})));
    EXPECT_EQ(name_of(7100), "\xED\x95\x9C\xEA\xB8\x80");
}

TEST_F(NicknameScans, E0NamesTakeTheEntityBeforeThemAndTheirServerTag) {
    // The bracketed prefix is split off: Rook becomes the name and SIE goes to server_tags under
    // the same entity.
    EXPECT_TRUE(scan(join({{0x00}, varint(3000), {0xE0, 0x07}, short_name("[SIE]Rook"), {0, 0}})));
    EXPECT_EQ(name_of(3000), "Rook");
    EXPECT_EQ(tag_of(3000), "SIE");
    EXPECT_FALSE(scan(join({{0x00}, varint(3001), {0xE2, 0x07}, short_name("A!"), {0, 0}}))) << "cleans to one letter";
    EXPECT_FALSE(name_of(3001));
}

TEST_F(NicknameScans, Record1d37TakesTheFirstZeroZeroName) {
    // The filler is ones, so the pair of zeros right before the name is the first one after the
    // entity.
    EXPECT_TRUE(scan(join({{0x0F, 0x1D, 0x37}, varint(3200), {1, 1, 1, 0, 0}, short_name("Quinn"), Bytes(5, 1)})));
    EXPECT_EQ(name_of(3200), "Quinn");
    // 06 00 36 ends the search first.
    EXPECT_FALSE(
        scan(join({{0x0F, 0x1D, 0x37}, varint(3201), {1, 6, 0, 0x36, 0, 0}, short_name("Quinn"), Bytes(5, 1)})));
    EXPECT_FALSE(name_of(3201));
}

TEST_F(NicknameScans, Record4cFindsTheNameBefore060036WithinReach) {
    // The name ends exactly where 06 00 36 begins. Six filler bytes between entity and name are
    // within reach, while the 130 used below are not.
    EXPECT_TRUE(scan(join({{0x00, 0x4C}, varint(3100), Bytes(6, 1), short_name("Vexa"), {0x06, 0x00, 0x36}, Bytes(4, 1)})));
    EXPECT_EQ(name_of(3100), "Vexa");
    EXPECT_FALSE(
        scan(join({{0x00, 0x4C}, varint(3101), Bytes(130, 1), short_name("Vexa"), {0x06, 0x00, 0x36}, Bytes(4, 1)})));
    EXPECT_FALSE(name_of(3101));
}

// The scans are passed over for frames without their marker bytes: each
// record binds wherever it sits, in short frames and long ones, in the first
// sixteen bytes, a middle run of them or the last ones.
TEST_F(NicknameScans, EachRecordBindsWhereverItSitsInTheFrame) {
    struct Record {
        const char* what;
        Bytes (*build)(uint32_t entity);
    };
    // The marked record carries a second entity, e + 1, since a lone marked name would only be
    // held. The lambdas capture nothing, which lets them convert to the plain function pointer in
    // Record.
    const Record records[] = {
        {"anchored", [](uint32_t e) { return join({{0x36}, varint(e), {0, 0x07}, short_name("Kael")}); }},
        {"marked", [](uint32_t e) { return join({marked(e, "Kael"), marked(e + 1, "Other")}); }},
        {"e0", [](uint32_t e) { return join({{0x00}, varint(e), {0xE0, 0x07}, short_name("Kael"), {0, 0}}); }},
        {"1d37", [](uint32_t e) { return join({{0x0F, 0x1D, 0x37}, varint(e), {1, 0, 0}, short_name("Kael")}); }},
        {"4c", [](uint32_t e) { return join({{0x00, 0x4C}, varint(e), {1, 1}, short_name("Kael"), {0x06, 0x00, 0x36}}); }},
    };
    uint32_t entity = 5000;
    for (const Record& record : records) {
        for (const size_t lead : {0, 3, 15, 16, 17, 40}) {
            for (const size_t tail : {0, 1, 20}) {
                // Steps by two because the marked record also uses entity + 1. Each frame thus
                // gets an id that no earlier frame has bound, and an old binding cannot satisfy
                // the check.
                entity += 2;
                const Bytes frame = join({Bytes(lead, 0x11), record.build(entity), Bytes(tail, 0x11)});
                EXPECT_TRUE(scan(frame)) << record.what << " lead " << lead << " tail " << tail;
                EXPECT_EQ(name_of(entity), "Kael") << record.what << " lead " << lead << " tail " << tail;
            }
        }
    }
}

// The entity is written twice, and the handler binds the name only when both copies agree; copy
// lets a test make them differ.
Bytes metadata_0b94(uint32_t entity, uint32_t copy, std::string_view name) {
    return framed(join({{0x0B, 0x94}, le32(entity), {0x03}, le32(copy), Bytes(4, 0), short_name(name)}));
}

TEST_F(NicknameScans, PlayerMetadataNameFrames) {
    logging::LogCapture logs{logging::Level::Info};
    handle_player_metadata_names(*f.processor, view(metadata_0b94(4100, 4101, "Twin")));
    EXPECT_FALSE(name_of(4100)) << "the two entity copies differ";
    handle_player_metadata_names(*f.processor, view(metadata_0b94(4100, 4100, "[SIE]Twin")));
    EXPECT_EQ(name_of(4100), "Twin");
    EXPECT_EQ(tag_of(4100), "SIE");
    EXPECT_EQ(logs.matching("[0B94] entity=4100 name='Twin'").size(), 1u);

    const Bytes f0994 = framed(join({{0x09, 0x94, 0, 0, 0, 0, 0, 0}, le32(4200), {0x05}, varint(4200), short_name("Nine")}));
    handle_player_metadata_names(*f.processor, view(f0994));
    EXPECT_EQ(name_of(4200), "Nine");
    // Nothing is asserted for the cut frames: the loop checks that the handler returns from each
    // prefix, from the empty one to one byte short.
    for (size_t cut = 0; cut < f0994.size(); ++cut) {
        handle_player_metadata_names(*f.processor, view(Bytes(f0994.begin(), f0994.begin() + static_cast<long>(cut))));
    }
}

TEST_F(NicknameScans, BindNameFromPacketLeavesNamedEntitiesAndSummonsAlone) {
    // Eight bytes in all: a zero, the length 5, the text at offsets 2 to 6 and a closing zero.
    // Offset 2 with length 5 therefore selects Fresh exactly, while offset 4 would need nine
    // bytes.
    const Bytes frame = join({{0x00}, short_name("Fresh"), {0}});
    store::bind_nickname_locked(*f.store, 100, "Kept");
    {
        std::unique_lock lock(f.store->mutex);
        f.store->data.summon_owner[102] = 101;
    }
    EXPECT_FALSE(bind_name_from_packet(*f.processor, view(frame), 100, 2, 5));
    EXPECT_FALSE(bind_name_from_packet(*f.processor, view(frame), 102, 2, 5));
    EXPECT_FALSE(bind_name_from_packet(*f.processor, view(frame), 103, 2, 37));
    EXPECT_FALSE(bind_name_from_packet(*f.processor, view(frame), 103, 4, 5)) << "runs past the frame";
    // Entity 103 was refused twice above for its offset or length. Succeeding now shows that those
    // refusals came from the arguments and left nothing behind that blocks the entity.
    EXPECT_TRUE(bind_name_from_packet(*f.processor, view(frame), 103, 2, 5));
    EXPECT_EQ(name_of(100), "Kept");
    EXPECT_EQ(name_of(103), "Fresh");
}

}  // namespace
}  // namespace protocol
